/*
 * Runs the execution tasks: each thread waits on its message queue for one cycle, then takes what
 * is left, drains pending link writes and makes one pass over its tags. Senders copy their data
 * into a heap block and post it; the receiving task looks the type up in a table, runs the handler
 * under run locks and frees the block. The trace state decides which pass is made and whether a
 * task holds its own run lock or all of them. Start fills the task records before it publishes the
 * count and creates threads; stop joins the threads before it takes the queues away.
 */
#include "core/exsys.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/exsys_task.h"
#include "core/log.h"

std::atomic<uint32_t> exsys_trace_state{kTraceOff};

static_assert(kTagTaskLists == kExsysTaskMax, "one tag list per task");

namespace {

ExsysTask g_tasks[kExsysTaskMax];
// The list must grow with kExsysTaskMax: an entry left out would be zero-initialized, without a
// rank. Index order is also the locking order.
OsMutex g_run_locks[kExsysTaskMax] = {
    OS_MUTEX_RANKED_INIT(lock_rank_run(0)), OS_MUTEX_RANKED_INIT(lock_rank_run(1)),
    OS_MUTEX_RANKED_INIT(lock_rank_run(2)), OS_MUTEX_RANKED_INIT(lock_rank_run(3)),
    OS_MUTEX_RANKED_INIT(lock_rank_run(4)), OS_MUTEX_RANKED_INIT(lock_rank_run(5)),
    OS_MUTEX_RANKED_INIT(lock_rank_run(6)), OS_MUTEX_RANKED_INIT(lock_rank_run(7)),
    OS_MUTEX_RANKED_INIT(lock_rank_run(8)), OS_MUTEX_RANKED_INIT(lock_rank_run(9))};
static_assert(kExsysTaskMax == kLockRun9 - kLockRun0 + 1, "one rank per run lock");
// Gate for senders and for taking all run locks: it is 0 until the task records are filled, and 0
// again once the queues are detached.
std::atomic<uint8_t> g_count{0};
// Guards the queue pointers against the stop: a post never meets a queue
// that is being closed.
OsMutex g_post_lock = OS_MUTEX_RANKED_INIT(kLockPost);
ExsysTuningHooks g_hooks{};
// The task whose thread this is, none on other threads.
thread_local ExsysTask* t_task = nullptr;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using HeapBlock = std::unique_ptr<uint8_t, FreeDeleter>;

// The two failures stay apart because exsys_send_message passes over a task without a queue
// silently but logs a full one.
enum PostResult { kPosted, kQueueFull, kNoQueue };

// Posts without waiting.
[[nodiscard]] PostResult post(uint8_t task, const ExsysMsg& msg) {
  // Only kPosted hands msg.data over to the task; on the other results the caller still owns the
  // block and must free it.
  OsMutexGuard lock(&g_post_lock);
  if (task >= g_count.load() || g_tasks[task].queue == nullptr) return kNoQueue;
  return os_queue_put_item(g_tasks[task].queue, &msg, 0) != 0 ? kPosted : kQueueFull;
}

// Adding 0 still applies the wrap and the zero rule, so a tick of 0 becomes 1 and is not mistaken
// for a stopped trace clock.
uint32_t clock_now() { return exsys_clock_add(os_tick_get(), 0); }

// ---- message handlers ----

void msg_invoke(ExsysTask* task, const ExsysMsg& msg) {
  // The handler's data lies inside the message block, which task_handle frees once the handler
  // returns; a handler that needs it longer must copy it.
  const auto* inv = static_cast<const ExsysInvoke*>(msg.data);
  if (inv->handler != nullptr) inv->handler(task->id, inv->code, inv->size, inv->data);
}

void msg_trace_mark(ExsysTask* task, const ExsysMsg&) { exsys_mark_task_elements(task->id, 1); }
void msg_trace_unmark(ExsysTask* task, const ExsysMsg&) { exsys_mark_task_elements(task->id, 0); }

// The position is left alone and the stop tag dropped, so a later resume carries on from where the
// task stood.
void msg_halt(ExsysTask* task, const ExsysMsg&) {
  task->stop_tag = 0;
  task->sequence = 0;
  task->run = 0;
}

void msg_resume(ExsysTask* task, const ExsysMsg&) {
  task->sequence = 0;
  exsys_reposition(task);
  task->run = 1;
}

// Relies on task_handle having checked that at least four bytes are there.
uint32_t msg_u32(const ExsysMsg& msg) {
  uint32_t v;
  std::memcpy(&v, msg.data, sizeof v);
  return v;
}

void msg_trace_by_tag(ExsysTask* task, const ExsysMsg& msg) {
  task->run = 1;
  exsys_reposition(task);
  task->trace_step = msg_u32(msg);
  // A clock that already runs is kept, so changing the trace mode does not make time jump for the
  // tags.
  if (task->trace_clock == 0) task->trace_clock = clock_now();
}

void msg_trace_by_time(ExsysTask* task, const ExsysMsg& msg) {
  task->run = 1;
  exsys_reposition(task);
  task->trace_step = msg_u32(msg);
  if (task->trace_clock == 0) task->trace_clock = task->trace_start = clock_now();
}

void msg_next_step(ExsysTask* task, const ExsysMsg&) { task->run = 1; }

ExsysStopTagMsg msg_stop_tag_data(const ExsysMsg& msg) {
  ExsysStopTagMsg v;
  std::memcpy(&v, msg.data, sizeof v);
  return v;
}

// Does not touch run: a running task stops when its normal pass reaches the tag, a halted one
// stays halted.
void msg_stop_tag(ExsysTask* task, const ExsysMsg& msg) {
  const ExsysStopTagMsg v = msg_stop_tag_data(msg);
  task->sequence = v.sequence;
  task->stop_tag = v.tag_id;
}

void msg_pause(ExsysTask* task, const ExsysMsg& msg) {
  // A pause that arrives after the trace was switched off (or changed) only
  // halts: it must not bring back a trace state nobody asked for.
  if (task->id != 0 || exsys_trace_state.load() != kTraceRealtime) {
    msg_halt(task, msg);
    return;
  }
  if (dbg_info_on()) dbg_printf("Trace mode is paused\n");
  // Must come before the sequence is cleared, because the notice carries it. The stop tag stays
  // set, so the next exsys_reposition can still move to it.
  if (g_hooks.notify_trace_paused != nullptr) g_hooks.notify_trace_paused(task->sequence, task->stop_tag);
  task->sequence = 0;
  task->run = 0;
  exsys_trace_state.store(kTracePaused);
}

void msg_trace_off(ExsysTask* task, const ExsysMsg&) {
  task->sequence = 0;
  exsys_reposition(task);
  // With the clock at 0 the passes go back to the system tick.
  task->trace_clock = 0;
  task->run = 1;
}

// Unlike the other trace starts this one does not reposition: that would jump straight to the
// target and clear it instead of stepping towards it.
void msg_step_to_tag(ExsysTask* task, const ExsysMsg& msg) {
  const ExsysStopTagMsg v = msg_stop_tag_data(msg);
  task->run = 1;
  task->sequence = v.sequence;
  task->stop_tag = v.tag_id;
}

// One row per message type: its handler, the data it needs (0: none), whether
// only task 0 acts on it, and whether it touches links or constants of other
// tasks (handled under every run lock).
struct MsgKind {
  void (*handle)(ExsysTask* task, const ExsysMsg& msg);
  uint32_t data_size;
  bool task0_only;
  bool all_locks;
};

// The row index is the message type, so the order must match ExsysMsgType. Empty rows have no
// handler and msg_kind rejects them.
constexpr MsgKind kMsgKinds[kMsgTypeCount] = {
    {},
    /* 1 */ {msg_invoke, sizeof(ExsysInvoke), false, false},
    {},
    {},
    {},
    {},
    {},
    /* 7 */ {msg_trace_mark, 0, false, true},
    /* 8 */ {msg_trace_unmark, 0, false, true},
    /* 9 */ {msg_halt, 0, false, false},
    /* 10 */ {msg_resume, 0, false, false},
    /* 11 */ {msg_trace_by_tag, sizeof(uint32_t), true, false},
    /* 12 */ {msg_trace_by_time, sizeof(uint32_t), true, false},
    /* 13 */ {msg_next_step, 0, true, false},
    /* 14 */ {exsys_msg_prep_con, sizeof(ExsysPrepConMsg), false, true},
    /* 15 */ {exsys_msg_forced_con, sizeof(ExsysForcedConMsg), false, true},
    /* 16 */ {exsys_msg_tag_param, sizeof(ExsysTagParamMsg), false, true},
    /* 17 */ {msg_stop_tag, sizeof(ExsysStopTagMsg), false, false},
    /* 18 */ {msg_pause, 0, false, false},
    /* 19 */ {msg_trace_off, 0, false, false},
    /* 20 */ {msg_step_to_tag, sizeof(ExsysStopTagMsg), true, false},
};

const MsgKind* msg_kind(uint8_t type) {
  if (type >= kMsgTypeCount || kMsgKinds[type].handle == nullptr) return nullptr;
  return &kMsgKinds[type];
}

// Handles one message taken from the task's queue and frees its data.
void task_handle(ExsysTask* task, const ExsysMsg& msg, ExsysRunSection& section) {
  // Takes ownership first, so the early returns below free the data too.
  HeapBlock owned(static_cast<uint8_t*>(msg.data));
  const MsgKind* kind = msg_kind(msg.type);
  if (kind == nullptr) return;
  // A longer block passes, a shorter one is dropped: type 11 needs 4 bytes, so a 2-byte message
  // never reaches its handler.
  if (kind->data_size != 0 && (msg.data == nullptr || msg.size < kind->data_size)) return;
  if (kind->task0_only && task->id != 0) return;
  // The own lock has to go first. Task 3 holding lock 3 would otherwise take 0, 1 and 2 out of
  // order and then lock 3 a second time. Other threads may run in the gap, so nothing read before
  // it may be relied on. The caller gets a held section back.
  if (kind->all_locks && !section.all()) {
    section.leave();
    section.enter_all();
    kind->handle(task, msg);
    section.leave();
    section.enter();
    return;
  }
  kind->handle(task, msg);
}

}  // namespace

constexpr uint16_t kPassPrefetch = 4;

// The normal pass: the task's own top-level tags (its list, in tag-space
// order), from the position on.
void exsys_normal_pass(ExsysTask* task, uint32_t state) {
  const TagTaskList list = tag_task_list(task->id);
  // The position refers to the tag space, not to this task's list, so it is translated here; an
  // ended position means the start of the list.
  const uint16_t from = tag_iter_end(task->position) ? 0 : tag_task_list_from(list, task->position.index);
  for (uint16_t i = from; i < list.count; ++i) {
    TagHeader* tag = list.tags[i];
    // The tags of different types lie in different pools: fetch ahead.
    if (i + kPassPrefetch < list.count) __builtin_prefetch(list.tags[i + kPassPrefetch]);
    // A running trace clock gives the whole pass one fixed time, while the tick is read anew for
    // each tag.
    const uint32_t now = task->trace_clock != 0 ? task->trace_clock : os_tick_get();
    if (tag_is_due(now, tag)) tag_run(tag, now);
    // Done for tags that were not due as well, since messages and pending writes can change links
    // between passes.
    if (state != kTraceOff) tag_out_links_report(tag, exsys_trace_put_0, 0);
    // Tested after the run, so the stop tag itself has run if it was due. Returning here also
    // leaves the trace clock where it is.
    if (task->stop_tag != 0 && tag->id == task->stop_tag) {
      task->position = TagIter{tag, list.index[i]};  // the position stays on the stop tag
      // The pass's notices go out before anyone hears of the pause.
      exsys_notices_flush(task);
      (void)exsys_send_message(kMsgPause, nullptr, 0);  // a task it cannot reach is logged there
      return;
    }
  }
  task->position = TagIter{nullptr, 0};
  // Trace time moves by one cycle per completed pass, however long the pass really took: with a
  // cycle of 100, 5000 becomes 5100.
  if (task->trace_clock != 0) task->trace_clock = exsys_clock_add(task->trace_clock, task->cycle);
  if (state != kTraceOff) exsys_notices_flush(task);
}

bool exsys_notice_put(uint16_t link_id, uint8_t forced, const Value& value) {
  // The buffer belongs to the calling thread's own task, so filling it needs no lock of its own.
  ExsysTask* task = t_task;
  if (task == nullptr || task->notices == nullptr || g_hooks.notify_values == nullptr) return false;
  // Keeps the index in range: the 1025th notice first sends out the 1024 before it and then goes
  // into slot 0.
  if (task->notice_count == kExsysNoticeBatch) exsys_notices_flush(task);
  task->notices[task->notice_count++] = ExsysNotice{link_id, forced, value};
  return true;
}

void exsys_notices_flush(ExsysTask* task) {
  if (g_hooks.notify_values == nullptr || task->notices == nullptr) return;
  // A tool that cannot keep up loses its session there; the pass goes on.
  g_hooks.notify_values(task->notices, task->notice_count);
  // Reset whatever the hook answered, so notices it could not deliver are not offered again.
  task->notice_count = 0;
}

namespace {

void* exsys_task_main(void* arg) {
  ExsysTask* task = static_cast<ExsysTask*>(arg);
  t_task = task;
  ExsysMsg msg{};
  while (!os_event_test(&evnCompletion)) {
    // Started after the previous pass, so the cycle is the time spent draining, and the pass comes
    // on top: 100 ms of cycle and a 7 ms pass make a round of about 107 ms.
    os_countdown_start(task->cycle, &task->deadline);
    if (task->queue == nullptr) {
      // Without a queue there is nothing to wait on; the sleep keeps the cycle, and the passes
      // still run.
      os_sleep_ms(task->cycle);
    } else {
      for (uint32_t left = os_countdown_left(&task->deadline); left != 0;
           left = os_countdown_left(&task->deadline)) {
        // No run lock is held during this wait, otherwise an idle task would block every thread
        // that needs all of them.
        if (os_queue_get_item(task->queue, &msg, left) == 0) continue;
        ExsysRunSection section(task);
        task_handle(task, msg, section);
      }
    }
    // What is still waiting once the deadline passed is taken before the
    // pass, under the same lock, so the pass sees every request posted
    // before it began.
    ExsysRunSection section(task);
    if (task->queue != nullptr)
      while (os_queue_get_item(task->queue, &msg, 0) != 0) task_handle(task, msg, section);
    // Done before the run test, so a halted task still takes link writes.
    link_pending_drain(task->id);
    if (task->run != 1) continue;
    if (tag_iter_end(task->position)) task->position = tag_iter_first();
    // Still at the end after going to the first tag means that there are no tags, so no pass is
    // made.
    if (tag_iter_end(task->position)) continue;
    // Read inside the section, so it cannot change between off and on before the pass ends.
    const uint32_t state = exsys_trace_state.load();
    switch (static_cast<ExsysTraceState>(state)) {
      case kTraceByTag:
      case kTraceStepTo:
        // In the stepping modes only task 0 makes passes; the others just handle messages and
        // pending writes.
        if (task->id == 0) exsys_trace_tag_pass(task);
        break;
      case kTraceByTime:
        if (task->id == 0) exsys_trace_time_pass(task);
        break;
      case kTraceOff:
      case kTraceRealtime:
      case kTracePaused:
      // While paused, it is run that stops a task: halted ones left the round above, the rest pass
      // normally until their own halt is handled.
      default:
        exsys_normal_pass(task, state);
        break;
    }
  }
  return nullptr;
}

// Turns the count of posted tasks into a tag result; every failure, lack of memory included, reads
// as a full queue.
[[nodiscard]] uint8_t task_call(uint8_t task, uint8_t code, uint32_t size, const void* data, TagTaskHandler handler) {
  return exsys_invoke(task, code, size, data, handler) != 0 ? kTagCallDone : kTagCallQueueFull;
}

}  // namespace

// ---- shared with the trace passes ----

ExsysTask* exsys_task_get(uint8_t id) { return id < g_count.load() ? &g_tasks[id] : nullptr; }
// Does not check the id, which must be below kExsysTaskMax.
OsMutex* exsys_run_lock(uint8_t id) { return &g_run_locks[id]; }
const ExsysTuningHooks& exsys_hooks() { return g_hooks; }

uint32_t exsys_clock_add(uint32_t clock, uint32_t ms) {
  // Summed in 64 bits so the wrap is exact: with the modulus 4294967295, 4294967290 plus 10 gives
  // 5. A sum equal to the modulus would give 0 and is raised to 1.
  const uint64_t sum = (uint64_t{clock} + ms) % kOsTickModulo;
  return sum == 0 ? 1 : static_cast<uint32_t>(sum);
}

void exsys_reposition(ExsysTask* task) {
  if (task->stop_tag == 0) return;
  task->position = tag_find_by_id(task->stop_tag, 0);
  // Cleared because the next pass begins on this very tag and would otherwise stop there again at
  // once.
  task->stop_tag = 0;
}

void ExsysRunSection::enter() {
  os_mutex_lock(&g_run_locks[task_->id]);
  held_ = true;
  all_ = false;
  // The state is read only once the own lock is held, as that keeps it from crossing between off
  // and on. If it is on, the lock is given back so that all can be taken from index 0. Should the
  // trace go off in between, the section just holds more than it needs.
  if (exsys_trace_state.load() != kTraceOff) {
    os_mutex_unlock(&g_run_locks[task_->id]);
    held_ = false;
    enter_all();
  }
}

// The caller must hold no run lock.
void ExsysRunSection::enter_all() {
  const uint8_t n = g_count.load();
  for (uint8_t i = 0; i < n; ++i) os_mutex_lock(&g_run_locks[i]);
  held_ = true;
  all_ = true;
}

void ExsysRunSection::leave() {
  // Lets the destructor follow an explicit leave without unlocking twice.
  if (!held_) return;
  if (all_) {
    for (uint8_t i = g_count.load(); i-- > 0;) os_mutex_unlock(&g_run_locks[i]);
  } else {
    os_mutex_unlock(&g_run_locks[task_->id]);
  }
  held_ = false;
  all_ = false;
}

// Keeps the count for the destructor: a thread outside the tasks may see g_count change meanwhile,
// and must unlock exactly what it locked.
ExsysAllRunLocks::ExsysAllRunLocks() : count_(g_count.load()) {
  for (uint8_t i = 0; i < count_; ++i) os_mutex_lock(&g_run_locks[i]);
}

ExsysAllRunLocks::~ExsysAllRunLocks() {
  for (uint8_t i = count_; i-- > 0;) os_mutex_unlock(&g_run_locks[i]);
}

// ---- hooks ----

void exsys_register_hooks(const ExsysTuningHooks* hooks) {
  tag_set_hooks(exsys_post_link_write, exsys_trace_active);
  tag_set_task_call_hook(task_call);
  // The tasks read this copy without a lock, so hooks have to be registered before the tasks
  // start.
  g_hooks = hooks != nullptr ? *hooks : ExsysTuningHooks{};
}

uint8_t exsys_trace_active() { return exsys_trace_state.load() != kTraceOff ? 1 : 0; }

bool exsys_handler_may_run_tags() {
  return t_task != nullptr && t_task->run == 1 && exsys_trace_state.load() == kTraceOff;
}

// ---- cross-task link writes ----

// The value waits in the link's own slot, not in the queue: a burst of
// writes can never overflow it, and the target sees the latest value.
void exsys_post_link_write(uint8_t task, Link* link, const Value& value) {
  // Once the stop has begun the write is dropped without a log, as the tasks are leaving their
  // loops.
  if (link == nullptr || os_event_test(&evnCompletion)) return;
  if (task >= g_count.load()) {
    // No task drains it: refused as a message towards that task would be.
    if (dbg_error_on())
      dbg_printf("exsys_invoke, pre_data_type = %d : Queue for ExSys task%d is full\n", int(kInvokeLinkWrite),
                 int(task));
    return;
  }
  link_post_pending(task, link, value);
}

uint8_t exsys_run_link_write(uint8_t /*task*/, uint8_t code, uint32_t size, void* data) {
  if (code != kInvokeLinkWrite || data == nullptr || size < sizeof(ExsysLinkWrite)) return 0xFF;
  ExsysLinkWrite payload;
  // Copied out because the data follows the invoke record in its block and need not be aligned for
  // this type.
  std::memcpy(&payload, data, sizeof payload);
  if (payload.link == nullptr) return 0xFF;
  link_write_value(payload.link, payload.value);
  return 0;
}

// ---- posting ----

uint8_t exsys_invoke(uint8_t task, uint8_t code, uint32_t size, const void* data, ExsysHandler handler) {
  if (handler == nullptr || os_event_test(&evnCompletion)) return 0;
  const uint8_t count = g_count.load();
  uint8_t first = task, last = task;
  if (task == kExsysAllTasks) {
    // With no tasks, count - 1 would wrap to 255 and the loop would try 256 tasks.
    if (count == 0) return 0;
    first = 0;
    last = static_cast<uint8_t>(count - 1);
  }
  uint8_t posted = 0;
  // At least one byte, so a handler called with size 0 still gets a valid pointer, to a zero byte.
  const uint32_t copy_size = std::max<uint32_t>(size, 1);
  for (uint32_t i = first; i <= last; ++i) {
    // One block: the record, then its copy of the data.
    HeapBlock block;
    // The sum must fit the 32-bit message size; a larger request is treated like a failed
    // allocation.
    if (copy_size <= UINT32_MAX - sizeof(ExsysInvoke))
      block.reset(static_cast<uint8_t*>(std::malloc(sizeof(ExsysInvoke) + copy_size)));
    if (!block) {
      if (dbg_error_on()) dbg_printf("Error allocate memory\n");
      continue;
    }
    auto* inv = reinterpret_cast<ExsysInvoke*>(block.get());
    inv->code = code;
    inv->size = size;
    inv->data = block.get() + sizeof(ExsysInvoke);
    inv->handler = handler;
    // A size without data gives the handler that many zero bytes.
    if (size != 0 && data != nullptr)
      std::memcpy(inv->data, data, size);
    else
      std::memset(inv->data, 0, copy_size);
    const ExsysMsg msg{kMsgInvoke, static_cast<uint32_t>(sizeof(ExsysInvoke) + copy_size), block.get()};
    if (post(static_cast<uint8_t>(i), msg) != kPosted) {
      if (dbg_error_on())
        dbg_printf("exsys_invoke, pre_data_type = %d : Queue for ExSys task%d is full\n", int(code), int(i));
      continue;
    }
    // The task may already have freed the block by now; release only drops the pointer and does
    // not touch the memory.
    block.release();  // the task frees it
    ++posted;
  }
  return posted;
}

int32_t exsys_send_message(uint8_t type, const void* data, uint32_t size) {
  if (os_event_test(&evnCompletion)) return 0;
  // Only a failed copy changes the answer. A full queue is logged and still gives 0, so 0 does not
  // prove that every task got the message.
  int32_t answer = 0;
  const uint8_t count = g_count.load();
  for (uint8_t i = 0; i < count; ++i) {
    HeapBlock copy;
    if (size != 0 && data != nullptr) {
      copy.reset(static_cast<uint8_t*>(std::malloc(size)));
      if (!copy) {
        if (dbg_error_on()) dbg_printf("Error allocate memory\n");
        answer = kExsysNoMemory;
        continue;
      }
      std::memcpy(copy.get(), data, size);
    }
    // A size given without data is posted as 0, so task_handle drops the message if its type needs
    // data.
    const ExsysMsg msg{type, copy ? size : 0, copy.get()};
    const PostResult posted = post(i, msg);
    if (posted == kNoQueue) continue;
    if (posted == kQueueFull) {
      if (dbg_error_on()) dbg_printf("exsys_send_message: Queue for ExSys task%d is full\n", int(i));
      continue;
    }
    copy.release();  // the task frees it
  }
  return answer;
}

int32_t exsys_post_message(uint8_t task, uint8_t type, const void* data, uint32_t size) {
  if (os_event_test(&evnCompletion)) return kExsysStopping;
  HeapBlock copy;
  if (size != 0 && data != nullptr) {
    copy.reset(static_cast<uint8_t*>(std::malloc(size)));
    if (!copy) return kExsysNoMemory;
    std::memcpy(copy.get(), data, size);
  }
  const ExsysMsg msg{type, copy ? size : 0, copy.get()};
  // A task without a queue and a full queue give the same answer here.
  if (post(task, msg) != kPosted) return kExsysQueueFull;
  copy.release();  // the task frees it
  return kExsysOk;
}

void exsys_mark_task_elements(uint8_t task, uint8_t on) {
  // Walks the whole tag space, not just the task's list of top-level tags.
  for (TagIter it = tag_iter_first(); !tag_iter_end(it); it = tag_iter_next(it))
    if (it.tag->task == task) tag_out_links_mark(it.tag, on);
}

// ---- start and stop ----

void exsys_start_tasks(uint16_t n, const ExsysTaskDesc* desc) {
  if (desc == nullptr) n = 0;
  const uint8_t count = static_cast<uint8_t>(std::min<uint16_t>(n, kExsysTaskMax));
  exsys_trace_state.store(kTraceOff);
  // All records are filled before any thread starts, since threads and senders reach them through
  // g_count.
  for (uint8_t i = 0; i < count; ++i) {
    ExsysTask* task = &g_tasks[i];
    *task = ExsysTask{};
    task->id = i;
    task->cycle = desc[i].cycle;
    if (task->cycle == 0) {
      // A cycle of 0 would spin: the drain would never wait.
      dbg_printf("ExSys task %d has cycle 0 ms, runs with 1 ms\n", int(i));
      task->cycle = 1;
    }
    task->queue = os_queue_new_fixed(desc[i].queue_length, sizeof(ExsysMsg));
    if (task->queue == nullptr) dbg_printf("Error create Queue for Task %d\n", int(i));
    task->run = 1;
    task->position = tag_iter_first();
    task->notices = static_cast<ExsysNotice*>(std::malloc(sizeof(ExsysNotice) * kExsysNoticeBatch));
  }
  // Has to come before the count is published: until then link writes are refused, so no fresh one
  // can be lost here.
  link_pending_clear();
  // Published before the first thread starts, so all threads agree on how many locks "all" means.
  // Messages posted from here on wait in the queues.
  g_count.store(count);
  for (uint8_t i = 0; i < count; ++i) {
    ExsysTask* task = &g_tasks[i];
    char name[16];
    std::snprintf(name, sizeof name, "exsys_task%d", int(i));
    const int priority = desc[i].priority != nullptr ? desc[i].priority() : os_prio_normal();
    task->thread = os_thread_start(name, desc[i].stack_size, priority, exsys_task_main, task);
    task->has_thread = task->thread != 0;
    if (!task->has_thread) dbg_printf("Error create ExSys Task %d\n", int(i));
  }
  dbg_printf("!!! ExSys Task started !!!\n");
}

void exsys_stop_tasks() {
  const uint8_t count = g_count.load();
  // Join only: a thread that does not leave is the stop watchdog's case.
  for (uint8_t i = 0; i < count; ++i) {
    ExsysTask* task = &g_tasks[i];
    // The join comes before the notice buffer is freed, because the thread writes to it until it
    // leaves.
    if (task->has_thread) os_thread_join(task->thread);
    task->thread = 0;
    task->has_thread = false;
    std::free(task->notices);
    task->notices = nullptr;
    task->notice_count = 0;
  }
  // The queues are moved out under the post lock and closed after it is released; a later post
  // finds no task and leaves the data with its sender.
  OsQueue* queues[kExsysTaskMax] = {};
  {
    OsMutexGuard lock(&g_post_lock);
    for (uint8_t i = 0; i < count; ++i) {
      queues[i] = g_tasks[i].queue;
      g_tasks[i].queue = nullptr;
    }
    g_count.store(0);
  }
  // Writes nobody will drain.
  link_pending_clear();
  for (uint8_t i = 0; i < count; ++i) {
    if (queues[i] == nullptr) continue;
    // Messages nobody will take still own their data.
    ExsysMsg msg{};
    while (os_queue_get_item(queues[i], &msg, 0) != 0) std::free(msg.data);
    os_queue_close(&queues[i]);
  }
}

uint8_t exsys_task_count() { return g_count.load(); }
