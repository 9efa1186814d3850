#pragma once

// SIGINT and SIGTERM ask for the stop. A handler may not start threads or
// take locks, so it only counts the request; main's idle loop, which
// sleeps in 100 ms steps, hands the request on.

#include <cstdint>

// Installs the handler of SIGINT and SIGTERM and clears any earlier request.
void sys_signals_install();
// 1 once a stop signal has arrived.
int sys_stop_signalled();
// Sleeps in 100 ms steps; on the first stop signal calls on_stop once and
// keeps sleeping. max_steps 0 sleeps for ever; otherwise it returns after
// that many steps (for tests).
void sys_idle_loop(void (*on_stop)(), uint32_t max_steps);
