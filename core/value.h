#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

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

inline uint32_t compact_u32(const CompactValue& v) {
  uint32_t x;
  std::memcpy(&x, v.raw, 4);
  return x;
}
inline void compact_set_u32(CompactValue& v, uint32_t x) { std::memcpy(v.raw, &x, 4); }

inline Value value_make_u32(uint8_t type, uint16_t quality, uint32_t bits) {
  Value v{type, quality, {}};
  value_set_u32(v, bits);
  return v;
}
inline Value value_make_i32(int32_t x, uint16_t quality = 0) {
  Value v{kValueInt, quality, {}};
  value_set_i32(v, x);
  return v;
}
inline Value value_make_f32(float x, uint16_t quality = 0) {
  Value v{kValueFloat, quality, {}};
  value_set_f32(v, x);
  return v;
}

// Conversions. Quality is passed on from the source and may gain
// kQualityFault; no conversion ever clears a bit.

// Converts src into the type dst already has (a dst of type any takes src's
// type). src and dst may not overlap.
void value_convert(const Value& src, Value& dst);
// src as a Value of quality 0, converted into dst's type.
void value_from_compact(const CompactValue& src, Value& dst);
// Converts src into dst's type, dropping the quality; a dst of type any takes
// src's type, so a constant keeps the type the project gave it.
void value_convert_compact(const CompactValue& src, CompactValue& dst);
// Inverted copy of src, as a link's invert option applies it; src and dst may
// be the same record.
void value_negate(const Value& src, Value& dst);

// Texts. Both write a NUL-terminated text into buffer (cut to fit it) and
// answer buffer. With 3 decimals no text is longer than 18 characters.
constexpr size_t kValueTextSize = 32;
char* float_to_text(std::span<char> buffer, double x, int decimals);
char* value_to_text(const Value& value, std::span<char> buffer, int decimals);
