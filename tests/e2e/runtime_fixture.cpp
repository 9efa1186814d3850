/*
 * Runs child processes for the tests, watches them through log files and /proc, and builds the
 * stored project they start from. Output goes to a file that each poll reads again in full. One
 * pid field carries ownership: starting or adopting sets it, reaping clears it, and the destructor
 * stops what is still held. The test must become subreaper before a run-time relaunches itself, or
 * the new process can be neither found nor waited for.
 */
#include "e2e/runtime_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "elements/elem_code.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 20;
constexpr int kStopTermMs = 4000;

// An exit(-1) gives 255 and death by SIGTERM (15) gives 143, so neither can be taken for
// wait_exit's own -1.
int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Resumes after the whole match, so "aa" counts twice in "aaaa". The needle must not be empty,
  // or the position would never advance.
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

std::string e2e_bin(const char* name) {
  const char* dir = std::getenv("TARVEND_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

E2eDir::E2eDir() {
  char tmpl[] = "/tmp/tarvend_e2e_XXXXXX";
  if (mkdtemp(tmpl)) path_ = tmpl;
}

E2eDir::~E2eDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool RtProcess::start(const std::vector<std::string>& args, const std::string& log_path) {
  stop();
  log_path_ = log_path;
  // Appending keeps earlier runs on the same path, so a second run's start line has to be waited
  // for with count 2.
  int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return false;
  const pid_t pid = support::spawn(args, support::SpawnIo{.out = out, .err = out});
  close(out);
  if (pid < 0) return false;
  pid_ = pid;
  return true;
}

void RtProcess::adopt(pid_t pid, const std::string& log_path) {
  stop();
  pid_ = pid;
  log_path_ = log_path;
}

std::string RtProcess::log() const {
  std::ifstream in(log_path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool RtProcess::wait_log(const std::string& text, int count, int timeout_ms) const {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (count_of(log(), text) >= static_cast<size_t>(count)) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

int RtProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status_code(status);
    }
    // Nothing to wait for. Clearing pid_ lets stop() tell this -1 from the deadline's, which
    // leaves pid_ set.
    if (r < 0) {
      pid_ = -1;
      return -1;
    }
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

void RtProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Only a process still running at the deadline keeps its pid_ and goes on to SIGKILL.
  if (wait_exit(kStopTermMs) >= 0 || pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void e2e_become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

namespace {

// Our children as /proc lists them (field 4 of /proc/PID/stat is the parent).
std::set<pid_t> children_of_self() {
  std::set<pid_t> out;
  const pid_t self = getpid();
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* endp = nullptr;
    long pid = std::strtol(e->d_name, &endp, 10);
    if (pid <= 0 || *endp != '\0') continue;
    // Plain read(2): a process may vanish between readdir and the read, and
    // a stream read of its file then throws instead of failing.
    const std::string path = "/proc/" + std::string(e->d_name) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    std::string stat(buf, static_cast<size_t>(n));
    // The name in parentheses may itself hold spaces or ')', so parsing starts after the last one:
    // "42 (a) b) S 7" yields state S and parent 7.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %ld", &state, &ppid) != 2) continue;
    // A zombie has already ended and would otherwise pass for a relaunched run-time.
    if (ppid == self && state != 'Z') out.insert(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

}  // namespace

pid_t e2e_wait_new_child(const std::set<pid_t>& known, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (pid_t p : children_of_self())
      if (!known.count(p)) return p;
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

void e2e_stop_children() {
  for (pid_t p : children_of_self()) {
    // The destructor stops the child at the end of each pass, so the children go one after
    // another.
    RtProcess left;
    left.adopt(p, "");
  }
}

MkBytes e2e_project_image(const E2eProject& p) {
  MkProject proj;
  proj.info.size = p.info_size;
  proj.info.target = true;
  proj.info.target_id = p.target_id;
  proj.info.target_name = p.target_name;
  proj.info.name_nul = p.target_name_nul;

  auto u8 = [](uint8_t v) {
    MkBytes b;
    mk_put_u8(b, v);
    return b;
  };
  MkBytes sys;
  mk_put_text(sys, "");  // no network log target: the log stays on the console
  mk_put_u16(sys, 0);
  mk_put_i16(sys, 0);

  std::vector<MkTag> tags{mk_tag(kElemTaskDef, 1, 100, 0, u8(0))};
  if (p.system_element) tags.push_back(mk_tag(kElemSys, 2, 0, 0, sys));
  tags.push_back(mk_tag(kElemShift, kE2eShiftTag, 0, 0, u8(0)));
  tags.push_back(mk_tag(kElemAdd, 4, 0, 0, u8(3)));
  tags.push_back(mk_tag(kElemAnd, 5, 0, 0, u8(3)));

  std::vector<MkLink> links{mk_link(2, 3, 1, 4, 1)};
  std::vector<MkParam> params{mk_param(2, kE2eShiftTag, 1, 3, p.shift)};
  // Tag 2's output 5, the uptime, feeds the shift, the sum and the AND: with uptime U and shift
  // result S, tag 4 gives S + U and tag 5 ANDs U with that. Without tag 2 its links and constant
  // are left out too, and only link 2 remains.
  if (p.system_element) {
    links.push_back(mk_link(1, 2, 5, 3, 1));
    links.push_back(mk_link(3, 2, 5, 4, 2));
    links.push_back(mk_link(4, 2, 5, 5, 1));
    links.push_back(mk_link(5, 4, 1, 5, 2));
    params.push_back(mk_param(1, 2, 1, 3, 2));
  }
  proj.stream = {mk_tag_list(tags), mk_link_list(links), mk_param_list(params)};
  return mk_project_image(proj);
}

bool e2e_write_slots(const std::string& dir, const MkBytes& image) {
  // The image goes first and && stops at a failure, so no state is written for an image that was
  // not stored.
  return mk_write_stored(dir, 1014, image) && mk_write_stored(dir, 1012, mk_flash_state(0x01));
}

int e2e_state_flags(const std::string& dir) {
  std::ifstream in(mk_stored_file_name(dir, 1012), std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The cast keeps flags of 0x80 and above positive, apart from the -1.
  return s.size() == 12 ? static_cast<uint8_t>(s[4]) : -1;
}

std::vector<std::string> e2e_args(const std::string& dir_or_file, uint16_t port, bool tuning_only) {
  std::vector<std::string> a{e2e_bin("tarvend")};
  if (tuning_only) a.push_back("-t");
  for (const char* s : {"-n", "e2e", "-f"}) a.push_back(s);
  a.push_back(dir_or_file);
  a.push_back("-p");
  a.push_back(std::to_string(port));
  return a;
}

std::string e2e_run_peer(const std::vector<std::string>& args, const std::string& log_path, int timeout_ms) {
  RtProcess peer;
  if (!peer.start(args, log_path)) return {};
  // A timeout is not reported: the caller gets the output so far and finds lines missing. Each run
  // needs its own log file, since an earlier "done" would end the wait at once.
  peer.wait_log("done", 1, timeout_ms);
  peer.stop();
  return peer.log();
}

void e2e_stop_runtime(RtProcess& rt, int exit_ms) {
  rt.signal(SIGTERM);
  // EXPECT lets the test go on; a process that outlives exit_ms stays owned by rt, whose
  // destructor stops it.
  EXPECT_EQ(rt.wait_exit(exit_ms), 0) << rt.log();
}

