// Time and calendar elements on the element bench.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"
#include "platform/os_time.h"

namespace {

// ---- time add ----

// t on input 1 and n on input 2, both linked; one computing run.
ElemCase add_case(std::string name, uint8_t unit, uint32_t t, int32_t n, Value want) {
  ElemCase c{std::move(name), kElemTimeAdd, {unit}, {1, 2}, {}, {1}, {}};
  c.steps = {{0, {{1, vu(t)}, {2, vi(n)}}, {}, {{1, want}}}};
  return c;
}

TEST(TimeAdd, UnitsAndWrap) {
  const uint32_t t = 1700000000;
  elem_cases_run({
      add_case("one year of 365 days", 0, t, 1, vu(t + 31536000)),
      add_case("one month of 30 days", 1, t, 1, vu(t + 2592000)),
      add_case("day back", 2, t, -1, vu(t - 86400)),
      add_case("hours", 3, t, 5, vu(t + 5 * 3600)),
      add_case("minutes back", 4, t, -30, vu(t - 1800)),
      add_case("second wraps to 0", 5, 4294967295u, 1, vu(0)),
      add_case("years wrap modulo 2^32", 0, t, 100, vu(t + 100u * 31536000u)),
      // An unknown unit is an invalid setting, not a time of 0.
      add_case("unit 6", 6, t, 1, vu(0, kQualityInvalid)),
      add_case("unit 255", 255, t, 1, vu(0, kQualityInvalid)),
  });
}

TEST(TimeAdd, ComputesOnChangesWithTsQuality) {
  ElemCase c{"constant n", kElemTimeAdd, {2}, {1}, {{1, ci(2)}}, {1}, {}};
  c.steps = {
      {0, {}, {}, {{1, kNoWrite}}},  // the first run alone computes nothing
      {100, {{1, vu(1000, 2)}}, {}, {{1, vu(1000 + 2 * 86400, 2)}}},
      {200, {}, {}, {{1, kNoWrite}}},
      {300, {}, {{1, ci(-1)}}, {{1, vu(1000 - 86400, 2)}}},  // only the constant changed
  };
  elem_case_run(c);
  // n's quality is not passed on; without n the count is 0.
  ElemCase q{"n quality", kElemTimeAdd, {3}, {1, 2}, {}, {1}, {}};
  q.steps = {{0, {{1, vu(50)}, {2, vi(1, 1)}}, {}, {{1, vu(3650)}}}};
  elem_case_run(q);
  ElemCase none{"no n", kElemTimeAdd, {3}, {1}, {}, {1}, {}};
  none.steps = {{0, {{1, vu(50, 4)}}, {}, {{1, vu(50, 4)}}}};
  elem_case_run(none);
  ElemCase unlinked{"t unconnected", kElemTimeAdd, {3}, {2}, {}, {1}, {}};
  unlinked.steps = {{0, {{2, vi(1)}}, {}, {{1, kNoWrite}}}};
  elem_case_run(unlinked);
}

// ---- time split ----

// Year, month, day, weekday (0 Sunday), hour, minute, second.
using Fields = std::array<uint32_t, 7>;

ElemCase split_case(std::string name, uint8_t zone, uint32_t t, const Fields& f, uint16_t q = 0) {
  ElemCase c{std::move(name), kElemTimeSplit, {zone}, {1}, {}, {1, 2, 3, 4, 5, 6, 7, 8}, {}};
  BenchStep step{0, {{1, vu(t, q)}}, {}, {}};
  for (uint8_t i = 0; i < 7; ++i) step.out.push_back({static_cast<uint8_t>(i + 1), vu(f[i], q)});
  step.out.push_back({8, vu(0, q)});
  c.steps = {step};
  return c;
}

// The local zone is fixed at UTC+5:30 (no daylight saving) for the test.
class TimeSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
    setenv("TZ", "IST-5:30", 1);
    tzset();
    os_time_text_init();
  }
  void TearDown() override {
    os_time_text_done();
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(TimeSplit, UtcAndLocalFields) {
  elem_cases_run({
      split_case("epoch", 0, 0, {1970, 1, 1, 4, 0, 0, 0}),
      split_case("2023", 0, 1700000000, {2023, 11, 14, 2, 22, 13, 20}),
      split_case("leap day", 0, 951782400, {2000, 2, 29, 2, 0, 0, 0}),
      // From 2^31 on the seconds are dates before 1970.
      split_case("2^31", 0, 2147483648u, {1901, 12, 13, 5, 20, 45, 52}),
      split_case("2^32 - 1", 0, 4294967295u, {1969, 12, 31, 3, 23, 59, 59}),
      split_case("epoch local", 1, 0, {1970, 1, 1, 4, 5, 30, 0}),
      split_case("2023 local, next day", 1, 1700000000, {2023, 11, 15, 3, 3, 43, 20}),
      split_case("2^32 - 1 local", 9, 4294967295u, {1970, 1, 1, 4, 5, 29, 59}),
      split_case("quality on every output", 0, 0, {1970, 1, 1, 4, 0, 0, 0}, kQualityComm),
  });
}

TEST_F(TimeSplit, ComputesOnlyOnANewValue) {
  ElemCase c{"new values only", kElemTimeSplit, {0}, {1}, {}, {1, 8}, {}};
  c.steps = {
      {0, {}, {}, {{1, kNoWrite}, {8, kNoWrite}}},  // the first run alone
      {100, {{1, vu(86400)}}, {}, {{1, vu(1970)}, {8, vu(0)}}},
      {200, {{1, vu(86400)}}, {}, {{1, kNoWrite}}},  // the same value is not new
      {300, {{1, vu(0x80000000u)}}, {}, {{1, vu(1901)}}},
  };
  elem_case_run(c);
}

// ---- time now ----

TEST(TimeNow, WritesTheWallClockAtEveryRun) {
  ElemBench bench;
  ASSERT_EQ(bench.build({mk_tag_list({mk_tag(kElemTimeNow, 1, 100), mk_tag(kBenchSink, 2, 100)}),
                         mk_link_list({mk_link(1, 1, 1, 2, 1)})}),
            0);
  TagHeader* now_tag = ElemBench::top(1);
  TagHeader* sink = ElemBench::top(2);
  for (uint32_t run = 0; run < 2; ++run) {
    ElemBench::arm(sink);
    const uint32_t before = static_cast<uint32_t>(os_time_of_day().sec);
    ElemBench::run(now_tag, run * 100);
    const uint32_t after = static_cast<uint32_t>(os_time_of_day().sec);
    const std::optional<Value> got = ElemBench::written(sink, 1);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, kValueUint);
    const uint16_t quality = got->quality;  // a packed field: read by value
    EXPECT_EQ(quality, 0);
    EXPECT_GE(value_u32(*got), before);
    EXPECT_LE(value_u32(*got), after);
  }
}

}  // namespace
