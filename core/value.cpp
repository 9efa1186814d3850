#include "core/value.h"

#include <cmath>
#include <limits>

// x87 arithmetic keeps intermediates in 80-bit registers and rounds element
// results differently from the 64-bit build: the 32-bit target needs SSE2.
#if defined(__i386__) && !defined(__SSE2_MATH__)
#error "32-bit x86 builds need SSE2 arithmetic: -msse2 -mfpmath=sse (cmake/i386.cmake)"
#endif

namespace {

constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Float to integer: the comparisons run in double before any cast, so NaN,
// infinities and out-of-range magnitudes never reach an undefined conversion.
uint32_t float_to_signed(float f, uint16_t& quality) {
  double d = f;
  if (std::isnan(d)) {
    quality |= kQualityFault;
    return 0;
  }
  // The lower bound itself fits and passes, while 2147483648.0 is one too many, hence < here and
  // >= below. Values in range lose their fraction toward zero: -2.7 gives -2.
  if (d < -2147483648.0) {
    quality |= kQualityFault;
    return static_cast<uint32_t>(kI32Min);
  }
  if (d >= 2147483648.0) {
    quality |= kQualityFault;
    return static_cast<uint32_t>(kI32Max);
  }
  return static_cast<uint32_t>(static_cast<int32_t>(std::trunc(d)));
}

uint32_t float_to_unsigned(float f, uint16_t& quality) {
  double d = f;
  // Even -0.5 is a fault and gives 0, but -0.0 is not below zero and passes as a plain 0.
  if (std::isnan(d) || d < 0.0) {
    quality |= kQualityFault;
    return 0;
  }
  if (d >= 4294967296.0) {
    quality |= kQualityFault;
    return kU32Max;
  }
  return static_cast<uint32_t>(std::trunc(d));
}

uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The 5x5 table on the raw words; answers false when dst keeps its value.
[[nodiscard]] bool convert_word(uint8_t src_type, uint32_t src, uint8_t dst_type, uint32_t& out, uint16_t& quality) {
  switch (src_type) {
    case kValueBool:
      switch (dst_type) {
        case kValueBool: out = src; return true;
        case kValueFloat: out = float_bits(src != 0 ? 1.0f : 0.0f); return true;
        case kValueInt:
        case kValueUint: out = src != 0 ? 1 : 0; return true;
        default: return false;
      }
    case kValueFloat: {
      float f;
      std::memcpy(&f, &src, 4);
      switch (dst_type) {
        case kValueBool: out = src != 0 ? 1 : 0; return true;  // -0.0 counts as true
        case kValueFloat: out = src; return true;
        case kValueInt: out = float_to_signed(f, quality); return true;
        case kValueUint: out = float_to_unsigned(f, quality); return true;
        default: return false;
      }
    }
    case kValueInt: {
      int32_t i = static_cast<int32_t>(src);
      switch (dst_type) {
        case kValueBool: out = src != 0 ? 1 : 0; return true;
        case kValueFloat: out = float_bits(static_cast<float>(i)); return true;
        case kValueInt: out = src; return true;
        case kValueUint:
          if (i < 0) {
            quality |= kQualityFault;
            out = 0;
          } else {
            out = src;
          }
          return true;
        default: return false;
      }
    }
    case kValueUint:
      switch (dst_type) {
        case kValueBool: out = src != 0 ? 1 : 0; return true;
        case kValueFloat: out = float_bits(static_cast<float>(src)); return true;
        case kValueInt:
          if (src > static_cast<uint32_t>(kI32Max)) {
            quality |= kQualityFault;
            out = static_cast<uint32_t>(kI32Max);
          } else {
            out = src;
          }
          return true;
        case kValueUint: out = src; return true;
        default: return false;
      }
    default:
      return false;  // any (into a typed dst) and unknown types change no value
  }
}

bool type_known(uint8_t t) { return t <= kValueAny; }

}  // namespace

void value_convert(const Value& src, Value& dst) {
  dst.quality = src.quality;
  // Same type (bools aside, which are normalised): the word as it stands.
  if (src.type == dst.type && (src.type == kValueFloat || src.type == kValueInt || src.type == kValueUint)) {
    std::memcpy(dst.raw, src.raw, 4);
    return;
  }
  if (!type_known(src.type) || !type_known(dst.type)) return;
  if (dst.type == kValueAny) {
    dst.type = src.type;
    std::memcpy(dst.raw, src.raw, 4);
    return;
  }
  uint32_t out = 0;
  uint16_t quality = dst.quality;
  if (convert_word(src.type, value_u32(src), dst.type, out, quality)) value_set_u32(dst, out);
  dst.quality = quality;
}

void value_from_compact(const CompactValue& src, Value& dst) {
  // Quality starts at 0, so dst loses its former bits and can only gain a conversion fault.
  Value v{src.type, 0, {}};
  std::memcpy(v.raw, src.raw, 4);
  value_convert(v, dst);
}

void value_convert_compact(const CompactValue& src, CompactValue& dst) {
  if (!type_known(src.type) || !type_known(dst.type)) return;
  if (dst.type == kValueAny) {
    dst = src;
    return;
  }
  uint32_t out = 0;
  // Needed by convert_word only; a clamped result is stored with no sign of the clamping.
  uint16_t quality = 0;
  if (convert_word(src.type, compact_u32(src), dst.type, out, quality)) compact_set_u32(dst, out);
}

void value_negate(const Value& src, Value& dst) {
  uint32_t w = value_u32(src);
  switch (src.type) {
    case kValueFloat: w ^= 0x80000000u; break;
    // Only bit 0 counts, so a word of 2 is taken as false and becomes 1.
    case kValueBool: w = (w & 1u) == 0 ? 1u : 0u; break;
    case kValueInt: w = 0u - w; break;  // two's complement; INT_MIN stays INT_MIN
    // Unsigned values are inverted bit by bit: 5 becomes 4294967290.
    case kValueUint: w = ~w; break;
    case kValueAny:
    default: break;
  }
  dst.type = src.type;
  dst.quality = src.quality;
  value_set_u32(dst, w);
}
