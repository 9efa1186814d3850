#pragma once

// A small running network for the execution-task tests: stand-in element
// types (a probe that counts or holds a value, a task definition, a macro
// instance that runs its children), a recorder in place of the tuning
// link's frame builders, and a capture of the log.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/exsys.h"
#include "elements/elem_code.h"
#include "tools/composer.h"

constexpr uint8_t kTypeProbe = 60;

// Probe settings (bytes 6 and 7 of its record).
enum ProbeMode : uint8_t {
  kProbeCount = 0,  // writes its run count to outputs 1 and 2 (2 is hidden)
  kProbeHold = 1,   // writes 5 to output 1 every run
  kProbeSink = 2,   // writes nothing
};

struct ProbeTag {
  TagHeader head;
  uint8_t mode;
  uint8_t sleep_ms;
  uint32_t count;  // the probe's own run count (its thread only)
  std::atomic<int> inside;
};

enum class Ev { Run, Result, Value, Element, PrepCon, ForcedCon, TagParam, Paused };

struct Event {
  Ev kind;
  std::string thread;
  uint8_t seq = 0;
  uint16_t id = 0;      // tag or link id
  uint32_t extra = 0;   // result code, forced flag, constant number, options
  uint16_t mask = 0;
  Value value{};        // reported value, or the probe's input 1 when it ran
  bool has_input = false;
};

// One ordered log of everything the tasks did that a test looks at.
class Recorder {
 public:
  void add(Event e);
  std::vector<Event> all();
  std::vector<Event> since(size_t first);
  size_t size();
  void clear();
  // Waits (bounded) until pred holds for the log.
  bool wait(const std::function<bool(const std::vector<Event>&)>& pred, int ms = 2000);

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

Recorder& recorder();
std::string thread_name();
size_t count_of(const std::vector<Event>& log, Ev kind, uint16_t id);

// Runs of notices the tasks handed over (not counting pushes of nothing),
// the largest run, and what the recorder answers them (0 taken).
uint32_t notice_runs();
uint32_t largest_notice_run();
void notice_runs_answer(uint8_t answer);

// The log lines written while a test runs.
std::vector<std::string> log_lines();
bool log_has(const std::string& text);

class ExsysFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the network from a section stream.
  void build(std::vector<MkSection> stream);
  // Starts one task per task-definition tag, in tag-space order.
  void start(uint16_t queue_length = 10);
  void stop();

  static MkTag task_def(uint16_t id, uint16_t cycle) { return mk_tag(kElemTaskDef, id, cycle, 0); }
  static MkTag probe(uint16_t id, uint16_t period, uint8_t task, ProbeMode mode = kProbeCount,
                     uint8_t sleep_ms = 0) {
    return mk_tag(kTypeProbe, id, period, task, MkBytes{mode, sleep_ms});
  }
  static MkTag macro(uint16_t id, uint16_t period, uint8_t task, uint8_t macro_id) {
    return mk_tag(kTypeMacroInstance, id, period, task, MkBytes{macro_id});
  }

  ProbeTag* probe_of(uint16_t id);
  Link* link_of(uint16_t id) { return link_find_by_id(id); }
  // Requests a trace change and checks that it was taken.
  void trace(uint8_t request, uint32_t argument = 0, uint8_t seq = 0);
  // The same, and the size of the log at the moment the request took effect:
  // no task is in a pass or a message while it is taken.
  size_t trace_cut(uint8_t request, uint32_t argument = 0, uint8_t seq = 0);
  // Waits (bounded) until every task has handled what was posted to it so
  // far: queues are first in, first out.
  bool settle(int ms = 2000);
  // Waits (bounded) for the trace state.
  bool wait_state(uint32_t state, int ms = 2000);
  // Waits (bounded) until the probe has run n more times.
  bool wait_runs(uint16_t id, size_t n, int ms = 2000);

  MkBytes image_;
  bool started_ = false;
};
