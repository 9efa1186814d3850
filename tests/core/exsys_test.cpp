#include <sys/resource.h>

#include <set>
#include <thread>

#include "core/exsys_fixture.h"
#include "core/exsys_task.h"
#include "core/log.h"
#include "platform/os_time.h"

namespace {

using namespace std::chrono_literals;

class Tasks : public ExsysFixture {};

// Keeps the log's order, so neighbours in the result are consecutive runs of the tag.
std::vector<Event> runs_of(const std::vector<Event>& log, uint16_t id) {
  std::vector<Event> out;
  for (const Event& e : log)
    if (e.kind == Ev::Run && e.id == id) out.push_back(e);
  return out;
}

TEST_F(Tasks, OneThreadPerTaskDefinitionEachRunningItsOwnTags) {
  // Task numbers in the task definitions' own records play no part.
  MkTag def2 = task_def(3, 10);
  // The third definition becomes task 2 by its position. If this 7 were used instead, tag 12,
  // which is addressed to task 2, would find no task and the wait for its runs would time out.
  def2.task = 7;
  build({mk_tag_list({task_def(1, 10), task_def(2, 10), def2, probe(10, 0, 0), probe(11, 0, 1), probe(12, 0, 2),
                      probe(15, 0, 5)})});
  start();
  EXPECT_EQ(exsys_task_count(), 3);
  EXPECT_TRUE(log_has("!!! ExSys Task started !!!\n"));
  // Three runs of each tag are awaited first, because the thread check below would pass on an
  // empty list.
  ASSERT_TRUE(wait_runs(10, 3));
  ASSERT_TRUE(wait_runs(11, 3));
  ASSERT_TRUE(wait_runs(12, 3));
  const std::vector<Event> log = recorder().all();
  for (const auto& [id, name] : {std::pair<uint16_t, const char*>{10, "exsys_task0"}, {11, "exsys_task1"},
                                 {12, "exsys_task2"}})
    for (const Event& e : runs_of(log, id)) EXPECT_EQ(e.thread, name) << "tag " << id;
  EXPECT_EQ(count_of(log, Ev::Run, 15), 0u) << "a tag of a task that does not exist never runs";
}

TEST_F(Tasks, AtMostTenTasks) {
  build({mk_tag_list({probe(10, 0, 0)})});
  std::vector<ExsysTaskDesc> desc(12, ExsysTaskDesc{.queue_length = 4, .priority = nullptr, .stack_size = 512, .cycle = 20, .reduced_cycle = 16});
  exsys_start_tasks(static_cast<uint16_t>(desc.size()), desc.data());
  started_ = true;
  EXPECT_EQ(exsys_task_count(), kExsysTaskMax);
}

TEST_F(Tasks, TagRunsOnceItsPeriodHasPassed) {
  // A 50 ms tag in a 10 ms task: every round is at least one cycle of
  // draining, so it runs every 5th round, never sooner than 50 ms apart.
  build({mk_tag_list({task_def(1, 10), probe(10, 0, 0), probe(11, 50, 0)})});
  start();
  ASSERT_TRUE(wait_runs(11, 6, 3000));
  // Stopped before the log is read, so the log no longer grows and both checks below use the same
  // runs.
  stop();
  const std::vector<Event> log = recorder().all();
  const std::vector<Event> slow = runs_of(log, 11);
  // In a Run event extra is the tick at which the probe ran, so the difference is the time between
  // two runs.
  for (size_t i = 1; i < slow.size(); ++i) EXPECT_GE(os_tick_diff(slow[i].extra, slow[i - 1].extra), 50u);
  // Rounds of the every-pass tag between two runs of the slow one.
  size_t rounds = 0, seen = 0;
  std::vector<size_t> gaps;
  for (const Event& e : log) {
    if (e.kind != Ev::Run) continue;
    if (e.id == 10) ++rounds;
    // The first run of tag 11 has no run before it, so the rounds counted up to then are dropped.
    // For the log 10 10 11 10 10 10 10 10 11 the first 11 only resets the counter and the second
    // records a gap of 5.
    if (e.id == 11 && seen++ > 0) {
      gaps.push_back(rounds);
    }
    if (e.id == 11) rounds = 0;
  }
  // Six runs give at least five gaps; this keeps the loop below from passing on an empty list.
  ASSERT_GE(gaps.size(), 4u);
  // Only an upper bound: a late round lasts longer than 10 ms, so fewer than five may fill the 50
  // ms. A sixth would mean the tag was passed over when due.
  for (size_t g : gaps) EXPECT_LE(g, 5u);
}

TEST_F(Tasks, ZeroCycleRunsEveryMillisecondInsteadOfSpinning) {
  build({mk_tag_list({task_def(1, 0), probe(10, 0, 0)})});
  start();
  EXPECT_TRUE(log_has("ExSys task 0 has cycle 0 ms, runs with 1 ms\n"));
  const size_t before = count_of(recorder().all(), Ev::Run, 10);
  std::this_thread::sleep_for(50ms);
  const size_t passes = count_of(recorder().all(), Ev::Run, 10) - before;
  // Rounds of 1 ms give about 50 passes in the 50 ms sleep. The lower bound leaves room for a slow
  // machine and the upper one for a sleep that runs over, while a spinning task would go far
  // beyond it.
  EXPECT_GT(passes, 5u);
  EXPECT_LE(passes, 60u);
}

// ---- invoke ----

struct InvokeSeen {
  uint8_t task;
  uint8_t code;
  uint32_t size;
  // Kept only to compare addresses between calls, not to read through later.
  const void* data;
  // The first four bytes of the data, or 0 when there was none or it was shorter.
  uint32_t word;
  std::string thread;
};
// Guards g_seen: handlers append from several task threads while the test thread reads and clears
// it.
std::mutex g_seen_mutex;
std::vector<InvokeSeen> g_seen;

// Reads the word out during the call, so the test can check the content without touching the
// task's copy afterwards.
uint8_t record_invoke(uint8_t task, uint8_t code, uint32_t size, void* data) {
  uint32_t word = 0;
  if (data != nullptr && size >= 4) std::memcpy(&word, data, 4);
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  g_seen.push_back({task, code, size, data, word, thread_name()});
  return 0;
}

// Returns a copy made under the lock, so the caller can walk it while handlers go on appending.
std::vector<InvokeSeen> seen() {
  std::lock_guard<std::mutex> lock(g_seen_mutex);
  return g_seen;
}

// Polls for about one second at most (500 times 2 ms) and returns at once when n is 0.
bool wait_seen(size_t n) {
  for (int i = 0; i < 500 && seen().size() < n; ++i) std::this_thread::sleep_for(2ms);
  return seen().size() >= n;
}

TEST_F(Tasks, InvokeReachesTheAddressedTasksEachWithItsOwnCopy) {
  build({mk_tag_list({task_def(1, 10), task_def(2, 10), task_def(3, 10)})});
  start();
  struct Case {
    uint8_t task;
    ExsysHandler handler;
    // How many task queues took the request, which is what exsys_invoke returns.
    uint8_t posted;
    std::set<std::string> threads;
  };
  const Case cases[] = {
      {1, record_invoke, 1, {"exsys_task1"}},
      {kExsysAllTasks, record_invoke, 3, {"exsys_task0", "exsys_task1", "exsys_task2"}},
      {3, record_invoke, 0, {}},  // no such task: nothing to post to
      {9, record_invoke, 0, {}},
      {1, nullptr, 0, {}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(g_seen_mutex);
      g_seen.clear();
    }
    // The task number is part of the word, so task 1 expects 0xA5A50001.
    uint32_t word = 0xA5A5'0000u + c.task;
    EXPECT_EQ(exsys_invoke(c.task, kInvokeModbusData, sizeof word, &word, c.handler), c.posted)
        << "task " << int(c.task);
    word = 0;  // the tasks work on their own copies
    ASSERT_TRUE(wait_seen(c.threads.size()));
    // Gives a surplus call time to show up. The refused cases depend on this, as wait_seen(0) does
    // not wait at all.
    std::this_thread::sleep_for(20ms);
    const std::vector<InvokeSeen> got = seen();
    ASSERT_EQ(got.size(), c.threads.size());
    std::set<std::string> threads;
    std::set<const void*> copies;
    for (const InvokeSeen& s : got) {
      threads.insert(s.thread);
      copies.insert(s.data);
      EXPECT_EQ(s.code, kInvokeModbusData);
      EXPECT_EQ(s.size, 4u);
      EXPECT_EQ(s.word, 0xA5A5'0000u + c.task);
      EXPECT_EQ("exsys_task" + std::to_string(s.task), s.thread);
    }
    EXPECT_EQ(threads, c.threads);
    // Equal sizes mean that no two calls were handed the same address.
    EXPECT_EQ(copies.size(), got.size());
  }
  // A task number without a queue is logged with the same line as a full queue; 202 is the code
  // posted above.
  EXPECT_TRUE(log_has("exsys_invoke, pre_data_type = 202 : Queue for ExSys task9 is full\n"));
}

TEST_F(Tasks, NothingIsPostedOnceStopping) {
  build({mk_tag_list({task_def(1, 10)})});
  start();
  os_event_set(&evnCompletion);
  uint32_t word = 1;
  // The two calls refuse in different ways: exsys_invoke returns the number of tasks reached, so
  // 0, while exsys_post_message returns a code.
  EXPECT_EQ(exsys_invoke(0, kInvokeMqttPublish, sizeof word, &word, record_invoke), 0);
  EXPECT_EQ(exsys_post_message(0, kMsgNextStep, nullptr, 0), kExsysStopping);
}

// A full queue: the task is held on its run lock while requests pile up.
TEST_F(Tasks, FullQueueRefusesEachKindOfRequestWithItsLogLine) {
  build({mk_tag_list({task_def(1, 10), probe(10, 0, 0), probe(11, 0, 0)}),
         mk_link_list({mk_link(100, 10, 1, 11, 1)}), mk_param_list({mk_param(200, 10, 1, kValueUint, 7)})});
  start(3);
  ASSERT_TRUE(wait_runs(10, 1));
  struct Case {
    const char* name;
    std::function<int32_t()> post;
    int32_t refused;
    const char* line;
  };
  const CompactValue v{kValueUint, {1, 0, 0, 0}};
  uint32_t word = 0;
  const Case cases[] = {
      {"invoke", [&] { return int32_t(exsys_invoke(0, kInvokeMqttMessage, 4, &word, record_invoke)); }, 0,
       "exsys_invoke, pre_data_type = 101 : Queue for ExSys task0 is full\n"},
      {"forced", [&] { return exsys_ctrl_forced_con(1, 100, 0, v); }, kExsysQueueFull,
       "exsys_ctrl_forced_con: Queue for ExSys task0 is full\n"},
      {"prepared", [&] { return int32_t(exsys_ctrl_prep_con(1, 100, 0, 0, 0)); }, kExsysQueueFull,
       "exsys_set_prep_con: Queue for ExSys task0 is full\n"},
      {"parameter", [&] { return exsys_ctrl_tag_param(1, 10, 1, 0, v); }, kExsysQueueFull,
       "exsys_ctrl_tag_param: Queue for ExSys task0 is full\n"},
  };
  for (const Case& c : cases) {
    int32_t answer = -1;
    {
      // The held task takes at most one message, so a few more posts than
      // the queue holds always meet it full.
      OsMutexGuard hold(exsys_run_lock(0));
      // A full queue is logged, never answered: only a copy it cannot make is.
      for (int i = 0; i < 6; ++i) EXPECT_EQ(exsys_send_message(kMsgNextStep, nullptr, 0), kExsysOk);
      for (int i = 0; i < 6; ++i) {
        answer = c.post();
        if (answer == c.refused) break;
      }
    }
    EXPECT_EQ(answer, c.refused) << c.name;
    EXPECT_TRUE(log_has(c.line)) << c.name;
    EXPECT_TRUE(log_has("exsys_send_message: Queue for ExSys task0 is full\n")) << c.name;
    // Released, the task drains its queue and runs again.
    EXPECT_TRUE(wait_runs(10, 2)) << c.name;
  }
}

// ---- link writes between tasks ----

TEST_F(Tasks, CrossTaskWriteIsAppliedByTheTargetTask) {
  build({mk_tag_list({task_def(1, 10), task_def(2, 10), task_def(3, 10), probe(10, 0, 1), probe(11, 0, 2, kProbeSink)}),
         mk_link_list({mk_link(100, 10, 1, 11, 1)})});
  start();
  Link* link = link_of(100);
  ASSERT_NE(link, nullptr);
  {
    // While task 2 is held, task 1 goes on running but the link keeps its
    // value: task 1 only posts the write.
    OsMutexGuard hold(exsys_run_lock(2));
    // The target's task applies the write, and it is held here, so current must stay the same
    // between the two reads although tag 10 writes a new count on each run.
    const Value before = link->current;
    ASSERT_TRUE(wait_runs(10, 3));
    EXPECT_EQ(std::memcmp(&before, &link->current, sizeof(Value)), 0);
  }
  // Released, task 2 takes the writes and its tag reads them.
  ASSERT_TRUE(recorder().wait([](const std::vector<Event>& log) {
    for (const Event& e : log)
      if (e.kind == Ev::Run && e.id == 11 && value_u32(e.value) >= 3) return true;
    return false;
  }));
  for (const Event& e : runs_of(recorder().all(), 11)) EXPECT_EQ(e.thread, "exsys_task2");
}

// A burst of writes over more cross-task links than the target's queue has
// room for: every link ends with its source's latest value, and nothing goes
// through the queue.
TEST_F(Tasks, CrossTaskWritesAreNeverLostAndTheLatestValueWins) {
  constexpr uint16_t kLinks = 30;
  std::vector<MkTag> tags{task_def(1, 10), task_def(2, 100)};
  std::vector<MkLink> links;
  for (uint16_t i = 0; i < kLinks; ++i) {
    tags.push_back(probe(static_cast<uint16_t>(100 + i), 0, 0));
    tags.push_back(probe(static_cast<uint16_t>(200 + i), 0, 1, kProbeSink));
    links.push_back(mk_link(static_cast<uint16_t>(300 + i), static_cast<uint16_t>(100 + i), 1,
                            static_cast<uint16_t>(200 + i), 1));
  }
  build({mk_tag_list(tags), mk_link_list(links)});
  start();
  {
    // Task 1 is held while every source writes several times, then task 0
    // is held too, so the sources' counts are final.
    OsMutexGuard hold_target(exsys_run_lock(1));
    ASSERT_TRUE(wait_runs(100 + kLinks - 1, 4));
    // Against the run-lock order, so only tried: a try cannot deadlock.
    while (os_mutex_try_lock(exsys_run_lock(0)) == 0) std::this_thread::sleep_for(1ms);
  }
  // Task 1 drains the writes at its next round; each look holds it still.
  auto delivered = [&] {
    OsMutexGuard hold_target(exsys_run_lock(1));
    for (uint16_t k = 0; k < kLinks; ++k) {
      const uint32_t count = probe_of(static_cast<uint16_t>(100 + k))->count;
      if (value_u32(link_of(static_cast<uint16_t>(300 + k))->current) != count) return false;
    }
    return true;
  };
  bool all = false;
  for (int i = 0; i < 400 && !(all = delivered()); ++i) std::this_thread::sleep_for(5ms);
  {
    OsMutexGuard hold_target(exsys_run_lock(1));
    for (uint16_t k = 0; k < kLinks; ++k) {
      const Link* link = link_of(static_cast<uint16_t>(300 + k));
      EXPECT_EQ(value_u32(link->current), probe_of(static_cast<uint16_t>(100 + k))->count) << "link " << 300 + k;
      EXPECT_GE(value_u32(link->current), 4u);
    }
  }
  os_mutex_unlock(exsys_run_lock(0));
  EXPECT_TRUE(all);
  for (const std::string& line : log_lines()) EXPECT_EQ(line.find("Queue for ExSys"), std::string::npos) << line;
}

// The pending slot itself: a later write replaces an earlier one, the drain
// writes it through the link once and then finds nothing; a task number no
// task can have keeps nothing.
TEST_F(Tasks, PendingSlotKeepsTheLatestWriteUntilTheDrain) {
  build({mk_tag_list({task_def(1, 10), probe(10, 0, 0), probe(11, 0, 1, kProbeSink)}),
         mk_link_list({mk_link(100, 10, 1, 11, 1)})});
  Link* link = link_of(100);
  ASSERT_NE(link, nullptr);
  for (uint32_t v : {7u, 8u, 9u}) link_post_pending(1, link, value_make_u32(kValueUint, 0, v));
  EXPECT_EQ(value_u32(link->current), 0u) << "nothing is written before the drain";
  EXPECT_EQ(link_pending_drain(0), 0u) << "another task's drain leaves it";
  EXPECT_EQ(link_pending_drain(1), 1u);
  EXPECT_EQ(value_u32(link->current), 9u);
  EXPECT_TRUE(link->flags & kLinkNew);
  EXPECT_EQ(value_u32(link->latest), 9u);
  EXPECT_EQ(link_pending_drain(1), 0u);
  link_post_pending(12, link, value_make_u32(kValueUint, 0, 1));
  link_post_pending(1, link, value_make_u32(kValueUint, 4, 9));
  EXPECT_EQ(link_pending_drain(1), 1u);
  EXPECT_EQ(value_u32(link->current), 9u);
  const uint16_t quality = link->current.quality;  // packed: read by value
  EXPECT_EQ(quality, 4) << "the quality travels with the value";
  link_post_pending(1, link, value_make_u32(kValueUint, 0, 3));
  link_pending_clear();
  EXPECT_EQ(link_pending_drain(1), 0u);
}

// A task number from the project that names no running task has no queue.
TEST_F(Tasks, RequestsTowardsATaskThatDoesNotExistAreRefused) {
  build({mk_tag_list({task_def(1, 10), probe(10, 0, 0), probe(11, 0, 9)}),
         mk_link_list({mk_link(100, 10, 1, 11, 1), mk_link(101, 11, 1, 10, 1)})});
  start();
  ASSERT_TRUE(wait_runs(10, 2));
  // Code 51 is the link write that task 0 posts for link 100, whose target tag 11 names task 9.
  EXPECT_TRUE(log_has("exsys_invoke, pre_data_type = 51 : Queue for ExSys task9 is full\n"));
  EXPECT_EQ(value_u32(link_of(100)->current), 0u);
  const CompactValue v{kValueUint, {1, 0, 0, 0}};
  // Link 101 leads from tag 11 (task 9) to tag 10 (task 0). The request goes to the task of the
  // source tag, so it is refused although the target's task is running.
  EXPECT_EQ(exsys_ctrl_forced_con(1, 101, 1, v), kExsysQueueFull);
  EXPECT_TRUE(log_has("exsys_ctrl_forced_con: Queue for ExSys task9 is full\n"));
}

TEST_F(Tasks, LinkWriteHandlerNeedsItsData) {
  EXPECT_EQ(exsys_run_link_write(0, kInvokeLinkWrite, 0, nullptr), 0xFF);
  // The pointer in the payload is null, so each call below has to be refused before the payload is
  // used: one is a byte too short, the other carries a different code.
  ExsysLinkWrite payload{nullptr, {}};
  EXPECT_EQ(exsys_run_link_write(0, kInvokeLinkWrite, sizeof payload - 1, &payload), 0xFF);
  EXPECT_EQ(exsys_run_link_write(0, kInvokeModbusData, sizeof payload, &payload), 0xFF);
}

TEST_F(Tasks, MessageWhoseCopyCannotBeMadeIsNotSent) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
  // The task threads are already running here. In this style the child process starts the test
  // program afresh and runs this test from its beginning, instead of forking from a process with
  // several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  build({mk_tag_list({task_def(1, 10), task_def(2, 10)})});
  start();
  const uint8_t data[4] = {1, 2, 3, 4};
  auto child = [&] {
    // The limit of 1 GiB is below the 0x7FFFFFFF bytes (almost 2 GiB) asked for, so the allocation
    // must fail. It is set in the child, so the other tests keep their address space.
    rlimit limit{1u << 30, 1u << 30};
    setrlimit(RLIMIT_AS, &limit);
    // Were a copy made, it would read far past data.
    const int32_t sent = exsys_send_message(kMsgStopTag, data, 0x7FFFFFFF);
    const int32_t posted = exsys_post_message(0, kMsgStopTag, data, 0x7FFFFFFF);
    // Leaves without running destructors or exit handlers while the task threads are still up; the
    // exit code carries the result.
    std::_Exit(sent == kExsysNoMemory && posted == kExsysNoMemory ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// Messages that need data are ignored without it (or with too little).
TEST_F(Tasks, MessagesWithoutTheirDataAreIgnored) {
  build({mk_tag_list({task_def(1, 10), probe(10, 0, 0)})});
  start();
  const uint8_t one = 1;
  for (uint8_t type : {kMsgInvoke, kMsgTraceByTag, kMsgTraceByTime, kMsgPrepCon, kMsgForcedCon, kMsgTagParam,
                       kMsgStopTag, kMsgStepToTag}) {
    // 0 says only that the message was queued. Its data is judged later by the task that takes it.
    EXPECT_EQ(exsys_send_message(type, nullptr, 0), 0);
    EXPECT_EQ(exsys_send_message(type, &one, 1), 0);
  }
  EXPECT_EQ(exsys_send_message(99, &one, 1), 0);  // unknown type
  EXPECT_TRUE(wait_runs(10, 3)) << "the task goes on running";
}

std::atomic<bool> g_inside{false};
std::atomic<bool> g_gate{false};

// Holds its task until the gate opens (at most 2 s).
uint8_t wait_at_gate(uint8_t, uint8_t, uint32_t, void*) {
  g_inside = true;
  for (int i = 0; i < 1000 && !g_gate.load(); ++i) std::this_thread::sleep_for(2ms);
  return 0;
}

TEST_F(Tasks, StopWaitsForEachTaskToLeaveItsRound) {
  build({mk_tag_list({task_def(1, 10), task_def(2, 10)})});
  start(8);
  // The flags are globals and keep their values after a test, so both are reset before the handler
  // can run.
  g_inside = false;
  g_gate = false;
  uint32_t word = 5;
  ASSERT_EQ(exsys_invoke(1, kInvokeMqttConnected, sizeof word, &word, wait_at_gate), 1);
  // The stop may begin only once the handler is running; otherwise task 1 might not be inside its
  // round yet.
  for (int i = 0; i < 1000 && !g_inside.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(g_inside.load());
  // Task 1 is inside its round: the stop waits for it, it does not cancel it.
  os_event_set(&evnCompletion);
  std::atomic<bool> stopped{false};
  // exsys_stop_tasks blocks until task 1 leaves the handler, so it runs on its own thread and
  // leaves this one free to open the gate.
  std::thread stopper([&] {
    exsys_stop_tasks();
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load());
  g_gate = true;
  stopper.join();
  // The tasks were stopped without stop(), so the flag is cleared by hand.
  started_ = false;
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(exsys_task_count(), 0);
  // Reset first, so that the refusal below comes from there being no tasks and not from the
  // stopping event.
  os_event_reset(&evnCompletion);
  EXPECT_EQ(exsys_invoke(1, kInvokeMqttConnected, sizeof word, &word, record_invoke), 0);
}

}  // namespace
