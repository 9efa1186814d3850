#include "core/system/sys_signal.h"

#include <signal.h>
#include <time.h>

#include <atomic>

namespace {

// Written by the handler, read by main's idle loop and by tests: a lock-free
// atomic is both async-signal-safe and free of a data race.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void sys_on_signal(int) { stop_signal.store(1, std::memory_order_relaxed); }

}  // namespace

void sys_signals_install() {
  stop_signal.store(0);
  struct sigaction sa {};
  sa.sa_handler = sys_on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The thread that installs the handler is the one that takes the signals
  // (every other thread starts with them blocked), whatever mask it inherited.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

int sys_stop_signalled() { return stop_signal.load() ? 1 : 0; }

void sys_idle_loop(void (*on_stop)(), uint32_t max_steps) {
  bool handed_on = false;
  for (uint32_t step = 0; max_steps == 0 || step < max_steps; ++step) {
    if (stop_signal.load() && !handed_on) {
      handed_on = true;
      if (on_stop) on_stop();
    }
    struct timespec ts {0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}
