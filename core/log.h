#pragma once

// One process-wide printf-style log. A message goes as one datagram to the
// network log target when its socket is open, else to standard output when
// the process has a console, else nowhere. No time stamp, prefix or line end
// is added: messages carry their own.
//
// Lock order: the log lock sits inside every other lock a caller holds and
// before mutexSocket, which the network path takes.

#include <atomic>
#include <cstdint>

#include "platform/os_thread.h"

constexpr uint32_t kDbgBufferSize = 1024;

void dbg_init();
void dbg_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Level tests: errors (mode != 0), information (> 1), verbose (> 2); all
// answer 1 while dbg_force_all is set.
uint8_t dbg_error_on();
uint8_t dbg_info_on();
uint8_t dbg_verbose_on();

// Exported: the low byte of mode is the new mode; answers 0.
int32_t dbg_set_mode(int32_t mode);
uint8_t dbg_get_mode();

// 1 from load until the network log target is applied: every level prints
// during the start-up phase and for a whole tuning-only start.
extern std::atomic<uint8_t> dbg_force_all;

// The log lock (recursive, usable from process start). The network log target
// holds it while it opens and closes its socket.
OsMutex* dbg_lock();

// Network log target seam: sends one datagram of exactly len bytes and answers
// 1, or answers 0 when no log socket is open (the message then takes the
// console path). Called under the log lock.
using DbgSendFn = uint8_t (*)(const char* data, uint32_t len);
void dbg_set_sender(DbgSendFn send);

// Called under the log lock when a non-zero mode is set; must not take a lock
// that is held while logging.
using DbgModeCallback = void (*)();
void dbg_set_mode_callback(DbgModeCallback callback);

// 0 for a process without a console (a service action or the installed
// service's run): messages never go to standard output then. 1 at load.
void dbg_set_console(uint8_t on);

// System readings; both answer 0 at once while evnCompletion is set.
int32_t sys_cpu_load();
int32_t sys_free_ram_kb();
void sys_info_init();

// Test seam: the file sys_cpu_load reads ("/proc/stat"); nullptr restores it.
void sys_set_stat_path(const char* path);
