#include "core/log.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

std::atomic<uint8_t> dbg_force_all{1};

namespace {

// Statically made so that threads started before dbg_init can log.
OsMutex g_log_lock = OS_MUTEX_RANKED_INIT(kLockLog);
std::atomic<uint8_t> g_dbg_mode{0};  // written under the log lock
char g_message[kDbgBufferSize];      // under the log lock
uint16_t g_message_len = 0;
std::atomic<DbgSendFn> g_send{nullptr};
std::atomic<DbgModeCallback> g_mode_callback{nullptr};
std::atomic<uint8_t> g_console{1};

constexpr OsLogHook kPlatformHook{.verbose_on = dbg_verbose_on, .printf = dbg_printf};

// The platform's "starting thread" lines go through this log from load on.
struct HookInstaller {
  HookInstaller() { os_set_log_hook(&kPlatformHook); }
} g_hook_installer;

OsMutex g_sys_lock = OS_MUTEX_RANKED_INIT(kLockSysReading);
uint64_t g_prev_busy = 0;  // under g_sys_lock
uint64_t g_prev_all = 0;
std::atomic<const char*> g_stat_path{nullptr};

}  // namespace

void dbg_init() {
  // The lock already exists; making it again could break a thread that
  // holds it while logging.
  os_set_log_hook(&kPlatformHook);
}

OsMutex* dbg_lock() { return &g_log_lock; }

void dbg_printf(const char* fmt, ...) {
  OsMutexGuard guard(&g_log_lock);
  va_list args;
  va_start(args, fmt);
  const int formatted = std::vsnprintf(g_message, sizeof g_message, fmt, args);
  va_end(args);
  const uint32_t full = formatted < 0 ? 0 : static_cast<uint32_t>(formatted);
  g_message_len = static_cast<uint16_t>(std::min(full, kDbgBufferSize));
  if (full >= kDbgBufferSize) {
    // Cut to the first 1023 characters and a line end; no terminating zero.
    g_message[kDbgBufferSize - 1] = '\n';
  }
  if (g_message_len == 0) return;
  const DbgSendFn send = g_send.load();
  if (!(send && send(g_message, g_message_len)) && g_console.load()) {
    std::fwrite(g_message, 1, g_message_len, stdout);
    std::fflush(stdout);
  }
  g_message_len = 0;
}

uint8_t dbg_error_on() { return g_dbg_mode.load() != 0 || dbg_force_all.load(); }
uint8_t dbg_info_on() { return g_dbg_mode.load() > 1 || dbg_force_all.load(); }
uint8_t dbg_verbose_on() { return g_dbg_mode.load() > 2 || dbg_force_all.load(); }

int32_t dbg_set_mode(int32_t mode) {
  OsMutexGuard guard(&g_log_lock);
  const auto byte = static_cast<uint8_t>(mode & 0xFF);
  g_dbg_mode.store(byte);
  const DbgModeCallback callback = g_mode_callback.load();
  if (byte != 0 && callback) callback();
  return 0;
}

uint8_t dbg_get_mode() {
  OsMutexGuard guard(&g_log_lock);
  return g_dbg_mode.load();
}

void dbg_set_sender(DbgSendFn send) {
  OsMutexGuard guard(&g_log_lock);
  g_send.store(send);
}

void dbg_set_mode_callback(DbgModeCallback callback) {
  OsMutexGuard guard(&g_log_lock);
  g_mode_callback.store(callback);
}

void dbg_set_console(uint8_t on) { g_console.store(on ? 1 : 0); }

// System readings

void sys_set_stat_path(const char* path) { g_stat_path.store(path); }

int32_t sys_cpu_load() {
  if (os_event_test(&evnCompletion)) return 0;
  const char* path = g_stat_path.load();
  OsMutexGuard guard(&g_sys_lock);
  FILE* file = std::fopen(path ? path : "/proc/stat", "re");
  if (!file) return 0;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0;
  double reading = -1.0;
  if (std::fscanf(file, "cpu %llu %llu %llu %llu", &user, &nice, &system, &idle) == 4) {
    const uint64_t busy = user + nice + system;
    const uint64_t all = busy + idle;
    // Equal totals make 0/0, a NaN, which answers 0 below.
    reading = static_cast<double>(busy - g_prev_busy) * 100.0 /
              static_cast<double>(all - g_prev_all);
    g_prev_busy = busy;
    g_prev_all = all;
  }
  std::fclose(file);
  if (std::isnan(reading) || reading < 0.0) return 0;
  if (reading > 100.0) return 100;
  return static_cast<int32_t>(std::lround(reading));
}

int32_t sys_free_ram_kb() {
  if (os_event_test(&evnCompletion)) return 0;
  OsMutexGuard guard(&g_sys_lock);
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  const uint64_t bytes = static_cast<uint64_t>(info.freeram) * (info.mem_unit ? info.mem_unit : 1);
  return static_cast<int32_t>(bytes >> 10);
}

void sys_info_init() {
  // The reading's lock exists from load; nothing left to make.
}
