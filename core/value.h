#pragma once

#include <cstdint>
#include <cstring>

// The one value form of links, parameters, task messages and tuning frames:
// 7 bytes, packed, little-endian {u8 type, u16 quality, 4-byte value}.
enum ValueType : uint8_t {
  kValueBool = 0,
  kValueFloat = 1,
  kValueInt = 2,
  kValueUint = 3,
  kValueAny = 4,
};

// Quality bits, named by their values.
constexpr uint16_t kQualityFault = 1;    // arithmetic fault or loss in a conversion
constexpr uint16_t kQualityComm = 2;     // communication error
constexpr uint16_t kQualityInvalid = 4;  // invalid
constexpr uint16_t kQualityForced = 8;   // forced by the engineering tool

#pragma pack(push, 1)
struct Value {
  uint8_t type;
  uint16_t quality;
  uint8_t raw[4];  // the float's bits, the integer, or 0/1 for a bool
};

// The stored form inside the project image: no quality.
struct CompactValue {
  uint8_t type;
  uint8_t raw[4];
};
#pragma pack(pop)

static_assert(sizeof(Value) == 7, "Value is 7 bytes on the wire and in the image");
static_assert(sizeof(CompactValue) == 5, "CompactValue is 5 bytes in the image");

// Accessors for the 4-byte field; memcpy keeps them free of alignment and
// aliasing trouble (the records are packed and live inside byte buffers).
inline uint32_t value_u32(const Value& v) {
  uint32_t x;
  std::memcpy(&x, v.raw, 4);
  return x;
}
inline int32_t value_i32(const Value& v) {
  int32_t x;
  std::memcpy(&x, v.raw, 4);
  return x;
}
inline float value_f32(const Value& v) {
  float x;
  std::memcpy(&x, v.raw, 4);
  return x;
}
inline void value_set_u32(Value& v, uint32_t x) { std::memcpy(v.raw, &x, 4); }
inline void value_set_i32(Value& v, int32_t x) { std::memcpy(v.raw, &x, 4); }
inline void value_set_f32(Value& v, float x) { std::memcpy(v.raw, &x, 4); }
