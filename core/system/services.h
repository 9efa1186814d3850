#pragma once

// The executable as its own service manager: unit files for systemd, init
// scripts for SysV init with chkconfig, and the actions on them. Each action
// runs in a short-lived "-s" process and prints its own result.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// 1 when the unit file or init script of the service can be read.
int svc_unit_exists(const std::string& name);
// 1 when the service runs: systemd asks the manager; SysV needs a pid file
// naming a live process of this very program.
int svc_is_running(const std::string& name);
// The installed services ("tarvend_" + a valid name) in the manager's order.
std::vector<std::string> svc_list_installed();
// Calls fn for every installed service and answers how many there were;
// warns when there is none.
int svc_for_each_installed(void (*fn)(const std::string& name));
// Runs argv and copies its output lines to standard output; answers its
// exit status.
[[nodiscard]] int svc_run_echo(std::span<const std::string> argv);
// Opens the SysV pid file without following a link; -1 when it cannot.
[[nodiscard]] int svc_pid_file_open(const std::string& name, int flags);
// The pid in the pid file when it names a live process of this program, else 0.
int svc_pid_of(const std::string& name);
// The init script's start line from its first double quote; empty when none.
std::string svc_initd_start_line(const std::string& name);
// The service's command line as the manager holds it; empty when none.
std::string svc_service_cmdline(const std::string& name);
// "name\tstarted|stopped\tcommand line\n" to out; nothing without a command line.
void svc_print_status_to(const std::string& name, FILE* out);
void svc_print_status(const std::string& name);
void svc_start(const std::string& name);
void svc_stop(const std::string& name);
void svc_uninstall(const std::string& name);
void svc_print_not_installed(const std::string& name);
// The tuning port in the service's command line, 0 when none.
uint32_t svc_port_of(const std::string& name);
// Insert "-f <default dir>" / "-p <free port>" before the option that the
// kept command line ends with.
int svc_add_default_cfg_dir(std::string_view option);
uint32_t svc_add_free_port(std::string_view option);

// Rebuilds a service's argument vector from its name and a command line
// read back from the manager or the state file, keeping only "-f" and "-p"
// and checking both; the executable is this program. False when the line
// does not hold a valid service command.
[[nodiscard]] bool svc_rebuild_args(const std::string& name, std::string_view cmdline, const char* action,
                                    std::vector<std::string>* args);

// The files an install writes for args (ending in the run option "-e").
std::string svc_unit_text(const std::string& name, std::span<const std::string> args);
std::string svc_initd_text(const std::string& name, std::span<const std::string> args);

// The actions of the command line; name may be "--all".
void svc_install(const std::string& name);
void svc_install_all();
void svc_action_uninstall(const std::string& name);
void svc_action_start(const std::string& name);
void svc_action_stop(const std::string& name);
void svc_action_list(const std::string& name);
