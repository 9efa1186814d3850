#pragma once

// What the start and the stop share inside the system layer.

#include <cstdint>

#include "platform/os_thread.h"

// Held by the start from its first step to its last; the stop takes it
// before tearing services down, so it never races a start still going on.
extern OsMutex sys_start_lock;

// Ends the process from any thread: flushes the standard streams and leaves
// without running static destructors under threads that still run.
[[noreturn]] void sys_exit_now(int status);
