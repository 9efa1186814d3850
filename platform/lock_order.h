#pragma once

// The one order in which the system's named locks are taken. A thread that
// holds a lock may take only a lock of a higher level; taking a lock it
// already holds again is fine (every OsMutex is recursive). Two different
// locks of the same level are never held together: mutMQTTSock, mutModbus
// and mutex_opcua are alternatives, as are two JSON roots.
//
// Debug, sanitizer and ThreadSanitizer builds (TARVEND_LOCK_CHECK) keep the
// ranked locks each thread holds and abort on an inversion, naming both
// locks. A lock without a rank (queue locks, test locks) is never checked.
//
// The log lock comes last: the network log writes on its own descriptor and
// never takes mutexSocket, so a socket operation may log (a closed queue
// starts its finishing thread, which logs) while it holds mutexSocket.

#include <cstdint>

enum LockRank : uint8_t {
  kLockUnranked = 0,
  kLockSysStart,      // sys_start_lock: around a whole start or stop
  kLockCallCB,        // mutexCallCB: the event thread's callbacks
  kLockRun0,          // the execution tasks' run locks, taken in task order
  kLockRun9 = kLockRun0 + 9,
  kLockMqtt,          // mutMQTTSock
  kLockModbus,        // mutModbus
  kLockOpcua,         // mutex_opcua
  kLockOpcuaServer,   // one OPC UA server's own lock, inside mutex_opcua
  kLockUart,          // uartMutex, alone or inside mutModbus (RTU sends)
  kLockJsonCompose,   // a JSON compose root
  kLockJsonParse,     // a JSON parse root
  kLockJsonReader,    // a JSON value reader or text comparison
  kLockStorage,       // mutexStorage: parameter write-back comes from the locks above
  kLockFlex,          // the flexible-memory list
  kLockSysReading,    // the CPU-load reading
  kLockTuningSend,    // the tuning link's send lock
  kLockTuningClient,  // the tuning port's client record
  kLockTimeText,      // time_text_mutex
  kLockSocket,        // mutexSocket: the socket table
  kLockPost,          // the execution tasks' post lock: a leaf, posts come from socket callbacks
  kLockLog,           // the log lock: inside any other, mutexSocket too
  kLockRankCount,
};

struct LockRankInfo {
  const char* name;
  uint8_t level;
};

// Indexed by LockRank; the level is the position in the order.
inline constexpr LockRankInfo kLockRanks[kLockRankCount] = {
    {"unranked", 0},
    {"sys_start_lock", 1},
    {"mutexCallCB", 2},
    {"run lock 0", 3},
    {"run lock 1", 4},
    {"run lock 2", 5},
    {"run lock 3", 6},
    {"run lock 4", 7},
    {"run lock 5", 8},
    {"run lock 6", 9},
    {"run lock 7", 10},
    {"run lock 8", 11},
    {"run lock 9", 12},
    {"mutMQTTSock", 13},
    {"mutModbus", 13},
    {"mutex_opcua", 13},
    {"OPC UA server lock", 14},
    {"uartMutex", 14},
    {"JSON compose root lock", 15},
    {"JSON parse root lock", 15},
    {"JSON reader lock", 16},
    {"mutexStorage", 17},
    {"flex lock", 18},
    {"system reading lock", 18},
    {"tuning send lock", 19},
    {"tuning client lock", 20},
    {"time_text_mutex", 21},
    {"mutexSocket", 22},
    {"post lock", 23},
    {"log lock", 24},
};

constexpr bool lock_levels_follow_ranks() {
  for (uint8_t i = 2; i < kLockRankCount; ++i)
    if (kLockRanks[i].level < kLockRanks[i - 1].level) return false;
  return kLockRanks[kLockUnranked].level == 0 && kLockRanks[kLockSysStart].level > 0;
}
static_assert(lock_levels_follow_ranks(), "the ranks are listed in the order they are taken");

// The run lock of task id (0..9).
constexpr LockRank lock_rank_run(uint8_t id) { return static_cast<LockRank>(kLockRun0 + id); }

#if defined(TARVEND_LOCK_CHECK)
inline constexpr bool kLockCheckOn = true;
#else
inline constexpr bool kLockCheckOn = false;
#endif

// The checker itself, called by the OsMutex operations: check before a lock
// or timed lock waits (so an inversion aborts even when it would not have
// deadlocked this time), taken once it holds. A try-lock is not checked: one
// that does not wait cannot close a deadlock. Once taken it still counts as
// held for what is taken inside it.
void lock_order_check(const void* lock, LockRank rank);
void lock_order_taken(const void* lock, LockRank rank);
void lock_order_release(const void* lock, LockRank rank);
// How many ranked holds the calling thread has (for tests).
uint32_t lock_order_held();
