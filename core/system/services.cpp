#include "core/system/services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/log.h"
#include "core/system/cmdline.h"
#include "core/system/sys_settings.h"
#include "core/system/sys_spawn.h"

namespace {

constexpr const char* kAllServices = "--all";
// A longer state line is skipped whole, whereas an echoed line is merely cut at its limit.
constexpr size_t kStateLineMax = 255;
constexpr size_t kEchoLineMax = 127;
constexpr useconds_t kSettleUs = 100 * 1000;

// Owns one descriptor and closes it on every way out. It accepts the -1 of a failed open, and
// copying is barred because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string unit_path(const std::string& name) {
  return svc_paths().unit_dir + "/" + name + ".service";
}

std::string initd_path(const std::string& name) { return svc_paths().initd_dir + "/" + name; }

std::string service_file(const std::string& name) {
  return svc_manager == kSvcSysv ? initd_path(name) : unit_path(name);
}

std::string pid_path(const std::string& name) { return svc_paths().run_dir + "/" + name + ".pid"; }

// "tarvend_<valid name>": anything else in a manager's list is not ours.
[[nodiscard]] bool split_service_name(std::string_view name, std::string* suffix) {
  std::string_view prefix = kServicePrefix;
  if (name.size() <= prefix.size() + 1 || name.substr(0, prefix.size()) != prefix ||
      name[prefix.size()] != '_') {
    return false;
  }
  std::string_view rest = name.substr(prefix.size() + 1);
  if (!svc_name_valid(rest)) return false;
  if (suffix) suffix->assign(rest);
  return true;
}

[[nodiscard]] int run_manager(std::initializer_list<std::string> argv, std::string* out = nullptr) {
  std::vector<std::string> args(argv);
  return sys_spawn_wait(args, out);
}

std::string systemd_unit(const std::string& name) { return name + ".service"; }

[[nodiscard]] bool read_file(const std::string& path, std::string* text) {
  Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return false;
  text->clear();
  char chunk[4096];
  for (;;) {
    ssize_t n = read(f.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(chunk, static_cast<size_t>(n));
  }
}

[[nodiscard]] bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Calls fn with each line (without its line end).
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  // "a\n\nb\n" gives "a", an empty line and "b", with no extra line after the final line feed. The
  // views point into the text, so fn must copy what it keeps.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

[[nodiscard]] bool parse_u32(std::string_view text, uint32_t* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc{} && end == text.data() + text.size();
}

// A pid as the pid file holds it: decimal, above 1 (never init or a group).
int parse_pid(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint32_t pid = 0;
  // The upper limit fits an int, so the cast stays positive. An empty file, as svc_stop leaves it,
  // gives 0.
  if (text.empty() || !parse_u32(text, &pid) || pid <= 1 || pid > 0x3FFFFFFF) return 0;
  return static_cast<int>(pid);
}

std::string link_text(const char* path) {
  char buf[4096];
  ssize_t n = readlink(path, buf, sizeof buf);
  // A result that fills the buffer may have been cut, so it counts as no path at all.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The process runs this executable: the same file as our image, or one that
// was replaced at our path since it started (an update).
bool pid_is_this_program(int pid) {
  // Signal 0 only tests for existence; EPERM means that the process exists but belongs to someone
  // else.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/%d/exe", pid);
  struct stat theirs {}, ours {};
  // Device and inode identify the file itself, whatever path it was started by.
  if (stat(proc, &theirs) == 0 && stat("/proc/self/exe", &ours) == 0 &&
      theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino) {
    return true;
  }
  std::string their_path = link_text(proc);
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix to the link once the file is unlinked. A process still running the old
  // "/opt/app" reads as "/opt/app (deleted)" and has to match the new "/opt/app".
  if (their_path.size() > kDeleted.size() && their_path.ends_with(kDeleted)) {
    their_path.resize(their_path.size() - kDeleted.size());
  }
  std::string our_path = link_text("/proc/self/exe");
  return !their_path.empty() && their_path == our_path;
}

int pid_from_fd(int fd) {
  char text[24];
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return parse_pid(std::string_view(text, static_cast<size_t>(n)));
}

void print_result(const std::string& name, const char* what) {
  std::printf("Service \"%s\" %s successfully\n", name.c_str(), what);
}

void print_already(const std::string& name, const char* what) {
  std::printf("Service \"%s\" already %s\n", name.c_str(), what);
}

// The kept command line with its final option replaced.
std::vector<std::string> with_action(std::span<const std::string> args, const char* action) {
  std::vector<std::string> out(args.begin(), args.end());
  if (!out.empty()) out.back() = action;
  return out;
}

// With "-f", D and last "-i", the arguments "-s -n web -i" become "-s -n web -f D -i". If the
// final element is something else, nothing is removed and all three are appended.
void insert_before_last(std::string_view option, const std::string& value,
                        std::string_view last) {
  if (!saved_args.empty() && saved_args.back() == last) saved_args.pop_back();
  saved_args.emplace_back(option);
  saved_args.push_back(value);
  saved_args.emplace_back(last);
}

}  // namespace

// Tests whether this process can read the unit file or init script; the manager is not asked.
int svc_unit_exists(const std::string& name) {
  Fd f(open(service_file(name).c_str(), O_RDONLY | O_CLOEXEC));
  return f.fd >= 0 ? 1 : 0;
}

// The caller owns the descriptor. The mode matters only when the flags include O_CREAT.
int svc_pid_file_open(const std::string& name, int flags) {
  return open(pid_path(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// A pid left over from an earlier run may now belong to another program; the check then makes the
// service count as not running.
int svc_pid_of(const std::string& name) {
  Fd f(svc_pid_file_open(name, O_RDONLY));
  if (f.fd < 0) return 0;
  int pid = pid_from_fd(f.fd);
  return pid && pid_is_this_program(pid) ? pid : 0;
}

int svc_is_running(const std::string& name) {
  if (svc_manager == kSvcSysv) return svc_pid_of(name) ? 1 : 0;
  return run_manager({svc_paths().systemctl, "is-active", "--quiet", systemd_unit(name)}) == 0 ? 1
                                                                                              : 0;
}

std::vector<std::string> svc_list_installed() {
  // The list is what the manager printed, whatever its exit status.
  std::string out;
  if (svc_manager == kSvcSysv) {
    (void)run_manager({svc_paths().chkconfig, "--list"}, &out);
  } else {
    (void)run_manager({svc_paths().systemctl, "list-unit-files"}, &out);
  }
  std::vector<std::string> names;
  for_each_line(out, [&](std::string_view line) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return;
    line.remove_prefix(start);
    std::string_view field = line.substr(0, line.find_first_of(" \t"));
    std::string_view name = field.substr(0, field.find('.'));
    if (svc_manager == kSvcSystemd && field.substr(name.size()) != ".service") return;
    if (!split_service_name(name, nullptr)) return;
    for (const std::string& seen : names) {
      if (seen == name) return;
    }
    names.emplace_back(name);
  });
  return names;
}

int svc_for_each_installed(void (*fn)(const std::string& name)) {
  // The list is complete before the first call, so fn may remove services as it goes.
  std::vector<std::string> names = svc_list_installed();
  if (names.empty()) {
    std::printf("WARNING: no services \"%s\"!\n", kServicePrefix);
    return 0;
  }
  for (const std::string& name : names) fn(name);
  return static_cast<int>(names.size());
}

int svc_run_echo(std::span<const std::string> argv) {
  // Puts text already buffered here ahead of what the child prints.
  std::fflush(stdout);
  std::string out;
  int status = sys_spawn_wait(argv, &out);
  bool first = true;
  for_each_line(out, [&](std::string_view line) {
    // Under SysV only the first line of the output is shown.
    if (!first && svc_manager == kSvcSysv) return;
    first = false;
    // A view has no terminating zero, so the length has to be passed along.
    std::printf("%.*s\n", static_cast<int>(std::min(line.size(), kEchoLineMax)), line.data());
  });
  std::fflush(stdout);
  return status;
}

// Reads back what svc_initd_text wrote: the line after "start)", from its first quote on. That
// quote is there because cmd_render always quotes the executable.
std::string svc_initd_start_line(const std::string& name) {
  std::string text;
  if (!read_file(initd_path(name), &text)) return {};
  std::string found;
  bool next = false, done = false;
  for_each_line(text, [&](std::string_view line) {
    if (done) return;
    if (next) {
      size_t q = line.find('"');
      if (q != std::string_view::npos) found.assign(line.substr(q));
      // Stops at the first match, since "restart)" further down also contains "start)".
      done = true;
    } else if (line.find("start)") != std::string_view::npos) {
      next = true;
    }
  });
  return found;
}

// The ExecStart= value of the unit file the install wrote, split with the
// quoting the install gave it. The manager's own view ("systemctl show")
// prints the arguments joined without quotes and separates its fields with
// ";", so a directory holding a blank or a ";" cannot be read back from it.
std::string svc_service_cmdline(const std::string& name) {
  if (svc_manager == kSvcSysv) return svc_initd_start_line(name);
  std::string text;
  if (!read_file(unit_path(name), &text)) return {};
  constexpr std::string_view kExec = "ExecStart=";
  std::vector<std::string> args;
  bool done = false;
  for_each_line(text, [&](std::string_view line) {
    if (done || !line.starts_with(kExec)) return;
    done = true;
    args = cmd_split_unit(line.substr(kExec.size()));
  });
  // Printed for the list and the state file, which cmd_split reads back.
  std::string found;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) found += ' ';
    found += cmd_quote_arg(args[i], CmdQuote::kShell, false);
  }
  return found;
}

// Writes name, state and command line separated by tabs, the layout svc_install_all reads back,
// including the word "started". A service without a readable command line is left out.
void svc_print_status_to(const std::string& name, FILE* out) {
  std::string cmdline = svc_service_cmdline(name);
  if (cmdline.empty()) return;
  std::fprintf(out, "%s\t%s\t%s\n", name.c_str(), svc_is_running(name) ? "started" : "stopped",
               cmdline.c_str());
}

void svc_print_status(const std::string& name) { svc_print_status_to(name, stdout); }

void svc_print_not_installed(const std::string& name) {
  std::printf("Service \"%s\" %s installed\n", name.c_str(), "is not");
}

// Takes just the directory and the port from the old line. The executable comes from this process
// and the name from the service, so other options in the old line are dropped.
bool svc_rebuild_args(const std::string& name, std::string_view cmdline, const char* action,
                      std::vector<std::string>* args) {
  std::string suffix;
  if (!split_service_name(name, &suffix)) return false;
  std::vector<std::string> tokens = cmd_split(cmdline);
  const std::string* dir = nullptr;
  const std::string* port = nullptr;
  // The last "-f" or "-p" wins. The pointers stay valid because tokens is not changed afterwards.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i] == "-f") dir = &tokens[i + 1];
    if (tokens[i] == "-p") port = &tokens[i + 1];
  }
  uint32_t port_number = 0;
  // The parser would take a directory starting with '-' for an option and refuse it.
  if (!dir || !port || dir->empty() || (*dir)[0] == '-') return false;
  for (unsigned char c : *dir) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  if (!parse_u32(*port, &port_number) || port_number == 0 || port_number > 0xFFFF) return false;
  std::string exe = saved_args.empty() ? sys_exe_path : saved_args.front();
  if (exe.empty()) return false;
  *args = {exe, "-s", "-n", suffix, "-f", *dir, "-p", *port, action};
  return true;
}

uint32_t svc_port_of(const std::string& name) {
  std::vector<std::string> tokens = cmd_split(svc_service_cmdline(name));
  uint32_t port = 0;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    // A separate variable, because a failed parse may still write to it. The result stays 0 when
    // no port is found.
    uint32_t value = 0;
    if (tokens[i] == "-p" && parse_u32(tokens[i + 1], &value)) port = value;
  }
  return port;
}

// Creates the directory and records it in the kept arguments, but does not change to it. The mkdir
// results are ignored, as the directories usually exist already.
int svc_add_default_cfg_dir(std::string_view option) {
  std::string dir = svc_paths().config_dir + "/" + svc_name_value;
  mkdir(svc_paths().config_dir.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  insert_before_last("-f", dir, option);
  opt_flags |= kOptDirSet;
  return 1;
}

uint32_t svc_add_free_port(std::string_view option) {
  uint32_t port = kDefaultTuningPort;
  for (const std::string& name : svc_list_installed()) {
    uint32_t used = svc_port_of(name);
    // Goes one above the highest port in use and leaves gaps unfilled: starting at 12000, with
    // services on 12000 and 12005, the answer is 12006. Ports below the start do not count.
    if (used >= port) port = used + 1;
  }
  insert_before_last("-p", std::to_string(port), option);
  if (port <= 0xFFFF) opt_tuning_port = static_cast<uint16_t>(port);
  opt_flags |= kOptPortSet;
  return port;
}

std::string svc_unit_text(const std::string& name, std::span<const std::string> args) {
  std::string t;
  t += "[Unit]\n";
  t += "Description=" + name + " service\n";
  t += "After=network.target\n";
  t += "[Service]\n";
  // The arguments must already end in "-e", as svc_install arranges, for the unit to run the
  // service itself.
  t += "ExecStart=" + cmd_render(args, CmdQuote::kSystemd) + "\n";
  t += "Restart=always\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

std::string svc_initd_text(const std::string& name, std::span<const std::string> args) {
  auto line_for = [&](const char* action) {
    return cmd_render(with_action(args, action), CmdQuote::kShell);
  };
  std::string t;
  t += "#!/bin/sh\n";
  t += "### BEGIN INIT INFO\n";
  t += "# Provides:          " + name + "\n";
  t += "# Required-Start:    $syslog +network\n";
  t += "# Required-Stop:     $syslog +network\n";
  t += "# Default-Start:     2 3 4 5\n";
  t += "# Default-Stop:      0 1 6\n";
  t += "# Short-Description: \n";
  t += "# Description:       \n";
  t += "### END INIT INFO\n";
  t += "\n";
  t += "prog=\"" + name + "\"\n";
  t += "\n";
  t += "case \"$1\" in\n";
  // The script calls the program with "-r", not "-e". svc_start then reads this very line back,
  // puts "-e" in place of the action and launches the service detached.
  t += "\tstart)\n\t\t" + line_for("-r") + "\n\t\t;;\n";
  t += "\tstop)\n\t\t" + line_for("-q") + "\n\t\t;;\n";
  t += "\tstatus)\n\t\t" + line_for("-l") + "\n\t\t;;\n";
  t += "\trestart)\n\t\t${0} stop\n\t\tsleep 1\n\t\t${0} start\n\t\t;;\n";
  t += "\t*)\n\t\texit 1\n";
  t += "esac\n";
  t += "\n";
  t += "exit 0\n";
  return t;
}

void svc_install(const std::string& name) {
  // The installed line has to run the service, so "-e" replaces the "-i" of this call.
  if (!saved_args.empty()) saved_args.back() = "-e";
  if (svc_unit_exists(name)) {
    std::printf("Service \"%s\" %s installed\n", name.c_str(), "is already");
    return;
  }
  const bool sysv = svc_manager == kSvcSysv;
  std::string path = service_file(name);
  std::string text = sysv ? svc_initd_text(name, saved_args) : svc_unit_text(name, saved_args);
  {
    // The block closes the file before the manager is called to read it.
    Fd f(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
              sysv ? 0700 : 0644));
    bool ok = f.fd >= 0 && write_all(f.fd, text);
    // The mode given to open applies only to a new file and is reduced by the umask, so the
    // execute bit is set explicitly.
    if (ok && sysv) ok = fchmod(f.fd, 0700) == 0;
    if (!ok) {
      dbg_printf("Error creating file: \"%s\"\n", path.c_str());
      return;
    }
  }
  int status = sysv ? run_manager({svc_paths().chkconfig, "--add", name})
                    : run_manager({svc_paths().systemctl, "enable", systemd_unit(name)});
  if (status == 0) print_result(name, "installed");
}

void svc_install_all() {
  Fd f(open(fileSrvcMode, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return;
  usleep(kSettleUs);
  std::string text;
  {
    char chunk[4096];
    ssize_t n;
    while ((n = read(f.fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  }
  for_each_line(text, [](std::string_view line) {
    if (line.size() > kStateLineMax) return;
    size_t tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) return;
    size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return;
    std::string name(line.substr(0, tab1));
    std::string_view status = line.substr(tab1 + 1, tab2 - tab1 - 1);
    std::string_view cmdline = line.substr(tab2 + 1);
    std::vector<std::string> args;
    if (!svc_rebuild_args(name, cmdline, "-i", &args)) return;
    // Each action prints its own result.
    (void)svc_run_echo(args);
    if (status == "started") {
      args.back() = "-r";
      (void)svc_run_echo(args);
    }
  });
  unlink(fileSrvcMode);
}

void svc_uninstall(const std::string& name) {
  const bool sysv = svc_manager == kSvcSysv;
  // Synchronous, so the file goes only after the manager has let go of it.
  int status = sysv ? run_manager({svc_paths().chkconfig, "--del", name})
                    : run_manager({svc_paths().systemctl, "disable", "--now", systemd_unit(name)});
  // The file stays if the manager refused, which leaves the service installed and the removal
  // repeatable.
  if (status != 0) return;
  print_result(name, "uninstalled");
  unlink(service_file(name).c_str());
}

void svc_start(const std::string& name) {
  if (svc_is_running(name)) {
    print_already(name, "started");
    return;
  }
  if (svc_manager == kSvcSysv) {
    // No manager runs the process under SysV, so the line in the script supplies the arguments for
    // the launch.
    std::string line = svc_initd_start_line(name);
    std::vector<std::string> args;
    if (line.empty() || !svc_rebuild_args(name, line, "-e", &args)) return;
    if (sys_spawn_detached(args, true) > 0) print_result(name, "started");
    return;
  }
  // --no-block: a hot restart asks from inside the unit being restarted.
  if (run_manager({svc_paths().systemctl, "--no-block", "restart", systemd_unit(name)}) == 0) {
    print_result(name, "started");
  }
}

void svc_stop(const std::string& name) {
  if (!svc_is_running(name)) {
    print_already(name, "stopped");
    return;
  }
  if (svc_manager == kSvcSysv) {
    // Opened for writing as well, because the file is emptied below.
    Fd f(svc_pid_file_open(name, O_RDWR));
    if (f.fd < 0) return;
    int pid = pid_from_fd(f.fd);
    // The pid is read and checked again through this descriptor, so the signal goes to the process
    // the open file names.
    if (!pid || !pid_is_this_program(pid)) return;
    bool sent = kill(pid, SIGTERM) == 0;
    // With the file empty, svc_pid_of answers 0 at once, even while the process is still shutting
    // down.
    if (ftruncate(f.fd, 0) != 0) {
      // The process removes its pid file itself as it stops.
    }
    if (sent) print_result(name, "stopped");
    return;
  }
  if (run_manager({svc_paths().systemctl, "stop", systemd_unit(name)}) == 0) {
    print_result(name, "stopped");
  }
}

void svc_action_uninstall(const std::string& name) {
  if (name != kAllServices) {
    if (!svc_unit_exists(name)) {
      svc_print_not_installed(name);
      return;
    }
    svc_stop(name);
    svc_uninstall(name);
    return;
  }
  // Keep the current list, so "--all -i" can bring the services back.
  unlink(fileSrvcMode);
  int fd = open(fileSrvcMode, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // On success the stream owns the descriptor and fclose closes it; only a failed fdopen leaves it
  // to be closed here.
  FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (out) {
    // Has to happen before the stop below, or every service would be saved as "stopped".
    for (const std::string& each : svc_list_installed()) svc_print_status_to(each, out);
    std::fclose(out);
  } else if (fd >= 0) {
    close(fd);
  }
  usleep(kSettleUs);
  // All services are stopped before the first is removed. With none installed the saved list is of
  // no use and is deleted.
  if (svc_for_each_installed(svc_stop) > 0) {
    svc_for_each_installed(svc_uninstall);
  } else {
    unlink(fileSrvcMode);
  }
}

namespace {

// For "--all" the names come from the manager's own list, so the file check is made only for a
// single name.
void for_named_or_all(const std::string& name, void (*fn)(const std::string&)) {
  if (name == kAllServices) {
    svc_for_each_installed(fn);
  } else if (!svc_unit_exists(name)) {
    svc_print_not_installed(name);
  } else {
    fn(name);
  }
}

}  // namespace

void svc_action_start(const std::string& name) { for_named_or_all(name, svc_start); }
void svc_action_stop(const std::string& name) { for_named_or_all(name, svc_stop); }
void svc_action_list(const std::string& name) { for_named_or_all(name, svc_print_status); }
