#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"
#include "platform/os_time.h"

namespace {

// Mode byte, passed as the settings of a timer. The values overlap between the two timers: 0
// selects the off-delay in one and the single pulse in the other.
constexpr uint8_t kOnDelay = 1;
constexpr uint8_t kOffDelay = 0;
constexpr uint8_t kSinglePulse = 0;
constexpr uint8_t kBlinker = 1;

// 15 ms before the tick returns to 0: the tick runs 0..0xFFFFFFFE.
constexpr uint32_t kBeforeWrap = 0xFFFFFFF0u;
// The tick skips 0xFFFFFFFF, so elapsed time across the wrap is not a plain 32-bit difference.
// From 0xFFFFFFF0 to 84 is 15 + 84 = 99 ms, while unsigned subtraction gives 100. The wrap cases
// below check both 84 and 85 to catch a timer that expires one tick early.
static_assert(kBeforeWrap + 15u == kOsTickModulo, "15 ms up to the wrap");

// Accumulating counter inputs: 1 step, 2 count, 3 enable, 4 limit.
TEST(AccumulatingCounter, AddsAStepOnEachCountEdgeWhileEnabled) {
  elem_cases_run({
      {"float step 0.5, limit 1.0: out2 turns true on the third edge",
       kElemAccum, {kValueFloat}, {1, 2, 3}, {{1, cf(1.0f)}}, {1, 2},
       {{0, {}, {}, {{1, kNoWrite}, {2, kNoWrite}}},
        {100, {{1, vf(0.5f)}, {3, vb(true)}}, {}, {{1, vf(0.0f)}, {2, vb(false)}}},
        {200, {{2, vb(true)}}, {}, {{1, vf(0.5f)}, {2, vb(false)}}},
        {300, {{2, vb(false)}}, {}, {{1, kNoWrite}, {2, vb(false)}}},
        {400, {{2, vb(true)}}, {}, {{1, vf(1.0f)}, {2, vb(false)}}},
        {500, {{2, vb(false)}}, {}, {{1, kNoWrite}, {2, vb(false)}}},
        {600, {{2, vb(true)}}, {}, {{1, vf(1.5f)}, {2, vb(true)}}},
        {700, {{3, vb(false)}}, {}, {{1, kNoWrite}, {2, vb(true)}}},
        {800, {{2, vb(false)}}, {}, {{1, kNoWrite}, {2, vb(true)}}},
        {900, {{2, vb(true)}}, {}, {{1, kNoWrite}, {2, vb(true)}}},
        {1000, {}, {}, {{1, kNoWrite}, {2, kNoWrite}}}}},
      {"signed, limit -1: the enable edge leaves out2 true (0 > -1)",
       kElemAccum, {kValueInt}, {1, 2, 3}, {{1, ci(-1)}}, {1, 2},
       {{0, {{1, vi(2)}, {3, vb(true)}}, {}, {{1, vi(0)}, {2, vb(true)}}}}},
      {"enable and count rising in one run give one step",
       kElemAccum, {kValueInt}, {1, 2, 3}, {}, {1, 2},
       {{0, {{1, vi(4)}, {2, vb(true)}, {3, vb(true)}}, {}, {{1, vi(4)}, {2, vb(true)}}}}},
      {"a count edge before any enable adds nothing and is remembered",
       kElemAccum, {kValueUint}, {1, 2, 3}, {}, {1, 2},
       {{0, {{1, vu(3)}, {2, vb(true)}}, {}, {{1, kNoWrite}, {2, vb(false)}}},
        {100, {{3, vb(true)}}, {}, {{1, vu(0)}, {2, vb(false)}}},
        {200, {{2, vb(false)}}, {}, {{1, kNoWrite}, {2, vb(false)}}},
        {300, {{2, vb(true)}}, {}, {{1, vu(3)}, {2, vb(true)}}}}},
      {"bad quality hides an edge until the quality is good",
       kElemAccum, {kValueInt}, {1, 2, 3}, {}, {1, 2},
       {{0, {{1, vi(1)}, {3, vb(true, kQualityComm)}}, {}, {{1, kNoWrite}, {2, vb(false)}}},
        {100, {{3, vb(true)}}, {}, {{1, vi(0)}, {2, vb(false)}}},
        {200, {{2, vb(true, kQualityInvalid)}}, {}, {{1, kNoWrite}, {2, vb(false)}}},
        {300, {{2, vb(true)}}, {}, {{1, vi(1)}, {2, vb(true)}}},
        {400, {{3, vb(false, kQualityComm)}, {2, vb(false)}}, {}, {{1, kNoWrite}, {2, vb(true)}}},
        {500, {{2, vb(true)}}, {}, {{1, vi(2)}, {2, vb(true)}}}}},
      {"signed sums wrap; the step keeps no quality",
       kElemAccum, {kValueInt}, {1, 2, 3}, {}, {1, 2},
       {{0, {{1, vi(2147483647, kQualityComm)}, {3, vb(true)}}, {}, {{1, vi(0)}, {2, vb(false)}}},
        {100, {{2, vb(true)}}, {}, {{1, vi(2147483647)}, {2, vb(true)}}},
        {200, {{2, vb(false)}}, {}, {{1, kNoWrite}, {2, vb(true)}}},
        {300, {{2, vb(true)}}, {}, {{1, vi(-2)}, {2, vb(false)}}}}},
      {"a limit from input 4 counts as a change; a NaN limit gives false",
       kElemAccum, {kValueFloat}, {1, 2, 3, 4}, {}, {1, 2},
       {{0, {{1, vf(1.0f)}, {3, vb(true)}, {2, vb(true)}}, {}, {{1, vf(1.0f)}, {2, vb(true)}}},
        {100, {{4, vf(2.0f)}}, {}, {{1, kNoWrite}, {2, vb(false)}}},
        {200, {{4, vf(0.5f)}}, {}, {{1, kNoWrite}, {2, vb(true)}}},
        {300, {{4, vf(std::numeric_limits<float>::quiet_NaN())}}, {}, {{1, kNoWrite}, {2, vb(false)}}}}},
      {"an invalid data type keeps its 0 and marks both outputs invalid",
       kElemAccum, {7}, {1, 2, 3}, {}, {1, 2},
       {{0, {{1, vi(5)}, {3, vb(true)}}, {},
         {{1, value_make_u32(7, kQualityInvalid, 0)}, {2, vb(false, kQualityInvalid)}}},
        {100, {{2, vb(true)}}, {}, {{1, value_make_u32(7, kQualityInvalid, 0)}, {2, vb(false, kQualityInvalid)}}}}},
      {"an unconnected enable stops it",
       kElemAccum, {kValueInt}, {1, 2}, {}, {1, 2},
       {{0, {{1, vi(5)}, {2, vb(true)}}, {}, {{1, kNoWrite}, {2, kNoWrite}}}}},
  });
}

// Counter inputs: 1 count, 2 enable, 3 limit.
TEST(Counter, CountsEdgesWhileEnabled) {
  elem_cases_run({
      {"enable resets, edges count, out2 at every computing run",
       kElemCounter, {}, {1, 2}, {{1, cu(1)}}, {1, 2},
       {{0, {}, {}, {{1, kNoWrite}, {2, kNoWrite}}},
        {100, {{2, vb(true)}}, {}, {{1, vu(0)}, {2, vb(false)}}},
        {200, {{1, vb(true)}}, {}, {{1, vu(1)}, {2, vb(false)}}},
        {300, {{1, vb(false)}}, {}, {{1, kNoWrite}, {2, vb(false)}}},
        {400, {{1, vb(true)}}, {}, {{1, vu(2)}, {2, vb(true)}}},
        {500, {}, {{1, cu(5)}}, {{1, kNoWrite}, {2, vb(false)}}},
        {600, {{2, vb(false)}, {1, vb(false)}}, {}, {{1, kNoWrite}, {2, vb(false)}}},
        {700, {{1, vb(true)}}, {}, {{1, kNoWrite}, {2, vb(false)}}},
        {800, {{2, vb(true)}}, {}, {{1, vu(0)}, {2, vb(false)}}}}},
      {"enable and count rising in one run count 1",
       kElemCounter, {}, {1, 2}, {}, {1, 2},
       {{0, {{1, vb(true)}, {2, vb(true)}}, {}, {{1, vu(1)}, {2, vb(true)}}}}},
      {"the raw word counts: -0.0 is on, a bad-quality edge waits",
       kElemCounter, {}, {1, 2, 3}, {}, {1, 2},
       {{0, {{2, vb(true)}, {3, vi(-3)}}, {}, {{1, vu(0)}, {2, vb(false)}}},
        {100, {{1, vf(-0.0f, kQualityComm)}}, {}, {{1, kNoWrite}, {2, vb(false)}}},
        {200, {{1, vf(-0.0f)}}, {}, {{1, vu(1)}, {2, vb(true)}}}}},
  });
}

// The count wraps from 4294967295 to 0; out2 with limit 0 is then false.
TEST(Counter, CountWrapsToZero) {
  ElemBench bench;
  ASSERT_EQ(bench.build({mk_tag_list({mk_tag(kBenchSource, 1, 100), mk_tag(kElemCounter, 2, 100),
                                      mk_tag(kBenchSink, 3, 100)}),
                         mk_link_list({mk_link(1, 1, 1, 2, 1), mk_link(2, 1, 2, 2, 2), mk_link(3, 2, 1, 3, 1),
                                       mk_link(4, 2, 2, 3, 2)}),
                         mk_param_list({mk_const(1, 2, 1, cu(0))})}),
            0);
  TagHeader* src = ElemBench::top(1);
  TagHeader* counter = ElemBench::top(2);
  TagHeader* sink = ElemBench::top(3);
  ElemBench::deliver(src, 2, vb(true));
  ElemBench::run(counter, 0);
  slot_set_word(tag_slot(counter, 2), 0xFFFFFFFFu);
  ElemBench::deliver(src, 1, vb(true));
  ElemBench::arm(sink);
  ElemBench::run(counter, 100);
  ASSERT_TRUE(ElemBench::written(sink, 1) && ElemBench::written(sink, 2));
  EXPECT_TRUE(same_value(*ElemBench::written(sink, 1), vu(0)));
  EXPECT_TRUE(same_value(*ElemBench::written(sink, 2), vb(false)));
}

// Delay timer inputs: 1 the signal, 2 the delay (constant 1).
TEST(DelayTimer, DelaysTheTimingEdge) {
  elem_cases_run({
      {"on-delay 100: true 100 ms after the signal rose, false at once when it falls",
       kElemDelayTimer, {kOnDelay}, {1}, {{1, cu(100)}}, {1},
       {{1000, {}, {}, {{1, vb(false)}}},
        {1050, {{1, vb(true)}}, {}, {{1, kNoWrite}}},
        {1100, {}, {}, {{1, kNoWrite}}},
        {1149, {}, {}, {{1, kNoWrite}}},
        {1150, {}, {}, {{1, vb(true)}}},
        {1200, {}, {}, {{1, kNoWrite}}},
        {1250, {{1, vb(false)}}, {}, {{1, vb(false)}}}}},
      {"on-delay: the first run with the signal true writes false and starts timing",
       kElemDelayTimer, {kOnDelay}, {1}, {{1, cu(100)}}, {1},
       {{1000, {{1, vb(true)}}, {}, {{1, vb(false)}}},
        {1050, {}, {}, {{1, kNoWrite}}},
        {1100, {}, {}, {{1, vb(true)}}}}},
      {"on-delay 0: true in the same run",
       kElemDelayTimer, {kOnDelay}, {1}, {{1, cu(0)}}, {1},
       {{0, {}, {}, {{1, vb(false)}}},
        {100, {{1, vb(true)}}, {}, {{1, vb(true)}}}}},
      {"off-delay: true at once, false 100 ms after the signal fell",
       kElemDelayTimer, {kOffDelay}, {1}, {{1, cu(100)}}, {1},
       {{1000, {{1, vb(true)}}, {}, {{1, vb(true)}}},
        {1050, {{1, vb(false)}}, {}, {{1, kNoWrite}}},
        {1149, {}, {}, {{1, kNoWrite}}},
        {1150, {}, {}, {{1, vb(false)}}},
        {1200, {{1, vb(true)}}, {}, {{1, vb(true)}}}}},
      {"a new delay during the timing restarts it from that run",
       kElemDelayTimer, {kOnDelay}, {1}, {{1, cu(100)}}, {1},
       {{1000, {}, {}, {{1, vb(false)}}},
        {1000, {{1, vb(true)}}, {}, {{1, kNoWrite}}},
        {1080, {}, {{1, cu(50)}}, {{1, kNoWrite}}},
        {1129, {}, {}, {{1, kNoWrite}}},
        {1130, {}, {}, {{1, vb(true)}}}}},
      {"a signal of bad quality is ignored, the running timing still expires",
       kElemDelayTimer, {kOnDelay}, {1}, {{1, cu(100)}}, {1},
       {{1000, {}, {}, {{1, vb(false)}}},
        {1000, {{1, vb(true)}}, {}, {{1, kNoWrite}}},
        {1050, {{1, vb(false, kQualityComm)}}, {}, {{1, kNoWrite}}},
        {1100, {}, {}, {{1, vb(true)}}}}},
      {"the output carries the delay's quality: a negative delay is 0 with quality 1",
       kElemDelayTimer, {kOnDelay}, {1, 2}, {}, {1},
       {{0, {{2, vf(-5.0f)}}, {}, {{1, vb(false, kQualityFault)}}},
        {100, {{1, vb(true)}}, {}, {{1, vb(true, kQualityFault)}}}}},
      {"without delay input or constant nothing runs",
       kElemDelayTimer, {kOnDelay}, {1}, {}, {1},
       {{0, {{1, vb(true)}}, {}, {{1, kNoWrite}}},
        {100, {{1, vb(false)}}, {}, {{1, kNoWrite}}}}},
      {"across the tick wrap: started 15 ms before it, 99 ms at 84, expired at 85",
       kElemDelayTimer, {kOnDelay}, {1}, {{1, cu(100)}}, {1},
       {{kBeforeWrap - 50, {}, {}, {{1, vb(false)}}},
        {kBeforeWrap, {{1, vb(true)}}, {}, {{1, kNoWrite}}},
        {kOsTickModulo - 1, {}, {}, {{1, kNoWrite}}},
        {0, {}, {}, {{1, kNoWrite}}},
        {84, {}, {}, {{1, kNoWrite}}},
        {85, {}, {}, {{1, vb(true)}}}}},
  });
}

// Pulse timer inputs: 1 start, 2 t1 (constant 1), 3 t2 (constant 2).
TEST(PulseTimer, SinglePulseLastsT1) {
  elem_cases_run({
      {"t1 100: start is not watched while the pulse runs; a computing run restarts it",
       kElemPulseTimer, {kSinglePulse}, {1}, {{1, cu(100)}}, {1},
       {{1000, {}, {}, {{1, kNoWrite}}},
        {1050, {{1, vb(true)}}, {}, {{1, vb(true)}}},
        {1100, {{1, vb(false)}}, {}, {{1, kNoWrite}}},
        {1149, {}, {}, {{1, kNoWrite}}},
        {1150, {}, {}, {{1, vb(false)}}},
        {1200, {{1, vb(true)}}, {}, {{1, vb(true)}}},
        {1300, {}, {}, {{1, vb(false)}}},
        {1400, {}, {}, {{1, kNoWrite}}},
        {1500, {}, {{1, cu(100)}}, {{1, vb(true)}}}}},
      {"t1 0: true at the start run, false at the next",
       kElemPulseTimer, {kSinglePulse}, {1}, {{1, cu(0)}}, {1},
       {{0, {{1, vb(true)}}, {}, {{1, vb(true)}}},
        {100, {}, {}, {{1, vb(false)}}}}},
      {"a start of bad quality starts nothing",
       kElemPulseTimer, {kSinglePulse}, {1}, {{1, cu(100)}}, {1},
       {{0, {{1, vb(true, kQualityComm)}}, {}, {{1, kNoWrite}}},
        {100, {{1, vb(true)}}, {}, {{1, vb(true)}}}}},
      {"the output carries t1's quality, not t2's",
       kElemPulseTimer, {kSinglePulse}, {1, 2, 3}, {}, {1},
       {{0, {{2, vi(50, kQualityComm)}, {3, vi(-1)}, {1, vb(true)}}, {}, {{1, vb(true, kQualityComm)}}},
        {50, {}, {}, {{1, vb(false, kQualityComm)}}}}},
      {"across the tick wrap: 99 ms at 84, over at 85",
       kElemPulseTimer, {kSinglePulse}, {1}, {{1, cu(100)}}, {1},
       {{kBeforeWrap, {{1, vb(true)}}, {}, {{1, vb(true)}}},
        {84, {}, {}, {{1, kNoWrite}}},
        {85, {}, {}, {{1, vb(false)}}}}},
      {"without t1 nothing runs",
       kElemPulseTimer, {kSinglePulse}, {1}, {}, {1},
       {{0, {{1, vb(true)}}, {}, {{1, kNoWrite}}}}},
  });
}

TEST(PulseTimer, BlinkerAlternatesT1OnAndT2Off) {
  elem_cases_run({
      {"t1 100, t2 300 at a 50 ms period; each phase from the run the last one ended",
       kElemPulseTimer, {kBlinker}, {1}, {{1, cu(100)}, {2, cu(300)}}, {1},
       {{1000, {{1, vb(true)}}, {}, {{1, vb(true)}}},
        {1050, {}, {}, {{1, kNoWrite}}},
        {1100, {}, {}, {{1, vb(false)}}},
        {1350, {}, {}, {{1, kNoWrite}}},
        {1405, {}, {}, {{1, vb(true)}}},
        {1500, {}, {}, {{1, kNoWrite}}},
        {1505, {}, {}, {{1, vb(false)}}},
        {1550, {{1, vb(false)}}, {}, {{1, kNoWrite}}},
        {2000, {}, {}, {{1, kNoWrite}}},
        {2050, {{1, vb(true)}}, {}, {{1, vb(true)}}},
        {2100, {{1, vb(false)}}, {}, {{1, vb(false)}}},
        {2500, {}, {}, {{1, kNoWrite}}}}},
      {"the output carries t1's and t2's qualities",
       kElemPulseTimer, {kBlinker}, {1, 3}, {{1, cu(100)}}, {1},
       {{0, {{3, vf(-1.0f)}, {1, vb(true)}}, {}, {{1, vb(true, kQualityFault)}}},
        {100, {}, {}, {{1, vb(false, kQualityFault)}}},
        {100, {}, {}, {{1, vb(true, kQualityFault)}}}}},
      {"without t2 the blinker does not run",
       kElemPulseTimer, {kBlinker}, {1}, {{1, cu(100)}}, {1},
       {{0, {{1, vb(true)}}, {}, {{1, kNoWrite}}}}},
  });
}

}  // namespace
