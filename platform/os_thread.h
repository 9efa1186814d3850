#pragma once

// Threads and synchronisation: a thin layer over POSIX threads that adds the
// system's timeout conventions (ms, 0xFFFFFFFF for ever, 0 no wait), 1/0
// answers and the priority arithmetic, and passes system results through.

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

#include "platform/lock_order.h"

// Thread id of the system; 0 stands for no thread.
using OsThread = pthread_t;
using OsThreadFn = void* (*)(void* arg);

constexpr uint32_t kOsWaitForever = 0xFFFFFFFFu;

// Stack requests of the system's threads. Every one is below the system's
// minimum, so each is refused and the thread runs on the default stack.
constexpr uint32_t kOsStack256 = 256;
constexpr uint32_t kOsStack512 = 512;
constexpr uint32_t kOsStack1024 = 1024;
constexpr uint32_t kOsStack2048 = 2048;

// Logs "starting thread" lines through the core's log without a reverse
// dependency: the core installs the hook, the platform only calls it.
struct OsLogHook {
  uint8_t (*verbose_on)();
  void (*printf)(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
};
void os_set_log_hook(const OsLogHook* hook);

// Threads. Every thread the run-time starts has SIGINT and SIGTERM blocked,
// so only the main thread takes a stop signal and its handler never runs
// beside the main thread's reading of the request.
[[nodiscard]] int os_pthread_create(pthread_t* thread, const pthread_attr_t* attr, OsThreadFn routine, void* arg);
[[nodiscard]] OsThread os_thread_start(const char* name, uint32_t stack_size, int priority, OsThreadFn routine,
                                       void* arg);
int os_thread_get_prio();
[[nodiscard]] int os_thread_set_prio(OsThread thread, int priority);
// Join, cancel and detach pass pthread's answer through; on a thread the
// caller started only misuse makes them fail, so a caller may leave it.
// Waits for the thread to end; a joined thread is gone and must never be
// cancelled or joined again.
int os_thread_join(OsThread thread);
int os_thread_cancel(OsThread thread);
// For threads nobody joins, so their stacks are released when they end.
int os_thread_detach(OsThread thread);
[[noreturn]] void os_thread_exit();
void os_sleep_ms(uint32_t ms);

// Priority levels, computed afresh from the SCHED_RR range.
int os_prio_max();
int os_prio_min();
int os_prio_normal();
int os_prio_high();
int os_prio_above_normal();
int os_prio_below_normal();
int os_prio_low();

// A recursive mutex: the holder may lock it again and unlocks it as often.
// Its rank (platform/lock_order.h) is given where the object is defined;
// os_mutex_init keeps it.
struct OsMutex {
  pthread_mutex_t m;
  LockRank rank = kLockUnranked;
};
// Usable before os_mutex_init runs (objects that exist from process start).
// Unranked: never checked against the lock order.
#define OS_MUTEX_STATIC_INIT {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP}
// The same, with its place in the lock order.
#define OS_MUTEX_RANKED_INIT(rank) {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, rank}

[[nodiscard]] uint8_t os_mutex_init(OsMutex* mutex);
// For locks made at run time inside records.
[[nodiscard]] uint8_t os_mutex_init_ranked(OsMutex* mutex, LockRank rank);
// Lock, unlock and destroy of an initialised mutex fail only on misuse (an
// unlock by a thread that does not hold it), so their answers may be left;
// a try or timed lock's answer must be looked at.
uint8_t os_mutex_lock(OsMutex* mutex);
[[nodiscard]] uint8_t os_mutex_try_lock(OsMutex* mutex);
[[nodiscard]] uint8_t os_mutex_lock_timed(OsMutex* mutex, uint32_t ms);
int os_mutex_unlock(OsMutex* mutex);
int os_mutex_destroy(OsMutex* mutex);

// Holds an OsMutex for a scope.
class OsMutexGuard {
 public:
  explicit OsMutexGuard(OsMutex* mutex) : mutex_(mutex) { os_mutex_lock(mutex_); }
  ~OsMutexGuard() { os_mutex_unlock(mutex_); }
  OsMutexGuard(const OsMutexGuard&) = delete;
  OsMutexGuard& operator=(const OsMutexGuard&) = delete;

 private:
  OsMutex* mutex_;
};

// Manual-reset event; timed waits count on CLOCK_MONOTONIC. A wait waits at
// most once and answers the state, so callers poll it.
struct OsEvent {
  int32_t state;  // 0 not set, 1 set
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};
// Set, reset and test work from process start; timed waits need
// os_event_init, which puts the condition on the monotonic clock.
#define OS_EVENT_STATIC_INIT {0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER}

[[nodiscard]] uint8_t os_event_init(OsEvent* event, int32_t initial_state);
void os_event_set(OsEvent* event);
void os_event_reset(OsEvent* event);
int32_t os_event_wait(OsEvent* event, uint32_t ms);
int32_t os_event_test(OsEvent* event);
int32_t os_event_wait_forever(OsEvent* event);
void os_event_destroy(OsEvent* event);

// Counting semaphore used as a binary signal (never counts above 1).
struct OsSem {
  sem_t sem;
};

[[nodiscard]] uint8_t os_sem_init(OsSem* sem, uint32_t count);
void os_sem_give(OsSem* sem);
[[nodiscard]] uint8_t os_sem_take(OsSem* sem);
[[nodiscard]] uint8_t os_sem_try_take(OsSem* sem);
[[nodiscard]] uint8_t os_sem_take_timed(OsSem* sem, uint32_t ms);
int os_sem_destroy(OsSem* sem);  // fails only on misuse, as a mutex's destroy

// Condition variable for the message queue; timed waits count on
// CLOCK_MONOTONIC so that setting the wall clock does not stretch them.
struct OsCond {
  pthread_cond_t cond;
};

[[nodiscard]] uint8_t os_cond_init(OsCond* cond);
void os_cond_signal(OsCond* cond);
void os_cond_broadcast(OsCond* cond);
[[nodiscard]] uint8_t os_cond_wait_ms(OsCond* cond, OsMutex* mutex, uint32_t ms);
void os_cond_destroy(OsCond* cond);

// A lock the caller of a queue operation holds and that the operation
// releases once it holds the queue's own lock.
enum OsSyncKind : uint32_t {
  kOsSyncSem = 1,
  kOsSyncMutex = 2,
};
struct OsSync {
  uint32_t kind;
  void* lock;  // OsSem* for kind 1, OsMutex* for kind 2
};

void os_sync_release(const OsSync* sync);

// Exported objects, each initialised by the subsystem that owns it.
extern OsEvent evnCompletion;  // the program's stop event
extern OsSync synQueue;        // {2, &mutexSocket}, set by the socket service
extern OsMutex mutMQTTSock;
extern OsMutex mutexSocket;
extern OsMutex mutexCallCB;
extern OsMutex mutModbus;
extern OsMutex mutex_opcua;
extern OsMutex mutexStorage;
extern OsMutex uartMutex;
