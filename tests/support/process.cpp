/*
 * Starts child processes, waits for them with a deadline and reads their output through a pipe.
 * Child builds on the free functions: start() passes the pipe's write end to spawn(), wait_line()
 * and output() read the other end, and stop() ends and reaps the process. The pid and descriptor
 * go back to -1 afterwards, so stopping twice is harmless.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace support {

pid_t spawn(const std::vector<std::string>& argv, const SpawnIo& io) {
  if (argv.empty()) return -1;
  // Built before the fork: the child of a threaded process may not allocate.
  std::vector<char*> args;
  // The pointers borrow from argv, which stays alive across the fork.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    // dup2 leaves the copy without close-on-exec, so streams 0 to 2 survive the exec while the
    // originals close.
    if (null_in >= 0) dup2(null_in, 0);
    const int out = io.out >= 0 ? io.out : null_out;
    const int err = io.err >= 0 ? io.err : null_out;
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    if (io.search_path)
      execvp(args[0], args.data());
    else
      execv(args[0], args.data());
    // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers inherited
    // from the parent, which sees exit code 127 and not a failed spawn.
    _exit(127);
  }
  if (null_in >= 0) close(null_in);
  if (null_out >= 0) close(null_out);
  return pid < 0 ? -1 : pid;
}

bool wait_pid(pid_t pid, int ms, int* status) {
  // For waitpid and kill, 0 and negative values mean groups or any child.
  if (pid <= 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      if (status) *status = st;
      return true;
    }
    // Tested after waitpid, so even ms = 0 looks once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int stop_pid(pid_t& pid, int term_ms) {
  if (pid <= 0) return -1;
  int status = 0;
  kill(pid, SIGTERM);
  if (!wait_pid(pid, term_ms, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
  return status;
}

int finish_pid(pid_t& pid, int ms) {
  if (pid <= 0) return -1;
  int status = 0;
  if (!wait_pid(pid, ms, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
  return status;
}

bool Child::start(const std::vector<std::string>& argv, bool search_path, const std::string& err_path) {
  // Ends an earlier child first, whose pid and pipe would otherwise be lost.
  stop();
  seen_.clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t pid = spawn(argv, SpawnIo{.out = fds[1], .err = err, .search_path = search_path});
  if (err >= 0) close(err);
  // While the parent held this end, reading would never reach the end of the output.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return false;
  }
  pid_ = pid;
  out_ = fds[0];
  return true;
}

bool Child::wait_line(const std::string& text, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // seen_ keeps all that was read, so a text split over two reads is found, and one seen earlier
  // answers at once.
  while (seen_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[256];
    const ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string Child::output(int ms) {
  // Holds only what is read from here on; what wait_line() took from the pipe stays in seen_.
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  stop();
  return text;
}

void Child::stop() {
  stop_pid(pid_);
  if (out_ >= 0) close(out_);
  out_ = -1;
}

}  // namespace support
