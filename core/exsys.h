#pragma once

// The execution tasks: up to ten threads, each with a cycle time and a
// bounded message queue. Every round a task drains its queue until one cycle
// has passed and then runs, in tag-space order, the due top-level tags of its
// own. Other threads never touch tags: they hand work to the owning task
// (exsys_invoke, the trace and control requests), which runs it between two
// passes.
//
// Run locks: each task holds its own run lock for every pass and every
// message it handles. While a trace is on (state not 0), and for the
// messages that touch links or constants of other tasks, a task takes every
// run lock instead, always in index order, so two threads never run the
// same tag or write the same link. exsys_set_trace_mode takes every run lock
// itself: it is called from outside the tasks, never holding mutexSocket
// (the tasks send replies under their run locks).

#include <cstdint>

#include "core/tag_model.h"
#include "core/tag_services.h"
#include "core/value.h"

constexpr uint8_t kExsysTaskMax = 10;
// exsys_invoke's task number for every task.
constexpr uint8_t kExsysAllTasks = 255;

// Message types of a task's queue.
enum ExsysMsgType : uint8_t {
  kMsgInvoke = 1,
  kMsgTraceMark = 7,
  kMsgTraceUnmark = 8,
  kMsgHalt = 9,
  kMsgResume = 10,
  kMsgTraceByTag = 11,
  kMsgTraceByTime = 12,
  kMsgNextStep = 13,
  kMsgPrepCon = 14,
  kMsgForcedCon = 15,
  kMsgTagParam = 16,
  kMsgStopTag = 17,
  kMsgPause = 18,
  kMsgTraceOff = 19,
  kMsgStepToTag = 20,
};
constexpr uint8_t kMsgTypeCount = 21;

// Invoke type codes.
constexpr uint8_t kInvokeLinkWrite = 51;
constexpr uint8_t kInvokeMqttMessage = 101;
constexpr uint8_t kInvokeMqttPublish = 103;
constexpr uint8_t kInvokeMqttConnected = 104;
constexpr uint8_t kInvokeMqttDisconnected = 105;
constexpr uint8_t kInvokeModbusData = 202;
constexpr uint8_t kInvokeModbusException = 203;
constexpr uint8_t kInvokeModbusSlave = 204;

// Results of the trace and control requests.
constexpr int32_t kExsysOk = 0;
constexpr int32_t kExsysNoChange = 16;
constexpr int32_t kExsysNoTag = 21;
constexpr int32_t kExsysNoLink = 22;
constexpr int32_t kExsysNoParam = 23;
constexpr int32_t kExsysQueueFull = 24;
constexpr int32_t kExsysStepRefused = 27;
constexpr int32_t kExsysModeRefused = 28;
constexpr int32_t kExsysStopRefused = 39;
constexpr int32_t kExsysNothingToTrace = 40;
constexpr int32_t kExsysStopping = 36;
constexpr int32_t kExsysNoMemory = -3;

// Trace requests (exsys_set_trace_mode) and trace states
// (exsys_get_trace_mode): two different numberings.
enum ExsysTraceRequest : uint8_t {
  kTraceReqOff = 0,
  kTraceReqRealtime = 1,
  kTraceReqByTime = 2,
  kTraceReqByTag = 3,
  kTraceReqNextStep = 4,
  kTraceReqStopAt = 5,
  kTraceReqStepTo = 6,
};
enum ExsysTraceState : uint32_t {
  kTraceOff = 0,
  kTraceByTag = 1,
  kTraceByTime = 2,
  kTraceRealtime = 3,
  kTracePaused = 4,
  kTraceStepTo = 5,
};

// One value notice of a realtime trace, as a pass collects it.
struct ExsysNotice {
  uint16_t link_id;
  uint8_t forced;
  Value value;
};

// Notices a task collects before it hands them over in one run.
constexpr uint16_t kExsysNoticeBatch = 1024;

// The tuning link's frame builders, as the tasks call them; the system start
// hands in the real ones, tests a recorder. Each answers 0 when the frame
// went out.
struct ExsysTuningHooks {
  uint8_t (*send_result)(uint8_t sequence, uint8_t code);
  uint8_t (*notify_value)(uint16_t link_id, uint8_t forced, const Value& value);
  uint8_t (*notify_trace_element)(uint16_t tag_id);
  uint8_t (*reply_tag_param)(uint8_t sequence, uint16_t tag_id, uint8_t number, CompactValue value);
  uint8_t (*reply_prep_con)(uint8_t sequence, uint16_t link_id, uint8_t options, uint16_t mask);
  uint8_t (*reply_forced_con)(uint8_t sequence, uint16_t link_id, CompactValue value, uint8_t forced);
  uint8_t (*notify_trace_paused)(uint8_t sequence, uint16_t tag_id);
  // Optional: a run of value notices in their order, written in as few
  // writes as it can and never waiting for the tool; count 0 only pushes out
  // what still waits. Without it every notice goes through notify_value.
  uint8_t (*notify_values)(const ExsysNotice* notices, uint32_t count);
};

// What the system start hands over for each task.
struct ExsysTaskDesc {
  uint16_t queue_length;
  int (*priority)();  // the thread's priority level
  uint16_t stack_size;
  uint32_t cycle;          // ms
  uint32_t reduced_cycle;  // cycle * 8 / 10
};

// A queue item. The data, when there is any, is a heap block of size bytes
// made by the sender and freed by the receiving task.
struct ExsysMsg {
  uint8_t type;
  uint32_t size;
  void* data;
};

// Runs inside a task: (task id, type code, size, data copy).
using ExsysHandler = TagTaskHandler;

// Message 1's data: the record and its copy of the caller's data, one block.
struct ExsysInvoke {
  uint8_t code;
  uint32_t size;
  uint8_t* data;
  ExsysHandler handler;
};

// Message 51's data.
struct ExsysLinkWrite {
  Link* link;
  Value value;
};

// ---- tasks (exsys.cpp) ----

// Gives the tag space the cross-task write, change and task-call hooks and
// keeps a copy of the tuning builders (none: replies and notices are dropped).
void exsys_register_hooks(const ExsysTuningHooks* hooks);
uint8_t exsys_trace_active();
// True on a task's own thread, between its passes, while that task makes
// normal passes: a handler may then run a tag of it at once. In the trace
// modes the tool decides when tags run.
bool exsys_handler_may_run_tags();

void exsys_post_link_write(uint8_t task, Link* link, const Value& value);
[[nodiscard]] uint8_t exsys_run_link_write(uint8_t task, uint8_t code, uint32_t size, void* data);

// Runs handler inside one task, or inside every task for 255, each with its
// own copy of the data. Answers how many tasks it was posted to: 0 when
// nothing was posted (no handler, stopping, no such task, no memory, full
// queue).
[[nodiscard]] uint8_t exsys_invoke(uint8_t task, uint8_t code, uint32_t size, const void* data, ExsysHandler handler);

// Posts a message to every task that has a queue, each with its own copy of
// the data. 0, or -3 when a copy could not be made (that task gets nothing).
[[nodiscard]] int32_t exsys_send_message(uint8_t type, const void* data, uint32_t size);

void exsys_mark_task_elements(uint8_t task, uint8_t on);

void exsys_start_tasks(uint16_t n, const ExsysTaskDesc* desc);
// The caller sets evnCompletion first, so every thread leaves within a round.
void exsys_stop_tasks();
uint8_t exsys_task_count();

// ---- trace and control requests (exsys_trace.cpp) ----

uint32_t exsys_get_trace_mode();
[[nodiscard]] uint8_t exsys_set_trace_mode(uint8_t sequence, uint8_t request, uint32_t argument);
[[nodiscard]] uint8_t exsys_ctrl_prep_con(uint8_t sequence, uint16_t link_id, uint8_t set, uint8_t options,
                                          uint16_t mask);
[[nodiscard]] int32_t exsys_ctrl_forced_con(uint8_t sequence, uint16_t link_id, uint8_t mode, CompactValue value);
[[nodiscard]] int32_t exsys_ctrl_tag_param(uint8_t sequence, uint16_t tag_id, uint8_t number, uint8_t write,
                                           CompactValue value);
void exsys_trace_begin();
[[nodiscard]] uint8_t exsys_trace_put_0(uint16_t link_id, uint8_t flags, const Value& value);
[[nodiscard]] uint8_t exsys_trace_put_1(uint16_t link_id, uint8_t flags, const Value& value);
