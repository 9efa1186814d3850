#include "core/system/sys_settings.h"

uint8_t svc_manager = kSvcSystemd;
uint8_t svc_mode = kSvcModeConsole;
uint8_t opt_tuning_only = 0;
uint8_t opt_flags = 0;
char fileSrvcMode[128];
std::string name_service;
std::string svc_name_value;
std::string project_file_name;
uint16_t opt_tuning_port = kDefaultTuningPort;
std::string sys_exe_path;
std::string sys_exe_dir;
std::vector<std::string> saved_args;
std::string saved_cmdline;
std::string svc_pid_file_path;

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
  name_service.clear();
  svc_name_value.clear();
  project_file_name.clear();
  opt_tuning_port = kDefaultTuningPort;
  sys_exe_path.clear();
  sys_exe_dir.clear();
  saved_args.clear();
  saved_cmdline.clear();
  svc_pid_file_path.clear();
}
