#include <charconv>
#include <cmath>

#include "core/value.h"

namespace {

// Appends into a fixed buffer, always leaving room for the NUL.
struct TextOut {
  std::span<char> buf;
  size_t len = 0;
  void put(char c) {
    if (len + 1 < buf.size()) buf[len++] = c;
  }
  void put(const char* s) {
    while (*s) put(*s++);
  }
  char* finish() {
    if (buf.empty()) return buf.data();
    buf[len] = '\0';
    return buf.data();
  }
};

void put_u64(TextOut& out, uint64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  for (char* p = tmp; p < r.ptr; ++p) out.put(*p);
}

// A 128-bit fraction numerator as two 64-bit halves: the 32-bit target has
// no 128-bit integer type. Only the steps the digit loop needs.
struct U128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool zero() const { return (hi | lo) == 0; }
  void times10() {
    const uint64_t lo_lo = (lo & 0xFFFFFFFFu) * 10;
    const uint64_t lo_hi = (lo >> 32) * 10 + (lo_lo >> 32);
    lo = (lo_hi << 32) | (lo_lo & 0xFFFFFFFFu);
    hi = hi * 10 + (lo_hi >> 32);
  }
  // The bits from k up (a digit), then keeps the bits below k; 64 <= k < 128.
  int take_above(int k) {
    const int s = k - 64;
    const uint64_t d = hi >> s;
    hi &= (uint64_t{1} << s) - 1;
    return static_cast<int>(d);
  }
};

// Writes the whole part of a (non-negative, below 1e15) and its fractional
// digits cut after n places, trailing zeros removed. The digits are those of
// the exact binary value: the fraction is an integer over a power of two, so
// each digit comes out of exact 128-bit multiplications.
void put_plain(TextOut& out, double a, int n) {
  double whole = 0.0;
  double frac = std::modf(a, &whole);
  put_u64(out, static_cast<uint64_t>(whole));
  if (n <= 0 || frac == 0.0) return;
  int exp = 0;
  double mant = std::frexp(frac, &exp);  // frac = mant * 2^exp, mant in [0.5, 1)
  int k = 53 - exp;                      // frac = m / 2^k, k >= 53
  if (k > 120) return;                   // below 2^-67: no digit a caller asks for
  // m < 2^k, so m * 10 < 2^124. A point below bit 64 is moved up to it, so
  // that each digit comes out of the high half alone.
  U128 m;
  m.lo = static_cast<uint64_t>(std::ldexp(mant, 53));
  const int shift = k < 64 ? 64 - k : 0;
  if (shift > 0) {
    m.hi = m.lo >> (64 - shift);
    m.lo <<= shift;
  }
  const int point = k + shift;
  char digits[64];
  int count = 0;
  int last_nonzero = 0;
  for (int i = 0; i < n && i < 64 && !m.zero(); ++i) {
    m.times10();
    int d = m.take_above(point);
    digits[count++] = static_cast<char>('0' + d);
    if (d != 0) last_nonzero = count;
  }
  if (last_nonzero == 0) return;
  out.put('.');
  for (int i = 0; i < last_nonzero; ++i) out.put(digits[i]);
}

}  // namespace

char* float_to_text(std::span<char> buffer, double x, int decimals) {
  TextOut out{buffer};
  if (std::isnan(x)) {
    out.put("nan");
    return out.finish();
  }
  if (std::isinf(x)) {
    out.put("inf");
    return out.finish();
  }
  if (x == 0.0) {
    out.put('0');
    return out.finish();
  }
  const bool negative = x < 0.0;
  const double a = std::fabs(x);
  const double lg = std::log10(a);
  const int e = static_cast<int>(std::trunc(lg));
  const bool exponent_form = e > 13 || e < -8 || (negative && e > 8);
  if (!exponent_form) {
    if (negative) out.put('-');
    put_plain(out, a, decimals);
    return out.finish();
  }
  if (e < -decimals) {
    out.put('0');
    return out.finish();
  }
  int big_e = static_cast<int>(std::floor(lg));
  // Scale by an exact power of ten where one exists (up to 1e22).
  double mantissa = big_e >= 0 ? a / std::pow(10.0, big_e) : a * std::pow(10.0, -big_e);
  if (mantissa >= 10.0) {
    mantissa /= 10.0;
    ++big_e;
  } else if (mantissa < 1.0) {
    mantissa *= 10.0;
    --big_e;
  }
  if (negative) out.put('-');
  put_plain(out, mantissa, decimals);
  out.put('e');
  out.put(big_e > 0 ? '+' : '-');
  put_u64(out, static_cast<uint64_t>(big_e < 0 ? -big_e : big_e));
  return out.finish();
}

char* value_to_text(const Value& value, std::span<char> buffer, int decimals) {
  if (value.type == kValueFloat) return float_to_text(buffer, value_f32(value), decimals);
  TextOut out{buffer};
  char tmp[16];
  std::to_chars_result r = value.type == kValueInt ? std::to_chars(tmp, tmp + sizeof tmp, value_i32(value))
                                                   : std::to_chars(tmp, tmp + sizeof tmp, value_u32(value));
  for (char* p = tmp; p < r.ptr; ++p) out.put(*p);
  return out.finish();
}
