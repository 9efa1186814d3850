// Sum, difference, product, quotient, power and math function.

#include <math.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/tag_model.h"
#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/registry.h"

namespace {

// Record of sum, difference, product, quotient and math function:
//   0 TagConfig head (6 bytes)
//   6 u8 computation type (a Value type) or, for the math function, the function number
struct ArithTag {
  // The head must stay the first member: arith_of casts a TagHeader pointer straight to the
  // record, and arith_bind hands out the address of the head as the tag.
  TagHeader head;
  uint8_t mode;
};

// The power element has no settings.
struct PowTag {
  TagHeader head;
};

ElemPool g_add = elem_pool_make(kElemAdd, sizeof(ArithTag), 1, 0);
ElemPool g_sub = elem_pool_make(kElemSub, sizeof(ArithTag), 1, 0);
ElemPool g_mul = elem_pool_make(kElemMul, sizeof(ArithTag), 1, 0);
ElemPool g_div = elem_pool_make(kElemDiv, sizeof(ArithTag), 1, 0);
ElemPool g_pow = elem_pool_make(kElemPow, sizeof(PowTag), 1, 1);
ElemPool g_math = elem_pool_make(kElemMathFunc, sizeof(ArithTag), 1, 0);

ArithTag* arith_of(TagHeader* tag) { return reinterpret_cast<ArithTag*>(tag); }

// Shared by the five elements with a settings byte. A null from elem_bind_as is handed on before
// the record is touched. The byte is stored as it comes, so the exec functions must cope with any
// value in it.
TagHeader* arith_bind(ElemPool* pool, TagConfig cfg) {
  ElemSettings s;
  ArithTag* tag = elem_bind_as<ArithTag>(pool, cfg, &s);
  if (tag == nullptr) return nullptr;
  tag->mode = elem_cfg_u8(s);
  return &tag->head;
}

// Sum and difference work in float for computation type 1, in signed 32-bit
// for every other one.
uint8_t work_type(uint8_t mode) { return mode == kValueFloat ? kValueFloat : kValueInt; }

// Signed arithmetic wraps: it is done on the unsigned words.
int32_t wrap_add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
// Going below the smallest number comes round at the top: -2147483648 - 1 gives 2147483647. Done
// directly on int32_t this would be undefined behaviour.
int32_t wrap_sub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
// The low 32 bits of a product are the same for signed and unsigned words, so 65536 * 65536 gives
// 0 and -3 * 5 still gives -15.
int32_t wrap_mul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }

// Only looks at the marks and clears none, so it can be asked before the links are read. Without
// incoming links the answer is false.
bool any_link_new(const TagHeader* tag) {
  for (LinkInIter it = link_in_first(tag); !link_in_end(it); it = link_in_next(it))
    if (it.link->flags & kLinkNew) return true;
  return false;
}

// The working result converted to the computation type (any keeps its own).
void write_result(TagHeader* tag, uint8_t mode, const Value& result) {
  // The sum, difference and product come here as float or signed integer, so type any gives one of
  // those, in fact a signed integer, since work_type picks float for type 1 alone.
  elem_write(tag, 1, elem_convert(result, mode));
}

// Sum or product over every incoming link, in index order.
enum class Fold { kSum, kProduct };

// A link's value as a word of the work type t (float or signed), its quality
// ORed into *quality; the new mark is consumed. Kept in registers: a packed
// Value copied through the stack stalls every read.
uint32_t read_work_word(Link* link, uint8_t t, uint16_t* quality) {
  link->flags = static_cast<uint8_t>(link->flags & ~kLinkNew);
  const Value& cur = link->current;
  if (cur.type == t) {
    *quality = static_cast<uint16_t>(*quality | cur.quality);
    return value_u32(cur);
  }
  const Value w = elem_convert(cur, t);
  *quality = static_cast<uint16_t>(*quality | w.quality);
  return value_u32(w);
}

void fold_exec(TagHeader* tag, Fold fold) {
  const uint8_t mode = arith_of(tag)->mode;
  const uint8_t t = work_type(mode);
  uint16_t quality = 0;
  float f = fold == Fold::kProduct ? 1.0f : 0.0f;
  int32_t i = fold == Fold::kProduct ? 1 : 0;
  for (LinkInIter it = link_in_first(tag); !link_in_end(it); it = link_in_next(it)) {
    const uint32_t w = read_work_word(it.link, t, &quality);
    if (t == kValueFloat) {
      float b;
      std::memcpy(&b, &w, sizeof b);
      f = fold == Fold::kSum ? f + b : f * b;
    } else {
      const auto b = static_cast<int32_t>(w);
      i = fold == Fold::kSum ? wrap_add(i, b) : wrap_mul(i, b);
    }
  }
  Value acc{t, quality, {}};
  if (t == kValueFloat)
    value_set_f32(acc, f);
  else
    value_set_i32(acc, i);
  write_result(tag, mode, acc);
}

// A NaN result is 0.0 with the fault bit; infinities pass.
void write_float_result(TagHeader* tag, float r, uint16_t quality) {
  // NaN comes from arguments outside a function's domain, such as the square root of -1. The
  // logarithm of 0 is minus infinity and is written unchanged.
  if (std::isnan(r)) {
    r = 0.0f;
    quality |= kQualityFault;
  }
  elem_write_f32(tag, 1, r, quality);
}

// Quotient of two words of type t; the fault bit for a result that does not fit.
uint32_t divide_word(uint8_t t, uint32_t q, uint32_t d, uint16_t* quality) {
  // These types divide as unsigned words: 4294967295 / 2 is 2147483647, where the signed reading
  // would be -1 / 2 = 0. The divisor must not be 0; elem_div_exec checks that before it calls.
  if (t == kValueUint || t == kValueBool) return q / d;
  const int32_t a = static_cast<int32_t>(q), b = static_cast<int32_t>(d);
  // The one signed quotient that does not fit: 2147483648 is one above the largest int32_t, and
  // computing it is undefined. The result saturates at 2147483647 instead.
  if (a == std::numeric_limits<int32_t>::min() && b == -1) {
    *quality |= kQualityFault;
    return static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  }
  // Truncates toward zero, so -7 / 2 gives -3.
  return static_cast<uint32_t>(a / b);
}

// ---- sum (5) ----

TagHeader* elem_add_bind(TagConfig cfg) { return arith_bind(&g_add, cfg); }

void elem_add_exec(TagHeader* tag, uint32_t /*now*/) {
  // The first run writes even when nothing is new, so a sum without any links still puts out its
  // start value 0.
  if (!any_link_new(tag) && !elem_first_run(tag)) return;
  fold_exec(tag, Fold::kSum);
}

// ---- difference (4) ----

TagHeader* elem_sub_bind(TagConfig cfg) { return arith_bind(&g_sub, cfg); }

void elem_sub_exec(TagHeader* tag, uint32_t /*now*/) {
  const uint8_t mode = arith_of(tag)->mode;
  const uint8_t t = work_type(mode);
  bool fresh = false;
  Value a{t, 0, {}}, b{t, 0, {}};
  // An unconnected input keeps the zero set above, so with only input 2 linked the result is 0 -
  // b. Both reads share one fresh flag, and either input can trigger the calculation.
  if (Link* l1 = elem_input(tag, 1)) a = elem_link_read(l1, t, &fresh);
  if (Link* l2 = elem_input(tag, 2)) b = elem_link_read(l2, t, &fresh);
  if (!fresh && !elem_first_run(tag)) return;
  // The cast is needed because | promotes its operands to int, which brace initialisation would
  // refuse to narrow.
  Value r{t, static_cast<uint16_t>(a.quality | b.quality), {}};
  if (t == kValueFloat)
    value_set_f32(r, value_f32(a) - value_f32(b));
  else
    value_set_i32(r, wrap_sub(value_i32(a), value_i32(b)));
  write_result(tag, mode, r);
}

// ---- product (6) ----

TagHeader* elem_mul_bind(TagConfig cfg) { return arith_bind(&g_mul, cfg); }

void elem_mul_exec(TagHeader* tag, uint32_t /*now*/) {
  // Unlike the sum there is no first-run exception: a product without a new link value writes
  // nothing, and one without links never writes.
  if (!any_link_new(tag)) return;
  fold_exec(tag, Fold::kProduct);
}

// ---- quotient (7) ----

TagHeader* elem_div_bind(TagConfig cfg) { return arith_bind(&g_div, cfg); }

void elem_div_exec(TagHeader* tag, uint32_t /*now*/) {
  Link* l1 = elem_input(tag, 1);
  if (l1 == nullptr) return;
  // The dividend is fetched whether or not it is new, since a new divisor alone also calls for a
  // new quotient. With computation type any it keeps its own type, and q.type then rules the whole
  // calculation.
  Value q = elem_convert(l1->current, arith_of(tag)->mode);
  if (!any_link_new(tag)) return;
  for (LinkInIter it = link_in_first(tag); !link_in_end(it); it = link_in_next(it)) {
    // Taken before the test for input 1, so that the dividend's mark is consumed too and does not
    // trigger the next run again.
    elem_link_take_new(it.link);
    if (elem_link_input(it.link) == 1) continue;
    // Converts to q.type and not to the mode, which may be any: both operands must have one type
    // for the division below.
    const Value d = elem_convert(it.link->current, q.type);
    q.quality |= d.quality;
    if (q.type == kValueFloat) {
      // Also true for -0.0. The loop ends with the quotient reached so far: 100 divided by 5 and
      // then by 0 is written as 20 with the fault bit.
      if (value_f32(d) == 0.0f) {
        q.quality |= kQualityFault;
        break;
      }
      value_set_f32(q, value_f32(q) / value_f32(d));
    } else {
      if (value_u32(d) == 0) {
        q.quality |= kQualityFault;
        break;
      }
      uint16_t quality = q.quality;  // Value is packed: no pointer into it
      value_set_u32(q, divide_word(q.type, value_u32(q), value_u32(d), &quality));
      q.quality = quality;
    }
  }
  elem_write(tag, 1, q);
}

// ---- power (40) ----

TagHeader* elem_pow_bind(TagConfig cfg) {
  ElemSettings s;
  PowTag* tag = elem_bind_as<PowTag>(&g_pow, cfg, &s);
  return tag != nullptr ? &tag->head : nullptr;
}

void elem_pow_exec(TagHeader* tag, uint32_t /*now*/) {
  Link* l1 = elem_input(tag, 1);
  if (l1 == nullptr) return;
  bool fresh = false;
  const Value base = elem_link_read(l1, kValueFloat, &fresh);
  Value exponent;
  // Without a link or constant 1 there is no exponent to compute with.
  if (!elem_read(tag, 2, 1, kValueFloat, &exponent, &fresh)) return;
  if (!fresh) return;
  // Only the base's quality goes out with the result. A negative base with a fractional exponent,
  // such as -8 to the power 0.5, is NaN and so becomes 0.0 with the fault bit.
  write_float_result(tag, powf(value_f32(base), value_f32(exponent)), base.quality);
}

// ---- math function (37) ----

TagHeader* elem_math_func_bind(TagConfig cfg) { return arith_bind(&g_math, cfg); }

using MathFn = float (*)(float);

// The position in this table is the function number in the configuration record, from 0 for the
// square to 11 for atanhf. Reordering or inserting entries would change what existing projects
// compute.
constexpr MathFn kMathFns[] = {
    [](float x) { return x * x; },
    [](float x) { return sqrtf(x); },
    [](float x) { return log10f(x); },
    [](float x) { return logf(x); },
    [](float x) { return expf(x); },
    [](float x) { return fabsf(x); },
    [](float x) { return sinhf(x); },
    [](float x) { return coshf(x); },
    [](float x) { return tanhf(x); },
    [](float x) { return asinhf(x); },
    [](float x) { return acoshf(x); },
    [](float x) { return atanhf(x); },
};
constexpr uint8_t kMathFnCount = sizeof(kMathFns) / sizeof(kMathFns[0]);
static_assert(kMathFnCount == 12, "function numbers 0..11");

void elem_math_func_exec(TagHeader* tag, uint32_t /*now*/) {
  Link* l1 = elem_input(tag, 1);
  if (l1 == nullptr) return;
  // Computes at every run; the new mark is left to whoever else reads it.
  const Value x = elem_convert(l1->current, kValueFloat);
  const uint8_t fn = arith_of(tag)->mode;
  // The range check keeps the index inside the table; a function number of 12 or more writes 0.0
  // with the quality of x.
  const float r = fn < kMathFnCount ? kMathFns[fn](value_f32(x)) : 0.0f;
  write_float_result(tag, r, x.quality);
}

// ---- registration ----

constexpr ElemType kAddType{.code = kElemAdd,
                            .exec = elem_add_exec,
                            .bind = elem_add_bind,
                            .count = pool_count<&g_add>,
                            .alloc = pool_alloc<&g_add>};
constexpr ElemType kSubType{.code = kElemSub,
                            .exec = elem_sub_exec,
                            .bind = elem_sub_bind,
                            .count = pool_count<&g_sub>,
                            .alloc = pool_alloc<&g_sub>};
constexpr ElemType kMulType{.code = kElemMul,
                            .exec = elem_mul_exec,
                            .bind = elem_mul_bind,
                            .count = pool_count<&g_mul>,
                            .alloc = pool_alloc<&g_mul>};
constexpr ElemType kDivType{.code = kElemDiv,
                            .exec = elem_div_exec,
                            .bind = elem_div_bind,
                            .count = pool_count<&g_div>,
                            .alloc = pool_alloc<&g_div>};
constexpr ElemType kPowType{.code = kElemPow,
                            .exec = elem_pow_exec,
                            .bind = elem_pow_bind,
                            .count = pool_count<&g_pow>,
                            .alloc = pool_alloc<&g_pow>};
constexpr ElemType kMathType{.code = kElemMathFunc,
                             .exec = elem_math_func_exec,
                             .bind = elem_math_func_bind,
                             .count = pool_count<&g_math>,
                             .alloc = pool_alloc<&g_math>};

}  // namespace

// The pools and type rows are private to this file, so these functions are the way to make them
// known outside. Each pairs a pool with the row of the same code.
void elem_add_register() { elem_pool_register(&g_add, &kAddType); }
void elem_sub_register() { elem_pool_register(&g_sub, &kSubType); }
void elem_mul_register() { elem_pool_register(&g_mul, &kMulType); }
void elem_div_register() { elem_pool_register(&g_div, &kDivType); }
void elem_pow_register() { elem_pool_register(&g_pow, &kPowType); }
void elem_math_func_register() { elem_pool_register(&g_math, &kMathType); }
