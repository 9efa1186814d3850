/*
 * Starts programs from an argument vector, either waited for through posix_spawnp or detached
 * through fork and exec. Both roads clear the child's signal mask and close its descriptors from 3
 * up. The relaunch takes the detached road with the saved command line.
 */
#include "core/system/sys_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/system/sys_settings.h"

extern char** environ;

namespace {

// execv wants char* const*; the strings outlive the call.
std::vector<char*> arg_pointers(std::span<const std::string> argv) {
  std::vector<char*> ptrs;
  ptrs.reserve(argv.size() + 1);
  for (const std::string& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
  // The exec family finds the end of the vector by this null pointer.
  ptrs.push_back(nullptr);
  return ptrs;
}

// Closes descriptors a child side of fork must not keep: 3 and above.
void close_from_3() {
  // Where close_range fails, each descriptor is closed in turn, with the limit capped so that a
  // huge or unknown one cannot make the loop endless.
  if (close_range(3, ~0U, 0) == 0) return;
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) close(fd);
}

// RAII for the spawn attribute records.
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  SpawnActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t at;
  SpawnAttr() { posix_spawnattr_init(&at); }
  ~SpawnAttr() { posix_spawnattr_destroy(&at); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

}  // namespace

int sys_spawn_wait(std::span<const std::string> argv, std::string* out) {
  if (out) out->clear();
  if (argv.empty()) return -1;
  std::vector<char*> ptrs = arg_pointers(argv);

  Fd rd, wr;
  if (out) {
    int p[2];
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile; the copy
    // made on descriptor 1 does not carry the flag.
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    rd.fd = p[0];
    wr.fd = p[1];
  }
  SpawnActions actions;
  SpawnAttr attr;
  // The child starts with default signal handling, whatever ours is.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.at, &none);
  posix_spawnattr_setsigdefault(&attr.at, &all);
  posix_spawnattr_setflags(&attr.at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(&actions.fa, wr.fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added, so this must follow the dup2, which still needs
  // the pipe's write end.
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);

  pid_t pid = -1;
  if (posix_spawnp(&pid, ptrs[0], &actions.fa, &attr.at, ptrs.data(), environ) != 0) return -1;
  // While the parent holds a write end, the read below would never see end of file.
  wr.reset();

  if (out) {
    char chunk[4096];
    for (;;) {
      ssize_t n = read(rd.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Once the limit is reached, reading goes on but nothing is kept, so the child does not
      // block on a full pipe. With 260000 bytes kept of 262144, a 4096-byte chunk adds only 2144.
      size_t room = kSpawnMaxOutput - out->size();
      out->append(chunk, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal has no exit status, so it counts as a failure.
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

pid_t sys_spawn_detached(std::span<const std::string> argv, bool null_stdio) {
  if (argv.empty()) return -1;
  // Built before the fork, because the child may not allocate memory.
  std::vector<char*> ptrs = arg_pointers(argv);
  const bool has_slash = std::strchr(ptrs[0], '/') != nullptr;

  pid_t pid = fork();
  if (pid != 0) return pid;  // parent, or -1

  // Child of a possibly threaded parent: only async-signal-safe calls here.
  setsid();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Exec resets caught signals by itself but passes ignored ones on, hence the explicit defaults.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
  if (null_stdio) {
    int dn = open("/dev/null", O_RDWR);
    if (dn >= 0) {
      dup2(dn, 0);
      dup2(dn, 1);
      dup2(dn, 2);
    }
  }
  close_from_3();
  if (has_slash) {
    execv(ptrs[0], ptrs.data());
  } else {
    execvp(ptrs[0], ptrs.data());
  }
  // The parent already has its pid, so a failed exec shows only as this exit status.
  _exit(127);
}

pid_t sys_relaunch_self() {
  // The hot restart and the stop watchdog may both ask; one new process only.
  static std::atomic<bool> relaunched{false};
  // The exchange lets one caller through even when two arrive together. The claim stays taken if
  // the fork fails.
  if (relaunched.exchange(true)) return -1;
  return sys_spawn_detached(saved_args, false);
}
