#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One run at now with the given deliveries, expecting output 1.
BenchStep at(uint32_t now, std::vector<BenchDeliver> in, std::optional<Value> out) {
  // The empty third member means no constant is written in this step, so rows that change a
  // constant spell out BenchStep. An expected kNoWrite differs from expecting the old value again.
  return BenchStep{now, std::move(in), {}, {{1, out}}};
}

TEST(Sum, ComputesOnFirstRunOrNewInput) {
  elem_cases_run({
      {"no input: 0 once", kElemAdd, {2}, {}, {}, {1}, {at(100, {}, vi(0)), at(200, {}, kNoWrite)}},
      {"float type, no input", kElemAdd, {1}, {}, {}, {1}, {at(100, {}, vf(0.0f))}},
      {"first run without marks, then only on change",
       kElemAdd,
       {2},
       {1, 2},
       {},
       {1},
       {at(100, {}, vi(0)), at(200, {}, kNoWrite), at(300, {{1, vi(4)}, {2, vi(3)}}, vi(7)),
        at(400, {{2, vi(3)}}, kNoWrite), at(500, {{2, vi(-3)}}, vi(1))}},
  });
}

TEST(Sum, ConversionsAndWrap) {
  elem_cases_run({
      {"unsigned saturates a negative sum", kElemAdd, {3}, {1, 2}, {}, {1},
       {at(100, {{1, vi(5)}, {2, vi(-7)}}, vu(0, kQualityFault))}},
      {"bool is 1 for a non-zero sum", kElemAdd, {0}, {1, 2}, {}, {1}, {at(100, {{1, vi(5)}, {2, vi(-7)}}, vb(true))}},
      {"signed wraps, quality untouched", kElemAdd, {2}, {1, 2}, {}, {1},
       {at(100, {{1, vi(kMax)}, {2, vi(1)}}, vi(kMin))}},
      {"float input truncated into signed", kElemAdd, {2}, {1, 2}, {}, {1},
       {at(100, {{1, vf(3.9f)}, {2, vi(1)}}, vi(4))}},
      {"any gives signed", kElemAdd, {4}, {1, 2}, {}, {1}, {at(100, {{1, vf(2.5f)}, {2, vu(3)}}, vi(5))}},
      // 2^24 + 1 + 1: each addition rounds back to 2^24 in single precision.
      {"float rounds after each addition", kElemAdd, {1}, {1, 2, 3}, {}, {1},
       {at(100, {{1, vf(16777216.0f)}, {2, vf(1.0f)}, {3, vf(1.0f)}}, vf(16777216.0f))}},
      {"inputs of any number, qualities ORed", kElemAdd, {2}, {7, 3}, {}, {1},
       {at(100, {{7, vi(1, kQualityComm)}, {3, vi(2, kQualityInvalid)}}, vi(3, kQualityComm | kQualityInvalid))}},
  });
}

TEST(Difference, Cases) {
  elem_cases_run({
      {"only input 2 connected", kElemSub, {2}, {2}, {}, {1}, {at(100, {{2, vi(5)}}, vi(-5))}},
      {"float", kElemSub, {1}, {1, 2}, {}, {1},
       {at(100, {{1, vf(1.5f, kQualityComm)}, {2, vf(4.0f)}}, vf(-2.5f, kQualityComm))}},
      {"signed wraps", kElemSub, {2}, {1, 2}, {}, {1}, {at(100, {{1, vi(kMin)}, {2, vi(1)}}, vi(kMax))}},
      {"first run, then only on a new input", kElemSub, {2}, {1, 2}, {}, {1},
       {at(100, {}, vi(0)), at(200, {}, kNoWrite), at(300, {{1, vi(9)}}, vi(9))}},
  });
}

TEST(Product, NeedsANewInput) {
  elem_cases_run({
      {"no input never writes", kElemMul, {2}, {}, {}, {1}, {at(100, {}, kNoWrite), at(200, {}, kNoWrite)}},
      {"not on the first run alone", kElemMul, {2}, {1, 2}, {}, {1},
       {at(100, {}, kNoWrite), at(200, {{1, vi(3)}, {2, vi(4)}}, vi(12)), at(300, {}, kNoWrite)}},
      {"signed keeps the low 32 bits", kElemMul, {2}, {1, 2}, {}, {1},
       {at(100, {{1, vi(65536)}, {2, vi(65537)}}, vi(65536))}},
      // 4097^3 rounded once would be 68769824768.
      {"float rounds after each multiplication", kElemMul, {1}, {1, 2, 3}, {}, {1},
       {at(100, {{1, vf(4097.0f)}, {2, vf(4097.0f)}, {3, vf(4097.0f)}}, vf(68769816576.0f))}},
      {"unsigned saturates", kElemMul, {3}, {1, 2}, {}, {1},
       {at(100, {{1, vi(-2)}, {2, vi(3)}}, vu(0, kQualityFault))}},
  });
}

TEST(Quotient, Cases) {
  elem_cases_run({
      {"signed truncates toward zero", kElemDiv, {2}, {1, 2}, {}, {1},
       {at(100, {{1, vi(7)}, {2, vi(2)}}, vi(3)), at(200, {{1, vi(-7)}}, vi(-3))}},
      {"input 1 unconnected never writes", kElemDiv, {2}, {2}, {}, {1},
       {at(100, {{2, vi(5)}}, kNoWrite), at(200, {{2, vi(6)}}, kNoWrite)}},
      {"not on the first run alone", kElemDiv, {2}, {1, 2}, {}, {1}, {at(100, {}, kNoWrite)}},
      // The divisor after the zero keeps its mark, so every run computes
      // again until the zero goes.
      {"division by zero stops the loop", kElemDiv, {2}, {1, 2, 3, 4}, {}, {1},
       {at(100, {{1, vi(100)}, {2, vi(5)}, {3, vi(0)}, {4, vi(2)}}, vi(20, kQualityFault)),
        at(200, {}, vi(20, kQualityFault)), at(300, {{3, vi(1)}}, vi(10)), at(400, {}, kNoWrite)}},
      {"any takes input 1's type", kElemDiv, {4}, {1, 2}, {}, {1}, {at(100, {{1, vf(7.5f)}, {2, vi(2)}}, vf(3.75f))}},
      {"float by negative zero", kElemDiv, {1}, {1, 2}, {}, {1},
       {at(100, {{1, vf(1.0f)}, {2, vf(-0.0f)}}, vf(1.0f, kQualityFault))}},
      {"float single precision", kElemDiv, {1}, {1, 2}, {}, {1},
       {at(100, {{1, vf(1.0f)}, {2, vf(3.0f)}}, vf(1.0f / 3.0f))}},
      // Unsigned words at or above 2^31 divide as unsigned numbers.
      {"unsigned divides as unsigned", kElemDiv, {3}, {1, 2}, {}, {1},
       {at(100, {{1, vu(4000000000u)}, {2, vu(2)}}, vu(2000000000u)),
        at(200, {{1, vu(0xFFFFFFFFu)}, {2, vu(0x80000000u)}}, vu(1))}},
      {"INT_MIN by -1 saturates with the fault bit", kElemDiv, {2}, {1, 2}, {}, {1},
       {at(100, {{1, vi(kMin)}, {2, vi(-1)}}, vi(kMax, kQualityFault))}},
      {"divisor quality joins", kElemDiv, {2}, {1, 2}, {}, {1},
       {at(100, {{1, vi(9, kQualityComm)}, {2, vi(3, kQualityInvalid)}}, vi(3, kQualityComm | kQualityInvalid))}},
  });
}

TEST(Power, Cases) {
  elem_cases_run({
      {"NaN result is 0 with the fault bit", kElemPow, {}, {1, 2}, {}, {1},
       {at(100, {{1, vf(-8.0f)}, {2, vf(1.0f / 3.0f)}}, vf(0.0f, kQualityFault))}},
      {"infinity passes with the base's quality only", kElemPow, {}, {1, 2}, {}, {1},
       {at(100, {{1, vf(0.0f, kQualityComm)}, {2, vf(-1.0f, kQualityInvalid)}}, vf(kInf, kQualityComm))}},
      {"constant 1 stands in for input 2 and recomputes when written",
       kElemPow,
       {},
       {1},
       {{1, cf(2.0f)}},
       {1},
       {at(100, {}, kNoWrite), at(200, {{1, vf(3.0f)}}, vf(9.0f)),
        BenchStep{300, {}, {{1, cf(3.0f)}}, {{1, vf(27.0f)}}}, at(400, {}, kNoWrite)}},
      {"no exponent at all never writes", kElemPow, {}, {1}, {}, {1}, {at(100, {{1, vf(3.0f)}}, kNoWrite)}},
      {"a new exponent alone recomputes", kElemPow, {}, {1, 2}, {}, {1},
       {at(100, {{1, vf(2.0f)}, {2, vf(3.0f)}}, vf(8.0f)), at(200, {{2, vf(0.5f)}}, vf(powf(2.0f, 0.5f)))}},
  });
}

// Expected values from the library at run time, as the element computes them.
float rt(float (*f)(float), float x) {
  // Reading through a volatile stops the compiler from folding the call into a constant, which
  // could differ in the last bit from the run-time library.
  volatile float v = x;
  return f(v);
}

TEST(MathFunction, Cases) {
  auto fn = [](uint8_t number, float x, Value want) {
    return ElemCase{"function " + std::to_string(number), kElemMathFunc, {number}, {1}, {}, {1},
                    {at(100, {{1, vf(x, kQualityComm)}}, want)}};
  };
  elem_cases_run({
      fn(0, -3.0f, vf(9.0f, kQualityComm)),
      fn(1, -1.0f, vf(0.0f, kQualityComm | kQualityFault)),
      fn(1, 2.0f, vf(rt(sqrtf, 2.0f), kQualityComm)),
      fn(2, 0.0f, vf(-kInf, kQualityComm)),
      fn(3, 10.0f, vf(rt(logf, 10.0f), kQualityComm)),
      fn(4, 1.0f, vf(rt(expf, 1.0f), kQualityComm)),
      // The C libraries of the 32- and 64-bit targets differ in the last bit here.
      fn(2, 0.75f, vf(rt(log10f, 0.75f), kQualityComm)),
      fn(6, 0x1.001p+0f, vf(rt(sinhf, 0x1.001p+0f), kQualityComm)),
      fn(10, 1.5f, vf(rt(acoshf, 1.5f), kQualityComm)),
      fn(11, 0.75f, vf(rt(atanhf, 0.75f), kQualityComm)),
      fn(5, -2.5f, vf(2.5f, kQualityComm)),
      fn(6, 1.0f, vf(rt(sinhf, 1.0f), kQualityComm)),
      fn(7, 1.0f, vf(rt(coshf, 1.0f), kQualityComm)),
      fn(8, 0.5f, vf(rt(tanhf, 0.5f), kQualityComm)),
      fn(9, 0.5f, vf(rt(asinhf, 0.5f), kQualityComm)),
      fn(10, 0.5f, vf(0.0f, kQualityComm | kQualityFault)),
      fn(11, 2.0f, vf(0.0f, kQualityComm | kQualityFault)),
      fn(11, 1.0f, vf(kInf, kQualityComm)),
      fn(12, 4.0f, vf(0.0f, kQualityComm)),
      fn(0, kNaN, vf(0.0f, kQualityComm | kQualityFault)),
      {"writes at every run, mark left alone", kElemMathFunc, {0}, {1}, {}, {1},
       {at(100, {{1, vf(3.0f)}}, vf(9.0f)), at(200, {}, vf(9.0f))}},
      {"input 1 unconnected never writes", kElemMathFunc, {0}, {}, {}, {1}, {at(100, {}, kNoWrite)}},
  });
}

// The math function leaves the new mark for another reader of the link.
TEST(MathFunction, LeavesTheNewMark) {
  ElemBench bench;
  ASSERT_EQ(bench.build({mk_tag_list({mk_tag(kBenchSource, 1, 100), mk_tag(kElemMathFunc, 2, 100, 0, {0})}),
                         mk_link_list({mk_link(1, 1, 1, 2, 1)})}),
            0);
  ElemBench::deliver(ElemBench::top(1), 1, vf(2.0f));
  ElemBench::run(ElemBench::top(2), 100);
  EXPECT_TRUE(ElemBench::input_link(ElemBench::top(2), 1)->flags & kLinkNew);
}

}  // namespace
