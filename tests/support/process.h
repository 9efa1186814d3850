#pragma once

// Child processes for the tests and benchmarks: arguments built before the
// fork, descriptors close-on-exec, every wait bounded, and a signal only ever
// sent to a pid above 0.

#include <sys/types.h>

#include <string>
#include <vector>

namespace support {

// Where a child's streams go; stdin is always /dev/null.
struct SpawnIo {
  int out = -1;                    // stdout: this descriptor, or /dev/null when < 0
  int err = -1;                    // stderr: this descriptor, or /dev/null when < 0
  bool search_path = false;        // execvp instead of execv
};

// Starts argv; -1 when it could not fork. The caller's descriptors stay open.
[[nodiscard]] pid_t spawn(const std::vector<std::string>& argv, const SpawnIo& io);

// Waits up to ms for pid to end; true with *status when it did.
[[nodiscard]] bool wait_pid(pid_t pid, int ms, int* status = nullptr);

// SIGTERM, up to term_ms for it to leave, then SIGKILL and a final wait; pid
// becomes -1. Returns the wait status, or -1 when there was no child.
int stop_pid(pid_t& pid, int term_ms = 2000);

// Up to ms for pid to end by itself, then SIGKILL and a final wait; pid
// becomes -1. Returns the wait status, or -1 when there was no child.
int finish_pid(pid_t& pid, int ms);

// A child process with its standard output on a pipe. The destructor stops
// it by its pid: SIGTERM, then SIGKILL when it does not leave within 2 s.
class Child {
 public:
  Child() = default;
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // err_path: the file stderr is appended to ("/dev/null" discards it).
  bool start(const std::vector<std::string>& argv, bool search_path = false,
             const std::string& err_path = "/dev/null");
  // Waits (bounded) for output that contains text.
  bool wait_line(const std::string& text, int ms);
  // Everything it printed until it ended or ms ran out; then stops it.
  std::string output(int ms);
  void stop();
  pid_t pid() const { return pid_; }
  int out_fd() const { return out_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string seen_;
};

}  // namespace support
