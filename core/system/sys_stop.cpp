// The orderly stop, its watchdog and the hot restart.

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "comm/modbus/modbus.h"
#include "comm/mqtt/groups.h"
#include "comm/opcua/opcua.h"
#include "comm/socket/log_target.h"
#include "comm/socket/socket.h"
#include "core/exsys.h"
#include "core/log.h"
#include "core/storage.h"
#include "core/system/sys_run.h"
#include "core/system/sys_settings.h"
#include "core/system/sys_spawn.h"
#include "core/system/sys_start.h"
#include "platform/os_thread.h"
#include "platform/os_time.h"

namespace {

constexpr uint32_t kStopSettleMs = 100;
constexpr uint32_t kWatchdogGraceMs = 3000;
constexpr uint32_t kRestartWaitMs = 5000;
constexpr uint32_t kCancelWaitMs = 100;

std::atomic<uint8_t> g_restart{0};
// Claimed by the first stop request; every later one is ignored.
std::atomic<bool> g_stop_claimed{false};

[[nodiscard]] bool stop_claim() { return !g_stop_claimed.exchange(true); }

void sys_stop_timeout(void*) {
  // -1 also when the restart's own relaunch came first.
  if (g_restart.load()) (void)sys_relaunch_self();
  sys_exit_now(-1);
}

void* shutdown_task_main(void*) {
  if (!stop_claim()) return nullptr;
  dbg_printf("The stop mode of this process is running!\n");
  g_restart.store(1);
  sys_stop(kRestartWaitMs);
  if (sys_relaunch_self() < 0) dbg_printf("Error relaunch process.\n");
  sys_exit_now(0);
}

}  // namespace

void sys_stop(uint32_t ms) {
  os_event_set(&evnCompletion);
  if (svc_mode == kSvcModeService && !svc_pid_file_path.empty()) unlink(svc_pid_file_path.c_str());
  os_sleep_ms(kStopSettleMs);
  // One-shot; it frees itself when it fires, and the process ends first otherwise.
  if (os_timer_start("timer_stop_programm", ms + kWatchdogGraceMs, 0, nullptr, sys_stop_timeout) == nullptr)
    dbg_printf("Error create stop timer.\n");

  // A start still under way finishes first (its new threads see the stop
  // event at once), so what it started is stopped too.
  OsMutexGuard start_guard(&sys_start_lock);
  const bool started = sys_started() == 1;
  if (started) {
    exsys_stop_tasks();
    if (project_file_name.empty()) mqtt_grp_stop_all();
    opcua_stop();
    if (project_file_name.empty()) mb_stop();
    dbg_close_socket();
  }
  sock_close_all();
  (void)sock_stop();  // refuses only while evnCompletion is clear, and it was set first
  if (started) {
    flash_save_task_stop();
    os_time_text_done();
  }
  os_sleep_ms(ms);
}

uint8_t system_hot_restart() {
  if (g_stop_claimed.load()) return 0;
  OsThread t = os_thread_start("shutdown_task", kOsStack512, os_prio_normal(), shutdown_task_main,
                               nullptr);
  if (!t) return 10;
  os_thread_detach(t);
  return 0;
}

void cancel_task_main() {
  if (!stop_claim()) return;
  sys_stop(kCancelWaitMs);
  sys_exit_now(0);
}
