/*
 * Checks the elements that work on bits and quality flags by feeding them values and comparing
 * what they write. Most checks are rows of a table: configuration bytes, wired inputs, constants,
 * outputs and a list of timed steps, all handed to elem_cases_run. Small builders shorten the
 * rows, and one test drives the bench by hand because it looks at a link's flag rather than at an
 * output. Steps within a row build on each other, since a later step may deliver one input and
 * rely on what an earlier step left on the others, so their order matters.
 */
#include <gtest/gtest.h>

#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"

namespace {

// The empty third field means no constant is written in this step. The expectation covers output 1
// alone, so a step that checks further outputs or writes a constant has to spell out its
// BenchStep.
BenchStep at(uint32_t now, std::vector<BenchDeliver> in, std::optional<Value> out) {
  return BenchStep{now, std::move(in), {}, {{1, out}}};
}

// A gate with three inputs fed once, checked on its first run.
ElemCase gate(const char* name, ElemCode code, uint8_t type, Value a, Value b, Value c, Value want) {
  // The type becomes the gate's single configuration byte: the rows use 0 for bool and 3 for
  // unsigned bits. All three inputs are delivered in the same step, so the result never depends on
  // an input left at its start value.
  return ElemCase{name, code, {type}, {1, 2, 3}, {}, {1}, {at(100, {{1, a}, {2, b}, {3, c}}, want)}};
}

// A good input that settles the result alone (false for and, true for or) also drops the bad
// quality of the others. Where no input settles it, the quality flags come through. In the
// clipping row -5 becomes 0 and adds the fault flag to the comm flag already there.
TEST(Gates, DominantInputsAndQuality) {
  const Value t = vb(true), f = vb(false);
  elem_cases_run({
      gate("and: a good false decides", kElemAnd, 0, t, f, vb(true, kQualityComm), vb(false)),
      gate("and: bad true passes its quality", kElemAnd, 0, t, t, vb(true, kQualityComm), vb(true, kQualityComm)),
      gate("or: a good true decides", kElemOr, 0, vb(false, kQualityInvalid), t, f, vb(true)),
      gate("xor: a good true decides the quality", kElemXor, 0, vb(false, kQualityInvalid), t, f, vb(true)),
      gate("xor: three trues", kElemXor, 0, t, t, t, vb(true)),
      gate("and: unsigned bits", kElemAnd, 3, vu(12), vu(10), vu(0xFF), vu(8)),
      gate("or: unsigned bits", kElemOr, 3, vu(12), vu(10), vu(0), vu(14)),
      gate("xor: unsigned bits", kElemXor, 3, vu(12), vu(10), vu(0), vu(6)),
      // Bool mode counts any non-zero word as 1, a float by its bit pattern.
      gate("and: bool from words", kElemAnd, 0, vu(2), vf(-0.0f), vi(-1), vb(true)),
      gate("or: negative into unsigned clips", kElemOr, 3, vi(-5, kQualityComm), vu(0, kQualityComm),
           vu(0, kQualityComm), vu(0, kQualityComm | kQualityFault)),
  });
}

// The unserved type repeats its invalid false at 200 without any new input, while a served gate
// stays silent then. In the last row the true delivered again at 400 equals the one from 300, and
// no write is expected.
TEST(Gates, WhenTheyCompute) {
  elem_cases_run({
      {"unserved type writes invalid at every run", kElemAnd, {1}, {1, 2}, {}, {1},
       {at(100, {{1, vb(true)}}, vb(false, kQualityInvalid)), at(200, {}, vb(false, kQualityInvalid))}},
      {"input 1 unconnected never writes", kElemOr, {0}, {2, 3}, {}, {1}, {at(100, {{2, vb(true)}}, kNoWrite)}},
      {"first run, then only on a new input", kElemAnd, {0}, {1, 2}, {}, {1},
       {at(100, {}, vb(false)), at(200, {}, kNoWrite), at(300, {{1, vb(true)}, {2, vb(true)}}, vb(true)),
        at(400, {{2, vb(true)}}, kNoWrite)}},
  });
}

TEST(Gates, UnservedTypeConsumesNoMark) {
  ElemBench bench;
  ASSERT_EQ(bench.build({mk_tag_list({mk_tag(kBenchSource, 1, 100), mk_tag(kElemXor, 2, 100, 0, {2})}),
                         mk_link_list({mk_link(1, 1, 1, 2, 1)})}),
            0);
  // The delivery has to come before the run: it sets the new mark that must still be on the link
  // afterwards.
  ElemBench::deliver(ElemBench::top(1), 1, vb(true));
  ElemBench::run(ElemBench::top(2), 100);
  EXPECT_TRUE(ElemBench::input_link(ElemBench::top(2), 1)->flags & kLinkNew);
}

TEST(Shift, Cases) {
  auto left = [](const char* name, uint32_t word, uint32_t n, Value want) {
    // Configuration byte 0 shifts left; the right shift row below passes 1.
    return ElemCase{name, kElemShift, {0}, {1, 2}, {}, {1}, {at(100, {{1, vu(word)}, {2, vu(n)}}, want)}};
  };
  // The count wraps at 32, so 33 gives 1 << 1 = 2. After a refused count the word is kept: at 200
  // only the count 2 arrives, and 1 << 2 = 4 comes out. In the constant row input 2 has no link,
  // so 4 gives 16, and writing 1 at 300 gives 2 with no new input.
  elem_cases_run({
      left("1 << 31", 1, 31, vu(0x80000000u)),
      left("count modulo 32", 1, 32, vu(1)),
      left("33 shifts by 1", 1, 33, vu(2)),
      {"right brings in zeros", kElemShift, {1}, {1, 2}, {}, {1},
       {at(100, {{1, vu(0x80000000u)}, {2, vu(31)}}, vu(1))}},
      {"word quality passes", kElemShift, {0}, {1, 2}, {}, {1},
       {at(100, {{1, vu(3, kQualityComm)}, {2, vu(1)}}, vu(6, kQualityComm))}},
      {"a bad count writes nothing", kElemShift, {0}, {1, 2}, {}, {1},
       {at(100, {{1, vu(1)}, {2, vu(2, kQualityComm)}}, kNoWrite), at(200, {{2, vu(2)}}, vu(4))}},
      {"a clipped count writes nothing", kElemShift, {0}, {1, 2}, {}, {1},
       {at(100, {{1, vu(1)}, {2, vi(-1)}}, kNoWrite)}},
      {"constant 1 stands in and recomputes when written",
       kElemShift,
       {0},
       {1},
       {{1, cu(4)}},
       {1},
       {at(100, {{1, vu(1)}}, vu(16)), at(200, {}, kNoWrite), BenchStep{300, {}, {{1, cu(1)}}, {{1, vu(2)}}}}},
      {"no count at all never writes", kElemShift, {0}, {1}, {}, {1}, {at(100, {{1, vu(1)}}, kNoWrite)}},
  });
}

std::vector<BenchExpect> bits_out(uint32_t word, uint16_t quality) {
  std::vector<BenchExpect> out;
  // Bit k belongs to output k + 1, so word 5 (binary 101) expects true on outputs 1 and 3. Every
  // output carries the same quality, whether its bit is set or not. The cast is needed because k +
  // 1 is an int, which would narrow inside the braces.
  for (uint8_t k = 0; k < 32; ++k) out.push_back({static_cast<uint8_t>(k + 1), vb(((word >> k) & 1u) != 0, quality)});
  return out;
}

std::vector<uint8_t> outputs_1_to_32() {
  std::vector<uint8_t> outs;
  for (uint8_t k = 1; k <= 32; ++k) outs.push_back(k);
  return outs;
}

TEST(UnpackBits, Cases) {
  elem_cases_run({
      {"5 sets outputs 1 and 3", kElemUnpackBits, {}, {1}, {}, outputs_1_to_32(),
       {BenchStep{100, {{1, vu(5, kQualityComm)}}, {}, bits_out(5, kQualityComm)}}},
      {"bit 31", kElemUnpackBits, {}, {1}, {}, outputs_1_to_32(),
       {BenchStep{100, {{1, vu(0x80000000u)}}, {}, bits_out(0x80000000u, 0)}}},
      // The clip to 0 is not reported: the outputs carry the raw quality.
      {"negative clips without the fault bit", kElemUnpackBits, {}, {1}, {}, outputs_1_to_32(),
       {BenchStep{100, {{1, vi(-1, kQualityComm)}}, {}, bits_out(0, kQualityComm)}}},
      {"unconnected: invalid zeros on the first run only", kElemUnpackBits, {}, {}, {}, outputs_1_to_32(),
       {BenchStep{100, {}, {}, bits_out(0, kQualityInvalid)}, at(200, {}, kNoWrite)}},
      {"only on a new input after the first run", kElemUnpackBits, {}, {1}, {}, {1, 2},
       {at(100, {}, vb(false)), at(200, {}, kNoWrite), at(300, {{1, vu(1)}}, vb(true))}},
  });
}

// Input n supplies bit n - 1, so inputs 1 and 32 give 0x80000001. Input 33 adds neither its bit
// nor its invalid flag, yet its new mark still triggers a write. Any non-zero word counts as a set
// bit, as 0.5f shows.
TEST(PackBits, Cases) {
  elem_cases_run({
      {"inputs 1 and 32; 33 ignored", kElemPackBits, {}, {1, 32, 33}, {}, {1},
       {at(100, {{1, vb(true)}, {32, vb(true, kQualityComm)}, {33, vb(true, kQualityInvalid)}}, vu(0x80000001u, kQualityComm))}},
      {"not on the first run alone", kElemPackBits, {}, {1}, {}, {1},
       {at(100, {}, kNoWrite), at(200, {{1, vf(0.5f)}}, vu(1))}},
      {"a mark on input 33 alone recomputes", kElemPackBits, {}, {2, 33}, {}, {1},
       {at(100, {{2, vb(true)}}, vu(2)), at(200, {{33, vb(true)}}, vu(2)), at(300, {}, kNoWrite)}},
  });
}

// Of 0x16 only the low four bits, 6, are added; the 0x10 is dropped. Input 2 counts by its raw
// bits, so -0.0f (0x80000000) adds nothing. Flags already on input 1 stay.
TEST(QualitySet, Cases) {
  elem_cases_run({
      {"adds the low four bits of input 2", kElemQualitySet, {}, {1, 2}, {}, {1},
       {at(100, {{1, vi(10)}, {2, vu(0x16)}}, vi(10, kQualityComm | kQualityInvalid))}},
      {"keeps input 1's type, value and quality", kElemQualitySet, {}, {1, 2}, {}, {1},
       {at(100, {{1, vf(2.5f, kQualityFault)}, {2, vf(-0.0f)}}, vf(2.5f, kQualityFault))}},
      {"float pattern bits of input 2 count", kElemQualitySet, {}, {1, 2}, {}, {1},
       // 1.0f is 0x3F800000: its low four bits are 0.
       {at(100, {{1, vu(7)}, {2, vf(1.0f)}}, vu(7)), at(200, {{2, vu(8)}}, vu(7, kQualityForced))}},
      {"both inputs needed", kElemQualitySet, {}, {1}, {}, {1}, {at(100, {{1, vu(7)}}, kNoWrite)}},
      {"first run, then only on a new input", kElemQualitySet, {}, {1, 2}, {}, {1},
       {at(100, {}, vb(false)), at(200, {}, kNoWrite)}},
  });
}

// Output 1 repeats the value and its type with the quality removed, and output 2 gives that
// quality as an unsigned number. The whole 16-bit word comes through, as 0x8009 shows, not just
// its low four bits.
TEST(QualitySplit, Cases) {
  elem_cases_run({
      {"value with quality 0 and the quality word", kElemQualitySplit, {}, {1}, {}, {1, 2},
       {BenchStep{100, {{1, vf(2.5f, 3)}}, {}, {{1, vf(2.5f)}, {2, vu(3)}}}}},
      {"only on a new input after the first run", kElemQualitySplit, {}, {1}, {}, {1, 2},
       {BenchStep{100, {}, {}, {{1, vb(false)}, {2, vu(0)}}}, BenchStep{200, {}, {}, {{1, kNoWrite}, {2, kNoWrite}}},
        BenchStep{300, {{1, vi(-4, 0x8009)}}, {}, {{1, vi(-4)}, {2, vu(0x8009)}}}}},
      {"unconnected never writes", kElemQualitySplit, {}, {}, {}, {1, 2},
       {BenchStep{100, {}, {}, {{1, kNoWrite}, {2, kNoWrite}}}}},
  });
}

}  // namespace
