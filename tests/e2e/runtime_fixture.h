#pragma once

#include <initializer_list>

// The real run-time as a child process: started with its output in a file,
// watched through that file and the tuning port, and always stopped by its
// pid. Every wait is bounded.

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/ports.h"
#include "tools/composer.h"

// TARVEND_BIN_DIR + "/" + name.
std::string e2e_bin(const char* name);

// A fresh directory under /tmp, removed with everything in it.
class E2eDir {
 public:
  E2eDir();
  ~E2eDir();
  E2eDir(const E2eDir&) = delete;
  E2eDir& operator=(const E2eDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class RtProcess {
 public:
  RtProcess() = default;
  ~RtProcess() { stop(); }
  RtProcess(const RtProcess&) = delete;
  RtProcess& operator=(const RtProcess&) = delete;

  // Starts tarvend with args; stdout and stderr are appended to log_path.
  bool start(const std::vector<std::string>& args, const std::string& log_path);
  // Takes over a process this test adopted (a relaunched run-time).
  void adopt(pid_t pid, const std::string& log_path);
  pid_t pid() const { return pid_; }
  // Sends sig to the process; nothing when there is none (a kill of -1 or 0
  // would reach every process of the user or the test's own group).
  bool signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

  // The log so far.
  std::string log() const;
  // Waits until text occurs at least count times in the log.
  bool wait_log(const std::string& text, int count, int timeout_ms) const;
  // Waits for the exit: its status (a signal death as 128 + signal), or -1
  // when the process is still running at the deadline.
  int wait_exit(int timeout_ms);
  bool running() const { return pid_ > 0; }
  // SIGTERM, then SIGKILL when it does not go within a few seconds.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

// Runs a peer script (args[0] is the interpreter) that prints "done" once its
// steps are through, waiting at most timeout_ms; its output.
std::string e2e_run_peer(const std::vector<std::string>& args, const std::string& log_path, int timeout_ms);
// SIGTERM: the orderly stop must end the run-time with status 0 within exit_ms.
void e2e_stop_runtime(RtProcess& rt, int exit_ms = 3000);

// Makes this test process the reaper of orphaned descendants, so a run-time
// relaunched by one of our children becomes our child.
void e2e_become_subreaper();
// A child of ours that is not in known, waited for up to timeout_ms; -1 if none.
pid_t e2e_wait_new_child(const std::set<pid_t>& known, int timeout_ms);

// Stops every child still left (a relaunch a failed test did not adopt), by pid.
void e2e_stop_children();

// The test project: a task, the system element, a shift of the uptime by
// its constant, a sum and an AND over the results.
struct E2eProject {
  bool system_element = true;
  uint32_t target_id = 65538;
  std::string target_name = "KESTRELBASE";
  bool target_name_nul = true;  // false: the name runs to the block's end
  uint32_t info_size = 32;  // tells projects apart through the project information
  uint32_t shift = 1;       // constant 1 of tag 3
};
inline constexpr uint16_t kE2eShiftTag = 3;

MkBytes e2e_project_image(const E2eProject& p);
// Slot 1014 holds the image and the state names it active.
bool e2e_write_slots(const std::string& dir, const MkBytes& image);
// The state file's flags byte, or -1 when it cannot be read.
int e2e_state_flags(const std::string& dir);

// The run-time's argument vector for a console run on dir and port.
std::vector<std::string> e2e_args(const std::string& dir_or_file, uint16_t port, bool tuning_only = false);
