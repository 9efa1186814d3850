/*
 * Takes ranked OsMutex locks in chosen sequences and checks which ones the order check lets
 * through and which abort the process. Table cases go through take_in_order: permitted sequences
 * run in the test process, inversions inside EXPECT_DEATH, where a child process dies in its
 * place. The remaining cases lock by hand to cover recursion, timed locks, try-locks and locks
 * without a rank. The held count from lock_order_held carries over from one step to the next, so
 * each lock taken has to be given back before a test ends.
 */
#include "platform/lock_order.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "platform/os_thread.h"

namespace {

// Each case takes its locks in the order listed and unlocks them in reverse.
struct OrderCase {
  const char* what;
  // A view, not a copy: the backing array lives as long as the braced cases array it was written
  // in.
  std::initializer_list<LockRank> ranks;
};

// Initialises the whole set before locking the first. The array bounds a case at eight ranks; the
// longest list here has five. The unlock loop tests i and then decrements it, so n = 5 visits 4
// down to 0. In an inversion case the abort comes in the lock loop, before anything is unlocked.
void take_in_order(std::initializer_list<LockRank> ranks) {
  OsMutex locks[8];
  size_t n = 0;
  for (LockRank r : ranks) ASSERT_EQ(os_mutex_init_ranked(&locks[n++], r), 1);
  for (size_t i = 0; i < n; ++i) os_mutex_lock(&locks[i]);
  for (size_t i = n; i-- > 0;) os_mutex_unlock(&locks[i]);
  for (size_t i = 0; i < n; ++i) os_mutex_destroy(&locks[i]);
}

class LockOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running; with the check off, the inverted
    // locks would be taken without dying and EXPECT_DEATH would fail.
    if (!kLockCheckOn) GTEST_SKIP() << "the lock order is checked in debug and sanitizer builds";
    // This style starts the test binary afresh for a death test and runs the test again up to that
    // statement, so locks taken earlier in the body are held in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(LockOrder, TheWrittenOrderPasses) {
  const OrderCase cases[] = {
      {"event thread into Modbus and a send", {kLockCallCB, kLockModbus, kLockUart, kLockSocket, kLockLog}},
      {"trace request halts every task", {kLockSysStart, kLockCallCB, kLockRun0, lock_rank_run(1), kLockRun9}},
      {"task pass writes back a JSON reading",
       {kLockRun0, kLockJsonParse, kLockJsonReader, kLockStorage, kLockLog}},
      {"OPC UA server thread", {kLockOpcua, kLockOpcuaServer, kLockSocket}},
      {"tuning reply", {lock_rank_run(3), kLockTuningSend, kLockTuningClient, kLockSocket}},
      {"posting a Modbus result", {kLockModbus, kLockPost}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    take_in_order(c.ranks);
    EXPECT_EQ(lock_order_held(), 0u);
  }
}

TEST_F(LockOrder, AnInversionAbortsNamingBothLocks) {
  struct Inversion {
    std::initializer_list<LockRank> ranks;
    const char* message;
  };
  const Inversion cases[] = {
      {{kLockSocket, kLockCallCB}, "taking mutexCallCB while holding mutexSocket"},
      {{kLockStorage, kLockModbus}, "taking mutModbus while holding mutexStorage"},
      {{lock_rank_run(2), lock_rank_run(1)}, "taking run lock 1 while holding run lock 2"},
      {{kLockModbus, kLockRun0}, "taking run lock 0 while holding mutModbus"},
      // Alternatives of one level are never held together.
      {{kLockMqtt, kLockOpcua}, "taking mutex_opcua while holding mutMQTTSock"},
      {{kLockJsonCompose, kLockJsonCompose}, "taking JSON compose root lock while holding JSON compose root lock"},
      {{kLockLog, kLockSocket}, "taking mutexSocket while holding log lock"},
  };
  for (const Inversion& c : cases) {
    SCOPED_TRACE(c.message);
    // The message is used as a pattern searched for in the child's error output, so extra text
    // around it does no harm.
    EXPECT_DEATH(take_in_order(c.ranks), c.message);
  }
}

TEST_F(LockOrder, RecursionOnAHeldLockIsFine) {
  OsMutex low = OS_MUTEX_RANKED_INIT(kLockCallCB);
  OsMutex high = OS_MUTEX_RANKED_INIT(kLockSocket);
  os_mutex_lock(&low);
  os_mutex_lock(&high);
  os_mutex_lock(&low);  // already held: it cannot wait
  // Three lock calls but two mutexes: a recursive lock does not raise the count.
  EXPECT_EQ(lock_order_held(), 2u);
  os_mutex_unlock(&low);
  os_mutex_unlock(&high);
  EXPECT_EQ(lock_order_held(), 1u);
  // Still held once: taking a higher lock again is checked against it.
  OsMutex lower = OS_MUTEX_RANKED_INIT(kLockSysStart);
  EXPECT_DEATH(os_mutex_lock(&lower), "taking sys_start_lock while holding mutexCallCB");
  os_mutex_unlock(&low);
  EXPECT_EQ(lock_order_held(), 0u);
}

TEST_F(LockOrder, TimedLockIsCheckedTryLockIsNotButCountsAsHeld) {
  OsMutex socket = OS_MUTEX_RANKED_INIT(kLockSocket);
  OsMutex callcb = OS_MUTEX_RANKED_INIT(kLockCallCB);
  OsMutex modbus = OS_MUTEX_RANKED_INIT(kLockModbus);
  os_mutex_lock(&socket);
  EXPECT_DEATH((void)os_mutex_lock_timed(&callcb, 50), "taking mutexCallCB while holding mutexSocket");
  ASSERT_EQ(os_mutex_try_lock(&callcb), 1);  // does not wait: no deadlock possible
  ASSERT_EQ(os_mutex_lock_timed(&callcb, 0), 1);  // the same as a try-lock
  // Both callcb and socket are held here. callcb comes before modbus in the order, so socket is
  // the one that conflicts and is named.
  EXPECT_DEATH(os_mutex_lock(&modbus), "taking mutModbus while holding mutexSocket");
  os_mutex_unlock(&socket);  // unlocked out of order, as a queue's sync does
  // With socket gone, the lock that aborted above passes.
  ASSERT_EQ(os_mutex_lock(&modbus), 1);
  os_mutex_unlock(&modbus);
  OsMutex start = OS_MUTEX_RANKED_INIT(kLockSysStart);
  EXPECT_DEATH(os_mutex_lock(&start), "taking sys_start_lock while holding mutexCallCB");
  // Two unlocks, one for the try-lock and one for the timed lock with timeout 0.
  os_mutex_unlock(&callcb);
  os_mutex_unlock(&callcb);
  EXPECT_EQ(lock_order_held(), 0u);
  ASSERT_EQ(os_mutex_lock_timed(&modbus, 50), 1);
  os_mutex_unlock(&modbus);
}

TEST_F(LockOrder, UnrankedLocksAreNeverChecked) {
  OsMutex socket = OS_MUTEX_RANKED_INIT(kLockSocket);
  OsMutex queue = OS_MUTEX_STATIC_INIT;
  OsMutex made;
  ASSERT_EQ(os_mutex_init(&made), 1);
  os_mutex_lock(&socket);
  os_mutex_lock(&queue);
  os_mutex_lock(&made);
  // The two unranked locks are left out of the count as well as the check.
  EXPECT_EQ(lock_order_held(), 1u);
  os_mutex_unlock(&made);
  os_mutex_unlock(&queue);
  os_mutex_unlock(&socket);
  os_mutex_destroy(&made);
}

// Stands outside the fixture, so it also runs in builds where the order check is off.
TEST(LockRanks, TheNamedLocksCarryTheirRanks) {
  const struct {
    const OsMutex* lock;
    LockRank rank;
  } named[] = {
      {&mutexCallCB, kLockCallCB}, {&mutMQTTSock, kLockMqtt},     {&mutModbus, kLockModbus},
      {&mutex_opcua, kLockOpcua},  {&mutexStorage, kLockStorage}, {&uartMutex, kLockUart},
      {&mutexSocket, kLockSocket},
  };
  for (const auto& n : named) EXPECT_EQ(n.lock->rank, n.rank) << kLockRanks[n.rank].name;
  // os_mutex_init, as the subsystems' start calls it, keeps the rank.
  OsMutex storage = OS_MUTEX_RANKED_INIT(kLockStorage);
  ASSERT_EQ(os_mutex_init(&storage), 1);
  EXPECT_EQ(storage.rank, kLockStorage);
  os_mutex_destroy(&storage);
}

}  // namespace
