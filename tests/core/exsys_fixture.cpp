#include "core/exsys_fixture.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "core/exsys_task.h"
#include "core/log.h"
#include "core/network_build.h"
#include "platform/os_thread.h"
#include "platform/os_time.h"

namespace {

// Shared by the waiters in Recorder::wait, which pair it with the recorder's own mutex; recorder()
// hands out a single instance, so that mutex is the same for them.
std::condition_variable g_changed;

// Instance records; deques keep their addresses while they grow.
std::deque<ProbeTag> g_probes;
std::deque<TagHeader> g_task_defs;
std::deque<MacroTagHeader> g_macros;
// Indexed by type code, so 256 entries cover every uint8_t. The count callback fills it and alloc
// reads it back, giving as many slots as instances: three counted probes yield 3 and 3.
uint16_t g_counts[256];

std::mutex g_log_mutex;
std::vector<std::string> g_log;

uint8_t capture_log(const char* data, uint32_t len) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.emplace_back(data, len);
  return 1;
}

void count(uint8_t code) { ++g_counts[code]; }
void alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params) {
  *instances = g_counts[code];
  *slots = g_counts[code];
  *params = 0;
}

// Refuses an empty config or one whose first byte is another type's code before a record is made.
// The record is added before tag_init_common runs, so one that fails there stays in its pool until
// the next SetUp.
template <typename Record>
TagHeader* bind_common(std::deque<Record>& pool, uint8_t code, TagConfig cfg, TagHeader* (*head)(Record&)) {
  if (cfg.empty() || cfg[0] != code) return nullptr;
  Record& r = pool.emplace_back();
  TagHeader* tag = head(r);
  if (tag_init_common(tag, cfg) == 0) return nullptr;
  return tag;
}

void probe_exec(TagHeader* tag, uint32_t now) {
  // The cast relies on head sitting at the very start of ProbeTag, since bind handed out the
  // address of head.
  ProbeTag* p = reinterpret_cast<ProbeTag*>(tag);
  // fetch_add returns the old value, so anything but 0 means another thread is still between here
  // and the matching fetch_sub.
  if (p->inside.fetch_add(1) != 0) ADD_FAILURE() << "tag " << tag->id << " run by two threads at once";
  Event e{Ev::Run, thread_name()};
  e.id = tag->id;
  e.extra = now;
  LinkInIter in = tag_input_link(tag, 1);
  if (in.link != nullptr) {
    // The input is copied before the sleep, so the event shows what the run saw at its start.
    // Clearing kLinkNew marks the value as consumed.
    e.value = in.link->current;
    e.has_input = true;
    in.link->flags &= static_cast<uint8_t>(~kLinkNew);
  }
  if (p->sleep_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(p->sleep_ms));
  ++p->count;
  switch (static_cast<ProbeMode>(p->mode)) {
    // Counting changes both outputs on each run, holding rewrites the same 5, and a sink writes
    // nothing.
    case kProbeCount:
      tag_write_output(tag, 1, value_make_u32(kValueUint, 0, p->count));
      tag_write_output(tag, 2, value_make_u32(kValueUint, 0, p->count));
      break;
    case kProbeHold:
      tag_write_output(tag, 1, value_make_u32(kValueUint, 0, 5));
      break;
    case kProbeSink:
      break;
  }
  p->inside.fetch_sub(1);
  // Added last, so events are ordered by when runs finish, and a waiter woken by one finds the
  // outputs already written.
  recorder().add(e);
}

TagHeader* probe_bind(TagConfig cfg) {
  TagHeader* tag = bind_common<ProbeTag>(g_probes, kTypeProbe, cfg, [](ProbeTag& r) { return &r.head; });
  if (tag == nullptr) return nullptr;
  ProbeTag* p = reinterpret_cast<ProbeTag*>(tag);
  // Byte 6 selects the mode and byte 7 the sleep, at most 255 ms; a shorter config gets 0 for
  // whichever is absent.
  p->mode = cfg.size() > 6 ? cfg[6] : 0;
  p->sleep_ms = cfg.size() > 7 ? cfg[7] : 0;
  return tag;
}

uint8_t probe_hidden(TagHeader*, uint8_t output) { return output == 2 ? 1 : 0; }

void task_def_exec(TagHeader*, uint32_t) {}
TagHeader* task_def_bind(TagConfig cfg) {
  return bind_common<TagHeader>(g_task_defs, kElemTaskDef, cfg, [](TagHeader& r) { return &r; });
}

// A macro instance runs the children the builder put behind it.
void macro_exec(TagHeader* tag, uint32_t now) {
  const int32_t at = tag_index_of(tag);
  if (at < 0) return;
  // The iterator starts on the macro itself and advances before the first body, so the macro never
  // runs itself. The walk ends at the first tag with another parent, so children must follow the
  // macro without a gap.
  for (TagIter it{tag, static_cast<uint16_t>(at)}; !tag_iter_end(it = tag_iter_next(it));) {
    if (it.tag->parent != tag) break;
    if (tag_is_due(now, it.tag)) tag_run(it.tag, now);
  }
}
TagHeader* macro_bind(TagConfig cfg) {
  TagHeader* tag = bind_common<MacroTagHeader>(g_macros, kTypeMacroInstance, cfg,
                                               [](MacroTagHeader& r) { return &r.head; });
  if (tag != nullptr) reinterpret_cast<MacroTagHeader*>(tag)->macro_id = cfg[6];
  return tag;
}

const ElemType kProbeType{.code = kTypeProbe,
                          .exec = probe_exec,
                          .bind = probe_bind,
                          .count = count,
                          .alloc = alloc,
                          .hidden_output = probe_hidden};
const ElemType kTaskDefType{.code = kElemTaskDef,
                            .exec = task_def_exec,
                            .bind = task_def_bind,
                            .count = count,
                            .alloc = alloc,
                            .untraced = true};
const ElemType kMacroType{
    .code = kTypeMacroInstance, .exec = macro_exec, .bind = macro_bind, .count = count, .alloc = alloc};

// ---- the recording tuning builders ----

uint8_t rec_result(uint8_t seq, uint8_t code) {
  // Each hook packs its arguments into the common Event; what extra holds depends on the kind,
  // here the result code, elsewhere the forced flag, parameter number or options.
  Event e{Ev::Result, thread_name()};
  e.seq = seq;
  e.extra = code;
  recorder().add(e);
  return 0;
}
uint8_t rec_value(uint16_t link_id, uint8_t forced, const Value& value) {
  Event e{Ev::Value, thread_name()};
  e.id = link_id;
  e.extra = forced;
  e.value = value;
  recorder().add(e);
  return 0;
}
uint8_t rec_element(uint16_t tag_id) {
  Event e{Ev::Element, thread_name()};
  e.id = tag_id;
  recorder().add(e);
  return 0;
}
uint8_t rec_tag_param(uint8_t seq, uint16_t tag_id, uint8_t number, CompactValue value) {
  Event e{Ev::TagParam, thread_name()};
  e.seq = seq;
  e.id = tag_id;
  e.extra = number;
  e.value = Value{value.type, 0, {value.raw[0], value.raw[1], value.raw[2], value.raw[3]}};
  recorder().add(e);
  return 0;
}
uint8_t rec_prep_con(uint8_t seq, uint16_t link_id, uint8_t options, uint16_t mask) {
  Event e{Ev::PrepCon, thread_name()};
  e.seq = seq;
  e.id = link_id;
  e.extra = options;
  e.mask = mask;
  recorder().add(e);
  return 0;
}
uint8_t rec_forced_con(uint8_t seq, uint16_t link_id, CompactValue value, uint8_t forced) {
  Event e{Ev::ForcedCon, thread_name()};
  e.seq = seq;
  e.id = link_id;
  e.extra = forced;
  e.value = Value{value.type, 0, {value.raw[0], value.raw[1], value.raw[2], value.raw[3]}};
  recorder().add(e);
  return 0;
}
uint8_t rec_paused(uint8_t seq, uint16_t tag_id) {
  Event e{Ev::Paused, thread_name()};
  e.seq = seq;
  e.id = tag_id;
  recorder().add(e);
  return 0;
}

// A run of notices: each recorded as its own value event, in order.
std::atomic<uint32_t> g_notice_runs{0};
std::atomic<uint32_t> g_largest_run{0};
std::atomic<uint8_t> g_notice_answer{0};
uint8_t rec_values(const ExsysNotice* notices, uint32_t count) {
  if (count != 0) {
    g_notice_runs.fetch_add(1);
    if (count > g_largest_run.load()) g_largest_run.store(count);
  }
  for (uint32_t i = 0; i < count; ++i) rec_value(notices[i].link_id, notices[i].forced, notices[i].value);
  return g_notice_answer.load();
}

const ExsysTuningHooks kRecordingHooks{
    .send_result = rec_result,
    .notify_value = rec_value,
    .notify_trace_element = rec_element,
    .reply_tag_param = rec_tag_param,
    .reply_prep_con = rec_prep_con,
    .reply_forced_con = rec_forced_con,
    .notify_trace_paused = rec_paused,
    .notify_values = rec_values,
};

}  // namespace

// ---- recorder ----

void Recorder::add(Event e) {
  {
    // The lock is dropped before notifying, so a woken waiter does not immediately block on it.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  g_changed.notify_all();
}

std::vector<Event> Recorder::all() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<Event> Recorder::since(size_t first) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes an index from an earlier size() or trace_cut(); one at or past the end gives an empty
  // list.
  if (first >= events_.size()) return {};
  return std::vector<Event>(events_.begin() + static_cast<std::ptrdiff_t>(first), events_.end());
}

size_t Recorder::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

void Recorder::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

bool Recorder::wait(const std::function<bool(const std::vector<Event>&)>& pred, int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs with mutex_ held and must use only the list it is given: calling back into
  // the recorder would lock the same mutex twice. On timeout the predicate's final answer is
  // returned.
  return g_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(events_); });
}

Recorder& recorder() {
  static Recorder r;
  return r;
}

std::string thread_name() {
  // Linux limits thread names to 16 bytes including the terminator. Zero filling leaves an empty
  // string if the call writes nothing.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

size_t count_of(const std::vector<Event>& log, Ev kind, uint16_t id) {
  size_t n = 0;
  for (const Event& e : log) n += (e.kind == kind && e.id == id) ? 1 : 0;
  return n;
}

std::vector<std::string> log_lines() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_log;
}

bool log_has(const std::string& text) {
  for (const std::string& line : log_lines())
    if (line == text) return true;
  return false;
}

// ---- fixture ----

void ExsysFixture::SetUp() {
  os_event_reset(&evnCompletion);
  elem_types_clear();
  tag_tables_reset();
  std::memset(g_counts, 0, sizeof g_counts);
  g_probes.clear();
  g_task_defs.clear();
  g_macros.clear();
  recorder().clear();
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
  }
  dbg_set_sender(capture_log);
  dbg_set_mode(3);
  ASSERT_NE(elem_type_register(&kProbeType), 0xFF);
  ASSERT_NE(elem_type_register(&kTaskDefType), 0xFF);
  ASSERT_NE(elem_type_register(&kMacroType), 0xFF);
  exsys_register_hooks(&kRecordingHooks);
  g_notice_runs = 0;
  g_largest_run = 0;
  g_notice_answer = 0;
}

uint32_t notice_runs() { return g_notice_runs.load(); }
uint32_t largest_notice_run() { return g_largest_run.load(); }
void notice_runs_answer(uint8_t answer) { g_notice_answer.store(answer); }

void ExsysFixture::TearDown() {
  // Tasks must end before the network they run is freed.
  stop();
  tag_network_free();
  elem_types_clear();
  dbg_set_sender(nullptr);
  dbg_set_mode(0);
  os_event_reset(&evnCompletion);
}

void ExsysFixture::build(std::vector<MkSection> stream) {
  image_ = mk_project_image(MkProject{MkInfo{}, std::move(stream)});
  ProjectParts parts{};
  // A failed ASSERT leaves only this helper, not the calling test. The split parts are discarded;
  // the call just checks that the image can be taken apart.
  ASSERT_EQ(project_image_split(image_, &parts), 0);
  ASSERT_EQ(tag_network_build(ProjectImage{image_.data(), static_cast<uint32_t>(image_.size())}), 0);
}

void ExsysFixture::start(uint16_t queue_length) {
  std::vector<ExsysTaskDesc> desc;
  for (TagIter it = tag_iter_first(); !tag_iter_end(it); it = tag_iter_next(it)) {
    if (it.tag->type == nullptr || it.tag->type->code != kElemTaskDef) continue;
    const uint32_t cycle = it.tag->period;
    desc.push_back(ExsysTaskDesc{.queue_length = queue_length,
                                 .priority = os_prio_normal,
                                 .stack_size = 512,
                                 .cycle = cycle,
                                 .reduced_cycle = cycle * 8 / 10});
  }
  exsys_start_tasks(static_cast<uint16_t>(desc.size()), desc.data());
  started_ = true;
}

void ExsysFixture::stop() {
  // Makes a second call harmless, so a test may stop early and TearDown can still call this.
  if (!started_) return;
  os_event_set(&evnCompletion);
  exsys_stop_tasks();
  // Reset once the tasks are stopped, so a later start does not find the event still set.
  os_event_reset(&evnCompletion);
  started_ = false;
}

ProbeTag* ExsysFixture::probe_of(uint16_t id) {
  for (ProbeTag& p : g_probes)
    if (p.head.id == id) return &p;
  return nullptr;
}

void ExsysFixture::trace(uint8_t request, uint32_t argument, uint8_t seq) {
  ASSERT_EQ(exsys_set_trace_mode(seq, request, argument), 0) << "request " << int(request);
}

size_t ExsysFixture::trace_cut(uint8_t request, uint32_t argument, uint8_t seq) {
  // Held until return, so the mode change and the size reading happen under the same locks.
  // Passing the result to since() yields the events added after the cut.
  ExsysAllRunLocks hold;
  trace(request, argument, seq);
  return recorder().size();
}

namespace {
std::atomic<uint32_t> g_settled{0};
uint8_t settled(uint8_t, uint8_t, uint32_t, void*) {
  g_settled.fetch_add(1);
  return 0;
}
}  // namespace

bool ExsysFixture::settle(int ms) {
  // Zeroed before posting, since callbacks may arrive while exsys_invoke is still returning. With
  // three tasks, posted must be 3 and the loop waits for three callbacks.
  g_settled = 0;
  const uint8_t posted = exsys_invoke(kExsysAllTasks, kInvokeMqttPublish, 0, nullptr, settled);
  if (posted != exsys_task_count()) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (g_settled.load() < posted) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool ExsysFixture::wait_state(uint32_t state, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The state is compared before the clock, so even a zero timeout checks it once.
  while (exsys_get_trace_mode() != state) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool ExsysFixture::wait_runs(uint16_t id, size_t n, int ms) {
  // Counts from now on: with 3 runs logged and n of 2, the wait ends at 5. Clearing the recorder
  // meanwhile would upset this baseline.
  const size_t before = count_of(recorder().all(), Ev::Run, id);
  return recorder().wait([&](const std::vector<Event>& log) { return count_of(log, Ev::Run, id) >= before + n; },
                         ms);
}
