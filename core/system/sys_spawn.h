#pragma once

// Starting other programs without a shell: every argument reaches the
// program as it is, so no name or path can turn into a command.

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

// Output kept from one program run; a chatty manager cannot grow us without end.
inline constexpr size_t kSpawnMaxOutput = 256 * 1024;

// Runs argv[0] (looked up on PATH) and waits for it. Its standard output
// goes into out when one is given, else to /dev/null; standard error always
// goes to /dev/null. Answers the exit status, or -1 when the program could
// not be started or did not exit normally.
[[nodiscard]] int sys_spawn_wait(std::span<const std::string> argv, std::string* out);

// Starts argv[0] in a session of its own and does not wait for it. No
// descriptor above 2 survives into the new program, whatever its flags, so
// a relaunched run-time can bind the ports the old one still holds. With
// null_stdio the standard streams go to /dev/null. Answers the child's pid,
// or -1 when the fork failed.
[[nodiscard]] pid_t sys_spawn_detached(std::span<const std::string> argv, bool null_stdio);

// Starts the kept command line (saved_args) again in the background, at
// most once per process: later calls answer -1.
[[nodiscard]] pid_t sys_relaunch_self();
