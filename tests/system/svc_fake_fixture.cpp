/*
 * Builds a temporary directory tree with shell scripts in place of the service managers and the
 * program, then points PATH, the service paths, the settings and the working directory at it.
 * Scripts and C++ code share state only through files: calls.log takes one line per call, and a
 * file under active/ marks a running unit. All the redirected state is process-wide, so two live
 * fixtures would overwrite each other's. The destructor goes back to the old directory before it
 * deletes the tree.
 */
#include "svc_fake_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// $1.. as systemctl gets them; state: $FAKE_ROOT/active/<unit>.
constexpr const char* kFakeSystemctl = R"(#!/bin/sh
echo "systemctl $*" >> "$FAKE_ROOT/calls.log"
[ "$FAKE_FAIL" = "$1" ] && exit 1
units="$FAKE_ROOT/etc/systemd/system"
case "$1" in
  list-unit-files)
    echo "UNIT FILE                  STATE   VENDOR PRESET"
    echo "cron.service               enabled enabled"
    echo "mytarvend_x.service        enabled enabled"
    echo "tarvend_bad.name.socket    enabled enabled"
    for f in "$units"/*.service; do
      [ -e "$f" ] && echo "${f##*/}     enabled enabled"
    done
    echo ""
    echo "9 unit files listed." ;;
  is-active) [ -e "$FAKE_ROOT/active/$3" ] ;;
  show)
    f="$units/$3"
    [ -e "$f" ] || exit 0
    line=$(sed -n 's/^ExecStart=//p' "$f" | tr -d '"')
    echo "ExecStart={ path=/x ; argv[]=$line ; ignore_errors=no ; start_time=[n/a] }" ;;
  enable) [ -e "$units/$2" ] ;;
  disable) [ -e "$units/$3" ] && rm -f "$FAKE_ROOT/active/$3" ;;
  --no-block) touch "$FAKE_ROOT/active/$3" ;;
  stop) rm -f "$FAKE_ROOT/active/$2" ;;
  *) exit 1 ;;
esac
)";

// The call is logged before FAKE_FAIL is compared with the first argument, so a forced failure
// still shows in the log. Setting it to "--add" fails that action alone. --add needs an executable
// script, while --del only needs the file to exist.
constexpr const char* kFakeChkconfig = R"(#!/bin/sh
echo "chkconfig $*" >> "$FAKE_ROOT/calls.log"
[ "$FAKE_FAIL" = "$1" ] && exit 1
case "$1" in
  --list)
    echo "cron           0:off 1:off 2:on 3:on 4:on 5:on 6:off"
    echo "mytarvend_x    0:off 1:off 2:on 3:on 4:on 5:on 6:off"
    for f in "$FAKE_ROOT"/etc/init.d/*; do
      [ -e "$f" ] && echo "${f##*/}    0:off 1:off 2:on 3:on 4:on 5:on 6:off"
    done ;;
  --add) [ -x "$FAKE_ROOT/etc/init.d/$2" ] ;;
  --del) [ -e "$FAKE_ROOT/etc/init.d/$2" ] ;;
  *) exit 1 ;;
esac
)";

// Logs to the same file as the managers, so calls() shows the order between them.
constexpr const char* kFakeExe = R"(#!/bin/sh
echo "tarvend $*" >> "$FAKE_ROOT/calls.log"
echo "ran $*"
echo "second line"
)";

void write_exec(const std::string& path, const char* text) {
  write_text(path, text);
  chmod(path.c_str(), 0755);
}

}  // namespace

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool file_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

SvcFakeRoot::SvcFakeRoot(uint8_t manager) {
  char tmpl[] = "/tmp/tarvend_svc_XXXXXX";
  root_ = mkdtemp(tmpl);
  // Parents come before their children because mkdir creates one level at a time.
  for (const char* dir : {"bin", "sbin", "etc", "etc/systemd", "etc/systemd/system", "etc/init.d",
                          "var", "var/run", "active", "work", "work/sub"}) {
    mkdir(path(dir).c_str(), 0755);
  }
  write_exec(path("bin/systemctl"), kFakeSystemctl);
  write_exec(path("sbin/chkconfig"), kFakeChkconfig);
  write_exec(fake_exe(), kFakeExe);
  write_text(path("calls.log"), "");

  char cwd[4096];
  old_cwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
  const char* p = std::getenv("PATH");
  old_path_ = p ? p : "";
  // The fakes come first so that they win the lookup. The old entries stay because the scripts
  // need sed, tr, rm and touch.
  std::string new_path = path("bin") + ":" + path("sbin") + ":" + old_path_;
  setenv("PATH", new_path.c_str(), 1);
  setenv("FAKE_ROOT", root_.c_str(), 1);
  unsetenv("FAKE_FAIL");

  // Comes before the assignments below, which a later reset could undo.
  sys_settings_reset();
  SvcPaths& paths = svc_paths();
  // Both scripts are installed for either manager. "missing" is never created, so without systemd
  // only the chkconfig probe finds a file.
  paths.systemctl_probe = manager == kSvcSystemd ? path("bin/systemctl") : path("missing");
  paths.chkconfig_probe = path("sbin/chkconfig");
  paths.config_dir = path("etc/tarvd");
  paths.unit_dir = path("etc/systemd/system");
  paths.initd_dir = path("etc/init.d");
  paths.run_dir = path("var/run");
  svc_manager = manager;
  mkdir(paths.config_dir.c_str(), 0755);
  std::snprintf(fileSrvcMode, sizeof fileSrvcMode, "%s/services.state", paths.config_dir.c_str());
  saved_args = {fake_exe()};
  // Going on from another directory would let relative paths land outside the root.
  if (chdir(path("work").c_str()) != 0) std::abort();
}

SvcFakeRoot::~SvcFakeRoot() {
  if (chdir(old_cwd_.c_str()) != 0) {
    // The test binary keeps running from wherever it is.
  }
  setenv("PATH", old_path_.c_str(), 1);
  unsetenv("FAKE_ROOT");
  unsetenv("FAKE_FAIL");
  sys_settings_reset();
  std::error_code ec;
  // The error_code form reports failure without throwing, which would end the process if it left a
  // destructor.
  std::filesystem::remove_all(root_, ec);
}

std::vector<std::string> SvcFakeRoot::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path("calls.log")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void SvcFakeRoot::clear_calls() const { write_text(path("calls.log"), ""); }

// Only the file's existence counts, not its content. The systemctl script tests, touches and
// removes the same file, so either side sees the other's changes.
void SvcFakeRoot::set_active(const std::string& unit, bool on) const {
  if (on) {
    write_text(path("active/" + unit), "");
  } else {
    unlink(path("active/" + unit).c_str());
  }
}

bool SvcFakeRoot::active(const std::string& unit) const { return file_exists(path("active/" + unit)); }
