#include <gtest/gtest.h>

#include <limits>

#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// For elements with one output; the tolerance rows check three and spell out BenchStep.
BenchStep at(uint32_t now, std::vector<BenchDeliver> in, std::optional<Value> out) {
  return BenchStep{now, std::move(in), {}, {{1, out}}};
}

TEST(Order, Cases) {
  const std::vector<BenchDeliver> same_a_b{{1, vf(2.0f)}, {2, vf(2.0f, kQualityComm)}, {3, vf(0.0f, kQualityInvalid)}};
  elem_cases_run({
      {"le: quality of a alone", kElemCmpLe, {}, {1, 2, 3}, {}, {1}, {at(100, same_a_b, vb(true))}},
      {"ge: qualities of a, b and c", kElemCmpGe, {}, {1, 2, 3}, {}, {1},
       {at(100, same_a_b, vb(true, kQualityComm | kQualityInvalid))}},
      {"le false", kElemCmpLe, {}, {1, 2, 3}, {}, {1}, {at(100, {{1, vi(3)}, {2, vf(2.5f)}}, vb(false))}},
      {"ge false", kElemCmpGe, {}, {1, 2, 3}, {}, {1}, {at(100, {{1, vu(2)}, {2, vf(2.5f)}}, vb(false))}},
      {"le NaN gives 0", kElemCmpLe, {}, {1, 2, 3}, {}, {1}, {at(100, {{1, vf(kNaN)}, {2, vf(1.0f)}}, vb(false))}},
      {"ge NaN gives 0", kElemCmpGe, {}, {1, 2, 3}, {}, {1}, {at(100, {{1, vf(1.0f)}, {2, vf(kNaN)}}, vb(false))}},
      {"no input 3 nor constant 2: never", kElemCmpLe, {}, {1, 2}, {}, {1}, {at(100, {{1, vf(1.0f)}}, kNoWrite)}},
      {"no input 2 nor constant 1: never", kElemCmpGe, {}, {1, 3}, {}, {1}, {at(100, {{1, vf(1.0f)}}, kNoWrite)}},
      {"input 1 unconnected: never", kElemCmpLe, {}, {2, 3}, {{1, cf(1.0f)}, {2, cf(1.0f)}}, {1},
       {at(100, {}, kNoWrite)}},
      {"constants stand in; a change of constant 2 rewrites",
       kElemCmpLe,
       {},
       {1},
       {{1, cf(5.0f)}, {2, cf(0.0f)}},
       {1},
       {at(100, {{1, vf(3.0f)}}, vb(true)), at(200, {}, kNoWrite), BenchStep{300, {}, {{2, cf(9.0f)}}, {{1, vb(true)}}},
        BenchStep{400, {}, {{1, cf(1.0f)}}, {{1, vb(false)}}}}},
      {"a connected input ignores its constant", kElemCmpGe, {}, {1, 2, 3}, {{1, cf(100.0f)}}, {1},
       {at(100, {{1, vf(3.0f)}, {2, vf(1.0f)}}, vb(true))}},
  });
}

// Tolerance cases on the first run: a, b and t on inputs 1 to 3.
ElemCase tol(const char* name, uint8_t type, Value a, Value b, Value t, bool eq, bool gt, bool lt) {
  return ElemCase{name, kElemCmpTol, {type}, {1, 2, 3}, {}, {1, 2, 3},
                  {BenchStep{100, {{1, a}, {2, b}, {3, t}}, {}, {{1, vb(eq)}, {2, vb(gt)}, {3, vb(lt)}}}}};
}

TEST(Tolerance, Outcomes) {
  // The tolerance is inclusive: 10 and 12 with tolerance 2 are equal, 15 and 12 are not.
  // Differences must not wrap: 0 - 4000000000 in 32 bits would be 294967296 and look greater,
  // where less is expected. With tolerance -1 even two equal values are not within it, and since a
  // is not above b the result is less. The float row needs 2.00000001 to stay above 2. A NaN
  // leaves all three outputs false.
  elem_cases_run({
      tol("signed equal", 2, vi(10), vi(12), vi(2), true, false, false),
      tol("signed greater", 2, vi(15), vi(12), vi(2), false, true, false),
      tol("signed less", 2, vi(9), vi(12), vi(2), false, false, true),
      // The 32-bit difference 2147483647 - (-1) wraps to INT_MIN.
      tol("signed far apart", 2, vi(2147483647), vi(-1), vi(0), false, true, false),
      tol("signed far apart, other way", 2, vi(std::numeric_limits<int32_t>::min()), vi(1), vi(0), false, false, true),
      tol("unsigned equal", 3, vu(5), vu(6), vu(2), true, false, false),
      tol("unsigned same", 3, vu(5), vu(5), vu(2), true, false, false),
      tol("unsigned exact negative difference", 3, vu(0), vu(4000000000u), vu(5), false, false, true),
      tol("bool", 0, vb(true), vb(false), vb(false), false, true, false),
      tol("float negative tolerance ends as less", 1, vf(1.0f), vf(1.0f), vf(-1.0f), false, false, true),
      // Rounded to float the difference would be exactly 2: equal.
      tol("float difference unrounded", 1, vf(2.0f), vf(-1e-8f), vf(2.0f), false, true, false),
      tol("float NaN", 1, vf(kNaN), vf(1.0f), vf(1.0f), false, false, false),
      tol("type any tests nothing", 4, vi(1), vi(5), vi(0), false, false, false),
  });
}

TEST(Tolerance, QualityAndMarks) {
  const std::vector<uint8_t> all{1, 2, 3};
  auto outs = [](std::optional<Value> v) { return std::vector<BenchExpect>{{1, v}, {2, v}, {3, v}}; };
  elem_cases_run({
      {"bad input on the first run: invalid", kElemCmpTol, {2}, all, {}, all,
       {BenchStep{100, {{1, vi(1)}, {2, vi(1, kQualityComm)}, {3, vi(0)}}, {}, outs(vb(false, kQualityInvalid))}}},
      {"bad input later: outputs stand", kElemCmpTol, {2}, all, {}, all,
       {BenchStep{100, {{1, vi(1)}, {2, vi(1)}, {3, vi(0)}}, {}, {{1, vb(true)}, {2, vb(false)}, {3, vb(false)}}},
        BenchStep{200, {{2, vi(5, kQualityComm)}}, {}, outs(kNoWrite)}}},
      {"a saturated conversion counts as bad", kElemCmpTol, {2}, all, {}, all,
       {BenchStep{100, {{1, vf(3e9f)}, {2, vi(1)}, {3, vi(0)}}, {}, outs(vb(false, kQualityInvalid))}}},
      {"constant 1 for the tolerance", kElemCmpTol, {2}, {1, 2}, {{1, ci(5)}}, all,
       {BenchStep{100, {{1, vi(10)}, {2, vi(12)}}, {}, {{1, vb(true)}, {2, vb(false)}, {3, vb(false)}}},
        BenchStep{200, {}, {}, outs(kNoWrite)},
        BenchStep{300, {}, {{1, ci(1)}}, {{1, vb(false)}, {2, vb(false)}, {3, vb(true)}}}}},
      {"no tolerance at all: never", kElemCmpTol, {2}, {1, 2}, {}, all,
       {BenchStep{100, {{1, vi(10)}, {2, vi(12)}}, {}, outs(kNoWrite)}}},
  });
}

TEST(DeadBand, Cases) {
  elem_cases_run({
      {"passes at a distance of the band", kElemDeadband, {}, {1, 2}, {}, {1},
       {at(100, {{1, vf(10.0f)}, {2, vf(1.0f)}}, vf(10.0f)), at(200, {{1, vf(10.5f)}}, kNoWrite),
        at(300, {{1, vf(11.0f, kQualityComm)}}, vf(11.0f, kQualityComm)),
        // Slot 2 keeps the last value that passed.
        BenchStep{400, {{1, vf(10.2f)}}, {}, {{1, kNoWrite}},
                  [](TagHeader* elem) { EXPECT_EQ(tag_slot(elem, 2)->word, value_u32(vf(11.0f))); }},
        at(500, {{1, vf(9.9f)}}, vf(9.9f))}},
      {"band from constant 1; a change recomputes", kElemDeadband, {}, {1}, {{1, cf(5.0f)}}, {1},
       {at(100, {{1, vf(1.0f)}}, vf(1.0f)), at(200, {{1, vf(4.0f)}}, kNoWrite),
        BenchStep{300, {}, {{1, cf(2.0f)}}, {{1, vf(4.0f)}}}}},
      {"no band at all: every new value passes", kElemDeadband, {}, {1}, {}, {1},
       {at(100, {{1, vf(1.0f)}}, vf(1.0f)), at(200, {{1, vf(1.5f)}}, vf(1.5f)), at(300, {}, kNoWrite)}},
      {"negative band: every new value passes", kElemDeadband, {}, {1, 2}, {}, {1},
       {at(100, {{1, vf(1.0f)}, {2, vf(-3.0f)}}, vf(1.0f)), at(200, {{1, vf(1.1f)}}, vf(1.1f))}},
      {"NaN never passes after the first run", kElemDeadband, {}, {1, 2}, {}, {1},
       {at(100, {{1, vf(1.0f)}, {2, vf(1.0f)}}, vf(1.0f)), at(200, {{1, vf(kNaN)}}, kNoWrite),
        at(300, {{1, vf(1.5f)}}, kNoWrite)}},
      // A NaN reference must not freeze the output for ever.
      {"NaN on the first run gives way to the next number", kElemDeadband, {}, {1, 2}, {}, {1},
       {at(100, {{1, vf(kNaN)}, {2, vf(1.0f)}}, vf(kNaN)), at(200, {{1, vf(kNaN, kQualityComm)}}, kNoWrite),
        at(300, {{1, vf(3.0f)}}, vf(3.0f)), at(400, {{1, vf(3.5f)}}, kNoWrite)}},
      {"input 1 unconnected: never", kElemDeadband, {}, {2}, {}, {1}, {at(100, {{2, vf(1.0f)}}, kNoWrite)}},
  });
}

// Points as constants: constant 2k + 1 is x of point k, 2k + 2 its y.
std::vector<BenchConst> points(std::vector<std::pair<float, float>> xy) {
  // Numbering starts at 1, so sixteen points take constants 1 to 32.
  std::vector<BenchConst> consts;
  for (size_t k = 0; k < xy.size(); ++k) {
    consts.push_back({static_cast<uint8_t>(2 * k + 1), cf(xy[k].first)});
    consts.push_back({static_cast<uint8_t>(2 * k + 2), cf(xy[k].second)});
  }
  return consts;
}

TEST(Curve, Walk) {
  auto curve = [](const char* name, std::vector<std::pair<float, float>> xy, float v, float want) {
    return ElemCase{name, kElemCurve, {}, {1}, points(std::move(xy)), {1},
                    {at(100, {{1, vf(v, kQualityComm)}}, vf(want, kQualityComm))}};
  };
  const std::vector<std::pair<float, float>> tent{{0, 0}, {10, 100}, {20, 0}};
  elem_cases_run({
      curve("rising segment", tent, 5, 50),
      curve("falling segment", tent, 15, 50),
      curve("trailing zero point ends the walk", tent, 25, 0),
      curve("below the first point", tent, -3, 0),
      curve("at a point", tent, 10, 100),
      curve("repeated abscissa", {{0, 5}, {0, 7}}, 0, 5),
      curve("NaN gives y of point 0", {{1, 9}, {2, 4}}, kNaN, 9),
      curve("sixteen points, above the last", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7},
                                                {8, 8}, {9, 9}, {10, 10}, {11, 11}, {12, 12}, {13, 13}, {14, 14}, {15, 30}},
            99, 30),
  });
}

TEST(Curve, WhenItComputes) {
  elem_cases_run({
      {"not on the first run alone; a point constant recomputes", kElemCurve, {}, {1}, points({{0, 0}, {10, 100}}), {1},
       {at(100, {}, kNoWrite), at(200, {{1, vf(5.0f)}}, vf(50.0f)), at(300, {}, kNoWrite),
        BenchStep{400, {}, {{4, cf(200.0f)}}, {{1, vf(100.0f)}}}}},
      // Input 2 is x of point 0 and input 3 its y; their quality plays no part.
      {"point inputs", kElemCurve, {}, {1, 2, 3, 4, 5}, {}, {1},
       {at(100, {{1, vf(1.0f)}, {2, vf(0.0f, kQualityComm)}, {3, vf(0.0f)}, {4, vf(2.0f)}, {5, vf(4.0f)}}, vf(2.0f)),
        at(200, {{5, vf(8.0f, kQualityInvalid)}}, vf(4.0f))}},
      {"input 1 unconnected: never", kElemCurve, {}, {2}, {}, {1}, {at(100, {{2, vf(1.0f)}}, kNoWrite)}},
  });
}

MkBytes zones(std::vector<std::pair<float, float>> bounds) {
  MkBytes s;
  // Pads with pairs of zeros, so the settings hold ten floats however few zones a row names.
  bounds.resize(5, {0.0f, 0.0f});
  for (auto [a, b] : bounds) {
    mk_put_f32(s, a);
    mk_put_f32(s, b);
  }
  return s;
}

TEST(Zone, Cases) {
  const MkBytes rising = zones({{0, 10}, {20, 30}, {40, 50}, {60, 70}, {80, 90}});
  const MkBytes falling = zones({{100, 80}, {70, 50}});
  auto zone = [](const char* name, const MkBytes& settings, Value x, Value want) {
    return ElemCase{name, kElemZone, settings, {1}, {}, {1}, {at(100, {{1, x}}, want)}};
  };
  elem_cases_run({
      zone("rising, inside zone 1", rising, vf(5.0f, kQualityForced), vu(1, kQualityForced)),
      zone("rising, between 1 and 2", rising, vf(15.0f), vu(2, kQualityComm)),
      zone("rising, past the last", rising, vf(95.0f), vu(5, kQualityComm)),
      zone("rising, on a bound", rising, vi(50), vu(3)),
      zone("rising, NaN", rising, vf(kNaN), vu(5, kQualityComm)),
      zone("falling, inside zone 1", falling, vf(90.0f), vu(1)),
      zone("falling, between 1 and 2", falling, vf(75.0f), vu(2, kQualityComm)),
      zone("falling, inside zone 2", falling, vf(50.0f), vu(2)),
      // The falling test must not catch a NaN in zone 1.
      zone("falling, NaN", falling, vf(kNaN), vu(5, kQualityComm)),
      zone("zone 1 of zeros", zones({{0, 0}, {1, 2}}), vf(1.5f), vu(0, kQualityComm)),
      {"only on a new input", kElemZone, rising, {1}, {}, {1},
       {at(100, {}, kNoWrite), at(200, {{1, vf(5.0f)}}, vu(1)), at(300, {}, kNoWrite)}},
      {"short record: missing bounds read as 0", kElemZone, MkBytes{0, 0, 0x80, 0xBF}, {1}, {}, {1},
       {at(100, {{1, vf(-1.0f)}}, vu(1))}},
  });
}

}  // namespace
