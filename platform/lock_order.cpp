#include "platform/lock_order.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Distinct locks a thread may hold at once: every run lock plus a few.
constexpr uint32_t kMaxHeld = 32;

struct Held {
  const void* lock;
  LockRank rank;
  uint32_t count;  // recursive holds
};

struct HeldStack {
  Held entries[kMaxHeld];
  uint32_t size;
};

thread_local HeldStack t_held{};

[[noreturn]] void fail(const char* what, LockRank taking, LockRank held) {
  std::fprintf(stderr, "lock order: %s %s while holding %s\n", what, kLockRanks[taking].name,
               kLockRanks[held].name);
  std::fflush(stderr);
  void* frames[32];
  backtrace_symbols_fd(frames, backtrace(frames, 32), STDERR_FILENO);
  std::abort();
}

}  // namespace

void lock_order_check(const void* lock, LockRank rank) {
  if (rank == kLockUnranked || rank >= kLockRankCount) return;
  const HeldStack& s = t_held;
  for (uint32_t i = 0; i < s.size; ++i)
    if (s.entries[i].lock == lock) return;  // a recursive hold never waits
  for (uint32_t i = 0; i < s.size; ++i) {
    const LockRank held = s.entries[i].rank;
    if (kLockRanks[held].level >= kLockRanks[rank].level) fail("taking", rank, held);
  }
}

void lock_order_taken(const void* lock, LockRank rank) {
  if (rank == kLockUnranked || rank >= kLockRankCount) return;
  HeldStack& s = t_held;
  for (uint32_t i = s.size; i-- > 0;) {
    if (s.entries[i].lock == lock) {
      ++s.entries[i].count;
      return;
    }
  }
  if (s.size == kMaxHeld) fail("too many locks held, taking", rank, s.entries[s.size - 1].rank);
  s.entries[s.size++] = Held{lock, rank, 1};
}

void lock_order_release(const void* lock, LockRank rank) {
  if (rank == kLockUnranked || rank >= kLockRankCount) return;
  HeldStack& s = t_held;
  for (uint32_t i = s.size; i-- > 0;) {
    if (s.entries[i].lock != lock) continue;
    if (--s.entries[i].count == 0) {
      // Unlocks need not come in reverse order (a queue releases its
      // caller's lock once it holds its own).
      for (uint32_t j = i + 1; j < s.size; ++j) s.entries[j - 1] = s.entries[j];
      --s.size;
    }
    return;
  }
}

uint32_t lock_order_held() { return t_held.size; }
