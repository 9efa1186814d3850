// Trace modes and control requests: the state machine that the tuning link
// drives, the trace passes task 0 makes while the other tasks halt, and the
// prepared-connection, forced-connection and tag-parameter requests.

#include <cstring>
#include <initializer_list>

#include "core/exsys.h"
#include "core/exsys_task.h"
#include "core/log.h"
#include "core/network_build.h"

namespace {

constexpr uint8_t kNotSent = 0x80;

bool state_in(uint32_t state, std::initializer_list<uint32_t> states) {
  for (uint32_t s : states)
    if (s == state) return true;
  return false;
}

bool is_traced(const TagHeader* tag) { return tag->type == nullptr || !tag->type->untraced; }

// 40 unless some tag is traced.
bool nothing_to_trace() {
  for (TagIter it = tag_iter_first(); !tag_iter_end(it); it = tag_iter_next(it))
    if (is_traced(it.tag)) return false;
  return true;
}

// Broadcasts: exsys_send_message logs each task it could not reach.
void send_all(uint8_t type) { (void)exsys_send_message(type, nullptr, 0); }

void send_all_u32(uint8_t type, uint32_t value) { (void)exsys_send_message(type, &value, sizeof value); }

void send_all_stop_tag(uint8_t type, uint8_t sequence, uint32_t tag_id) {
  const ExsysStopTagMsg data{sequence, static_cast<uint16_t>(tag_id)};
  (void)exsys_send_message(type, &data, sizeof data);
}

// While task 0 runs every tag, or everything is paused, requests go to task
// 0; otherwise to the task that owns what they change.
uint8_t route(uint8_t owner_task) {
  return state_in(exsys_trace_state.load(), {kTraceByTag, kTraceByTime, kTracePaused}) ? 0 : owner_task;
}

[[nodiscard]] int32_t post_request(uint8_t owner_task, uint8_t type, const void* data, uint32_t size, const char* who) {
  const uint8_t task = route(owner_task);
  const int32_t answer = exsys_post_message(task, type, data, size);
  if (answer == kExsysQueueFull && dbg_error_on())
    dbg_printf("%s: Queue for ExSys task%d is full\n", who, int(task));
  return answer;
}

[[nodiscard]] uint8_t report(uint16_t link_id, uint8_t flags, const Value& value) {
  const ExsysTuningHooks& hooks = exsys_hooks();
  if (hooks.notify_value == nullptr) return kNotSent;
  return hooks.notify_value(link_id, (flags & kLinkForced) ? 1 : 0, value);
}

void send_result(uint8_t sequence, uint8_t code) {
  const ExsysTuningHooks& hooks = exsys_hooks();
  if (hooks.send_result != nullptr) hooks.send_result(sequence, code);
}

}  // namespace

uint32_t exsys_get_trace_mode() { return exsys_trace_state.load(); }

// The normal pass collects its notices and hands them over in runs.
uint8_t exsys_trace_put_0(uint16_t link_id, uint8_t flags, const Value& value) {
  if (exsys_notice_put(link_id, (flags & kLinkForced) ? 1 : 0, value)) return 0;
  return report(link_id, flags, value);
}

uint8_t exsys_trace_put_1(uint16_t link_id, uint8_t flags, const Value& value) {
  return report(link_id, flags, value);
}

void exsys_trace_begin() { send_all(kMsgTraceMark); }

// Every run lock is held while a request posts its messages and sets the
// state, so no task is in a pass or a message meanwhile and each pass sees
// the state together with the messages that belong to it.
uint8_t exsys_set_trace_mode(uint8_t sequence, uint8_t request, uint32_t argument) {
  ExsysAllRunLocks locks;
  const uint32_t state = exsys_trace_state.load();
  switch (static_cast<ExsysTraceRequest>(request)) {
    case kTraceReqOff:
      if (state == kTraceOff) return kExsysOk;
      send_all(kMsgTraceUnmark);
      send_all(kMsgTraceOff);
      if (dbg_info_on()) dbg_printf("Trace mode is off\n");
      exsys_trace_state.store(kTraceOff);
      return kExsysOk;
    case kTraceReqRealtime:
      if (state == kTraceRealtime) return kExsysModeRefused;
      if (dbg_info_on()) dbg_printf("Trace mode realtime is on\n");
      send_all(kMsgTraceMark);
      send_all(kMsgResume);
      exsys_trace_state.store(kTraceRealtime);
      return kExsysOk;
    case kTraceReqByTime:
      if (!state_in(state, {kTraceOff, kTracePaused})) return kExsysModeRefused;
      if (dbg_info_on()) dbg_printf("Trace mode by time is on with step %d msec\n", int(argument));
      send_all(kMsgHalt);
      send_all(kMsgTraceMark);
      send_all_u32(kMsgTraceByTime, argument);
      exsys_trace_state.store(kTraceByTime);
      return kExsysOk;
    case kTraceReqByTag:
      if (nothing_to_trace()) return kExsysNothingToTrace;
      if (!state_in(state, {kTraceOff, kTracePaused})) return kExsysModeRefused;
      if (dbg_info_on()) dbg_printf("Trace mode by tag is on\n");
      send_all(kMsgHalt);
      send_all(kMsgTraceMark);
      send_all_u32(kMsgTraceByTag, argument);
      exsys_trace_state.store(kTraceByTag);
      return kExsysOk;
    case kTraceReqNextStep:
      if (!state_in(state, {kTraceByTag, kTraceByTime})) return kExsysStepRefused;
      send_all(kMsgNextStep);
      if (dbg_info_on()) dbg_printf("Trace to next step\n");
      return kExsysOk;
    case kTraceReqStopAt:
      if (state != kTraceRealtime) return kExsysStopRefused;
      send_all_stop_tag(kMsgStopTag, sequence, argument);
      return kExsysOk;
    case kTraceReqStepTo:
      if (state != kTraceByTag) return kExsysStepRefused;
      exsys_trace_state.store(kTraceStepTo);
      send_all_stop_tag(kMsgStepToTag, sequence, argument);
      return kExsysOk;
  }
  return kExsysOk;
}

// ---- trace passes of task 0 ----

// Trace by tag (and stepping to a tag): one due top-level tag of any task per
// step, announced before it runs and its links reported after. One sweep of
// the tag space at most per round: a step that finds nothing to run stays
// pending, and the queue is drained again before the next sweep.
void exsys_trace_tag_pass(ExsysTask* task) {
  if (task->trace_clock == 0) task->trace_clock = exsys_clock_add(os_tick_get(), 0);
  const uint32_t budget = tag_space_get().count;
  for (uint32_t examined = 0; examined < budget; ++examined) {
    if (tag_iter_end(task->position)) task->position = tag_iter_first();
    if (tag_iter_end(task->position)) return;
    TagHeader* tag = task->position.tag;
    bool step_done = false;
    if (tag->parent == nullptr && tag_is_due(task->trace_clock, tag)) {
      const bool traced = is_traced(tag);
      const ExsysTuningHooks& hooks = exsys_hooks();
      if (traced && hooks.notify_trace_element != nullptr) hooks.notify_trace_element(tag->id);
      tag_run(tag, task->trace_clock);
      if (traced) {
        tag_out_links_report(tag, exsys_trace_put_1, 1);
        const uint32_t state = exsys_trace_state.load();
        step_done = state == kTraceByTag || (state == kTraceStepTo && tag->id == task->stop_tag);
      }
    }
    task->position = tag_iter_next(task->position);
    if (tag_iter_end(task->position))
      task->trace_clock = exsys_clock_add(task->trace_clock, task->cycle);
    if (step_done) {
      exsys_trace_state.store(kTraceByTag);
      task->run = 0;
      return;
    }
  }
}

// Trace by time: passes over every task's tags on the trace clock; once the
// step has passed, every top-level tag's links are reported and task 0 waits
// for the next step.
void exsys_trace_time_pass(ExsysTask* task) {
  if (task->trace_clock == 0) task->trace_clock = task->trace_start = exsys_clock_add(os_tick_get(), 0);
  for (; !tag_iter_end(task->position); task->position = tag_iter_next(task->position)) {
    TagHeader* tag = task->position.tag;
    if (tag->parent == nullptr && tag_is_due(task->trace_clock, tag)) tag_run(tag, task->trace_clock);
  }
  task->trace_clock = exsys_clock_add(task->trace_clock, task->cycle);
  if (os_tick_diff(task->trace_clock, task->trace_start) < task->trace_step) return;
  task->run = 0;
  task->trace_start = task->trace_clock;
  for (TagIter it = tag_iter_first(); !tag_iter_end(it); it = tag_iter_next(it))
    if (it.tag->parent == nullptr) tag_out_links_report(it.tag, exsys_trace_put_1, 1);
}

// ---- control requests ----

uint8_t exsys_ctrl_prep_con(uint8_t sequence, uint16_t link_id, uint8_t set, uint8_t options, uint16_t mask) {
  if (os_event_test(&evnCompletion)) return kExsysStopping;
  Link* link = link_find_by_id(link_id);
  if (link == nullptr) return kExsysNoLink;
  options &= 1;
  if (set != 0) {
    LinkConfig cfg;
    {
      OsMutexGuard lock(&mutexStorage);
      cfg = link_cfg(*link);
    }
    if (options == cfg.options && mask == cfg.quality_mask) return kExsysNoChange;
  }
  const ExsysPrepConMsg data{sequence, link, set, options, mask};
  const int32_t answer = post_request(link->src->task, kMsgPrepCon, &data, sizeof data, "exsys_set_prep_con");
  return static_cast<uint8_t>(answer);  // -3 goes out as 253
}

int32_t exsys_ctrl_forced_con(uint8_t sequence, uint16_t link_id, uint8_t mode, CompactValue value) {
  if (os_event_test(&evnCompletion)) return kExsysStopping;
  Link* link = link_find_by_id(link_id);
  if (link == nullptr) return kExsysNoLink;
  const ExsysForcedConMsg data{sequence, link, mode, value};
  return post_request(link->src->task, kMsgForcedCon, &data, sizeof data, "exsys_ctrl_forced_con");
}

int32_t exsys_ctrl_tag_param(uint8_t sequence, uint16_t tag_id, uint8_t number, uint8_t write,
                             CompactValue value) {
  if (os_event_test(&evnCompletion)) return kExsysStopping;
  TagHeader* tag = tag_find_in_parent(tag_id, nullptr);
  if (tag == nullptr) return kExsysNoTag;
  ParamRecord* row = tag_find_param(tag, number).row;
  if (row == nullptr) return kExsysNoParam;
  const ExsysTagParamMsg data{sequence, row, write, value};
  return post_request(tag->task, kMsgTagParam, &data, sizeof data, "exsys_ctrl_tag_param");
}

// The control messages run under every run lock: the link or constant may
// belong to a task other than the one that handles the request.

void exsys_msg_prep_con(ExsysTask* /*task*/, const ExsysMsg& msg) {
  ExsysPrepConMsg m;
  std::memcpy(&m, msg.data, sizeof m);
  if (m.link == nullptr) return;
  if (m.set != 0) {
    send_result(m.sequence, link_set_options(m.link, m.options, m.mask));
    return;
  }
  LinkConfig cfg;
  {
    OsMutexGuard lock(&mutexStorage);
    cfg = link_cfg(*m.link);
  }
  const ExsysTuningHooks& hooks = exsys_hooks();
  if (hooks.reply_prep_con != nullptr) hooks.reply_prep_con(m.sequence, cfg.id, cfg.options, cfg.quality_mask);
}

void exsys_msg_forced_con(ExsysTask* /*task*/, const ExsysMsg& msg) {
  ExsysForcedConMsg m;
  std::memcpy(&m, msg.data, sizeof m);
  if (m.link == nullptr) return;
  if (m.mode == kLinkForce || m.mode == kLinkRelease) {
    send_result(m.sequence, link_force(m.link, m.mode, m.value));
    return;
  }
  if (m.mode != 0) return;
  const bool forced = (m.link->flags & kLinkForced) != 0;
  CompactValue state{m.link->current.type, {}};
  if (forced) std::memcpy(state.raw, m.link->current.raw, sizeof state.raw);
  const ExsysTuningHooks& hooks = exsys_hooks();
  if (hooks.reply_forced_con != nullptr)
    hooks.reply_forced_con(m.sequence, link_cfg(*m.link).id, state, forced ? 1 : 0);
}

void exsys_msg_tag_param(ExsysTask* /*task*/, const ExsysMsg& msg) {
  ExsysTagParamMsg m;
  std::memcpy(&m, msg.data, sizeof m);
  if (m.row == nullptr) return;
  if (m.write != 0) {
    param_write(m.row, &m.value);
    send_result(m.sequence, 0);
    return;
  }
  ParamConfig cfg;
  {
    OsMutexGuard lock(&mutexStorage);
    cfg = param_cfg(*m.row);
  }
  const ExsysTuningHooks& hooks = exsys_hooks();
  if (hooks.reply_tag_param != nullptr) hooks.reply_tag_param(m.sequence, m.row->owner->id, cfg.number, cfg.value);
}
