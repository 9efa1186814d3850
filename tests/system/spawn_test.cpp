#include "core/system/sys_spawn.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/system/sys_settings.h"
#include "core/system/sys_signal.h"
#include "platform/os_thread.h"

namespace {

// Each word must arrive as one argument with no shell in between. printf reuses "%s|" for every
// argument left, so the four words are printed literally, neither run, split nor expanded.
TEST(SpawnWait, ArgumentsReachTheProgramUntouched) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"printf", "%s|", "$(id)", "a b", ";", "*"}, 0, "$(id)|a b|;|*|"},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n"},
      {{"no-such-program-here"}, -1, ""},
  };
  for (const Case& c : cases) {
    // The old text must go even when no program starts: the third case expects an empty string.
    std::string out = "stale";
    EXPECT_EQ(sys_spawn_wait(c.argv, &out), c.status) << c.argv[0];
    EXPECT_EQ(out, c.out) << c.argv[0];
  }
  EXPECT_EQ(sys_spawn_wait({}, nullptr), -1);
  // A child ended by a signal has no exit status of its own and gives the same -1 as a failed
  // start.
  std::vector<std::string> killed = {"sh", "-c", "kill -9 $$"};
  EXPECT_EQ(sys_spawn_wait(killed, nullptr), -1);
}

TEST(SpawnWait, OutputIsBounded) {
  std::vector<std::string> argv = {"head", "-c", std::to_string(kSpawnMaxOutput * 2), "/dev/zero"};
  std::string out;
  // Status 0 means head could write everything. Were the pipe closed at the limit, SIGPIPE would
  // kill it and the result would be -1.
  EXPECT_EQ(sys_spawn_wait(argv, &out), 0);
  EXPECT_EQ(out.size(), kSpawnMaxOutput);
}

std::set<int> open_fds(pid_t pid) {
  std::set<int> fds;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::stoi(e->d_name));
  }
  closedir(d);
  return fds;
}

// The relaunched run-time must be able to bind the tuning port the old
// process held, so nothing it inherited may stay open, close-on-exec or not.
TEST(SpawnDetached, NewSessionWithoutInheritedDescriptors) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);  // deliberately not close-on-exec
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  // Port 0 let the kernel choose. This reads the chosen port back into addr, which the second bind
  // uses.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  std::vector<std::string> argv = {"/bin/sleep", "30"};
  pid_t pid = sys_spawn_detached(argv, true);
  ASSERT_GT(pid, 0);
  std::set<int> fds;
  // Before exec the link still names the test binary, so its descriptors would be counted. After
  // about 5 seconds (1000 times 5 ms) the loop gives up, fds stays empty and the check below
  // fails.
  for (int i = 0; i < 1000; ++i) {  // until exec has happened, even on a busy machine
    char exe[64] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (readlink(link.c_str(), exe, sizeof exe - 1) > 0 &&
        std::string(exe).find("sleep") != std::string::npos) {
      fds = open_fds(pid);
      break;
    }
    usleep(5 * 1000);
  }
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(getsid(pid), pid);

  close(listener);
  int again = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(bind(again, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(again);

  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The relaunch runs on a thread that has the stop signals blocked; the new
// process must still stop on SIGTERM.
TEST(SpawnDetached, ChildStartsWithNoSignalBlocked) {
  char tmpl[] = "/tmp/tarvend_sigmask_XXXXXX";
  static std::string dir;
  dir = mkdtemp(tmpl);
  static pid_t pid = -1;
  auto routine = [](void*) -> void* {
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "grep ^SigBlk /proc/self/status > " + dir + "/mask"};
    pid = sys_spawn_detached(argv, true);
    return nullptr;
  };
  os_thread_join(os_thread_start("spawner", kOsStack512, os_prio_normal(), routine, nullptr));
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  FILE* f = std::fopen((dir + "/mask").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "SigBlk:\t0000000000000000\n");
  unlink((dir + "/mask").c_str());
  rmdir(dir.c_str());
}

TEST(SpawnDetached, RelaunchRunsTheKeptArgumentVector) {
  char tmpl[] = "/tmp/tarvend_relaunch_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string out = dir + "/args";
  // sh takes the word after the script as $0, so only "-n", "x y" and "-e" reach "$@".
  saved_args = {"/bin/sh", "-c", "printf '%s|' \"$@\" > " + out, "sh", "-n", "x y", "-e"};
  pid_t pid = sys_relaunch_self();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(sys_relaunch_self(), -1);
  FILE* f = std::fopen(out.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "-n|x y|-e|");
  unlink(out.c_str());
  rmdir(dir.c_str());
  sys_settings_reset();
}

int stop_calls = 0;
void count_stop() { ++stop_calls; }

TEST(StopSignal, HandlerOnlyFlagsAndTheIdleLoopHandsOnOnce) {
  stop_calls = 0;
  sys_signals_install();
  sys_idle_loop(count_stop, 1);
  EXPECT_EQ(stop_calls, 0);
  // Two signals leave a flag of 1, not a count, and the later loop makes one callback for both.
  raise(SIGTERM);
  raise(SIGINT);
  EXPECT_EQ(sys_stop_signalled(), 1);
  sys_idle_loop(count_stop, 3);
  EXPECT_EQ(stop_calls, 1);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

}  // namespace
