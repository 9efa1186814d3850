/*
 * Defines the process-wide settings with their defaults, plus helpers for the zero-terminated text
 * kept in byte buffers. The setter stores the zero as part of the buffer and the reader cuts at
 * the first one. The reset repeats the initial values by hand, so a changed default must be
 * changed there too.
 */
#include "core/system/sys_settings.h"

#include "core/log.h"

uint8_t svc_manager = kSvcSystemd;
uint8_t svc_mode = kSvcModeConsole;
uint8_t opt_tuning_only = 0;
uint8_t opt_flags = 0;
char fileSrvcMode[128];
OsBuffer name_service;
std::string svc_name_value;
std::string project_file_name;
uint16_t opt_tuning_port = kDefaultTuningPort;
std::string sys_exe_path;
std::string sys_exe_dir;
std::vector<std::string> saved_args;
OsBuffer saved_cmdline;
std::string svc_pid_file_path;

std::string_view sys_buf_text(const OsBuffer& buffer) {
  if (!buffer.data || buffer.length == 0) return {};
  std::string_view text(reinterpret_cast<const char*>(buffer.data), buffer.length);
  // With no zero, find gives npos and the whole length is kept; the read stays inside the buffer.
  return text.substr(0, text.find('\0'));
}

uint8_t sys_buf_set_text(OsBuffer* buffer, std::string_view text) {
  if (!os_buf_set(buffer, text.data(), static_cast<uint32_t>(text.size()))) return 0;
  return os_buf_append(buffer, "", 1);
}

std::string svc_name_text() { return std::string(sys_buf_text(name_service)); }

SvcPaths& svc_paths() {
  static SvcPaths paths;
  return paths;
}

void sys_settings_reset() {
  svc_paths() = SvcPaths{};
  svc_manager = kSvcSystemd;
  svc_mode = kSvcModeConsole;
  opt_tuning_only = 0;
  opt_flags = 0;
  fileSrvcMode[0] = '\0';
  os_buf_free(&name_service);
  svc_name_value.clear();
  project_file_name.clear();
  opt_tuning_port = kDefaultTuningPort;
  sys_exe_path.clear();
  sys_exe_dir.clear();
  saved_args.clear();
  os_buf_free(&saved_cmdline);
  svc_pid_file_path.clear();
  dbg_set_console(1);
}
