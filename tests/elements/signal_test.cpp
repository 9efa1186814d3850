// Signal blocks on the element bench: moving average, dead time and sine.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"

namespace {

// ---- moving average ----

// One run per x, 100 ms apart; out[i] is what run i writes.
ElemCase avg_case(std::string name, uint8_t mode, float window, const std::vector<float>& xs,
                  const std::vector<std::optional<float>>& out, uint16_t period = 100) {
  ElemCase c{std::move(name), kElemMovingAvg, {mode}, {1}, {{1, cf(window)}}, {1}, {}, period};
  for (size_t i = 0; i < xs.size(); ++i) {
    std::optional<Value> want = kNoWrite;
    if (out[i]) want = vf(*out[i]);
    c.steps.push_back({static_cast<uint32_t>(1000 + 100 * i), {{1, vf(xs[i])}}, {}, {{1, want}}});
  }
  return c;
}

std::vector<float> ramp(int n) {
  std::vector<float> xs;
  for (int i = 1; i <= n; ++i) xs.push_back(static_cast<float>(i));
  return xs;
}

TEST(MovingAverage, SlidingAndBlockWindows) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  elem_cases_run({
      // N = 10: the mean of what is held so far, then of the last ten.
      avg_case("sliding N=10", 0, 1000.0f, ramp(12),
               {1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f, 4.5f, 5.0f, 5.5f, 6.5f, 7.5f}),
      // N = 4: written at runs 4 and 8 only, each the mean of its block.
      avg_case("block N=4", 1, 400.0f, ramp(9),
               {std::nullopt, std::nullopt, std::nullopt, 2.5f, std::nullopt, std::nullopt, std::nullopt, 6.5f,
                std::nullopt}),
      avg_case("window below the period: N=1", 0, 50.0f, {3.0f, 5.0f, -1.0f}, {3.0f, 5.0f, -1.0f}),
      avg_case("period 0: N=1", 0, 1000.0f, {3.0f, 5.0f}, {3.0f, 5.0f}, 0),
      avg_case("block N=1 writes every run", 2, 100.0f, {3.0f, 5.0f}, {3.0f, 5.0f}),
      // Quotients that are no sample count at all keep no samples.
      avg_case("negative window: N=1", 0, -1000.0f, {4.0f, 8.0f, 2.0f}, {4.0f, 8.0f, 2.0f}),
      avg_case("NaN window: N=1", 0, nan, {4.0f, 8.0f, 2.0f}, {4.0f, 8.0f, 2.0f}),
  });
}

TEST(MovingAverage, SumsInExtendedPrecision) {
  // 1 + 2^60 - 2^60: a float or double running sum loses the 1 against 2^60
  // and writes 0; the 64-bit mantissa of the extended sum keeps it.
  const float big = std::ldexp(1.0f, 60);
  elem_cases_run({
      avg_case("sliding N=3", 0, 300.0f, {big, -big, 1.0f}, {big, 0.0f, 1.0f / 3.0f}),
      avg_case("block N=3", 1, 300.0f, {big, -big, 1.0f}, {std::nullopt, std::nullopt, 1.0f / 3.0f}),
  });
}

TEST(MovingAverage, WindowLimitedTo500Samples) {
  // 60000 ms at 10 ms would be 6000 samples: with 500, the first sample
  // leaves the window at run 501.
  std::vector<float> xs(501, 0.0f);
  xs[0] = 1000.0f;
  std::vector<std::optional<float>> out(501, std::nullopt);
  ElemCase c = avg_case("N limited to 500", 0, 60000.0f, xs, out, 10);
  c.steps[499].out = {{1, vf(2.0f)}};
  c.steps[500].out = {{1, vf(0.0f)}};
  for (size_t i = 0; i < 499; ++i) c.steps[i].out.clear();
  elem_case_run(c);
  // The same limit applies to a quotient beyond 65535.
  ElemCase big = avg_case("huge window", 0, 1e9f, xs, out, 10);
  for (size_t i = 0; i < 499; ++i) big.steps[i].out.clear();
  big.steps[499].out = {{1, vf(2.0f)}};
  big.steps[500].out = {{1, vf(0.0f)}};
  elem_case_run(big);
}

TEST(MovingAverage, WindowChangeUsesTheSamplesHeld) {
  // Nine samples held, then N drops to 3: x and the two newest, then two held.
  ElemCase c = avg_case("shrink 10 -> 3", 0, 1000.0f, ramp(9), {1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f, 4.5f, 5.0f});
  c.steps.push_back({1900, {{1, vf(10.0f)}}, {{1, cf(300.0f)}}, {{1, vf(9.0f)}}});
  c.steps.push_back({2000, {{1, vf(11.0f)}}, {}, {{1, vf(10.0f)}}});
  c.steps.push_back({2100, {{1, vf(12.0f)}}, {{1, cf(1000.0f)}}, {{1, vf(11.0f)}}});
  elem_case_run(c);
  // A negative window keeps nothing, so a later window of 10 starts afresh.
  ElemCase n = avg_case("negative then 10", 0, -1000.0f, {4.0f, 8.0f}, {4.0f, 8.0f});
  n.steps.push_back({1200, {{1, vf(2.0f)}}, {{1, cf(1000.0f)}}, {{1, vf(2.0f)}}});
  elem_case_run(n);
}

TEST(MovingAverage, QualityFollowsX) {
  ElemCase c{"x quality", kElemMovingAvg, {0}, {1, 2}, {}, {1}, {}};
  c.steps = {{1000, {{1, vf(2.0f, 2)}, {2, vf(1000.0f, 4)}}, {}, {{1, vf(2.0f, 2)}}},
             {1100, {{1, vf(4.0f)}}, {}, {{1, vf(3.0f)}}}};
  elem_case_run(c);
  // Without a link into x nothing is written.
  ElemCase u{"x unconnected", kElemMovingAvg, {0}, {2}, {}, {1}, {}};
  u.steps = {{1000, {{2, vf(1000.0f)}}, {}, {{1, kNoWrite}}}};
  elem_case_run(u);
}

// ---- dead time ----

ElemCase dead_case(std::string name, uint16_t dead_ms, uint16_t period, const std::vector<Value>& xs,
                   const std::vector<Value>& out) {
  ElemCase c{std::move(name), kElemDeadTime, {static_cast<uint8_t>(dead_ms), static_cast<uint8_t>(dead_ms >> 8)}, {1},
             {}, {1}, {}, period};
  for (size_t i = 0; i < xs.size(); ++i)
    c.steps.push_back({static_cast<uint32_t>(1000 + period * i), {{1, xs[i]}}, {}, {{1, out[i]}}});
  return c;
}

TEST(DeadTime, DelaysByWholeRunsOrPassesThrough) {
  std::vector<Value> ints;
  for (int i = 1; i <= 12; ++i) ints.push_back(vi(i, i == 1 ? 2 : 0));
  // N = 10: ten zeros of the input's type, then the input of ten runs before
  // with its own type and quality.
  std::vector<Value> delayed(10, vi(0));
  delayed.push_back(vi(1, 2));
  delayed.push_back(vi(2));
  const std::vector<Value> floats = {vf(1.5f, 1), vf(2.5f), vb(true)};
  elem_cases_run({
      dead_case("N=10", 1000, 100, ints, delayed),
      dead_case("N=0 passes through", 50, 100, floats, floats),
      dead_case("N=6000 is above the limit", 60000, 10, floats, floats),
      dead_case("N=1394 is above the limit", 65520, 47, floats, floats),
      dead_case("period 0 passes through", 1000, 0, floats, floats),
      dead_case("N=1 delays by one run", 100, 100, floats, {vf(0.0f), vf(1.5f, 1), vf(2.5f)}),
      dead_case("N=1365 is the longest line", 65520, 48, floats, {vf(0.0f), vf(0.0f), vf(0.0f)}),
  });
}

// ---- sine ----

// The generator's recipe: t·2π with 2π as a double, over T, plus φ, in
// extended precision; the sine in double; times A; rounded to float.
float ref_sine(float amp, uint32_t period, float phase, uint32_t t) {
  const long double angle = static_cast<long double>(t) * 6.283185307179586L / period + phase;
  return static_cast<float>(std::sin(static_cast<double>(angle)) * static_cast<double>(amp));
}

TEST(Sine, QuarterPeriods) {
  EXPECT_EQ(ref_sine(2.0f, 1000, 0.0f, 250), 2.0f);
  EXPECT_NEAR(ref_sine(2.0f, 1000, 0.0f, 500), 0.0f, 1e-6f);
  EXPECT_EQ(ref_sine(2.0f, 1000, 0.0f, 750), -2.0f);

  ElemCase c{"A=2 T=1000", kElemSine, {}, {1}, {{1, cf(2.0f)}, {2, cu(1000)}, {3, cf(0.0f)}}, {1}, {}};
  for (uint32_t t : {0u, 250u, 500u, 750u, 1000u, 1125u})
    c.steps.push_back({5000 + t, {{1, vb(true)}}, {}, {{1, vf(ref_sine(2.0f, 1000, 0.0f, t))}}});
  elem_case_run(c);
}

// Pinned bits, the same on every target: the double product A · sin(φ) is
// rounded to float once. Kept in an 80-bit register and rounded from there
// (x87 arithmetic) it gives 0x3e6940f1.
TEST(Sine, ProductIsRoundedToFloatOnce) {
  const float amp = 0x1.9d315ep+0f, phase = 0x1.22p-3f;
  ElemCase c{"A=0x1.9d315ep+0 phase=0x1.22p-3", kElemSine, {}, {1},
             {{1, cf(amp)}, {2, cu(1000)}, {3, cf(phase)}}, {1}, {}};
  c.steps = {{100, {{1, vb(true)}}, {}, {{1, value_make_u32(kValueFloat, 0, 0x3e6940f2)}}}};
  elem_case_run(c);
}

TEST(Sine, RunStartsAndStops) {
  ElemCase c{"start, stop, restart", kElemSine, {}, {1}, {{1, cf(2.0f)}, {2, cu(1000)}, {3, cf(0.5f)}}, {1}, {}};
  c.steps = {
      {100, {{1, vb(false)}}, {}, {{1, kNoWrite}}},
      {200, {{1, vb(true)}}, {}, {{1, vf(ref_sine(2.0f, 1000, 0.5f, 0))}}},
      {300, {}, {}, {{1, vf(ref_sine(2.0f, 1000, 0.5f, 100))}}},
      {400, {{1, vb(false, 1)}}, {}, {{1, vf(ref_sine(2.0f, 1000, 0.5f, 200))}}},  // bad quality: no stop
      {500, {{1, vb(false)}}, {}, {{1, kNoWrite}}},
      {600, {}, {}, {{1, kNoWrite}}},
      {700, {{1, vb(true, 4)}}, {}, {{1, kNoWrite}}},  // bad quality: no start
      {800, {{1, vb(true)}}, {}, {{1, vf(ref_sine(2.0f, 1000, 0.5f, 0))}}},
      // New A and T show at once, without restarting the phase.
      {900, {}, {{1, cf(3.0f)}, {2, cu(400)}}, {{1, vf(ref_sine(3.0f, 400, 0.5f, 100))}}},
      {1000, {}, {{2, cu(0)}}, {{1, vf(0.0f, kQualityFault)}}},
  };
  elem_case_run(c);
}

TEST(Sine, QualityAndMissingInputs) {
  // The output carries A's, T's and φ's qualities, not run's.
  ElemCase q{"linked parameters", kElemSine, {}, {1, 2, 3, 4}, {}, {1}, {}};
  q.steps = {{0, {{1, vb(true)}, {2, vf(1.0f, 2)}, {3, vu(1000, 8)}, {4, vf(0.0f)}}, {}, {{1, vf(0.0f, 10)}}}};
  elem_case_run(q);
  ElemCase missing{"no amplitude", kElemSine, {}, {1}, {{2, cu(1000)}, {3, cf(0.0f)}}, {1}, {}};
  missing.steps = {{0, {{1, vb(true)}}, {}, {{1, kNoWrite}}}};
  elem_case_run(missing);
  ElemCase no_run{"run unconnected", kElemSine, {}, {}, {{1, cf(1.0f)}, {2, cu(1000)}, {3, cf(0.0f)}}, {1}, {}};
  no_run.steps = {{0, {}, {}, {{1, kNoWrite}}}};
  elem_case_run(no_run);
}

}  // namespace
