/*
 * Turns SIGINT and SIGTERM into a flag that the idle loop polls, so the stop callback runs on an
 * ordinary thread.
 */
#include "core/system/sys_signal.h"

#include <signal.h>
#include <time.h>

namespace {

volatile sig_atomic_t stop_signal = 0;

void sys_on_signal(int) { stop_signal = 1; }

}  // namespace

void sys_signals_install() {
  stop_signal = 0;
  struct sigaction sa {};
  sa.sa_handler = sys_on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int sys_stop_signalled() { return stop_signal ? 1 : 0; }

void sys_idle_loop(void (*on_stop)(), uint32_t max_steps) {
  bool handed_on = false;
  for (uint32_t step = 0; max_steps == 0 || step < max_steps; ++step) {
    if (stop_signal && !handed_on) {
      handed_on = true;
      if (on_stop) on_stop();
    }
    // A signal taken by this thread cuts the sleep short; one taken elsewhere is noticed at the
    // next step.
    struct timespec ts {0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}
