#include "platform/os_time.h"

#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

OsMutex time_text_mutex = OS_MUTEX_STATIC_INIT;

// Tick and countdowns

namespace {

uint64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::atomic<OsTickSource> g_tick_source{nullptr};

}  // namespace

void os_tick_set_source(OsTickSource source) { g_tick_source.store(source); }

uint32_t os_tick_get() {
  const OsTickSource source = g_tick_source.load();
  const uint64_t ms = source ? source() : mono_ms();
  return static_cast<uint32_t>(ms % kOsTickModulo);
}

uint32_t os_tick_ms(uint32_t* out) {
  const uint32_t tick = os_tick_get();
  if (out) *out = tick;
  return tick;
}

uint32_t os_time_ms() { return os_tick_get(); }

uint32_t os_tick_diff(uint32_t later, uint32_t earlier) {
  if (later >= earlier) return later - earlier;
  return later + kOsTickModulo - earlier;
}

void os_countdown_start(uint32_t ms, OsCountdown* countdown) {
  countdown->remaining = ms;
  countdown->last = os_tick_get();
}

void os_countdown_clear(OsCountdown* countdown) {
  countdown->remaining = 0;
  countdown->last = os_tick_get();
}

uint32_t os_countdown_left(OsCountdown* countdown) {
  if (countdown->remaining == 0) return 0;
  const uint32_t now = os_tick_get();
  const uint32_t elapsed = os_tick_diff(now, countdown->last);
  countdown->remaining = elapsed >= countdown->remaining ? 0 : countdown->remaining - elapsed;
  countdown->last = now;
  return countdown->remaining;
}

uint32_t os_countdown_expired(OsCountdown* countdown) {
  if (countdown->remaining == 0) return 0xFFFFFFFFu;
  return os_countdown_left(countdown) == 0 ? 1 : 0;
}

uint32_t os_poll_ms() { return 10; }
uint32_t os_wait_forever() { return kOsWaitForever; }

// Interval timers
//
// The kernel hands each expiry to a new thread carrying only the timer's
// serial number. The routine finds the live record by that number under the
// registry lock, so an expiry already on its way when the timer is stopped,
// or a stop racing a one-shot that frees itself, never touches freed memory.

struct OsTimer {
  timer_t id;
  void* user;
  uint32_t first_ms;
  uint32_t period_ms;
  OsTimerFn callback;
  uintptr_t serial;
  uint32_t running;  // callbacks in progress, under the registry lock
  bool orphaned;     // stopped from its own callback: the last callback frees it
  OsTimer* next;
};

namespace {

pthread_mutex_t g_timer_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_timer_idle = PTHREAD_COND_INITIALIZER;
OsTimer* g_timers = nullptr;
uintptr_t g_timer_serial = 0;
thread_local OsTimer* t_current_timer = nullptr;

// With g_timer_lock held.
bool timer_unlink(OsTimer* timer) {
  for (OsTimer** p = &g_timers; *p; p = &(*p)->next) {
    if (*p == timer) {
      *p = timer->next;
      timer->next = nullptr;
      return true;
    }
  }
  return false;
}

OsTimer* timer_find(uintptr_t serial) {
  for (OsTimer* t = g_timers; t; t = t->next)
    if (t->serial == serial) return t;
  return nullptr;
}

void timer_routine(sigval value) {
  const auto serial = reinterpret_cast<uintptr_t>(value.sival_ptr);
  pthread_mutex_lock(&g_timer_lock);
  OsTimer* timer = timer_find(serial);
  if (!timer) {
    pthread_mutex_unlock(&g_timer_lock);
    return;
  }
  const bool one_shot = timer->period_ms == 0;
  if (one_shot) timer_unlink(timer);  // fires once; a later stop finds nothing
  timer->running++;
  pthread_mutex_unlock(&g_timer_lock);

  if (timer->callback) {
    t_current_timer = timer;
    timer->callback(timer->user);
    t_current_timer = nullptr;
  }

  pthread_mutex_lock(&g_timer_lock);
  timer->running--;
  const bool free_it = (one_shot || timer->orphaned) && timer->running == 0;
  if (!free_it) pthread_cond_broadcast(&g_timer_idle);
  pthread_mutex_unlock(&g_timer_lock);
  if (free_it) {
    timer_delete(timer->id);
    std::free(timer);
  }
}

void timespec_of_ms(uint32_t ms, timespec* ts) {
  ts->tv_sec = ms / 1000;
  ts->tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
}

}  // namespace

OsTimer* os_timer_start(const char* /*name*/, uint32_t first_ms, uint32_t period_ms,
                        void* user, OsTimerFn callback) {
  auto* timer = static_cast<OsTimer*>(std::calloc(1, sizeof(OsTimer)));
  if (!timer) return nullptr;
  timer->user = user;
  timer->first_ms = first_ms;
  timer->period_ms = period_ms;
  timer->callback = callback;

  pthread_mutex_lock(&g_timer_lock);
  timer->serial = ++g_timer_serial;
  pthread_mutex_unlock(&g_timer_lock);

  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = timer_routine;
  ev.sigev_value.sival_ptr = reinterpret_cast<void*>(timer->serial);
  // Monotonic: a relative expiry must not move when the wall clock is set.
  if (timer_create(CLOCK_MONOTONIC, &ev, &timer->id) != 0) {
    std::free(timer);
    return nullptr;
  }
  pthread_mutex_lock(&g_timer_lock);
  timer->next = g_timers;
  g_timers = timer;
  pthread_mutex_unlock(&g_timer_lock);

  itimerspec spec{};
  timespec_of_ms(first_ms, &spec.it_value);
  timespec_of_ms(period_ms, &spec.it_interval);
  if (timer_settime(timer->id, 0, &spec, nullptr) != 0) {
    pthread_mutex_lock(&g_timer_lock);
    timer_unlink(timer);
    pthread_mutex_unlock(&g_timer_lock);
    timer_delete(timer->id);
    std::free(timer);
    return nullptr;
  }
  return timer;
}

void os_timer_free(OsTimer* timer) {
  if (!timer) return;
  pthread_mutex_lock(&g_timer_lock);
  if (!timer_unlink(timer)) {
    // Not live: a one-shot that fired (it frees itself) or a second stop.
    pthread_mutex_unlock(&g_timer_lock);
    return;
  }
  pthread_mutex_unlock(&g_timer_lock);
  // Disarm first so no further expiry is queued for a running callback.
  itimerspec off{};
  timer_settime(timer->id, 0, &off, nullptr);

  pthread_mutex_lock(&g_timer_lock);
  if (t_current_timer == timer) {
    // Stopped from its own callback: that callback frees it on return.
    timer->orphaned = true;
    pthread_mutex_unlock(&g_timer_lock);
    return;
  }
  while (timer->running > 0) pthread_cond_wait(&g_timer_idle, &g_timer_lock);
  pthread_mutex_unlock(&g_timer_lock);
  timer_delete(timer->id);
  std::free(timer);
}

void os_timer_stop(OsTimer** holder) {
  if (!holder || !*holder) return;
  OsTimer* timer = *holder;
  *holder = nullptr;
  os_timer_free(timer);
}

// Wall clock

OsTimeVal os_time_now(OsTimeVal* out) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  const OsTimeVal now{static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
  if (out) *out = now;
  return now;
}

OsTimeVal os_time_of_day() { return os_time_now(nullptr); }

uint8_t os_time_is_span(int64_t seconds) { return seconds <= kOsSpanSecondsMax; }
uint8_t os_time_is_set(int64_t seconds) { return seconds >= kOsSpanSecondsMax + 1; }

uint32_t os_mono_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec);
}

namespace {
struct tm g_tm;  // the shared broken-down record, under time_text_mutex
}  // namespace

struct tm* os_localtime(int32_t seconds) {
  const time_t t = seconds;
  return localtime_r(&t, &g_tm);
}

struct tm* os_gmtime(int32_t seconds) {
  const time_t t = seconds;
  return gmtime_r(&t, &g_tm);
}

// Date and time text

namespace {

// Formats into room for any field values, then keeps what the caller's buffer
// is sized for (four-digit years fit whole).
void text_bounded(char* buffer, uint32_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void text_bounded(char* buffer, uint32_t size, const char* fmt, ...) {
  char wide[96];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(wide, sizeof wide, fmt, args);
  va_end(args);
  const uint32_t keep = n < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(n), size - 1);
  std::memcpy(buffer, wide, keep);
  buffer[keep] = '\0';
}

}  // namespace

char* os_tm_text(const struct tm* tm, char* buffer) {
  text_bounded(buffer, kOsTimeTextSize, "%02d.%02d.%04d %02d:%02d:%02d", tm->tm_mday,
               tm->tm_mon + 1, tm->tm_year + 1900, tm->tm_hour, tm->tm_min, tm->tm_sec);
  return buffer;
}

char* os_tm_text_ms(const struct tm* tm, int32_t usec, char* buffer) {
  os_tm_text(tm, buffer);
  const uint32_t used = static_cast<uint32_t>(std::strlen(buffer));
  text_bounded(buffer + used, kOsTimeTextMsSize - used, ".%03d", usec / 1000);
  return buffer;
}

namespace {

char* text_of(struct tm* (*convert)(int32_t), int32_t seconds, int32_t usec, bool with_ms,
              char* buffer) {
  OsMutexGuard guard(&time_text_mutex);
  const struct tm* tm = convert(seconds);
  if (!tm) {
    buffer[0] = '\0';
    return buffer;
  }
  return with_ms ? os_tm_text_ms(tm, usec, buffer) : os_tm_text(tm, buffer);
}

}  // namespace

char* os_time_text_local(int32_t seconds, char* buffer) {
  return text_of(os_localtime, seconds, 0, false, buffer);
}
char* os_time_text_utc(int32_t seconds, char* buffer) {
  return text_of(os_gmtime, seconds, 0, false, buffer);
}
char* os_time_text_local_ms(OsTimeVal time, char* buffer) {
  return text_of(os_localtime, time.sec, time.usec, true, buffer);
}
char* os_time_text_utc_ms(OsTimeVal time, char* buffer) {
  return text_of(os_gmtime, time.sec, time.usec, true, buffer);
}

void os_time_text_init() { os_mutex_init(&time_text_mutex); }
void os_time_text_done() { os_mutex_destroy(&time_text_mutex); }

// Helpers

char* os_thread_name_u(char* buffer, const char* name, uint32_t number) {
  std::sprintf(buffer, "%s_%u", name, number);
  return buffer;
}

char* os_thread_name_p(char* buffer, const char* name, const void* pointer) {
  std::sprintf(buffer, "%s_%p", name, pointer);
  return buffer;
}

namespace {
constexpr uint8_t kZeroArea[16] = {};
}  // namespace

const uint8_t* os_zero_area() { return kZeroArea; }
