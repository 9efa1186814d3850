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
  int k = 53 - exp;                      // frac = m / 2^k
  if (k > 120) return;                   // below 2^-67: no digit a caller asks for
  unsigned __int128 m = static_cast<unsigned __int128>(std::ldexp(mant, 53));
  const unsigned __int128 mask = (static_cast<unsigned __int128>(1) << k) - 1;
  char digits[64];
  int count = 0;
  int last_nonzero = 0;
  for (int i = 0; i < n && i < 64 && m != 0; ++i) {
    m *= 10;
    int d = static_cast<int>(m >> k);
    m &= mask;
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
