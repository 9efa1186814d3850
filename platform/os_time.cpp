#include "platform/os_time.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

OsMutex time_text_mutex = OS_MUTEX_RANKED_INIT(kLockTimeText);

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
// One service thread keeps the live timers and, at each expiry, starts a
// detached thread that runs the callback. A record is freed only when it is
// no longer live and no callback of it runs, so a stop racing an expiry or a
// one-shot that frees itself never touches freed memory.

struct OsTimer {
  void* user;
  uint32_t first_ms;
  uint32_t period_ms;
  OsTimerFn callback;
  uint64_t due_ms;   // next expiry on the monotonic clock
  uint32_t running;  // callbacks in progress
  bool orphaned;     // stopped while a callback ran: the last callback frees it
  OsTimer* next;     // in the live list
};

namespace {

// Everything below is guarded by g_timer_lock.
pthread_mutex_t g_timer_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_timer_wake;  // on CLOCK_MONOTONIC, made with the service thread
bool g_timer_service = false;
OsTimer* g_timers = nullptr;  // started, and neither stopped nor fired once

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

void* timer_callback_thread(void* arg) {
  auto* timer = static_cast<OsTimer*>(arg);
  if (timer->callback) timer->callback(timer->user);
  pthread_mutex_lock(&g_timer_lock);
  timer->running--;
  const bool free_it = (timer->period_ms == 0 || timer->orphaned) && timer->running == 0;
  pthread_mutex_unlock(&g_timer_lock);
  if (free_it) std::free(timer);
  return nullptr;
}

// With g_timer_lock held.
void timer_fire(OsTimer* timer, uint64_t now) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  timer->running++;
  const bool started = os_pthread_create(&thread, &attr, timer_callback_thread, timer) == 0;
  pthread_attr_destroy(&attr);
  if (timer->period_ms == 0) {
    timer_unlink(timer);  // fires once; a later stop finds nothing
    if (!started && --timer->running == 0) std::free(timer);
    return;
  }
  if (!started) timer->running--;
  timer->due_ms += timer->period_ms;
  if (timer->due_ms <= now) timer->due_ms = now + timer->period_ms;  // no burst after a stall
}

void* timer_service(void*) {
  pthread_mutex_lock(&g_timer_lock);
  for (;;) {
    const uint64_t now = mono_ms();
    uint64_t earliest = UINT64_MAX;
    OsTimer* due = nullptr;
    for (OsTimer* t = g_timers; t && !due; t = t->next) {
      if (t->first_ms == 0) continue;  // never armed
      if (t->due_ms <= now) {
        due = t;
      } else {
        earliest = std::min(earliest, t->due_ms);
      }
    }
    if (due) {
      timer_fire(due, now);
      continue;
    }
    if (earliest == UINT64_MAX) {
      pthread_cond_wait(&g_timer_wake, &g_timer_lock);
    } else {
      timespec ts;
      ts.tv_sec = static_cast<time_t>(earliest / 1000);
      ts.tv_nsec = static_cast<long>(earliest % 1000) * 1000000L;
      pthread_cond_timedwait(&g_timer_wake, &g_timer_lock, &ts);
    }
  }
  return nullptr;
}

// With g_timer_lock held.
[[nodiscard]] bool timer_service_start() {
  if (g_timer_service) return true;
  pthread_condattr_t cattr;
  pthread_condattr_init(&cattr);
  // Monotonic: a relative expiry must not move when the wall clock is set.
  pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
  const bool made = pthread_cond_init(&g_timer_wake, &cattr) == 0;
  pthread_condattr_destroy(&cattr);
  if (!made) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  g_timer_service = os_pthread_create(&thread, &attr, timer_service, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (!g_timer_service) pthread_cond_destroy(&g_timer_wake);
  return g_timer_service;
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
  timer->due_ms = mono_ms() + first_ms;

  pthread_mutex_lock(&g_timer_lock);
  if (!timer_service_start()) {
    pthread_mutex_unlock(&g_timer_lock);
    std::free(timer);
    return nullptr;
  }
  timer->next = g_timers;
  g_timers = timer;
  pthread_cond_signal(&g_timer_wake);
  pthread_mutex_unlock(&g_timer_lock);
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
  if (timer->running > 0) {
    // Outlive running callbacks rather than wait for them: a callback may
    // need a lock the stopping thread holds. The last one frees the record.
    timer->orphaned = true;
    pthread_mutex_unlock(&g_timer_lock);
    return;
  }
  pthread_mutex_unlock(&g_timer_lock);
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

// A failed init leaves the mutex as its static initialiser made it.
void os_time_text_init() { (void)os_mutex_init(&time_text_mutex); }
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
