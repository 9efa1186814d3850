#include "core/system/cmdline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/system/services.h"
#include "core/system/sys_settings.h"

namespace {

// Set when the command line asks for the run-time itself; main starts it.
bool run_requested = false;

// Serves both as an option and as a stored service name. "-n" cannot produce it, because
// take_value refuses a value that starts with '-'.
constexpr const char* kAllServices = "--all";

// Bytes above ASCII fall to the default, so an argument with UTF-8 text is quoted.
bool bare_char(char c, CmdQuote style) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '@': case '+': case '=': case ':': case ',': case '.': case '/': case '-':
      return true;
    case '%':  // a unit specifier for systemd
      return style == CmdQuote::kShell;
    default:
      return false;
  }
}

bool can_open_for_reading(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The last element matters: the helpers in services.cpp insert before it or replace it as the
// action.
void append_saved(std::string_view arg) { saved_args.emplace_back(arg); }

// A strict decimal tuning port: the value also lands in service files.
[[nodiscard]] bool parse_port(std::string_view text, uint16_t* port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  if (value == 0 || value > 0xFFFF) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool has_control_char(std::string_view text) {
  // Unsigned, because UTF-8 bytes in a signed char would be negative and count as control
  // characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// "-f": a directory becomes the working directory; otherwise a readable
// ".bin" file with a directory part, whose directory becomes it.
[[nodiscard]] bool apply_dir_option(const std::string& value) {
  // Service files carry the path on one line.
  if (has_control_char(value)) return false;
  if (chdir(value.c_str()) == 0) return true;
  if (!can_open_for_reading(value.c_str())) return false;
  size_t dot = value.rfind('.');
  if (dot == std::string::npos || value.compare(dot, std::string::npos, ".bin") != 0) return false;
  size_t slash = value.rfind('/');
  if (slash == std::string::npos) return false;
  std::string dir = slash == 0 ? std::string("/") : value.substr(0, slash);
  if (chdir(dir.c_str()) != 0) return false;
  project_file_name = value.substr(slash + 1);
  return true;
}

// "-e" under SysV: the stop of the service finds the process by this file.
void write_pid_file() {
  // Must give the same path as pid_path in services.cpp, which is where a stop looks.
  svc_pid_file_path = svc_paths().run_dir + "/" + svc_name_text() + ".pid";
  // O_TRUNC drops a longer old pid, whose last digits would otherwise remain. O_NOFOLLOW makes a
  // symbolic link at this path an error.
  int fd = open(svc_pid_file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                0644);
  if (fd < 0) {
    svc_pid_file_path.clear();
    return;
  }
  char text[24];
  int n = std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(getpid()));
  // The path stays set only if the whole pid was written; a failure here does not stop the run.
  if (n <= 0 || write(fd, text, static_cast<size_t>(n)) != n) svc_pid_file_path.clear();
  close(fd);
}

// The words a splitter cuts out of a line, and the rules both splitters share
// for a character outside quotes and escapes.
struct CmdWords {
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false;
  char quote = 0;

  // Opens a quote, ends the word at a blank, or adds to the word.
  void plain(char c) {
    if (c == '"' || c == '\'') {
      quote = c;
      in_arg = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_arg) args.push_back(std::move(cur));
      cur.clear();
      in_arg = false;
    } else {
      cur += c;
      in_arg = true;
    }
  }
  std::vector<std::string> finish() {
    if (in_arg) args.push_back(std::move(cur));
    return std::move(args);
  }
};

}  // namespace

// Excluding '/' keeps a name within its directory, and excluding '.' lets svc_list_installed cut a
// unit name at its first dot.
bool svc_name_valid(std::string_view name) {
  if (name.empty() || name.size() > kSvcNameMax) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string cmd_quote_arg(std::string_view arg, CmdQuote style, bool always_quote) {
  // An empty argument needs its quotes, or it would vanish from the line.
  bool bare = !always_quote && !arg.empty();
  for (char c : arg) bare = bare && bare_char(c, style);
  if (bare) return std::string(arg);

  std::string out = "\"";
  for (char c : arg) {
    unsigned char uc = static_cast<unsigned char>(c);
    switch (style) {
      case CmdQuote::kShell:
        // These four keep a special meaning inside a shell's double quotes.
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
        break;
      case CmdQuote::kSystemd:
        if (c == '"' || c == '\\') {
          out += '\\';
          out += c;
        } else if (c == '%') {
          // systemd expands '%' and '$' even within quotes; doubling yields the plain character.
          // "a$b%" becomes "a$$b%%".
          out += "%%";
        } else if (c == '$') {
          out += "$$";
        } else if (uc < 0x20 || uc == 0x7F) {
          char esc[8];
          // A raw line feed would end the ExecStart line, so it is written as \x0a.
          std::snprintf(esc, sizeof esc, "\\x%02x", uc);
          out += esc;
        } else {
          out += c;
        }
        break;
    }
  }
  out += '"';
  return out;
}

std::string cmd_render(std::span<const std::string> args, CmdQuote style) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += ' ';
    line += cmd_quote_arg(args[i], style, i == 0);
  }
  return line;
}

std::vector<std::string> cmd_split(std::string_view line) {
  CmdWords w;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (w.quote == '\'') {
      if (c == '\'') {
        w.quote = 0;
      } else {
        w.cur += c;
      }
      continue;
    }
    if (c == '\\' && i + 1 < line.size()) {
      w.cur += line[++i];
      w.in_arg = true;
      continue;
    }
    if (w.quote == '"') {
      if (c == '"') {
        w.quote = 0;
      } else {
        w.cur += c;
      }
      continue;
    }
    w.plain(c);
  }
  return w.finish();
}

std::vector<std::string> cmd_split_unit(std::string_view line) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  CmdWords w;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool has_next = i + 1 < line.size();
    if (c == '\\' && has_next) {
      const char n = line[++i];
      if (n == 'x' && i + 2 < line.size() && hex(line[i + 1]) >= 0 && hex(line[i + 2]) >= 0) {
        w.cur += static_cast<char>(hex(line[i + 1]) * 16 + hex(line[i + 2]));
        i += 2;
      } else if (n == 'n') {
        w.cur += '\n';
      } else if (n == 't') {
        w.cur += '\t';
      } else {
        w.cur += n;
      }
      w.in_arg = true;
    } else if ((c == '%' || c == '$') && has_next && line[i + 1] == c) {
      w.cur += c;
      ++i;
      w.in_arg = true;
    } else if (w.quote) {
      if (c == w.quote) {
        w.quote = 0;
      } else {
        w.cur += c;
      }
    } else {
      w.plain(c);
    }
  }
  return w.finish();
}

void cmd_prepare(const char* argv0) {
  SvcPaths& paths = svc_paths();
  // systemd wins when both probes are readable, and is also the choice when neither is.
  if (can_open_for_reading(paths.systemctl_probe.c_str())) {
    svc_manager = kSvcSystemd;
  } else if (can_open_for_reading(paths.chkconfig_probe.c_str())) {
    svc_manager = kSvcSysv;
  } else {
    svc_manager = kSvcSystemd;
  }
  // Root reads services.state from here: not world-writable.
  mkdir(paths.config_dir.c_str(), 0755);
  std::snprintf(fileSrvcMode, sizeof fileSrvcMode, "%s/services.state", paths.config_dir.c_str());

  sys_exe_path.clear();
  sys_exe_dir.clear();
  std::string buf(32, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) break;
    // readlink cuts a long path without an error, so only a result shorter than the buffer is
    // known to be whole. A 32-byte path fills the first buffer and is read again with 64.
    if (static_cast<size_t>(n) < buf.size()) {
      sys_exe_path.assign(buf.data(), static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() + 32);
  }
  if (!sys_exe_path.empty()) {
    // Keeps the trailing slash: "/opt/app/run" gives "/opt/app/", and "/run" gives "/".
    sys_exe_dir = sys_exe_path.substr(0, sys_exe_path.rfind('/') + 1);
    if (chdir(sys_exe_dir.c_str()) != 0) {
      // Stored files are then looked for in the inherited directory.
    }
  }
  saved_args.clear();
  // Element 0 exists even when no path is known, so options start at element 1.
  saved_args.emplace_back(sys_exe_path.empty() ? std::string(argv0 ? argv0 : "") : sys_exe_path);
  os_buf_free(&saved_cmdline);
  os_buf_free(&name_service);
  svc_mode = kSvcModeConsole;
  opt_tuning_only = 0;
}

// Parser states: which option may come next.
enum : uint8_t {
  // The order of the values counts: cmd_parse uses '>' to refuse an option that comes too late.
  kStateStart = 0,
  kStateService = 1,
  kStateTuning = 2,
  kStateName = 3,
  kStateDir = 4,
  kStateDone = 5,
};

CmdOutcome cmd_parse(int argc, char* const* argv) {
  uint8_t state = kStateStart;
  for (int i = 1; i < argc; ++i) {
    std::string_view opt = argv[i];
    append_saved(opt);
    // An option value must exist and must not look like an option.
    auto take_value = [&](std::string* value) {
      if (i + 1 >= argc || argv[i + 1][0] == '-') return false;
      *value = argv[++i];
      append_saved(*value);
      return true;
    };

    if (opt == "-s") {
      if (i != 1) return CmdOutcome::kUsage;
      svc_mode = kSvcModeService;
      state = kStateService;
    } else if (opt == "-t") {
      if (i != 1) return CmdOutcome::kUsage;
      opt_tuning_only = 1;
      state = kStateTuning;
    } else if (opt == "-n") {
      std::string value;
      if (state > kStateTuning || !take_value(&value) || !svc_name_valid(value)) {
        return CmdOutcome::kUsage;
      }
      svc_name_value = value;
      // No action may run on a name that could not be kept.
      if (!sys_buf_set_text(&name_service, std::string(kServicePrefix) + "_" + value)) return CmdOutcome::kUsage;
      if (svc_mode == kSvcModeConsole) std::printf("%c]2;%s%c", 27, value.c_str(), 7);
      opt_flags |= kOptNameSet;
      state = kStateName;
    } else if (opt == kAllServices) {
      if (state != kStateService) return CmdOutcome::kUsage;
      if (!sys_buf_set_text(&name_service, kAllServices)) return CmdOutcome::kUsage;
      opt_flags |= kOptNameSet;
      state = kStateDone;
    } else if (opt == "-f") {
      std::string value;
      if (state > kStateName || !(opt_flags & kOptNameSet) || !take_value(&value) ||
          !apply_dir_option(value)) {
        return CmdOutcome::kUsage;
      }
      opt_flags |= kOptDirSet;
      state = kStateDir;
    } else if (opt == "-p") {
      if (state == kStateDone || !(opt_flags & kOptNameSet)) return CmdOutcome::kUsage;
      if (i + 1 >= argc || argv[i + 1][0] == '-') return CmdOutcome::kUsage;
      uint16_t port = 0;
      if (!parse_port(argv[i + 1], &port)) return CmdOutcome::kUsage;
      if (!(opt_flags & kOptDirSet)) {
        if (svc_mode != kSvcModeService) return CmdOutcome::kUsage;
        svc_add_default_cfg_dir("-p");
      }
      append_saved(argv[++i]);
      opt_tuning_port = port;
      opt_flags |= kOptPortSet;
      state = kStateDone;
    } else if (opt == "-i") {
      if (svc_mode != kSvcModeService) return CmdOutcome::kUsage;
      if (sys_buf_text(name_service) == kAllServices) return CmdOutcome::kInstallAll;
      if (!(opt_flags & kOptNameSet)) return CmdOutcome::kUsage;
      if (!(opt_flags & kOptDirSet)) svc_add_default_cfg_dir("-i");
      if (!(opt_flags & kOptPortSet)) svc_add_free_port("-i");
      return CmdOutcome::kInstall;
    } else if (opt == "-u" || opt == "-r" || opt == "-q" || opt == "-l") {
      if (svc_mode != kSvcModeService || !(opt_flags & kOptNameSet)) return CmdOutcome::kUsage;
      switch (opt[1]) {
        case 'u': return CmdOutcome::kUninstall;
        case 'r': return CmdOutcome::kStart;
        case 'q': return CmdOutcome::kStop;
        default: return CmdOutcome::kList;
      }
    } else if (opt == "-e") {
      constexpr uint8_t kNeeded = kOptNameSet | kOptDirSet | kOptPortSet;
      if (svc_mode != kSvcModeService || (opt_flags & kNeeded) != kNeeded ||
          sys_buf_text(name_service) == kAllServices) {
        return CmdOutcome::kUsage;
      }
      if (svc_manager == kSvcSystemd) {
        // A relaunch then asks systemd for the restart instead of running twice.
        saved_args.back() = "-r";
      } else {
        write_pid_file();
      }
      svc_mode = kSvcModeServiceRun;
      return CmdOutcome::kServiceRun;
    } else {
      return CmdOutcome::kUsage;
    }
  }
  return svc_mode == kSvcModeService ? CmdOutcome::kServiceIdle : CmdOutcome::kRun;
}

void cmd_print_usage() {
  std::printf("\ncommand [-s] [[-n name] [%s]] [-f path] [-p port] [[-i] [-u] [-r] [-q] [-l]]\n",
              kAllServices);
  std::puts("\t-s\tStart in Service mode");
  std::puts("\t-n name\tService name or Console title");
  std::printf("\t%s\tAll services\n", kAllServices);
  std::puts("\t-f path\tDirectory for configuration files otherwise the current\n\t\tapplication directory");
  std::puts("\t-p port\tTCP port (default is 12000)");
  std::puts("\t-i\tInstall service");
  std::puts("\t-u\tUninstall service");
  std::puts("\t-r\tStart service");
  std::puts("\t-q\tStop service");
  std::puts("\t-l\tList current mode service\n");
}

int cmd_main(int argc, char** argv) {
  cmd_prepare(argc > 0 ? argv[0] : nullptr);
  if (argc <= 1) {
    cmd_print_usage();
    return 0;
  }
  CmdOutcome outcome = cmd_parse(argc, argv);
  // A service action or the installed service has no console to log to.
  if (svc_mode != kSvcModeConsole) dbg_set_console(0);
  const std::string name = svc_name_text();
  switch (outcome) {
    case CmdOutcome::kUsage:
      cmd_print_usage();
      return 0;
    case CmdOutcome::kServiceIdle:
      return 0;
    case CmdOutcome::kInstall:
      svc_install(name);
      return 0;
    case CmdOutcome::kInstallAll:
      svc_install_all();
      return 0;
    case CmdOutcome::kUninstall:
      svc_action_uninstall(name);
      return 0;
    case CmdOutcome::kStart:
      svc_action_start(name);
      return 0;
    case CmdOutcome::kStop:
      svc_action_stop(name);
      return 0;
    case CmdOutcome::kList:
      svc_action_list(name);
      return 0;
    case CmdOutcome::kRun:
    case CmdOutcome::kServiceRun:
      break;
  }
  if (svc_mode == kSvcModeServiceRun) svc_mode = kSvcModeService;
  // A copy to read: the relaunch itself starts saved_args.
  (void)sys_buf_set_text(&saved_cmdline, cmd_render(saved_args, CmdQuote::kShell));
  run_requested = true;
  return 0;
}

bool cmd_run_requested() { return run_requested; }
