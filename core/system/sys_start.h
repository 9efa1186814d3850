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
[[nodiscard]] uint8_t system_hot_restart();
// Body of "cancel_task", which main's idle loop starts on SIGINT/SIGTERM:
// sys_stop(100), then exit 0.
void cancel_task_main();

// The tuning-only start: socket service and tuning port only. With
// init_storage_lock 1 it also makes mutexStorage (the "-t" road).
void sys_enter_tuning_mode(uint8_t init_storage_lock);
// The socket service's event-queue length for the running project.
int32_t sock_event_queue_size();
// The message-queue length of one execution task.
int32_t exsys_queue_length(uint8_t task);
// 1 once the full start has finished; the stop undoes services only then.
uint8_t sys_started();
// The run of main once the command line asked for it: installs the signal
// handler, starts "run_task" and sleeps in the idle loop, which starts
// "cancel_task" on the first SIGINT or SIGTERM. Answers only when "run_task"
// cannot start (-1); otherwise a stop thread or the start ends the process.
[[nodiscard]] int sys_run_main();
