#pragma once

// Clocks and time helpers: the wrapping millisecond tick, countdowns,
// interval timers, wall-clock time and the date and time text.

#include <time.h>

#include <cstdint>

#include "platform/os_thread.h"

// The tick: ms of CLOCK_MONOTONIC modulo 0xFFFFFFFF, so it runs 0..0xFFFFFFFE
// and never takes 0xFFFFFFFF, which means "for ever" as a timeout.
constexpr uint32_t kOsTickModulo = 0xFFFFFFFFu;

uint32_t os_tick_ms(uint32_t* out);
uint32_t os_time_ms();
uint32_t os_tick_get();
// later - earlier on the tick's circle: a later reading below the earlier one
// counts as later + 0xFFFFFFFF - earlier. Inline: every due check uses it.
inline uint32_t os_tick_diff(uint32_t later, uint32_t earlier) {
  if (later >= earlier) return later - earlier;
  return later + kOsTickModulo - earlier;
}

// Test seam: the source of the 64-bit monotonic ms count the tick is cut
// from; nullptr restores the real clock.
using OsTickSource = uint64_t (*)();
void os_tick_set_source(OsTickSource source);

// remaining 0 means expired (or never started).
struct OsCountdown {
  uint32_t remaining;
  uint32_t last;
};

void os_countdown_start(uint32_t ms, OsCountdown* countdown);
void os_countdown_clear(OsCountdown* countdown);
uint32_t os_countdown_left(OsCountdown* countdown);
// 0xFFFFFFFF already expired before the call, 1 expired by this update, else 0.
uint32_t os_countdown_expired(OsCountdown* countdown);

uint32_t os_poll_ms();
uint32_t os_wait_forever();

// Interval timer; each expiry runs the callback on a thread of its own.
// A one-shot timer (period 0) frees itself once its callback has returned.
using OsTimerFn = void (*)(void* user);
struct OsTimer;

[[nodiscard]] OsTimer* os_timer_start(const char* name, uint32_t first_ms, uint32_t period_ms, void* user,
                                      OsTimerFn callback);
// Stopping a timer that is no longer live (a one-shot that already fired)
// does nothing. No expiry starts after a stop; a callback already running
// may still be running when the stop returns (the record outlives it).
void os_timer_free(OsTimer* timer);
void os_timer_stop(OsTimer** holder);

// Wall-clock time, passed by value.
struct OsTimeVal {
  int32_t sec;   // since 1970
  int32_t usec;
};

// Seconds up to 365 days are a span; from 31536001 on a date, i.e. the wall
// clock has been set.
constexpr int64_t kOsSpanSecondsMax = 31536000;

OsTimeVal os_time_now(OsTimeVal* out);
OsTimeVal os_time_of_day();
uint8_t os_time_is_span(int64_t seconds);
uint8_t os_time_is_set(int64_t seconds);
uint32_t os_mono_seconds();

// Shared broken-down time: valid until the next conversion on any thread, so
// convert and read it under time_text_mutex.
[[nodiscard]] struct tm* os_localtime(int32_t seconds);
[[nodiscard]] struct tm* os_gmtime(int32_t seconds);

// Date text "dd.mm.yyyy hh:mm:ss" (20 bytes), with ".mmm" (24 bytes).
constexpr uint32_t kOsTimeTextSize = 20;
constexpr uint32_t kOsTimeTextMsSize = 24;

char* os_tm_text(const struct tm* tm, char* buffer);
char* os_tm_text_ms(const struct tm* tm, int32_t usec, char* buffer);
char* os_time_text_local(int32_t seconds, char* buffer);
char* os_time_text_utc(int32_t seconds, char* buffer);
char* os_time_text_local_ms(OsTimeVal time, char* buffer);
char* os_time_text_utc_ms(OsTimeVal time, char* buffer);
void os_time_text_init();
void os_time_text_done();

// Guards every seconds-to-broken-down conversion and the reading of its result.
extern OsMutex time_text_mutex;

// Thread names of per-instance threads: "%s_%u" and "%s_%p".
char* os_thread_name_u(char* buffer, const char* name, uint32_t number);
char* os_thread_name_p(char* buffer, const char* name, const void* pointer);

// 16 zero bytes that are never written: an absent text or setting.
const uint8_t* os_zero_area();
