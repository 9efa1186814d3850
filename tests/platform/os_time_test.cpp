/*
 * Checks the millisecond tick, countdowns, clock and date texts, small helpers and timers. The
 * tick and countdown cases run on a count that FakeTick sets by hand, so they need no sleeping and
 * can jump to the wrap. The timer cases use real time: callbacks on other threads report through
 * the atomics of a Fired, and the test polls these with a deadline. Because a Fired lives on the
 * test's stack, a test has to let running callbacks finish before it returns.
 */
#include "platform/os_time.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::atomic<uint64_t> g_fake_ms{0};
uint64_t fake_source() { return g_fake_ms.load(); }

// Drives the tick from a fake monotonic count for the test's scope.
class FakeTick : public ::testing::Test {
 protected:
  void SetUp() override { os_tick_set_source(fake_source); }
  // Takes the fake source out again, so that the real-time tests are not driven by a count that
  // stands still.
  void TearDown() override { os_tick_set_source(nullptr); }
  static void at(uint64_t ms) { g_fake_ms = ms; }
  static void advance(uint64_t ms) { g_fake_ms += ms; }
};

TEST(OsTick, DiffAcrossTheWrap) {
  struct Case {
    uint32_t later, earlier, expected;
  };
  // The tick runs from 0 to 0xFFFFFFFE and skips 0xFFFFFFFF, so a difference across the wrap is
  // one less than plain 32-bit subtraction gives: 5 - 0xFFFFFFFE would be 7, but 6 ticks have
  // passed.
  const Case cases[] = {
      {5, 0xFFFFFFFEu, 6},  // 0xFFFFFFFE, 0, 1, ... 5
      {0, 0xFFFFFFFEu, 1},
      {10, 3, 7},
      {42, 42, 0},
      {0xFFFFFFFEu, 0, 0xFFFFFFFEu},
  };
  for (const Case& c : cases)
    EXPECT_EQ(os_tick_diff(c.later, c.earlier), c.expected) << c.later << " - " << c.earlier;
}

TEST_F(FakeTick, TickNeverReadsAsForever) {
  struct Case {
    uint64_t mono_ms;
    uint32_t tick;
  };
  // The tick is the monotonic count modulo 0xFFFFFFFF, not modulo 2^32: 0x100000000 leaves 1, and
  // three full rounds plus 7 leave 7.
  const Case cases[] = {
      {0xFFFFFFFEull, 0xFFFFFFFEu},
      {0xFFFFFFFFull, 0},
      {0x100000000ull, 1},
      {3ull * 0xFFFFFFFFull + 7, 7},
  };
  for (const Case& c : cases) {
    at(c.mono_ms);
    // Starts at a value that no case expects, so an output left unwritten shows up.
    uint32_t out = 123;
    EXPECT_EQ(os_tick_ms(&out), c.tick) << c.mono_ms;
    EXPECT_EQ(out, c.tick);
    EXPECT_EQ(os_tick_get(), c.tick);
    EXPECT_EQ(os_time_ms(), c.tick);
  }
}

TEST_F(FakeTick, CountdownFollowsTheTickHoweverSeldomRead) {
  OsCountdown cd;
  at(1000);
  os_countdown_start(100, &cd);
  advance(40);
  EXPECT_EQ(os_countdown_left(&cd), 60u);
  advance(70);
  // 40 + 70 = 110 ms have passed of 100. The expiry is answered with 1 once, and later calls
  // answer 0xFFFFFFFF.
  EXPECT_EQ(os_countdown_expired(&cd), 1u);
  EXPECT_EQ(os_countdown_expired(&cd), 0xFFFFFFFFu);
  advance(5);
  EXPECT_EQ(os_countdown_left(&cd), 0u);
  EXPECT_EQ(os_countdown_expired(&cd), 0xFFFFFFFFu);
}

TEST_F(FakeTick, CountdownAcrossTheWrapAndOfZero) {
  OsCountdown cd;
  at(0xFFFFFFF0ull);  // tick 0xFFFFFFF0
  os_countdown_start(100, &cd);
  // 0xFFFFFFF0 + 20 is 0x100000004, and less 0xFFFFFFFF that is 5. Plain subtraction of the ticks
  // would count 21 ms and leave 79.
  advance(20);  // tick wraps to 5
  EXPECT_EQ(os_countdown_left(&cd), 80u);
  EXPECT_EQ(os_countdown_expired(&cd), 0u);

  os_countdown_start(0, &cd);
  EXPECT_EQ(os_countdown_left(&cd), 0u);
  // A countdown of zero never reports the one-time 1; like a cleared one, it is over from the
  // start.
  EXPECT_EQ(os_countdown_expired(&cd), 0xFFFFFFFFu);
  os_countdown_start(50, &cd);
  os_countdown_clear(&cd);
  EXPECT_EQ(os_countdown_expired(&cd), 0xFFFFFFFFu);
}

TEST(OsTime, SpanOrDate) {
  struct Case {
    int64_t seconds;
    uint8_t span, set;
  };
  // The border is 365 days of 86400 s, 31536000, which still counts as a span; one second more is
  // a date.
  const Case cases[] = {{0, 1, 0}, {31536000, 1, 0}, {31536001, 0, 1}, {1700000000, 0, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(os_time_is_span(c.seconds), c.span) << c.seconds;
    EXPECT_EQ(os_time_is_set(c.seconds), c.set) << c.seconds;
  }
}

TEST(OsTime, WallClockAndUptime) {
  OsTimeVal out{};
  const OsTimeVal now = os_time_now(&out);
  EXPECT_EQ(out.sec, now.sec);
  EXPECT_EQ(os_time_is_set(now.sec), 1);
  EXPECT_GE(now.usec, 0);
  EXPECT_LT(now.usec, 1000000);
  EXPECT_GE(os_time_of_day().sec, now.sec);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The two clocks are read one after the other, so a second may turn over in between.
  EXPECT_NEAR(static_cast<double>(os_mono_seconds()), static_cast<double>(ts.tv_sec), 1.0);
}

TEST(OsTime, DateTextLocalAndUtc) {
  os_time_text_init();
  struct tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 7;
  local.tm_min = 8;
  local.tm_sec = 9;
  // Lets mktime find out whether daylight saving applies on that date.
  local.tm_isdst = -1;
  // Copied before mktime, which normalises the struct it is given. Reading the same fields once as
  // local time and once as UTC makes the expected texts independent of the machine's time zone.
  struct tm as_utc = local;
  const auto local_secs = static_cast<int32_t>(mktime(&local));
  const auto utc_secs = static_cast<int32_t>(timegm(&as_utc));

  struct Case {
    int32_t usec;
    const char* text;
  };
  // Milliseconds are the microseconds divided by 1000 and cut.
  const Case cases[] = {{999, "05.03.2024 07:08:09.000"},
                        {123456, "05.03.2024 07:08:09.123"},
                        {999999, "05.03.2024 07:08:09.999"}};
  for (const Case& c : cases) {
    char buf[kOsTimeTextMsSize];
    EXPECT_STREQ(os_time_text_local_ms(OsTimeVal{local_secs, c.usec}, buf), c.text);
    EXPECT_STREQ(os_time_text_utc_ms(OsTimeVal{utc_secs, c.usec}, buf), c.text);
  }
  char buf[kOsTimeTextSize];
  EXPECT_STREQ(os_time_text_local(local_secs, buf), "05.03.2024 07:08:09");
  EXPECT_STREQ(os_time_text_utc(utc_secs, buf), "05.03.2024 07:08:09");
  EXPECT_STREQ(os_time_text_utc(0, buf), "01.01.1970 00:00:00");
  os_time_text_done();
}

TEST(OsTime, TextOfOutOfRangeFieldsStaysInsideTheBuffer) {
  struct tm odd{};
  // The year printed is 1900 + 2000000 = 2001900.
  odd.tm_year = 2000000;  // a six-digit year does not fit 20 bytes
  odd.tm_mday = 1;
  char buf[kOsTimeTextMsSize + 4];
  // The four bytes past the text size keep their '#' unless the text runs over. The first of them
  // is checked below.
  std::memset(buf, '#', sizeof buf);
  os_tm_text_ms(&odd, 5000, buf);
  EXPECT_EQ(std::strlen(buf), kOsTimeTextMsSize - 1);
  EXPECT_EQ(buf[kOsTimeTextMsSize], '#');
}

TEST(OsHelpers, ThreadNamesAndZeroArea) {
  char buf[64];
  EXPECT_STREQ(os_thread_name_u(buf, "server_opcua_thread", 4840), "server_opcua_thread_4840");
  int x;
  char expected[64];
  // Built with the same %p, as the form of a printed pointer depends on the C library.
  snprintf(expected, sizeof expected, "SockThrHost_%p", static_cast<void*>(&x));
  EXPECT_STREQ(os_thread_name_p(buf, "SockThrHost", &x), expected);
  const uint8_t* zero = os_zero_area();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(zero[i], 0);
  EXPECT_EQ(os_poll_ms(), 10u);
  EXPECT_EQ(os_wait_forever(), 0xFFFFFFFFu);
}

// Timers

struct Fired {
  std::atomic<int> count{0};
  // Callbacks running right now; above 1 when a slow one overlaps the next expiry. note_stop_mask
  // uses it as a plain flag.
  std::atomic<int> in_callback{0};
  uint32_t hold_ms = 0;
  std::atomic<OsTimer*> self{nullptr};  // for a callback that stops its own timer
};

void count_fire(void* user) {
  auto* f = static_cast<Fired*>(user);
  f->in_callback++;
  f->count++;
  if (f->hold_ms) os_sleep_ms(f->hold_ms);
  // The last touch of f, so a test that sees 0 here knows this callback is done with it.
  f->in_callback--;
}

bool wait_for(const std::atomic<int>& value, int at_least, long ms) {
  const auto start = Clock::now();
  while (value.load() < at_least && ms_since(start) < ms) os_sleep_ms(1);
  // Reads the value once more, so a count that arrives during the last pause is not missed.
  return value.load() >= at_least;
}

TEST(OsTimer, OneShotFiresOnceAndFreesItself) {
  Fired f;
  OsTimer* t = os_timer_start("once", 10, 0, &f, count_fire);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(wait_for(f.count, 1, 2000));
  // Long enough for a second expiry to show if the timer were periodic.
  os_sleep_ms(40);
  EXPECT_EQ(f.count.load(), 1);
  // The record is gone; a stop through a stale holder does nothing.
  os_timer_stop(&t);
  EXPECT_EQ(t, nullptr);
}

void note_stop_mask(void* user) {
  auto* f = static_cast<Fired*>(user);
  sigset_t now;
  // With a null new set the call changes nothing and only reads the thread's mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  if (sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1) f->in_callback = 1;
  // Raised after the flag, so a test that has seen the count also sees the flag.
  f->count++;
}

// Expiries run on threads of their own; those must not take a stop signal.
TEST(OsTimer, CallbackRunsWithTheStopSignalsBlocked) {
  Fired f;
  OsTimer* t = os_timer_start("mask", 5, 0, &f, note_stop_mask);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(wait_for(f.count, 1, 2000));
  EXPECT_EQ(f.in_callback.load(), 1);
}

TEST(OsTimer, PeriodicFiresUntilStopped) {
  Fired f;
  OsTimer* t = os_timer_start("periodic", 5, 10, &f, count_fire);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(wait_for(f.count, 3, 2000));
  os_timer_stop(&t);
  EXPECT_EQ(t, nullptr);
  os_sleep_ms(20);  // an expiry already handed to its thread may still count
  const int after_stop = f.count.load();
  os_sleep_ms(40);
  EXPECT_EQ(f.count.load(), after_stop);
  os_timer_stop(&t);  // empty holder
}

TEST(OsTimer, StopDuringARunningCallbackNeitherWaitsNorFreesUnderIt) {
  Fired f;
  // Longer than the 20 ms period, so several callbacks can be running when the stop comes.
  f.hold_ms = 60;
  OsTimer* t = os_timer_start("slow", 5, 20, &f, count_fire);
  ASSERT_TRUE(wait_for(f.in_callback, 1, 2000));
  os_timer_stop(&t);
  EXPECT_GE(f.in_callback.load(), 1) << "the stop did not wait";
  const auto start = Clock::now();
  while (f.in_callback.load() > 0 && ms_since(start) < 2000) os_sleep_ms(1);
  EXPECT_EQ(f.in_callback.load(), 0);
  os_sleep_ms(10);  // the last callback frees the record; ASan checks it
}

void stop_self(void* user) {
  auto* f = static_cast<Fired*>(user);
  // The test stores the handle only after the start returns; a slow machine
  // may fire first.
  for (int i = 0; i < 2000 && !f->self.load(); ++i) os_sleep_ms(1);
  // The exchange takes the handle out, so a second callback could not free the same timer again.
  os_timer_free(f->self.exchange(nullptr));
  // Last touch of f: once the test sees the count, f may go out of scope.
  f->count++;
}

TEST(OsTimer, CallbackMayStopItsOwnTimer) {
  Fired f;
  // Each expiry runs on a thread of its own: the period is long enough that
  // the first callback's stop lands before a second expiry even on a busy machine.
  OsTimer* t = os_timer_start("self", 200, 300, &f, stop_self);
  ASSERT_NE(t, nullptr);
  f.self = t;
  ASSERT_TRUE(wait_for(f.count, 1, 2000));
  // Longer than the 300 ms period, so a timer still running would have fired again.
  os_sleep_ms(350);
  EXPECT_EQ(f.count.load(), 1);
}

TEST(OsTimer, StopRacingAOneShotIsSafe) {
  Fired f;
  for (int i = 0; i < 40; ++i) {
    OsTimer* t = os_timer_start("race", 1, 0, &f, count_fire);
    ASSERT_NE(t, nullptr);
    // Sleeping 0, 1 or 2 ms against an expiry at 1 ms puts the stop before, close to or after the
    // callback.
    os_sleep_ms(static_cast<uint32_t>(i % 3));
    os_timer_stop(&t);
  }
  // Lets callbacks already under way finish with f before it goes out of scope.
  os_sleep_ms(20);
  EXPECT_LE(f.count.load(), 40);
}

TEST(OsTimer, FirstExpiryZeroLeavesItUnarmed) {
  Fired f;
  OsTimer* t = os_timer_start("idle", 0, 10, &f, count_fire);
  ASSERT_NE(t, nullptr);
  // A timer armed with its 10 ms period would have fired several times by now.
  os_sleep_ms(40);
  EXPECT_EQ(f.count.load(), 0);
  os_timer_free(t);
}

}  // namespace
