#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/value.h"

namespace {

// Copies the bits with memcpy, since reading a float through an integer pointer is undefined
// behaviour. Bits keep 0.0 and -0.0 apart, which a float comparison would not.
uint32_t f2u(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// want_type differs from dst_type just where the destination is of type any and takes over the
// type of a known source.
struct ConvertCase {
  const char* name;
  uint8_t src_type;
  uint32_t src_bits;
  uint16_t src_quality;
  uint8_t dst_type;
  uint8_t want_type;
  uint32_t want_bits;
  uint16_t want_quality;
};

// NaN has no nearest integer, so it becomes 0 with the fault mark, while the infinities clamp to
// the end of the range on their side.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Every type pair, with the saturating corners and quality passing through.
const ConvertCase kConvertCases[] = {
    {"bool-bool copies the word", kValueBool, 7, 0, kValueBool, kValueBool, 7, 0},
    {"bool-float", kValueBool, 7, 0, kValueFloat, kValueFloat, f2u(1.0f), 0},
    {"bool0-float", kValueBool, 0, 0, kValueFloat, kValueFloat, f2u(0.0f), 0},
    {"bool-int", kValueBool, 5, 0, kValueInt, kValueInt, 1, 0},
    {"bool-uint", kValueBool, 0, 0, kValueUint, kValueUint, 0, 0},
    {"bool-any", kValueBool, 9, 2, kValueAny, kValueBool, 9, 2},
    {"float-bool -0.0 is true", kValueFloat, f2u(-0.0f), 0, kValueBool, kValueBool, 1, 0},
    {"float-bool 0.0", kValueFloat, f2u(0.0f), 0, kValueBool, kValueBool, 0, 0},
    {"float-float", kValueFloat, f2u(2.5f), 0, kValueFloat, kValueFloat, f2u(2.5f), 0},
    {"float-int 3.9", kValueFloat, f2u(3.9f), 0, kValueInt, kValueInt, 3, 0},
    {"float-int -3.9", kValueFloat, f2u(-3.9f), 0, kValueInt, kValueInt, static_cast<uint32_t>(-3), 0},
    {"float-int 2^31", kValueFloat, f2u(2147483648.0f), 0, kValueInt, kValueInt, 2147483647u, 1},
    {"float-int -3e9", kValueFloat, f2u(-3.0e9f), 0, kValueInt, kValueInt, 0x80000000u, 1},
    {"float-int -2^31 exact", kValueFloat, f2u(-2147483648.0f), 0, kValueInt, kValueInt, 0x80000000u, 0},
    {"float-int nan", kValueFloat, f2u(kNan), 0, kValueInt, kValueInt, 0, 1},
    {"float-int +inf", kValueFloat, f2u(kInf), 0, kValueInt, kValueInt, 2147483647u, 1},
    {"float-int -inf", kValueFloat, f2u(-kInf), 0, kValueInt, kValueInt, 0x80000000u, 1},
    {"float-uint 2^32", kValueFloat, f2u(4294967296.0f), 0, kValueUint, kValueUint, 4294967295u, 1},
    {"float-uint 3e9 above the signed range", kValueFloat, f2u(3.0e9f), 0, kValueUint, kValueUint, 3000000000u, 0},
    {"float-uint -0.5", kValueFloat, f2u(-0.5f), 0, kValueUint, kValueUint, 0, 1},
    {"float-uint -0.0", kValueFloat, f2u(-0.0f), 0, kValueUint, kValueUint, 0, 0},
    {"float-uint nan", kValueFloat, f2u(kNan), 0, kValueUint, kValueUint, 0, 1},
    {"float-uint +inf", kValueFloat, f2u(kInf), 0, kValueUint, kValueUint, 4294967295u, 1},
    {"float-uint 7.99", kValueFloat, f2u(7.99f), 0, kValueUint, kValueUint, 7, 0},
    {"float-any", kValueFloat, f2u(1.5f), 0, kValueAny, kValueFloat, f2u(1.5f), 0},
    {"int-bool", kValueInt, static_cast<uint32_t>(-2), 0, kValueBool, kValueBool, 1, 0},
    {"int-float", kValueInt, static_cast<uint32_t>(-7), 0, kValueFloat, kValueFloat, f2u(-7.0f), 0},
    {"int-int", kValueInt, 42, 0, kValueInt, kValueInt, 42, 0},
    {"int-uint -1", kValueInt, static_cast<uint32_t>(-1), 0, kValueUint, kValueUint, 0, 1},
    {"int-uint 5", kValueInt, 5, 0, kValueUint, kValueUint, 5, 0},
    {"int-any", kValueInt, 3, 0, kValueAny, kValueInt, 3, 0},
    {"uint-bool", kValueUint, 0, 0, kValueBool, kValueBool, 0, 0},
    {"uint-float rounds without fault", kValueUint, 16777217u, 0, kValueFloat, kValueFloat, f2u(16777216.0f), 0},
    {"uint-int 2^31", kValueUint, 2147483648u, 0, kValueInt, kValueInt, 2147483647u, 1},
    {"uint-int max signed", kValueUint, 2147483647u, 0, kValueInt, kValueInt, 2147483647u, 0},
    {"uint-uint", kValueUint, 4294967295u, 0, kValueUint, kValueUint, 4294967295u, 0},
    {"uint-any", kValueUint, 8, 0, kValueAny, kValueUint, 8, 0},
    {"any-bool keeps dst", kValueAny, 99, 4, kValueBool, kValueBool, 0xABCD, 4},
    {"any-float keeps dst", kValueAny, 99, 0, kValueFloat, kValueFloat, 0xABCD, 0},
    {"any-any copies", kValueAny, 99, 0, kValueAny, kValueAny, 99, 0},
    {"unknown src keeps dst", 9, 99, 2, kValueInt, kValueInt, 0xABCD, 2},
    {"unknown dst keeps dst", kValueInt, 99, 2, 7, 7, 0xABCD, 2},
    {"quality 4 passes", kValueInt, 5, 4, kValueFloat, kValueFloat, f2u(5.0f), 4},
    {"quality 4 plus saturation", kValueInt, static_cast<uint32_t>(-5), 4, kValueUint, kValueUint, 0, 5},
};

// Out-of-range numbers clamp instead of wrapping, and the fault is added to the source's quality.
// Int -5 with quality 4 going to uint gives 0 with quality 5, that is 4 plus the fault bit 1. Lost
// precision is no fault: 16777217 becomes 16777216.0 with quality 0.
TEST(ValueConvert, TableOfTypePairs) {
  for (const ConvertCase& c : kConvertCases) {
    Value src = value_make_u32(c.src_type, c.src_quality, c.src_bits);
    // The filler 0xABCD shows when a conversion leaves the destination bits alone, as it does for
    // an unknown type on either side or for an any source going to a fixed type. Even then the
    // quality is taken from the source.
    Value dst = value_make_u32(c.dst_type, 0xFFFF, 0xABCD);  // quality is always overwritten
    value_convert(src, dst);
    EXPECT_EQ(dst.type, c.want_type) << c.name;
    EXPECT_EQ(value_u32(dst), c.want_bits) << c.name;
    EXPECT_EQ(int(dst.quality), c.want_quality) << c.name;
  }
}

TEST(ValueConvert, CompactForms) {
  // From a compact: quality starts at 0 and only saturation adds bit 1.
  CompactValue c{kValueFloat, {}};
  // 2^31 is exact as a float and one above the largest int, so it is the smallest positive float
  // that must clamp.
  float f = 2147483648.0f;
  std::memcpy(c.raw, &f, 4);
  // The old quality 4 must be gone afterwards, leaving just the fault.
  Value dst = value_make_u32(kValueInt, 4, 0);
  value_from_compact(c, dst);
  EXPECT_EQ(value_i32(dst), 2147483647);
  EXPECT_EQ(int(dst.quality), kQualityFault);

  CompactValue five{kValueInt, {}};
  compact_set_u32(five, 5);
  dst = value_make_u32(kValueFloat, 8, 0);
  value_from_compact(five, dst);
  EXPECT_EQ(value_f32(dst), 5.0f);
  EXPECT_EQ(int(dst.quality), 0);

  // Into a stored constant: the stored type wins, any takes the source's.
  CompactValue stored{kValueUint, {}};
  CompactValue neg{kValueInt, {}};
  compact_set_u32(neg, static_cast<uint32_t>(-3));
  // Clamped to 0; copying the bits would have stored 4294967293.
  value_convert_compact(neg, stored);
  EXPECT_EQ(stored.type, kValueUint);
  EXPECT_EQ(compact_u32(stored), 0u);

  CompactValue any{kValueAny, {}};
  value_convert_compact(neg, any);
  EXPECT_EQ(any.type, kValueInt);
  EXPECT_EQ(compact_u32(any), static_cast<uint32_t>(-3));

  CompactValue as_float{kValueFloat, {}};
  // Converts the number, not its bits: the raw bytes now hold the float -3.0.
  value_convert_compact(neg, as_float);
  float got;
  std::memcpy(&got, as_float.raw, 4);
  EXPECT_EQ(got, -3.0f);
}

// Negation depends on the type. A bool flips bit 0 and drops the rest, so 2 becomes 1. A uint is
// complemented: 0 gives all ones, where arithmetic negation would give 0. The lowest int stays as
// it is because its positive counterpart doesn't fit, and type any passes through unchanged.
TEST(ValueNegate, EachType) {
  struct Case {
    uint8_t type;
    uint32_t in, out;
  } cases[] = {
      {kValueBool, 2, 1},
      {kValueBool, 1, 0},
      {kValueBool, 0, 1},
      {kValueUint, 0, 4294967295u},
      {kValueInt, 0x80000000u, 0x80000000u},
      {kValueInt, 5, static_cast<uint32_t>(-5)},
      {kValueFloat, f2u(1.5f), f2u(-1.5f)},
      {kValueAny, 77, 77},
  };
  for (const Case& c : cases) {
    Value v = value_make_u32(c.type, 6, c.in);
    // Source and destination are the same object here, so value_negate may not write a field it
    // still has to read.
    value_negate(v, v);  // in place is allowed
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(int(v.quality), 6);
    EXPECT_EQ(value_u32(v), c.out) << int(c.type) << " " << c.in;
  }
}

// Returning std::string copies the text before buf goes out of scope.
std::string ftext(double x, int n = 3) {
  char buf[kValueTextSize];
  return float_to_text(buf, x, n);
}

TEST(FloatToText, Table) {
  struct Case {
    double x;
    int n;
    const char* want;
  } cases[] = {
      {1.5, 3, "1.5"},
      {0.25, 3, "0.25"},
      {0.25, 1, "0.2"},  // cut, not rounded
      {2.0, 3, "2"},
      {2.0001, 3, "2"},
      {-0.0004, 3, "-0"},
      {0.0004, 3, "0"},
      {static_cast<double>(0.7f), 3, "0.699"},
      {static_cast<double>(1e20f), 3, "1e+20"},
      {-2e9, 3, "-2e+9"},
      {1.5e14, 3, "1.5e+14"},
      {99999999999999.0, 3, "99999999999999"},  // just below the switch
      {100000000000000.0, 3, "1e+14"},
      {-999999999.0, 3, "-999999999"},
      {-1e9, 3, "-1e+9"},
      {-12.3456, 2, "-12.34"},
      {123.0, 0, "123"},
      {2.5e-10, 3, "0"},
      {2.5e-10, 12, "2.5e-10"},
      {1.5e-9, 9, "0.000000001"},  // plain down to 1e-9
      {1e-9, 9, "1e-9"},
      // Many exact digits: the binary point below and above bit 64 of the
      // 128-bit numerator.
      {0.1, 25, "0.1000000000000000055511151"},
      {123.456, 20, "123.45600000000000306954"},
      {0x1p-20, 25, "0.00000095367431640625"},
      {1.0 + 0x1p-52, 25, "1.0000000000000002220446049"},
      {0.0, 3, "0"},
      {-0.0, 3, "0"},
      {std::nan(""), 3, "nan"},
      {-std::numeric_limits<double>::infinity(), 3, "inf"},
      {std::numeric_limits<double>::infinity(), 3, "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(ftext(c.x, c.n), c.want) << c.x << " with " << c.n;
}

TEST(FloatToText, CutsToTheBuffer) {
  // No size is passed, so it comes from the array type; a plain pointer would lose it. Four bytes
  // hold three characters and the NUL.
  char small[4];
  EXPECT_STREQ(float_to_text(small, 123456.0, 3), "123");
  // One byte has room for the NUL alone, giving an empty text.
  char none[1];
  EXPECT_STREQ(float_to_text(none, 1.0, 3), "");
}

// The same 32 bits print differently by type: 0xFFFFFFFF is 4294967295 as uint or any, whereas an
// int would show a negative number. Floats follow the cutting rules of float_to_text, so 0.7f is
// "0.699" here too.
TEST(ValueToText, EachType) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {value_make_i32(-5), "-5"},
      {value_make_u32(kValueUint, 0, 4294967295u), "4294967295"},
      {value_make_u32(kValueBool, 0, 1), "1"},
      {value_make_u32(kValueAny, 0, 0xFFFFFFFFu), "4294967295"},
      {value_make_f32(0.7f), "0.699"},
      {value_make_f32(1e20f), "1e+20"},
  };
  for (const auto& c : cases) {
    char buf[kValueTextSize];
    EXPECT_STREQ(value_to_text(c.v, buf, 3), c.want);
  }
}

}  // namespace
