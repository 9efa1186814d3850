#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/json/json.h"

namespace {

constexpr uint32_t kIndentUnit = 4;
// Enough for 18 decimal places in a 64-bit digit count.
constexpr int kMaxPlaces = 18;

void text_put(char*& at, const char* s) {
  const size_t n = std::strlen(s);
  std::memcpy(at, s, n);
  at += n;
}

}  // namespace

char* json_int_to_text(int32_t value, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return nullptr;
  // Unsigned negation keeps the most negative value defined.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  uint32_t pos = size;
  buffer[--pos] = '\0';
  do {
    if (pos == 0) return nullptr;
    buffer[--pos] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) {
    if (pos == 0) return nullptr;
    buffer[--pos] = '-';
  }
  std::memmove(buffer, buffer + pos, size - pos);
  return buffer;
}

char* json_real_to_text(std::span<char, kJsonRealTextSize> buffer, double value, double precision) {
  // A precision of 0 would never end the scaling loop.
  if (!(precision >= 1e-17 && precision < 1.0)) return nullptr;
  char* at = buffer.data();
  // JSON has no text for NaN or the infinities.
  if (!std::isfinite(value)) {
    text_put(at, "null");
    *at = '\0';
    return buffer.data();
  }
  // The integer part must fit an i32; larger magnitudes keep their digits in
  // exponent form, which the reader takes back as a real ("3e+09").
  if (!(std::fabs(value) < 2147483648.0)) {
    const auto r = std::to_chars(at, at + kJsonRealTextSize - 1, value, std::chars_format::scientific);
    if (r.ec != std::errc()) return nullptr;
    *r.ptr = '\0';
    return buffer.data();
  }

  const auto integer = static_cast<int32_t>(value);
  double fraction = std::fabs(value - integer);
  int places = 0;
  for (double step = precision; step < 1.0 && places < kMaxPlaces; step *= 10) {
    fraction *= 10;
    ++places;
    if (fraction - std::floor(fraction) < precision) break;
  }
  const auto digits = static_cast<uint64_t>(fraction);  // cut, not rounded

  if (value < 0 && integer == 0) *at++ = '-';
  char int_text[kJsonIntTextSize];
  text_put(at, json_int_to_text(integer, int_text, sizeof int_text));
  *at++ = '.';
  if (digits == 0) {
    *at++ = '0';
  } else {
    char frac_text[kMaxPlaces + 1];
    uint64_t rest = digits;
    for (int i = places - 1; i >= 0; --i) {
      frac_text[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    std::memcpy(at, frac_text, places);
    at += places;
  }
  *at = '\0';
  return buffer.data();
}

namespace {

struct Writer {
  JsonOut out;
  bool full;  // a piece did not fit: every later piece fails too
  bool pretty;
};

// Copies as much of the piece as fits.
void put(Writer& w, const char* piece, uint32_t n) {
  const uint32_t room = w.out.capacity - w.out.length;
  if (n > room) {
    w.full = true;
    n = room;
  }
  if (n) std::memcpy(w.out.buffer + w.out.length, piece, n);
  w.out.length += n;
}

void put(Writer& w, const char* piece) { put(w, piece, static_cast<uint32_t>(std::strlen(piece))); }

void put_indent(Writer& w, uint32_t depth) {
  static constexpr char kUnit[kIndentUnit + 1] = "    ";
  if (w.full) return;  // nothing more fits; deep trees would cost depth steps per line
  for (uint32_t i = 0; i < depth; ++i) put(w, kUnit, kIndentUnit);
}

// An empty text (length 0 or 1) writes nothing between the quotes.
void put_quoted(Writer& w, const JsonString& s) {
  put(w, "\"", 1);
  if (s.text && s.length > 1) put(w, s.text, s.length - 1);
  put(w, "\"", 1);
}

bool is_container(const JsonValue* v) { return v && (v->type == kJsonArray || v->type == kJsonObject); }

JsonResult write_value(Writer& w, const JsonValue* v, uint32_t depth);

JsonResult write_array(Writer& w, const JsonContainer* c, uint32_t depth) {
  const uint32_t count = c ? c->count : 0;
  if (count && !c->values) return kJsonBadArg;
  put(w, "[", 1);
  if (!w.pretty) {
    for (uint32_t i = 0; i < count; ++i) {
      if (i) put(w, ",", 1);
      if (!c->values[i]) return kJsonBadArg;
      if (write_value(w, c->values[i], depth + 1) != kJsonOk) return kJsonBadArg;
    }
    put(w, "]", 1);
    return kJsonOk;
  }
  // Scalars share a line ("[ 1, 2 ]"); arrays and objects get lines of their own.
  bool lines = count && is_container(c->values[0]);
  put(w, lines ? "\n" : " ", 1);
  for (uint32_t i = 0; i < count; ++i) {
    const JsonValue* item = c->values[i];
    if (!item) return kJsonBadArg;
    if (lines) put_indent(w, depth + 1);
    if (write_value(w, item, depth + 1) != kJsonOk) return kJsonBadArg;
    if (i + 1 < count) {
      put(w, ",", 1);
      lines = is_container(c->values[i + 1]) || is_container(item);
    } else {
      lines = lines || is_container(item);
    }
    put(w, lines ? "\n" : " ", 1);
  }
  if (lines) put_indent(w, depth);
  put(w, "]", 1);
  return kJsonOk;
}

JsonResult write_object(Writer& w, const JsonContainer* c, uint32_t depth) {
  const uint32_t count = c ? c->count : 0;
  if (count && !c->members) return kJsonBadArg;
  put(w, "{", 1);
  if (w.pretty) put(w, "\n", 1);
  for (uint32_t i = 0; i < count; ++i) {
    const JsonMember* m = c->members[i];
    if (!m || !m->value) return kJsonBadArg;
    if (w.pretty) put_indent(w, depth + 1);
    put_quoted(w, m->key);
    put(w, w.pretty ? ": " : ":");
    if (write_value(w, m->value, depth + 1) != kJsonOk) return kJsonBadArg;
    if (i + 1 < count) put(w, ",", 1);
    if (w.pretty) put(w, "\n", 1);
  }
  if (w.pretty) put_indent(w, depth);
  put(w, "}", 1);
  return kJsonOk;
}

JsonResult write_value(Writer& w, const JsonValue* v, uint32_t depth) {
  switch (v->type) {
    case kJsonNull:
      put(w, "null");
      break;
    case kJsonBool:
      put(w, v->boolean ? "true" : "false");
      break;
    case kJsonInt: {
      char text[kJsonIntTextSize];
      put(w, json_int_to_text(v->integer, text, sizeof text));
      break;
    }
    case kJsonReal: {
      char text[kJsonRealTextSize];
      put(w, json_real_to_text(text, v->real, kJsonWritePrecision));
      break;
    }
    case kJsonString:
      put_quoted(w, v->string);
      break;
    case kJsonArray:
      return write_array(w, v->container, depth);
    case kJsonObject:
      return write_object(w, v->container, depth);
    default:
      break;  // an unknown type writes nothing
  }
  return kJsonOk;
}

}  // namespace

JsonResult json_write(const JsonValue* value, char* buffer, uint32_t* size, bool pretty) {
  if (!value || !buffer || !size || *size == 0) return kJsonBadArg;
  Writer w{{buffer, *size, 0}, false, pretty};
  if (write_value(w, value, 0) != kJsonOk) return kJsonBadArg;
  if (w.full) return kJsonNoSpace;
  *size = w.out.length;
  return kJsonOk;
}
