#pragma once

// Process-wide settings that main writes from the command line before the
// run-time starts; everything after main only reads them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_buffer.h"

enum : uint8_t { kSvcSystemd = 0, kSvcSysv = 1 };

// svc_mode values.
enum : uint8_t { kSvcModeConsole = 0, kSvcModeService = 1, kSvcModeServiceRun = 2 };

// opt_flags bits.
inline constexpr uint8_t kOptNameSet = 8;
inline constexpr uint8_t kOptDirSet = 16;
inline constexpr uint8_t kOptPortSet = 32;

inline constexpr uint16_t kDefaultTuningPort = 12000;
inline constexpr const char* kServicePrefix = "tarvend";

// The paths and programs the service actions use. One record, so tests can
// move the whole service world into a temporary root.
struct SvcPaths {
  std::string systemctl_probe = "/bin/systemctl";
  std::string chkconfig_probe = "/sbin/chkconfig";
  std::string config_dir = "/etc/tarvd";  // svc_config_dir
  std::string unit_dir = "/etc/systemd/system";
  std::string initd_dir = "/etc/init.d";
  std::string run_dir = "/var/run";
  std::string systemctl = "systemctl";  // looked up on PATH
  std::string chkconfig = "chkconfig";
};

SvcPaths& svc_paths();

extern uint8_t svc_manager;
extern uint8_t svc_mode;
extern uint8_t opt_tuning_only;
extern uint8_t opt_flags;
extern char fileSrvcMode[128];
// The service name: "tarvend_" + the "-n" value, or "--all", with a
// terminating zero; empty when none.
extern OsBuffer name_service;
// The raw "-n" value; it also names the default configuration directory.
extern std::string svc_name_value;
// Set when "-f" named a project file; empty otherwise.
extern std::string project_file_name;
extern uint16_t opt_tuning_port;
// The running executable's path and directory (with its last "/"), empty
// when "/proc/self/exe" could not be read.
extern std::string sys_exe_path;
extern std::string sys_exe_dir;
// The command line of a relaunch as an argument vector: the executable
// first, then every argument the parser consumed.
extern std::vector<std::string> saved_args;
// saved_args as one shell-quoted line ended by a zero byte, formed when
// parsing is done.
extern OsBuffer saved_cmdline;
// The SysV pid file written by the installed service's run, for its stop.
extern std::string svc_pid_file_path;

// The text of a settings buffer, up to its terminating zero.
std::string_view sys_buf_text(const OsBuffer& buffer);
// Stores text followed by a zero byte; 0 when memory is short.
[[nodiscard]] uint8_t sys_buf_set_text(OsBuffer* buffer, std::string_view text);
std::string svc_name_text();

// Back to the state at process start (and the default paths); for tests.
void sys_settings_reset();
