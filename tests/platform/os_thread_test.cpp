/*
 * Checks the platform's threads, mutexes, events, semaphores and conditions against real threads
 * and short real waits. Runner supplies the second thread wherever contention matters, since the
 * holder of a recursive mutex would get it again. Its lambda leaves the answer in an atomic, which
 * the test reads after the inner scope has closed and so joined the thread. Lower time bounds lie
 * a few milliseconds under the requested wait.
 */
#include "platform/os_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs fn on a thread of its own and joins it at scope end.
template <typename Fn>
class Runner {
 public:
  explicit Runner(Fn fn) : fn_(fn) {
    // The new thread gets this and may run before thread_ is assigned, so the trampoline touches
    // only fn_, which is set by then. The Runner must stay at its address until the join.
    thread_ = os_thread_start("test", kOsStack512, os_prio_normal(), trampoline, this);
  }
  ~Runner() { join(); }
  void join() {
    if (thread_) os_thread_join(thread_);
    // Zero marks the thread as joined, so the destructor does nothing after an explicit join().
    thread_ = 0;
  }
  bool started() const { return thread_ != 0; }

 private:
  static void* trampoline(void* self) {
    static_cast<Runner*>(self)->fn_();
    return nullptr;
  }
  Fn fn_;
  OsThread thread_ = 0;
};

TEST(OsPriority, LevelsOfTheRoundRobinRange) {
  // Linux gives SCHED_RR the range 1..99.
  struct Case {
    const char* level;
    int (*fn)();
    int expected;
  };
  // The expected levels are whole steps of 16: 17, 33, 49 and 65 count up from 1, and 83 is 99 -
  // 16.
  const Case cases[] = {
      {"max", os_prio_max, 99},       {"min", os_prio_min, 1},
      {"normal", os_prio_normal, 49}, {"high", os_prio_high, 83},
      {"above", os_prio_above_normal, 65}, {"below", os_prio_below_normal, 33},
      {"low", os_prio_low, 17},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(), c.expected) << c.level;
}

TEST(OsThread, SmallStackRequestRunsOnTheDefaultStack) {
  struct Seen {
    void* arg = nullptr;
    size_t stack = 0;
  } seen;
  auto routine = [](void* arg) -> void* {
    auto* s = static_cast<Seen*>(arg);
    s->arg = arg;
    pthread_attr_t attr;
    // Reads the attributes of the running thread, not the requested ones. If this fails, stack
    // stays 0 and the size check below fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &s->stack);
      pthread_attr_destroy(&attr);
    }
    return nullptr;
  };
  const OsThread t = os_thread_start("small", kOsStack256, os_prio_max(), routine, &seen);
  ASSERT_NE(t, OsThread{0});
  EXPECT_EQ(os_thread_join(t), 0);
  // Plain fields are enough here, as the join orders the thread's writes before these reads.
  EXPECT_EQ(seen.arg, &seen);
  EXPECT_GE(seen.stack, size_t{PTHREAD_STACK_MIN});
}

std::string g_hook_text;
uint8_t g_hook_verbose = 1;
uint8_t hook_verbose() { return g_hook_verbose; }
void hook_printf(const char* fmt, ...) {
  // Longer text is cut to 127 characters by vsnprintf.
  char text[128];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  g_hook_text += text;
}

TEST(OsThread, StartLogsItsNameOnlyWhenVerbose) {
  // Installed by address, so it has static storage and outlives every use.
  static constexpr OsLogHook hook{.verbose_on = hook_verbose, .printf = hook_printf};
  os_set_log_hook(&hook);
  auto noop = [](void*) -> void* { return nullptr; };
  g_hook_text.clear();
  g_hook_verbose = 1;
  os_thread_join(os_thread_start("flash_sv_task", kOsStack256, os_prio_low(), noop, nullptr));
  // The hook appends to a plain string, which is read only after the join.
  EXPECT_EQ(g_hook_text, "starting thread \"flash_sv_task\"\n");
  g_hook_text.clear();
  g_hook_verbose = 0;
  os_thread_join(os_thread_start("quiet", kOsStack256, os_prio_low(), noop, nullptr));
  EXPECT_EQ(g_hook_text, "");
  os_set_log_hook(nullptr);
}

TEST(OsThread, DetachedThreadRunsToTheEnd) {
  // Static, because a detached thread could still write it after the wait below has given up and
  // the test has returned.
  static std::atomic<int> ran{0};
  auto routine = [](void*) -> void* {
    ran = 1;
    return nullptr;
  };
  const OsThread t = os_thread_start("detached", kOsStack256, os_prio_normal(), routine, nullptr);
  ASSERT_NE(t, OsThread{0});
  EXPECT_EQ(os_thread_detach(t), 0);
  const auto start = Clock::now();
  while (!ran && ms_since(start) < 2000) os_sleep_ms(1);
  EXPECT_EQ(ran.load(), 1);
}

// The hold count goes 2, 1, 0 here, and another thread gets the mutex only at 0.
TEST(OsMutex, RecursiveHolderMustUnlockAsOftenAsItLocked) {
  OsMutex m;
  ASSERT_EQ(os_mutex_init(&m), 1);
  ASSERT_EQ(os_mutex_lock(&m), 1);
  ASSERT_EQ(os_mutex_lock_timed(&m, 0), 1);  // again, by the holder
  std::atomic<int> other{-1};
  {
    Runner r([&] { other = os_mutex_try_lock(&m); });
  }
  EXPECT_EQ(other.load(), 0);
  os_mutex_unlock(&m);
  {
    Runner r([&] { other = os_mutex_lock_timed(&m, 0); });
  }
  EXPECT_EQ(other.load(), 0) << "still held once";
  os_mutex_unlock(&m);
  {
    Runner r([&] {
      other = os_mutex_lock_timed(&m, 0);
      // The thread that took the mutex gives it back, so the destroy below finds it unlocked.
      if (other) os_mutex_unlock(&m);
    });
  }
  EXPECT_EQ(other.load(), 1);
  EXPECT_EQ(os_mutex_destroy(&m), 0);
}

TEST(OsMutex, TimedLockGivesUpOrGetsTheLockWhenReleased) {
  OsMutex m;
  ASSERT_EQ(os_mutex_init(&m), 1);
  os_mutex_lock(&m);
  std::atomic<int> got{-1};
  std::atomic<long> waited{0};
  {
    Runner r([&] {
      const auto start = Clock::now();
      got = os_mutex_lock_timed(&m, 40);
      waited = ms_since(start);
    });
  }
  EXPECT_EQ(got.load(), 0);
  // The wait asks for 40 ms; 35 leaves room for ms_since cutting to whole milliseconds and for
  // clock differences.
  EXPECT_GE(waited.load(), 35);
  {
    Runner r([&] {
      got = os_mutex_lock_timed(&m, 2000);
      if (got) os_mutex_unlock(&m);
    });
    // Gives the other thread time to block first. Should it come late, it finds the mutex free and
    // the result is the same.
    os_sleep_ms(20);
    os_mutex_unlock(&m);
  }
  EXPECT_EQ(got.load(), 1);
  os_mutex_destroy(&m);
}

TEST(OsEvent, WaitAnswersTheStateAfterOneWait) {
  OsEvent ev;
  ASSERT_EQ(os_event_init(&ev, 1), 1);
  auto start = Clock::now();
  EXPECT_EQ(os_event_wait(&ev, 5000), 1);
  EXPECT_LT(ms_since(start), 1000) << "a set event does not wait";
  os_event_set(&ev);  // setting a set event does nothing
  EXPECT_EQ(os_event_test(&ev), 1);

  os_event_reset(&ev);
  EXPECT_EQ(os_event_test(&ev), 0);
  start = Clock::now();
  EXPECT_EQ(os_event_wait(&ev, 30), 0);
  EXPECT_GE(ms_since(start), 25) << "after a reset a wait blocks again";
  os_event_destroy(&ev);
}

TEST(OsEvent, SetFromAnotherThreadEndsTheWait) {
  OsEvent ev;
  ASSERT_EQ(os_event_init(&ev, 0), 1);
  std::atomic<int> state{-1};
  {
    Runner r([&] {
      // A wake-up without a set may answer 0; callers poll.
      for (int i = 0; i < 100 && state != 1; ++i) state = os_event_wait(&ev, 2000);
    });
    // Lets the waiter block before the set; an event set earlier would still answer 1.
    os_sleep_ms(20);
    os_event_set(&ev);
  }
  EXPECT_EQ(state.load(), 1);
  os_event_destroy(&ev);
}

TEST(OsEvent, StopEventIsUsableBeforeItsOwnerInitialisesIt) {
  EXPECT_EQ(os_event_test(&evnCompletion), 0);
}

TEST(OsSem, NeverCountsAboveOne) {
  OsSem s;
  ASSERT_EQ(os_sem_init(&s, 0), 1);
  os_sem_give(&s);
  // The second give adds nothing: the first take below gets 1 and the next gets 0.
  os_sem_give(&s);
  EXPECT_EQ(os_sem_try_take(&s), 1);
  EXPECT_EQ(os_sem_try_take(&s), 0);
  const auto start = Clock::now();
  EXPECT_EQ(os_sem_take_timed(&s, 30), 0);
  EXPECT_GE(ms_since(start), 25);
  os_sem_give(&s);
  // The give above comes first, or this unbounded wait would hang the test.
  EXPECT_EQ(os_sem_take_timed(&s, kOsWaitForever), 1);
  EXPECT_EQ(os_sem_destroy(&s), 0);
}

TEST(OsCond, TimedWaitRunsOutWithTheMutexHeldAgain) {
  OsCond c;
  OsMutex m;
  ASSERT_EQ(os_cond_init(&c), 1);
  ASSERT_EQ(os_mutex_init(&m), 1);
  os_mutex_lock(&m);
  // Nobody signals the condition, so the wait can end only by its timeout, and the answer is 0.
  EXPECT_EQ(os_cond_wait_ms(&c, &m, 20), 0);
  std::atomic<int> other{-1};
  {
    Runner r([&] { other = os_mutex_try_lock(&m); });
  }
  EXPECT_EQ(other.load(), 0);
  os_mutex_unlock(&m);
  os_cond_destroy(&c);
  os_mutex_destroy(&m);
}

TEST(OsSync, ReleasesByKind) {
  OsMutex m;
  OsSem s;
  ASSERT_EQ(os_mutex_init(&m), 1);
  ASSERT_EQ(os_sem_init(&s, 0), 1);

  os_mutex_lock(&m);
  const OsSync by_mutex{kOsSyncMutex, &m};
  os_sync_release(&by_mutex);
  std::atomic<int> other{-1};
  {
    Runner r([&] {
      other = os_mutex_try_lock(&m);
      if (other) os_mutex_unlock(&m);
    });
  }
  EXPECT_EQ(other.load(), 1);

  const OsSync by_sem{kOsSyncSem, &s};
  os_sync_release(&by_sem);
  // This take also empties the semaphore, so the 0 at the end proves that the unknown kind and the
  // null pointer gave nothing.
  EXPECT_EQ(os_sem_try_take(&s), 1);

  const OsSync unknown{7, &s};
  os_sync_release(&unknown);
  os_sync_release(nullptr);
  EXPECT_EQ(os_sem_try_take(&s), 0);

  os_sem_destroy(&s);
  os_mutex_destroy(&m);
}

}  // namespace
