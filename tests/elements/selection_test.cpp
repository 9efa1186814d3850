/*
 * Runs selecting, voting and holding elements through tables of timed steps and checks what each
 * run writes. A table row gives a name, an element code, settings bytes, the linked inputs, the
 * constants and the outputs to look at, then its steps: a time in ms, the values delivered, the
 * constants rewritten and the outputs expected. Inputs and element state carry over between the
 * steps of a case, so a step lists just what changes and the order of steps matters. kNoWrite
 * expects the run to leave an output unwritten, which is not the same as writing the old value
 * again. The last test drives ElemBench by hand, because it has to carry the image of one network
 * into a second one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "core/network_build.h"
#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"

namespace {

// Expected NaN results can't be checked with a float ==, which is false for NaN against itself;
// the cases below rely on a comparison that accepts the same NaN.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every link starts as bool 0 without a new mark, so a step that delivers
// nothing tells whether the element computes on its first run alone.

TEST(MaskAverage, AveragesTheSelectedInputs) {
  // Mask bit n selects input n + 2, so mask 5 (bits 0 and 2) averages inputs 2 and 4: (1 + 3) / 2
  // = 2. Sixteen inputs, 2 to 17, need the low 16 bits, and 1.0f is 0x3F800000, whose low half is
  // 0. Output 2 shows the mask in use, but 0 when no mask is linked although every input then
  // counts. An empty selection gives 0.0 rather than a division by zero. In the bad-mask case the
  // new 10.0 on input 3 changes nothing, as mask 1 still selects input 2 alone.
  elem_cases_run({
      {"mask unconnected: every input, output 2 shows 0",
       kElemMaskAvg, {0}, {2, 3, 5}, {}, {1, 2},
       {{0, {}, {}, {{1, kNoWrite}, {2, kNoWrite}}},
        {100, {{2, vf(1.0f)}, {3, vf(2.0f)}, {5, vf(6.0f)}}, {}, {{1, vf(3.0f)}, {2, vu(0)}}}}},
      {"mask 5 selects inputs 2 and 4",
       kElemMaskAvg, {0}, {1, 2, 3, 4}, {}, {1, 2},
       {{0, {{1, vu(5)}, {2, vf(1.0f)}, {3, vf(100.0f)}, {4, vf(3.0f)}}, {}, {{1, vf(2.0f)}, {2, vu(5)}}}}},
      {"mask 0 selects nothing",
       kElemMaskAvg, {0}, {1, 2}, {}, {1, 2},
       {{0, {{1, vu(0)}, {2, vf(5.0f)}}, {}, {{1, vf(0.0f)}, {2, vu(0)}}}}},
      {"a float mask is taken as its bit pattern: 1.0 has low bits 0",
       kElemMaskAvg, {0}, {1, 2}, {}, {1, 2},
       {{0, {{1, vf(1.0f)}, {2, vf(5.0f)}}, {}, {{1, vf(0.0f)}, {2, vu(0)}}}}},
      {"the qualities of the selected inputs are ORed",
       kElemMaskAvg, {0}, {1, 2, 3, 4}, {}, {1, 2},
       {{0, {{1, vu(3)}, {2, vf(1.0f, kQualityComm)}, {3, vf(3.0f)}, {4, vf(9.0f, kQualityInvalid)}}, {},
         {{1, vf(2.0f, kQualityComm)}, {2, vu(3)}}}}},
      {"a mask of bad quality keeps the last good mask",
       kElemMaskAvg, {0}, {1, 2, 3}, {}, {1, 2},
       {{0, {{1, vu(1)}, {2, vf(4.0f)}, {3, vf(8.0f)}}, {}, {{1, vf(4.0f)}, {2, vu(1)}}},
        {100, {{1, vu(2, kQualityComm)}, {3, vf(10.0f)}}, {}, {{1, vf(4.0f)}, {2, vu(1)}}}}},
      {"a mask bad from the start selects nothing",
       kElemMaskAvg, {0}, {1, 2}, {}, {1, 2},
       {{0, {{1, vu(0xFFFF, kQualityComm)}, {2, vf(3.0f)}}, {}, {{1, vf(0.0f)}, {2, vu(0)}}}}},
      {"links into inputs outside 2..17 are never selected",
       kElemMaskAvg, {0}, {0, 2, 18, 40, 255}, {}, {1, 2},
       {{0, {{0, vf(100.0f)}, {2, vf(4.0f)}, {18, vf(100.0f)}, {40, vf(100.0f)}, {255, vf(100.0f)}}, {},
         {{1, vf(4.0f)}, {2, vu(0)}}}}},
  });
}

// The settings are the value type and then the direction, 1 for maximum and 0 for minimum. The
// mask works as in the average, with bit n standing for input n + 2.
TEST(MaskMinMax, PicksTheExtremeOfTheSelectedInputs) {
  // The sign cases use values whose order flips under the wrong comparison: 4294967295 read as
  // signed is -1 and would beat 1, and -2 read as unsigned is 4294967294 and would lose to 1. The
  // NaN cases depend on input order, since a comparison with NaN is false and so a candidate is
  // not replaced: a NaN in front stays, a NaN behind is passed over. In the first case the value 3
  // comes from input 3, while its quality also takes in input 4.
  elem_cases_run({
      {"signed maximum: of equal values the first stays, every quality is ORed",
       kElemMaskMinMax, {kValueInt, 1}, {2, 3, 4}, {}, {1, 2},
       {{0, {}, {}, {{1, kNoWrite}, {2, kNoWrite}}},
        {100, {{2, vi(-5)}, {3, vi(3)}, {4, vi(3, kQualityComm)}}, {}, {{1, vi(3, kQualityComm)}, {2, vu(0)}}}}},
      {"unsigned minimum compares unsigned",
       kElemMaskMinMax, {kValueUint, 0}, {2, 3}, {}, {1, 2},
       {{0, {{2, vu(4294967295u)}, {3, vu(1)}}, {}, {{1, vu(1)}, {2, vu(0)}}}}},
      {"signed minimum compares signed",
       kElemMaskMinMax, {kValueInt, 0}, {2, 3}, {}, {1, 2},
       {{0, {{2, vi(1)}, {3, vi(-2)}}, {}, {{1, vi(-2)}, {2, vu(0)}}}}},
      {"a NaN that comes first stays",
       kElemMaskMinMax, {kValueFloat, 1}, {2, 3}, {}, {1, 2},
       {{0, {{2, vf(kNaN)}, {3, vf(5.0f)}}, {}, {{1, vf(kNaN)}, {2, vu(0)}}}}},
      {"a later NaN never wins",
       kElemMaskMinMax, {kValueFloat, 0}, {2, 3}, {}, {1, 2},
       {{0, {{2, vf(2.0f)}, {3, vf(kNaN)}}, {}, {{1, vf(2.0f)}, {2, vu(0)}}}}},
      {"the mask leaves out unselected inputs",
       kElemMaskMinMax, {kValueFloat, 1}, {1, 2, 3}, {}, {1, 2},
       {{0, {{1, vu(1)}, {2, vf(2.0f)}, {3, vf(9.0f)}}, {}, {{1, vf(2.0f)}, {2, vu(1)}}}}},
      {"an unserved value type writes float 0 of quality 4 at every run, never output 2",
       kElemMaskMinMax, {0, 0}, {2}, {}, {1, 2},
       {{0, {}, {}, {{1, vf(0.0f, kQualityInvalid)}, {2, kNoWrite}}},
        {100, {}, {}, {{1, vf(0.0f, kQualityInvalid)}, {2, kNoWrite}}},
        {200, {{2, vf(3.0f)}}, {}, {{1, vf(0.0f, kQualityInvalid)}, {2, kNoWrite}}}}},
      {"links into inputs outside 2..17 are never selected",
       kElemMaskMinMax, {kValueInt, 1}, {0, 3, 33}, {}, {1, 2},
       {{0, {{0, vi(50)}, {3, vi(7)}, {33, vi(90)}}, {}, {{1, vi(7)}, {2, vu(0)}}}}},
  });
}

// Value input n belongs to select input n + 5, and output 2 gives the number of the pair chosen.
// With no pair chosen the outputs are a bool false of invalid quality and 0, which the first run
// writes even though nothing was delivered.
TEST(Select, TheLowestSelectedPairWins) {
  // Selects 7 and 9 stand for values 2 and 4, so 2 wins. In the second case select 8 points at
  // value 3, which has no link, and the search moves on to value 4. In the third, -0.0 has the raw
  // word 0x80000000, which is not zero and so selects, though a float comparison would call it
  // equal to 0.
  elem_cases_run({
      {"select inputs 7 and 9 pick input 2, unchanged",
       kElemSelect, {}, {1, 2, 3, 7, 9}, {}, {1, 2},
       {{0, {}, {}, {{1, vb(false, kQualityInvalid)}, {2, vu(0)}}},
        {100, {{1, vi(10)}, {2, vf(2.5f, kQualityComm)}, {3, vu(7)}, {7, vb(true)}, {9, vb(true)}}, {},
         {{1, vf(2.5f, kQualityComm)}, {2, vu(2)}}},
        {200, {}, {}, {{1, kNoWrite}, {2, kNoWrite}}},
        {300, {{7, vb(false)}, {9, vb(false)}}, {}, {{1, vb(false, kQualityInvalid)}, {2, vu(0)}}}}},
      {"a true select input whose value is unconnected goes on to the next pair",
       kElemSelect, {}, {4, 8, 9}, {}, {1, 2},
       {{0, {{8, vb(true)}, {9, vb(true)}, {4, vi(44)}}, {}, {{1, vi(44)}, {2, vu(4)}}}}},
      {"a select input counts by its raw word, not its quality: -0.0 and bad quality select",
       kElemSelect, {}, {1, 6, 2, 7}, {}, {1, 2},
       {{0, {{1, vi(5)}, {6, vf(-0.0f)}}, {}, {{1, vi(5)}, {2, vu(1)}}},
        {100, {{6, vb(false)}, {2, vu(3)}, {7, vb(true, kQualityInvalid)}}, {}, {{1, vu(3)}, {2, vu(2)}}}}},
  });
}

// A switch word other than 0 sends input 1 to output 1, and 0 sends it to output 2; output 3 names
// the one used. The output left out gets a zero of the value's own type, so a consumer does not go
// on seeing the old value there.
TEST(Route, SendsTheValueToTheSwitchedOutput) {
  // In the second case the run at 200 brings a new switch but no new value: the held 7 moves to
  // output 1 with its quality, and output 2 falls back to int 0. The first run computes without
  // any delivery as long as input 1 is linked.
  elem_cases_run({
      {"switch unconnected: output 1",
       kElemRoute, {}, {1}, {}, {1, 2, 3},
       {{0, {{1, vf(5.0f)}}, {}, {{1, vf(5.0f)}, {2, vf(0.0f)}, {3, vu(1)}}},
        {100, {}, {}, {{1, kNoWrite}, {2, kNoWrite}, {3, kNoWrite}}}}},
      {"switch by raw word, its quality not looked at",
       kElemRoute, {}, {1, 2}, {}, {1, 2, 3},
       {{0, {}, {}, {{1, vb(false)}, {2, vb(false)}, {3, vu(2)}}},
        {100, {{1, vi(7, kQualityComm)}}, {}, {{1, vi(0)}, {2, vi(7, kQualityComm)}, {3, vu(2)}}},
        {200, {{2, vb(true, kQualityInvalid)}}, {}, {{1, vi(7, kQualityComm)}, {2, vi(0)}, {3, vu(1)}}}}},
      {"value unconnected: nothing, not even on the first run",
       kElemRoute, {}, {2}, {}, {1, 2, 3},
       {{0, {{2, vb(true)}}, {}, {{1, kNoWrite}, {2, kNoWrite}, {3, kNoWrite}}}}},
  });
}

// Agreement needs the same type, the same bits and good quality on both sides. Without it output 2
// turns false and output 1 is not written, so the last agreed value stays with the consumers.
TEST(ExactVoter, TwoEqualGoodInputsAgree) {
  // In the bad-quality case inputs 1 and 3 first outvote input 2; at 100 input 1 turns bad too,
  // input 2 is still bad from the step before, and the one good input left has no partner.
  // Comparing bits rather than floats is what parts +0.0 from -0.0 and lets two identical NaNs
  // agree. All three inputs must be linked: in the last case 1 and 2 match, yet nothing is
  // written, not even false on output 2.
  elem_cases_run({
      {"5, 5, 7 agree on 5; nothing new computes nothing",
       kElemVoteExact, {}, {1, 2, 3}, {}, {1, 2},
       {{0, {}, {}, {{1, kNoWrite}, {2, kNoWrite}}},
        {100, {{1, vi(5)}, {2, vi(5)}, {3, vi(7)}}, {}, {{1, vi(5)}, {2, vb(true)}}},
        {200, {}, {}, {{1, kNoWrite}, {2, kNoWrite}}}}},
      {"the type counts: the unsigned pair (2, 3) wins",
       kElemVoteExact, {}, {1, 2, 3}, {}, {1, 2},
       {{0, {{1, vi(5)}, {2, vu(5)}, {3, vu(5)}}, {}, {{1, vu(5)}, {2, vb(true)}}}}},
      {"no agreement leaves output 1 alone",
       kElemVoteExact, {}, {1, 2, 3}, {}, {1, 2},
       {{0, {{1, vi(5)}, {2, vi(6)}, {3, vi(7)}}, {}, {{1, kNoWrite}, {2, vb(false)}}}}},
      {"a pair with bad quality does not agree",
       kElemVoteExact, {}, {1, 2, 3}, {}, {1, 2},
       {{0, {{1, vi(9)}, {2, vi(9, kQualityComm)}, {3, vi(9)}}, {}, {{1, vi(9)}, {2, vb(true)}}},
        {100, {{1, vi(8, kQualityComm)}, {3, vi(8)}}, {}, {{1, kNoWrite}, {2, vb(false)}}}}},
      {"bit patterns: +0.0 and -0.0 differ, equal NaNs agree",
       kElemVoteExact, {}, {1, 2, 3}, {}, {1, 2},
       {{0, {{1, vf(0.0f)}, {2, vf(-0.0f)}, {3, vf(1.0f)}}, {}, {{1, kNoWrite}, {2, vb(false)}}},
        {100, {{1, vf(kNaN)}, {2, vf(kNaN)}}, {}, {{1, vf(kNaN)}, {2, vb(true)}}}}},
      {"an unconnected input stops it",
       kElemVoteExact, {}, {1, 2}, {}, {1, 2},
       {{0, {{1, vi(5)}, {2, vi(5)}}, {}, {{1, kNoWrite}, {2, kNoWrite}}}}},
  });
}

// The comparison is strict, |a - b| < t, so a tolerance of 0 can't be met even by equal inputs.
// The tolerance comes from input 4 or from constant 1.
TEST(ToleranceVoter, AgreesWhenTheDifferenceIsBelowTheTolerance) {
  // The values 10.0, 10.5 and 0.5 are exact in binary, so the difference at 200 is exactly t and
  // tests the boundary without rounding. Inputs are compared as floats whatever their type: int 20
  // and 20.1 agree, and the result is written as 20.0f. In the fourth case the run at 200 still
  // has input 3 at 1.0 and t at 10, so inputs 2 and 3 agree while the bad input 1 is left out.
  elem_cases_run({
      {"t = 0.5: 10.0 and 10.4 agree; a difference equal to t does not",
       kElemVoteTol, {}, {1, 2, 3}, {{1, cf(0.5f)}}, {1, 2},
       {{0, {}, {}, {{1, kNoWrite}, {2, kNoWrite}}},
        {100, {{1, vf(10.0f)}, {2, vf(10.4f)}, {3, vf(20.0f)}}, {}, {{1, vf(10.0f)}, {2, vb(true)}}},
        {200, {{2, vf(10.5f)}}, {}, {{1, kNoWrite}, {2, vb(false)}}}}},
      {"the lower input of the agreeing pair, as float",
       kElemVoteTol, {}, {1, 2, 3}, {{1, cf(0.5f)}}, {1, 2},
       {{0, {{1, vf(1.0f)}, {2, vi(20)}, {3, vf(20.1f)}}, {}, {{1, vf(20.0f)}, {2, vb(true)}}}}},
      {"a written tolerance alone computes",
       kElemVoteTol, {}, {1, 2, 3}, {{1, cf(0.1f)}}, {1, 2},
       {{0, {{1, vf(10.0f)}, {2, vf(10.4f)}, {3, vf(20.0f)}}, {}, {{1, kNoWrite}, {2, vb(false)}}},
        {100, {}, {{1, cf(0.5f)}}, {{1, vf(10.0f)}, {2, vb(true)}}}}},
      {"tolerance 0 from input 4 never agrees, nor a NaN, nor bad quality",
       kElemVoteTol, {}, {1, 2, 3, 4}, {}, {1, 2},
       {{0, {{1, vf(3.0f)}, {2, vf(3.0f)}, {3, vf(3.0f)}, {4, vf(0.0f)}}, {}, {{1, kNoWrite}, {2, vb(false)}}},
        {100, {{1, vf(kNaN)}, {2, vf(kNaN)}, {3, vf(1.0f)}, {4, vf(10.0f)}}, {},
         {{1, kNoWrite}, {2, vb(false)}}},
        {200, {{1, vf(1.0f, kQualityComm)}, {2, vf(1.0f)}}, {}, {{1, vf(1.0f)}, {2, vb(true)}}}}},
      {"without link or constant the tolerance is 0",
       kElemVoteTol, {}, {1, 2, 3}, {}, {1, 2},
       {{0, {{1, vf(3.0f)}, {2, vf(3.0f)}, {3, vf(3.0f)}}, {}, {{1, kNoWrite}, {2, vb(false)}}}}},
  });
}

// Input 1 sets and input 2 resets. Output 1 is written on every run of the first case, also when
// the state stays as it was.
TEST(Latch, ResetWinsAndBadQualityKeepsTheState) {
  // The set delivered at 400 stays true while the reset holds the output low. At 500 the reset
  // goes low with bad quality, which does not release it; the good low at 600 does, and the
  // standing set then takes effect. At 800 both inputs are low and the state stays true. After the
  // reset at 900, the set input still reads true but with bad quality, so releasing the reset at
  // 1000 does not set the latch again.
  elem_cases_run({
      {"set, reset, both, and bad qualities",
       kElemLatch, {}, {1, 2}, {}, {1},
       {{0, {}, {}, {{1, vb(false)}}},
        {100, {{1, vb(true)}}, {}, {{1, vb(true)}}},
        {200, {{1, vb(false)}}, {}, {{1, vb(true)}}},
        {300, {{2, vb(true)}}, {}, {{1, vb(false)}}},
        {400, {{1, vb(true)}}, {}, {{1, vb(false)}}},
        {500, {{2, vb(false, kQualityComm)}}, {}, {{1, vb(false)}}},
        {600, {{2, vb(false)}}, {}, {{1, vb(true)}}},
        {700, {{2, vb(true, kQualityComm)}}, {}, {{1, vb(true)}}},
        {800, {{2, vb(false)}, {1, vb(false)}}, {}, {{1, vb(true)}}},
        {900, {{1, vb(true, kQualityInvalid)}, {2, vb(true)}}, {}, {{1, vb(false)}}},
        {1000, {{2, vb(false)}}, {}, {{1, vb(false)}}}}},
      {"an unconnected reset stops it",
       kElemLatch, {}, {1}, {}, {1},
       {{0, {{1, vb(true)}}, {}, {{1, kNoWrite}}}}},
  });
}

// The settings byte picks the mode. Mode 0 samples when the control goes from a good low to a good
// high; mode 1 follows input 1 while the control is low and freezes it while high.
TEST(SampleHold, SamplesOnARisingEdgeOrTracksAndHolds) {
  // In mode 0 a new value under a high control writes the held sample again (5 at 200, not 7),
  // while a low control writes nothing. In the second case the good high at 200 takes no sample
  // because no good low came before it; the low at 300 arms, and 400 samples 3.0. Mode 1 does not
  // look at the control's quality, and the run in which the control rises still takes the value of
  // that run, 4.0 at 200. A control already high on the first run has no such moment, so float 0
  // is held until it drops.
  elem_cases_run({
      {"mode 0: a rising control samples, new values never pass",
       kElemSampleHold, {0}, {1, 2}, {}, {1},
       {{0, {}, {}, {{1, kNoWrite}}},
        {100, {{1, vf(5.0f)}, {2, vb(true)}}, {}, {{1, vf(5.0f)}}},
        {200, {{1, vf(7.0f)}}, {}, {{1, vf(5.0f)}}},
        {300, {{2, vb(false)}}, {}, {{1, kNoWrite}}},
        {400, {{2, vb(true)}}, {}, {{1, vf(7.0f)}}},
        {500, {{1, vf(8.0f, kQualityComm)}}, {}, {{1, vf(7.0f)}}}}},
      {"mode 0: a control of bad quality neither arms nor samples",
       kElemSampleHold, {0}, {1, 2}, {}, {1},
       {{0, {{1, vf(3.0f)}, {2, vb(true, kQualityInvalid)}}, {}, {{1, vf(0.0f)}}},
        {100, {{2, vb(false, kQualityInvalid)}}, {}, {{1, kNoWrite}}},
        {200, {{2, vb(true)}}, {}, {{1, kNoWrite}}},
        {300, {{2, vb(false)}}, {}, {{1, kNoWrite}}},
        {400, {{2, vb(true)}}, {}, {{1, vf(3.0f)}}}}},
      {"mode 0: the held quality is the sample's",
       kElemSampleHold, {0}, {1, 2}, {}, {1},
       {{0, {}, {}, {{1, kNoWrite}}},
        {100, {{1, vi(4, kQualityComm)}, {2, vb(true)}}, {}, {{1, vi(4, kQualityComm)}}},
        {200, {{1, vi(6)}}, {}, {{1, vi(4, kQualityComm)}}}}},
      {"mode 1: follows while low, holds while high",
       kElemSampleHold, {1}, {1, 2}, {}, {1},
       {{0, {}, {}, {{1, vb(false)}}},
        {100, {{1, vf(2.0f)}}, {}, {{1, vf(2.0f)}}},
        {200, {{1, vf(4.0f)}, {2, vb(true, kQualityComm)}}, {}, {{1, vf(4.0f)}}},
        {300, {{1, vf(6.0f)}}, {}, {{1, vf(4.0f)}}},
        {400, {{2, vb(false)}}, {}, {{1, vf(6.0f)}}},
        {500, {{1, vf(9.0f)}}, {}, {{1, vf(9.0f)}}}}},
      {"mode 1: a control high at the first run takes no sample",
       kElemSampleHold, {1}, {1, 2}, {}, {1},
       {{0, {{1, vf(5.0f)}, {2, vb(true)}}, {}, {{1, vf(0.0f)}}},
        {100, {{1, vf(6.0f)}}, {}, {{1, vf(0.0f)}}},
        {200, {{2, vb(false)}}, {}, {{1, vf(6.0f)}}},
        {300, {{2, vb(true)}}, {}, {{1, vf(6.0f)}}},
        {400, {{1, vf(1.0f)}}, {}, {{1, vf(6.0f)}}}}},
      {"another mode does nothing",
       kElemSampleHold, {2}, {1, 2}, {}, {1},
       {{0, {{1, vf(5.0f)}, {2, vb(true)}}, {}, {{1, kNoWrite}}},
        {100, {{2, vb(false)}}, {}, {{1, kNoWrite}}}}},
  });
}

// The settings are the value type and the flag for storing good inputs. Inputs of another type are
// converted to that type, so int 3 comes out as 3.0f.
TEST(StoredValue, PutsItsConstantOutAndPassesNewValues) {
  // In the second case input 1 is delivered before the first run but comes out at 100: the first
  // run belongs to the constant and leaves the input's new mark standing. The third case shows
  // that this run is given up even when there is no constant to write.
  elem_cases_run({
      {"unconnected: the constant at the first run, then each tuning write",
       kElemStoredValue, {kValueInt, 1}, {}, {{1, ci(7)}}, {1},
       {{0, {}, {}, {{1, vi(7)}}},
        {100, {}, {}, {{1, kNoWrite}}},
        {200, {}, {{1, ci(9)}}, {{1, vi(9)}}},
        {300, {}, {}, {{1, kNoWrite}}}}},
      {"connected: the first run shows the constant, input 1 waits for the next run",
       kElemStoredValue, {kValueFloat, 0}, {1}, {{1, cf(1.5f)}}, {1},
       {{0, {{1, vi(3)}}, {}, {{1, vf(1.5f)}}},
        {100, {}, {}, {{1, vf(3.0f)}}},
        {200, {}, {}, {{1, kNoWrite}}},
        {300, {{1, vi(-4, kQualityComm)}}, {}, {{1, vf(-4.0f, kQualityComm)}}}}},
      {"without constant 1 the first run writes nothing",
       kElemStoredValue, {kValueUint, 1}, {1}, {}, {1},
       {{0, {{1, vu(2)}}, {}, {{1, kNoWrite}}},
        {100, {}, {}, {{1, vu(2)}}}}},
  });
}

// ---- write-back into the project image ----

constexpr uint16_t kSrc = 1;
constexpr uint16_t kElem = 2;
constexpr uint16_t kSink = 3;

// Source output 1 feeds the element's input 1, and the element's output 1 feeds the sink. The
// constant starts at int 0, so a value other than 0 found there later must have been stored by the
// element.
std::vector<MkSection> stored_value_project(uint8_t store_flag) {
  return {mk_tag_list({mk_tag(kBenchSource, kSrc, 100),
                       mk_tag(kElemStoredValue, kElem, 100, 0, {kValueInt, store_flag}),
                       mk_tag(kBenchSink, kSink, 100)}),
          mk_link_list({mk_link(1, kSrc, 1, kElem, 1), mk_link(2, kElem, 1, kSink, 1)}),
          mk_param_list({mk_const(1, kElem, 1, ci(0))})};
}

// The row is dereferenced unchecked, so the element must have a constant 1, as
// stored_value_project gives it.
CompactValue stored_constant(TagHeader* elem) {
  return param_cfg(*tag_find_param(elem, 1).row).value;
}

// A good value is written back into the image; after a rebuild from that
// image the first run puts it out before input 1 is read. Bad values and a
// clear store flag leave the image alone.
TEST(StoredValue, GoodValuesSurviveARebuildFromTheWrittenBackImage) {
  struct Row {
    const char* name;
    uint8_t store_flag;
    Value delivered;
    // Expected int value of constant 1 after the run, and also what the rebuilt network has to put
    // out first.
    int32_t kept;
    uint8_t changed;
  };
  // Each row after the first breaks one condition for storing. 3.0e10 lies beyond the int32
  // maximum of 2147483647, so the fault comes from the conversion although the value was delivered
  // with good quality.
  const Row rows[] = {
      {"good value, store flag set", 1, vi(42), 42, 1},
      {"bad quality is passed on, not stored", 1, vi(42, kQualityComm), 0, 0},
      {"a conversion fault is bad quality", 1, vf(3.0e10f), 0, 0},
      {"store flag clear", 0, vi(42), 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> saved;
    {
      // The inner block ends this bench before the second one is made, so the rebuilt network
      // can't lean on the first; the bytes in saved are what passes between them.
      ElemBench bench;
      ASSERT_EQ(bench.build(stored_value_project(row.store_flag)), 0);
      TagHeader* src = ElemBench::top(kSrc);
      TagHeader* elem = ElemBench::top(kElem);
      TagHeader* sink = ElemBench::top(kSink);
      // Uses up the first run, which belongs to the constant. Without it the value delivered next
      // would wait one run longer and the checks at 100 would see the constant.
      ElemBench::run(elem, 0);
      ElemBench::deliver(src, 1, row.delivered);
      // Arming clears what the sink was given before, so written() answers for the run at 100
      // alone.
      ElemBench::arm(sink);
      ElemBench::run(elem, 100);
      // An ASSERT, because the next checks dereference the optional; it ends the whole test,
      // remaining rows included.
      ASSERT_TRUE(ElemBench::written(sink, 1).has_value());
      // The int type of want is the type to convert to. The expectation uses the same conversion
      // as a reference, so this checks that the result and its quality are passed on, not the
      // conversion itself.
      Value want = vi(0);
      value_convert(row.delivered, want);
      EXPECT_TRUE(same_value(*ElemBench::written(sink, 1), want));
      // A row that stores nothing must also leave the configuration unmarked as changed.
      EXPECT_EQ(config_changed_get(), row.changed);
      const CompactValue kept = stored_constant(elem);
      EXPECT_EQ(kept.type, kValueInt);
      EXPECT_EQ(static_cast<int32_t>(compact_u32(kept)), row.kept);
      // The element's own write is no news: input 1 unconnected would
      // otherwise echo it, and the next run must stay quiet.
      EXPECT_EQ(tag_find_param(elem, 1).row->flags & kParamChanged, 0);
      ElemBench::arm(sink);
      ElemBench::run(elem, 200);
      EXPECT_FALSE(ElemBench::written(sink, 1).has_value());
      // Copied while the bench is still alive, and after the quiet run, so the image holds all
      // that the element wrote.
      saved = bench.image();
    }
    ElemBench restarted;
    // Builds from the saved bytes and not from stored_value_project, whose constant is 0, so a 42
    // can come from the image alone. ProjectImage holds a pointer into saved, which is declared
    // outside the inner block and lasts through the checks.
    ASSERT_EQ(tag_network_build(ProjectImage{saved.data(), static_cast<uint32_t>(saved.size())}), 0);
    TagHeader* sink = ElemBench::top(kSink);
    ElemBench::arm(sink);
    // Nothing is delivered to input 1 here, so the value seen at the sink is the constant: 42 for
    // the first row, 0 for the others.
    ElemBench::run(ElemBench::top(kElem), 0);
    ASSERT_TRUE(ElemBench::written(sink, 1).has_value());
    EXPECT_TRUE(same_value(*ElemBench::written(sink, 1), vi(row.kept)));
  }
}

}  // namespace
