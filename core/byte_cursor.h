#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// The one bounded reader for bytes that come from outside: project images,
// tag settings, tuning frames, Modbus, MQTT and OPC UA messages.
// Every read checks the bytes left first; a short read answers false, leaves
// the output zeroed and makes the cursor failed, so a run of reads can be
// checked once at the end (`byte_cursor_ok`): a single read's answer may be
// left, since the failure stays in the cursor. Multi-byte reads are explicit
// little-endian or big-endian decodes, never casts into the buffer.
struct ByteCursor {
  std::span<const uint8_t> data;
  size_t pos = 0;
  bool failed = false;
};

inline ByteCursor byte_cursor_make(std::span<const uint8_t> data) { return ByteCursor{data, 0, false}; }
inline ByteCursor byte_cursor_make(const uint8_t* data, size_t size) {
  return ByteCursor{std::span<const uint8_t>(data, size), 0, false};
}

inline size_t byte_cursor_left(const ByteCursor& c) { return c.failed ? 0 : c.data.size() - c.pos; }
inline bool byte_cursor_ok(const ByteCursor& c) { return !c.failed; }
inline bool byte_cursor_at_end(const ByteCursor& c) { return c.failed || c.pos == c.data.size(); }
// Pointer to the next unread byte (one past the end when everything is read).
inline const uint8_t* byte_cursor_here(const ByteCursor& c) { return c.data.data() + c.pos; }

// Reserves n bytes: true and advances when they are there, else fails the cursor.
inline bool byte_cursor_need(ByteCursor& c, size_t n) {
  if (c.failed || c.data.size() - c.pos < n) {
    c.failed = true;
    return false;
  }
  return true;
}

inline bool byte_cursor_skip(ByteCursor& c, size_t n) {
  if (!byte_cursor_need(c, n)) return false;
  c.pos += n;
  return true;
}

inline bool byte_cursor_u8(ByteCursor& c, uint8_t* out) {
  *out = 0;
  if (!byte_cursor_need(c, 1)) return false;
  *out = c.data[c.pos++];
  return true;
}

inline bool byte_cursor_u16le(ByteCursor& c, uint16_t* out) {
  *out = 0;
  if (!byte_cursor_need(c, 2)) return false;
  *out = static_cast<uint16_t>(c.data[c.pos] | (c.data[c.pos + 1] << 8));
  c.pos += 2;
  return true;
}

inline bool byte_cursor_u32le(ByteCursor& c, uint32_t* out) {
  *out = 0;
  if (!byte_cursor_need(c, 4)) return false;
  *out = static_cast<uint32_t>(c.data[c.pos]) | (static_cast<uint32_t>(c.data[c.pos + 1]) << 8) |
         (static_cast<uint32_t>(c.data[c.pos + 2]) << 16) | (static_cast<uint32_t>(c.data[c.pos + 3]) << 24);
  c.pos += 4;
  return true;
}

inline bool byte_cursor_u16be(ByteCursor& c, uint16_t* out) {
  *out = 0;
  if (!byte_cursor_need(c, 2)) return false;
  *out = static_cast<uint16_t>((c.data[c.pos] << 8) | c.data[c.pos + 1]);
  c.pos += 2;
  return true;
}

inline bool byte_cursor_u32be(ByteCursor& c, uint32_t* out) {
  *out = 0;
  if (!byte_cursor_need(c, 4)) return false;
  *out = (static_cast<uint32_t>(c.data[c.pos]) << 24) | (static_cast<uint32_t>(c.data[c.pos + 1]) << 16) |
         (static_cast<uint32_t>(c.data[c.pos + 2]) << 8) | static_cast<uint32_t>(c.data[c.pos + 3]);
  c.pos += 4;
  return true;
}

inline bool byte_cursor_i16le(ByteCursor& c, int16_t* out) {
  uint16_t u;
  bool ok = byte_cursor_u16le(c, &u);
  *out = static_cast<int16_t>(u);
  return ok;
}

inline bool byte_cursor_i32le(ByteCursor& c, int32_t* out) {
  uint32_t u;
  bool ok = byte_cursor_u32le(c, &u);
  *out = static_cast<int32_t>(u);
  return ok;
}

inline bool byte_cursor_f32le(ByteCursor& c, float* out) {
  uint32_t u;
  bool ok = byte_cursor_u32le(c, &u);
  std::memcpy(out, &u, 4);
  return ok;
}

// A view of the next n bytes, consumed; an empty view on a short read.
inline bool byte_cursor_bytes(ByteCursor& c, size_t n, std::span<const uint8_t>* out) {
  *out = {};
  if (!byte_cursor_need(c, n)) return false;
  *out = c.data.subspan(c.pos, n);
  c.pos += n;
  return true;
}

// Little-endian writers for the records that are written back in place.
inline void byte_put_u16le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void byte_put_u32le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint16_t byte_get_u16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t byte_get_u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
