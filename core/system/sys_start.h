#pragma once

// Start, stop and restart of the run-time, as main and the tuning link
// reach them. The start runs once on the thread "run_task"; every stop
// runs on a thread of its own and ends the process.

#include <cstdint>

// Body of "run_task": calls sys_start.
void run_task_main();
// The whole start; returns once the services run (or tuning-only mode does).
void sys_start();
// The orderly stop, once per process; waits ms at its end.
void sys_stop(uint32_t ms);
// Stops through "shutdown_task" and relaunches the kept command line
// (sys_relaunch_self); 0, or 10 when the thread cannot start.
uint8_t system_hot_restart();
// Body of "cancel_task", which main's idle loop starts on SIGINT/SIGTERM:
// sys_stop(100), then exit 0.
void cancel_task_main();
