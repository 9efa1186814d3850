/*
 * Keeps main's thread in the idle loop while the start and the stop each run on a detached thread.
 * The handlers go in before the start thread, so a signal that arrives during the start stays
 * flagged until the loop picks it up.
 */
#include "core/system/sys_run.h"

#include <unistd.h>

#include <cstdio>

#include "core/system/sys_signal.h"
#include "core/system/sys_start.h"

namespace {

void* run_task_thread(void*) {
  run_task_main();
  return nullptr;
}

void* cancel_task_thread(void*) {
  cancel_task_main();
  return nullptr;
}

// The handler only flags the signal; the stop itself needs a thread.
void cancel_task_start() {
  OsThread t = os_thread_start("cancel_task", kOsStack512, os_prio_normal(), cancel_task_thread,
                               nullptr);
  if (t) os_thread_detach(t);
}

}  // namespace

[[noreturn]] void sys_exit_now(int status) {
  std::fflush(nullptr);
  _exit(status);
}

int sys_run_main() {
  sys_signals_install();
  OsThread run = os_thread_start("run_task", kOsStack512, os_prio_normal(), run_task_thread, nullptr);
  if (!run) return -1;
  os_thread_detach(run);
  sys_idle_loop(cancel_task_start, 0);
  return 0;
}
