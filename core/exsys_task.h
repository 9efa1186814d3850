#pragma once

// The task record and the run locks, shared by the task loop (exsys.cpp) and
// the trace passes and control requests (exsys_trace.cpp).

#include <atomic>
#include <cstdint>

#include "core/exsys.h"
#include "platform/os_queue.h"
#include "platform/os_thread.h"
#include "platform/os_time.h"

struct ExsysTask {
  uint8_t id;
  OsThread thread;  // 0 when none
  bool has_thread;
  OsCountdown deadline;
  uint32_t cycle;  // ms, at least 1
  uint32_t run;    // 1: the pass follows the drain
  OsQueue* queue;  // none when making it failed; senders read it under the post lock
  TagIter position;
  uint32_t trace_clock;  // 0: the tick is used
  uint32_t trace_start;
  uint32_t trace_step;
  uint16_t stop_tag;  // 0 for none
  uint8_t sequence;
  // The realtime trace's notices of the pass under way, handed over in runs
  // (none when the buffer could not be had: each notice then goes alone).
  ExsysNotice* notices;
  uint16_t notice_count;
};

// The trace state, written by the tuning thread under every run lock and by
// task 0 (between two non-zero states only), read by anyone.
extern std::atomic<uint32_t> exsys_trace_state;

ExsysTask* exsys_task_get(uint8_t id);
OsMutex* exsys_run_lock(uint8_t id);
const ExsysTuningHooks& exsys_hooks();

// Holds the run locks for one pass or one message: the task's own while the
// trace is off, every one (in index order) while it is on or when asked. The
// state can change between off and on only under every run lock, so it stays
// on the side it was read on while any run lock is held.
class ExsysRunSection {
 public:
  explicit ExsysRunSection(ExsysTask* task) : task_(task) { enter(); }
  ~ExsysRunSection() { leave(); }
  ExsysRunSection(const ExsysRunSection&) = delete;
  ExsysRunSection& operator=(const ExsysRunSection&) = delete;

  void enter();
  void enter_all();
  void leave();
  bool all() const { return all_; }

 private:
  ExsysTask* task_;
  bool held_ = false;
  bool all_ = false;
};

// Every run lock in index order, for a thread outside the tasks.
class ExsysAllRunLocks {
 public:
  ExsysAllRunLocks();
  ~ExsysAllRunLocks();
  ExsysAllRunLocks(const ExsysAllRunLocks&) = delete;
  ExsysAllRunLocks& operator=(const ExsysAllRunLocks&) = delete;

 private:
  uint8_t count_;
};

// The tick as the trace clock counts it: modulo 0xFFFFFFFF, never 0 (0 means
// that the tick is used).
uint32_t exsys_clock_add(uint32_t clock, uint32_t ms);

// Posts one message with its own copy of the data to one task: 0, -3 when
// the copy cannot be made, 24 when the task has no queue or it is full.
[[nodiscard]] int32_t exsys_post_message(uint8_t task, uint8_t type, const void* data, uint32_t size);

// Moves the position to the stop tag and clears it, when one is set.
void exsys_reposition(ExsysTask* task);

// One normal pass of the task: its own due top-level tags from the position
// on, reporting changed links when state (the trace state) is not off.
void exsys_normal_pass(ExsysTask* task, uint32_t state);

// Collects one notice of the pass on the calling task's thread; false when
// the thread is no task or has no buffer (the caller then sends it alone).
[[nodiscard]] bool exsys_notice_put(uint16_t link_id, uint8_t forced, const Value& value);
// Hands the task's collected notices over and pushes out what still waits.
void exsys_notices_flush(ExsysTask* task);

// The trace passes of task 0.
void exsys_trace_tag_pass(ExsysTask* task);
void exsys_trace_time_pass(ExsysTask* task);

// Handlers of the control messages (data checked by the caller's table).
void exsys_msg_prep_con(ExsysTask* task, const ExsysMsg& msg);
void exsys_msg_forced_con(ExsysTask* task, const ExsysMsg& msg);
void exsys_msg_tag_param(ExsysTask* task, const ExsysMsg& msg);

// Message data records.
struct ExsysPrepConMsg {
  uint8_t sequence;
  Link* link;
  uint8_t set;
  uint8_t options;
  uint16_t mask;
};
struct ExsysForcedConMsg {
  uint8_t sequence;
  Link* link;
  uint8_t mode;
  CompactValue value;
};
struct ExsysTagParamMsg {
  uint8_t sequence;
  ParamRecord* row;
  uint8_t write;
  CompactValue value;
};
struct ExsysStopTagMsg {
  uint8_t sequence;
  uint16_t tag_id;
};
