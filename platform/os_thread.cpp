/*
 * Wraps POSIX threads, mutexes, events, semaphores and condition variables, and defines the
 * system's named locks. Successful mutex operations are reported to the lock-order checker when
 * kLockCheckOn is set, so callers must go through these functions for its record to hold. Timed
 * waits turn milliseconds into an absolute deadline, and the init functions set condition
 * variables to the monotonic clock those deadlines use. An event stays set until it is reset,
 * while a semaphore hands out one token per take.
 */
#include "platform/os_thread.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

OsEvent evnCompletion = OS_EVENT_STATIC_INIT;
// With a null lock, os_sync_release does nothing for this handle.
OsSync synQueue = {0, nullptr};
OsMutex mutMQTTSock = OS_MUTEX_RANKED_INIT(kLockMqtt);
OsMutex mutexSocket = OS_MUTEX_RANKED_INIT(kLockSocket);
OsMutex mutexCallCB = OS_MUTEX_RANKED_INIT(kLockCallCB);
OsMutex mutModbus = OS_MUTEX_RANKED_INIT(kLockModbus);
OsMutex mutex_opcua = OS_MUTEX_RANKED_INIT(kLockOpcua);
OsMutex mutexStorage = OS_MUTEX_RANKED_INIT(kLockStorage);
OsMutex uartMutex = OS_MUTEX_RANKED_INIT(kLockUart);

// ThreadSanitizer does not see pthread_mutex_clocklock or sem_clockwait take
// their object and then reports every later unlock; its builds wait on the
// real-time clock instead.
#if defined(__SANITIZE_THREAD__)
#define OS_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OS_TSAN_BUILD 1
#endif
#endif

namespace {

std::atomic<const OsLogHook*> g_log_hook{nullptr};

// Deadline = clock reading + ms, with the nanosecond carry.
timespec deadline_after(clockid_t clock, uint32_t ms) {
  timespec ts;
  clock_gettime(clock, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Timed waits reject a nanosecond part of a full second or more. From 5 s 700000000 ns, 1500 ms
  // gives 6 s 1200000000 ns, carried to 7 s 200000000 ns. One carry is enough, as both parts are
  // below a second.
  if (ts.tv_nsec > 999999999L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

// Only the pointer is kept, so the hook must stay valid while threads may be started; null turns
// the message off.
void os_set_log_hook(const OsLogHook* hook) { g_log_hook.store(hook); }

// Threads

int os_pthread_create(pthread_t* thread, const pthread_attr_t* attr, OsThreadFn routine,
                      void* arg) {
  // The new thread inherits the mask in force here; the caller's is restored.
  sigset_t stop, old;
  // Blocking before creation leaves no moment in which the new thread could take SIGINT or
  // SIGTERM; they go to a thread that leaves them unblocked.
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  const bool masked = pthread_sigmask(SIG_BLOCK, &stop, &old) == 0;
  const int rc = pthread_create(thread, attr, routine, arg);
  // If the first call failed, old was never filled in and must not be restored.
  if (masked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

OsThread os_thread_start(const char* name, uint32_t stack_size, int priority,
                         OsThreadFn routine, void* arg) {
  const OsLogHook* hook = g_log_hook.load();
  if (hook && hook->verbose_on && hook->printf && hook->verbose_on())
    hook->printf("starting thread \"%s\"\n", name ? name : "");

  pthread_attr_t attr;
  const bool have_attr = pthread_attr_init(&attr) == 0;
  if (have_attr) {
    // Results ignored: a request below the minimum is refused and the thread
    // runs on the default stack; the priority only counts once set below.
    (void)pthread_attr_setstacksize(&attr, stack_size);
    sched_param param{};
    param.sched_priority = priority;
    (void)pthread_attr_setschedparam(&attr, &param);
  }
  pthread_t thread{};
  const int rc = os_pthread_create(&thread, have_attr ? &attr : nullptr, routine, arg);
  if (have_attr) pthread_attr_destroy(&attr);
  // From here the routine may already be running, so it cannot count on its priority or name being
  // set when it begins.
  if (rc != 0) return 0;
  (void)pthread_setschedprio(thread, priority);
  if (name && *name) {
    // The system keeps at most 15 characters of a thread name.
    char short_name[16];
    // strncpy adds no terminator when the name fills the space, hence the explicit one below.
    // "ThreadFinishQueue" becomes "ThreadFinishQue".
    std::strncpy(short_name, name, sizeof short_name - 1);
    short_name[sizeof short_name - 1] = '\0';
    (void)pthread_setname_np(thread, short_name);
  }
  return thread;
}

int os_thread_get_prio() {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return 0;
  return param.sched_priority;
}

// This call and the join, cancel and detach below answer 0 for success and an error number
// otherwise, the reverse of the uint8_t functions.
int os_thread_set_prio(OsThread thread, int priority) {
  return pthread_setschedprio(thread, priority);
}

int os_thread_join(OsThread thread) { return pthread_join(thread, nullptr); }
int os_thread_cancel(OsThread thread) { return pthread_cancel(thread); }
int os_thread_detach(OsThread thread) { return pthread_detach(thread); }
void os_thread_exit() { pthread_exit(nullptr); }

void os_sleep_ms(uint32_t ms) {
  timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the remaining time back into ts, so an interrupted sleep goes on instead of
  // starting again.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Priority levels

int os_prio_max() { return sched_get_priority_max(SCHED_RR); }
int os_prio_min() { return sched_get_priority_min(SCHED_RR); }
// With the Linux SCHED_RR range of 1 to 99 the levels come out as low 17, below normal 33, normal
// 49, above normal 65 and high 83, by integer division.
int os_prio_normal() { return (os_prio_max() - os_prio_min()) / 2; }
int os_prio_high() {
  const int max = os_prio_max();
  return max - (max - os_prio_normal()) / 3;
}
int os_prio_above_normal() {
  const int normal = os_prio_normal();
  return normal + (os_prio_max() - normal) / 3;
}
int os_prio_below_normal() {
  const int normal = os_prio_normal();
  return normal - (normal - os_prio_min()) / 3;
}
int os_prio_low() {
  const int min = os_prio_min();
  return min + (os_prio_normal() - min) / 3;
}

// Mutexes

uint8_t os_mutex_init(OsMutex* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return 0;
  // A thread may lock again what it already holds, but needs one unlock for each lock before
  // others can enter.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(&mutex->m, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc == 0;
}

uint8_t os_mutex_init_ranked(OsMutex* mutex, LockRank rank) {
  // os_mutex_init does not write the rank; a mutex set up by it alone keeps the rank its memory
  // already holds.
  mutex->rank = rank;
  return os_mutex_init(mutex);
}

namespace {

[[nodiscard]] uint8_t mutex_taken(OsMutex* mutex, bool taken) {
  if constexpr (kLockCheckOn) {
    // Recorded only on success, so a failed try or a timeout leaves no hold behind.
    if (taken) lock_order_taken(mutex, mutex->rank);
  }
  return taken;
}

}  // namespace

uint8_t os_mutex_lock(OsMutex* mutex) {
  if constexpr (kLockCheckOn) lock_order_check(mutex, mutex->rank);
  return mutex_taken(mutex, pthread_mutex_lock(&mutex->m) == 0);
}

uint8_t os_mutex_try_lock(OsMutex* mutex) {
  return mutex_taken(mutex, pthread_mutex_trylock(&mutex->m) == 0);
}

uint8_t os_mutex_lock_timed(OsMutex* mutex, uint32_t ms) {
  // Handled before the deadline is computed, where 0xFFFFFFFF ms would count as a wait of about
  // 49.7 days.
  if (ms == kOsWaitForever) return os_mutex_lock(mutex);
  if (ms == 0) return os_mutex_try_lock(mutex);
  if constexpr (kLockCheckOn) lock_order_check(mutex, mutex->rank);
#ifdef OS_TSAN_BUILD
  const timespec deadline = deadline_after(CLOCK_REALTIME, ms);
  return mutex_taken(mutex, pthread_mutex_timedlock(&mutex->m, &deadline) == 0);
#else
  // The monotonic clock does not jump when the system time is set, so the wait keeps its length.
  const timespec deadline = deadline_after(CLOCK_MONOTONIC, ms);
  return mutex_taken(mutex, pthread_mutex_clocklock(&mutex->m, CLOCK_MONOTONIC, &deadline) == 0);
#endif
}

int os_mutex_unlock(OsMutex* mutex) {
  // Read while still held: once released, another thread may destroy and
  // free the mutex (a closing queue does).
  const LockRank rank = mutex->rank;
  const int rc = pthread_mutex_unlock(&mutex->m);
  if constexpr (kLockCheckOn) {
    // A refused unlock changes nothing, so the recorded hold stays as well.
    if (rc == 0) lock_order_release(mutex, rank);
  }
  return rc;
}

int os_mutex_destroy(OsMutex* mutex) { return pthread_mutex_destroy(&mutex->m); }

// Events

uint8_t os_event_init(OsEvent* event, int32_t initial_state) {
  std::memset(event, 0, sizeof *event);
  if (pthread_mutex_init(&event->mutex, nullptr) != 0) return 0;
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) {
    pthread_mutex_destroy(&event->mutex);
    return 0;
  }
  // Must match the clock of the deadline in os_event_wait; the default real-time clock would read
  // that deadline as a time long past.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const int rc = pthread_cond_init(&event->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    pthread_mutex_destroy(&event->mutex);
    return 0;
  }
  event->state = initial_state;
  return 1;
}

void os_event_set(OsEvent* event) {
  pthread_mutex_lock(&event->mutex);
  // While the state is not 0 no thread begins to wait, so a repeated set has nobody to wake.
  if (event->state == 0) {
    event->state = 1;
    pthread_cond_broadcast(&event->cond);
  }
  pthread_mutex_unlock(&event->mutex);
}

void os_event_reset(OsEvent* event) {
  pthread_mutex_lock(&event->mutex);
  event->state = 0;
  pthread_mutex_unlock(&event->mutex);
}

int32_t os_event_wait(OsEvent* event, uint32_t ms) {
  pthread_mutex_lock(&event->mutex);
  // Checked under the mutex, so a set that came before the wait is not missed.
  if (event->state == 0 && ms != 0) {
    if (ms == kOsWaitForever) {
      pthread_cond_wait(&event->cond, &event->mutex);
    } else {
      const timespec deadline = deadline_after(CLOCK_MONOTONIC, ms);
      pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
    }
  }
  // The answer is the state after waking, not the wait's own result, so an event set just as the
  // time runs out still counts.
  const int32_t state = event->state;
  pthread_mutex_unlock(&event->mutex);
  return state;
}

int32_t os_event_test(OsEvent* event) { return os_event_wait(event, 0); }
int32_t os_event_wait_forever(OsEvent* event) { return os_event_wait(event, kOsWaitForever); }

// No thread may still be waiting, and the event needs os_event_init before it is used again.
void os_event_destroy(OsEvent* event) {
  pthread_mutex_destroy(&event->mutex);
  pthread_cond_destroy(&event->cond);
  std::memset(event, 0, sizeof *event);
}

// Semaphores

uint8_t os_sem_init(OsSem* sem, uint32_t count) { return sem_init(&sem->sem, 0, count) == 0; }

void os_sem_give(OsSem* sem) {
  int value = 0;
  // Gives in a row collapse: three without a take in between leave one token, so this signals that
  // something happened, not how often.
  if (sem_getvalue(&sem->sem, &value) == 0 && value == 0) sem_post(&sem->sem);
}

uint8_t os_sem_take(OsSem* sem) {
  int rc;
  // A signal handler can interrupt the wait without a token being taken, so it is resumed.
  while ((rc = sem_wait(&sem->sem)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

uint8_t os_sem_try_take(OsSem* sem) { return sem_trywait(&sem->sem) == 0; }

uint8_t os_sem_take_timed(OsSem* sem, uint32_t ms) {
  if (ms == kOsWaitForever) return os_sem_take(sem);
  int rc;
#ifdef OS_TSAN_BUILD
  const timespec deadline = deadline_after(CLOCK_REALTIME, ms);
  while ((rc = sem_timedwait(&sem->sem, &deadline)) != 0 && errno == EINTR) {
  }
#else
  // The deadline is absolute and computed once, so resuming after a signal does not add time. With
  // ms 0 a token that is already there is still taken.
  const timespec deadline = deadline_after(CLOCK_MONOTONIC, ms);
  while ((rc = sem_clockwait(&sem->sem, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
  }
#endif
  return rc == 0;
}

int os_sem_destroy(OsSem* sem) { return sem_destroy(&sem->sem); }

// Condition variables

uint8_t os_cond_init(OsCond* cond) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return 0;
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const int rc = pthread_cond_init(&cond->cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc == 0;
}

void os_cond_signal(OsCond* cond) { pthread_cond_signal(&cond->cond); }
void os_cond_broadcast(OsCond* cond) { pthread_cond_broadcast(&cond->cond); }

// 1 means only that the wait ended without timeout or error; wakeups can be spurious, so callers
// test their condition in a loop as os_cond_wait_while does. The mutex is held again after a
// timeout too.
uint8_t os_cond_wait_ms(OsCond* cond, OsMutex* mutex, uint32_t ms) {
  if (ms == kOsWaitForever) return pthread_cond_wait(&cond->cond, &mutex->m) == 0;
  const timespec deadline = deadline_after(CLOCK_MONOTONIC, ms);
  return pthread_cond_timedwait(&cond->cond, &mutex->m, &deadline) == 0;
}

void os_cond_destroy(OsCond* cond) { pthread_cond_destroy(&cond->cond); }

// Sync handle

void os_sync_release(const OsSync* sync) {
  if (!sync || !sync->lock) return;
  // The lock pointer carries no type, so kind must match what it points to. A mutex must be held
  // by the calling thread; an unknown kind releases nothing.
  switch (static_cast<OsSyncKind>(sync->kind)) {
    case kOsSyncSem:
      os_sem_give(static_cast<OsSem*>(sync->lock));
      break;
    case kOsSyncMutex:
      os_mutex_unlock(static_cast<OsMutex*>(sync->lock));
      break;
    default:
      break;
  }
}
