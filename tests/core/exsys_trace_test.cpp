#include <thread>

#include "core/exsys_fixture.h"
#include "core/exsys_task.h"
#include "core/log.h"
#include "platform/os_time.h"

namespace {

using namespace std::chrono_literals;

class Trace : public ExsysFixture {
 protected:
  // Two 10 ms tasks; 10 and 11 count on tasks 0 and 1 into the sinks 12
  // (task 0) and 13 (task 1).
  void two_tasks() {
    build({mk_tag_list({task_def(1, 10), task_def(2, 10), probe(10, 0, 0), probe(11, 0, 1),
                        probe(12, 0, 0, kProbeSink), probe(13, 0, 1, kProbeSink)}),
           mk_link_list({mk_link(100, 10, 1, 12, 1), mk_link(101, 11, 1, 13, 1)})});
    start();
    // Tag 11 runs on the second task, so waiting for it shows that more than task 0 is up.
    ASSERT_TRUE(wait_runs(11, 2));
  }
  // Nothing new in the log for a while.
  bool quiet(size_t from, std::chrono::milliseconds span = 50ms) {
    // The caller passes the log size it has just read; a single event of whatever kind during the
    // span makes the result false.
    std::this_thread::sleep_for(span);
    return recorder().size() == from;
  }
};

// Keeps the log's order. Each event is compared with every wanted kind, so a kind named twice
// would put its events in twice.
std::vector<Event> kinds(const std::vector<Event>& log, std::initializer_list<Ev> wanted) {
  std::vector<Event> out;
  for (const Event& e : log)
    for (Ev k : wanted)
      if (e.kind == k) out.push_back(e);
  return out;
}

// No network here has a tag or a link with this id.
constexpr uint16_t kNoTag = 999;

// Puts the trace into the state from 0.
void enter_state(uint32_t state, const std::function<bool(uint32_t)>& wait) {
  switch (state) {
    case kTraceByTag:
      EXPECT_EQ(exsys_set_trace_mode(0, kTraceReqByTag, 0), kExsysOk);
      break;
    case kTraceByTime:
      EXPECT_EQ(exsys_set_trace_mode(0, kTraceReqByTime, 1000000), kExsysOk);
      break;
    case kTraceRealtime:
      EXPECT_EQ(exsys_set_trace_mode(0, kTraceReqRealtime, 0), kExsysOk);
      break;
    case kTracePaused:
      EXPECT_EQ(exsys_set_trace_mode(0, kTraceReqRealtime, 0), kExsysOk);
      EXPECT_EQ(exsys_set_trace_mode(0, kTraceReqStopAt, 10), kExsysOk);
      break;
    case kTraceStepTo:
      EXPECT_EQ(exsys_set_trace_mode(0, kTraceReqByTag, 0), kExsysOk);
      EXPECT_EQ(exsys_set_trace_mode(0, kTraceReqStepTo, kNoTag), kExsysOk);
      break;
    default:
      break;
  }
  ASSERT_TRUE(wait(state)) << "state " << state;
}

TEST_F(Trace, EveryRequestInEveryState) {
  two_tasks();
  // [state][request]: the answer and the state afterwards. Request 2 asks a
  // step that never completes here, 5 and 6 name a tag that does not exist.
  constexpr uint8_t kAnswer[6][8] = {
      {0, 0, 0, 0, 27, 39, 27, 0},     // off
      {0, 0, 28, 28, 0, 39, 0, 0},     // by tag
      {0, 0, 28, 28, 0, 39, 27, 0},    // by time
      {0, 28, 28, 28, 27, 0, 27, 0},   // realtime
      {0, 0, 0, 0, 27, 39, 27, 0},     // paused
      {0, 0, 28, 28, 27, 39, 27, 0},   // stepping to a tag
  };
  constexpr uint32_t kAfter[6][8] = {
      {0, 3, 2, 1, 0, 0, 0, 0}, {0, 3, 1, 1, 1, 1, 5, 1}, {0, 3, 2, 2, 2, 2, 2, 2},
      {0, 3, 3, 3, 3, 3, 3, 3}, {0, 3, 2, 1, 4, 4, 4, 4}, {0, 3, 5, 5, 5, 5, 5, 5},
  };
  const uint32_t kArgument[8] = {0, 0, 1000000, 0, 0, kNoTag, kNoTag, 0};
  for (uint32_t state = 0; state < 6; ++state) {
    for (uint8_t request = 0; request < 8; ++request) {
      SCOPED_TRACE(testing::Message() << "state " << state << " request " << int(request));
      EXPECT_EQ(exsys_set_trace_mode(0, kTraceReqOff, 0), kExsysOk);
      ASSERT_EQ(exsys_get_trace_mode(), 0u);
      enter_state(state, [this](uint32_t s) { return wait_state(s); });
      ASSERT_TRUE(settle());
      EXPECT_EQ(exsys_set_trace_mode(0, request, kArgument[request]), kAnswer[state][request]);
      EXPECT_EQ(exsys_get_trace_mode(), kAfter[state][request]);
    }
  }
  EXPECT_EQ(exsys_set_trace_mode(0, kTraceReqOff, 0), kExsysOk);
  EXPECT_TRUE(wait_runs(11, 2)) << "every task runs again once the trace is off";
}

TEST_F(Trace, ByTagNeedsMoreThanTaskDefinitions) {
  build({mk_tag_list({task_def(1, 10), task_def(2, 10)})});
  start();
  EXPECT_EQ(exsys_set_trace_mode(0, kTraceReqByTag, 0), kExsysNothingToTrace);
  trace(kTraceReqRealtime);
  EXPECT_EQ(exsys_set_trace_mode(0, kTraceReqByTag, 0), kExsysNothingToTrace);
  // The refusal must not end the realtime trace that was already on.
  EXPECT_EQ(exsys_get_trace_mode(), uint32_t{kTraceRealtime});
}

TEST_F(Trace, RealtimeReportsChangedLinksButNoneInsideMacrosOrOfHiddenOutputs) {
  // Macro 1 holds its own two probes and link 103; instance 20 below runs them within task 0.
  build({mk_macro_lib({mk_macro(1, {mk_tag_list({probe(30, 0, 0), probe(31, 0, 0, kProbeSink)}),
                                    mk_link_list({mk_link(103, 30, 1, 31, 1)})})}),
         mk_tag_list({task_def(1, 10), probe(10, 0, 0, kProbeHold), probe(11, 0, 0), probe(12, 0, 0, kProbeSink),
                      macro(20, 0, 0, 1)}),
         mk_link_list({mk_link(100, 10, 1, 12, 1), mk_link(101, 11, 1, 12, 2), mk_link(102, 11, 2, 12, 3)})});
  start();
  ASSERT_TRUE(wait_runs(30, 2)) << "the macro runs its children";
  const std::vector<Event> off = recorder().all();
  EXPECT_EQ(off.size(), kinds(off, {Ev::Run}).size()) << "nothing reported while off";
  trace(kTraceReqRealtime);
  // Four reports of link 101 are enough for the order check below to compare several values.
  ASSERT_TRUE(recorder().wait([](const std::vector<Event>& log) { return count_of(log, Ev::Value, 101) >= 4; }));
  trace(kTraceReqOff);
  // Taken once the trace is off, so a value logged after this position is a report that came too
  // late.
  const size_t end = recorder().size();
  const std::vector<Event> log = recorder().all();
  EXPECT_EQ(count_of(log, Ev::Value, 100), 1u) << "a value that never changes is reported once";
  EXPECT_EQ(count_of(log, Ev::Value, 102), 0u) << "hidden output";
  EXPECT_EQ(count_of(log, Ev::Value, 103), 0u) << "inside a macro";
  uint32_t last = 0;
  for (const Event& e : kinds(log, {Ev::Value})) {
    EXPECT_EQ(e.thread, "exsys_task0");
    if (e.id != 101) continue;
    // Tag 11 writes its run count, so each report of a changed value must be higher than the last.
    // An unchanged value reported twice would fail here.
    EXPECT_GT(value_u32(e.value), last);
    last = value_u32(e.value);
  }
  // About four rounds of the 10 ms task, time enough for a late report to appear.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(kinds(recorder().since(end), {Ev::Value}).size(), 0u) << "nothing reported once off";
}

// A realtime pass hands its notices over together, at its end, in the order
// of its tags; a tool that takes none of them never holds the task.
TEST_F(Trace, RealtimePassHandsItsNoticesOverTogetherInTagOrder) {
  constexpr uint16_t kTags = 40;
  std::vector<MkTag> tags{task_def(1, 10), probe(5, 0, 0, kProbeSink)};
  std::vector<MkLink> links;
  for (uint16_t i = 0; i < kTags; ++i) {
    // Ids fall while tag-space order rises: the order seen is the tags', not the ids'.
    tags.push_back(probe(static_cast<uint16_t>(200 - i), 0, 0));
    links.push_back(mk_link(static_cast<uint16_t>(1000 - i), static_cast<uint16_t>(200 - i), 1, 5, 1));
  }
  build({mk_tag_list(tags), mk_link_list(links)});
  start();
  ASSERT_TRUE(wait_runs(5, 2));
  const size_t from = trace_cut(kTraceReqRealtime);
  ASSERT_TRUE(wait_runs(5, 5));
  const size_t cut = trace_cut(kTraceReqOff);
  std::vector<Event> values;
  for (const Event& e : recorder().since(from))
    if (e.kind == Ev::Value) values.push_back(e);
  values.resize(std::min(values.size(), cut - from));
  ASSERT_GE(values.size(), 4u * kTags);
  ASSERT_EQ(values.size() % kTags, 0u) << "every pass reports all of its changed links";
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].id, 1000 - i % kTags) << "notice " << i;
    EXPECT_EQ(values[i].thread, "exsys_task0");
    if (i >= kTags) {
      EXPECT_EQ(value_u32(values[i].value), value_u32(values[i - kTags].value) + 1);
    }
  }
  EXPECT_EQ(largest_notice_run(), kTags) << "one run per pass";
  EXPECT_GE(notice_runs(), values.size() / kTags);

  // The tool refuses everything from now on: the task goes on with its passes.
  notice_runs_answer(0x80);
  trace(kTraceReqRealtime);
  const uint32_t runs = notice_runs();
  ASSERT_TRUE(wait_runs(5, 10));
  EXPECT_GE(notice_runs(), runs + 5);
  trace(kTraceReqOff);
}

TEST_F(Trace, ByTagRunsOneTagOfAnyTaskPerStepOnTaskZero) {
  two_tasks();
  // Tag-space order from the first tag; task definitions run unannounced.
  const struct {
    uint16_t tag;
    int link;  // reported after it ran, -1 for none
  } kSteps[] = {{10, 100}, {11, 101}, {12, -1}, {13, -1}, {10, 100}};
  // The fifth step wraps round: after tag 13, the last one, the trace goes back to tag 10. Tags 11
  // and 13 belong to task 1 and must still run on task 0's thread.
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    // Switching the trace on already runs the first tag; each later step needs its own request.
    // The position returned leaves out the runs the tasks made before.
    const size_t from = trace_cut(i == 0 ? kTraceReqByTag : kTraceReqNextStep);
    const uint16_t tag = kSteps[i].tag;
    // The announcement and the run, plus the link's value for a tag with an outgoing link. The
    // sinks have none, so they give two events.
    const size_t expected = kSteps[i].link < 0 ? 2u : 3u;
    ASSERT_TRUE(recorder().wait([&](const std::vector<Event>& log) { return log.size() >= from + expected; }));
    std::this_thread::sleep_for(30ms);  // and then nothing more
    const std::vector<Event> got = recorder().since(from);
    ASSERT_EQ(got.size(), expected);
    EXPECT_EQ(got[0].kind, Ev::Element);
    EXPECT_EQ(got[0].id, tag);
    EXPECT_EQ(got[1].kind, Ev::Run);
    EXPECT_EQ(got[1].id, tag);
    EXPECT_EQ(got[1].thread, "exsys_task0");
    if (kSteps[i].link >= 0) {
      EXPECT_EQ(got[2].kind, Ev::Value);
      EXPECT_EQ(got[2].id, kSteps[i].link);
    }
  }
  EXPECT_EQ(exsys_get_trace_mode(), uint32_t{kTraceByTag});
}

TEST_F(Trace, StepToATagRunsUpToItAndRequestsStillFlowWhileItIsPending) {
  two_tasks();
  trace(kTraceReqByTag);
  // Makes sure that tag 10 has had its step, so that the next one to run is tag 11.
  ASSERT_TRUE(recorder().wait([](const std::vector<Event>& log) { return count_of(log, Ev::Element, 10) >= 1; }));
  const size_t from = trace_cut(kTraceReqStepTo, 13, 4);
  EXPECT_EQ(exsys_get_trace_mode(), uint32_t{kTraceStepTo});
  // On reaching the tag the trace falls back to by tag by itself.
  ASSERT_TRUE(wait_state(kTraceByTag));
  std::vector<Event> elements = kinds(recorder().since(from), {Ev::Element});
  // The target is run too: from tag 10 the step passes 11 and 12 and ends after 13.
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0].id, 11);
  EXPECT_EQ(elements[1].id, 12);
  EXPECT_EQ(elements[2].id, 13);

  // A tag that never comes: the step stays pending, and the queues are
  // still drained. Stepping, a request goes to the link's own task; by tag,
  // to task 0.
  trace(kTraceReqStepTo, kNoTag, 5);
  const CompactValue v{kValueUint, {1, 0, 0, 0}};
  const struct {
    uint32_t state;
    uint8_t seq;
    const char* thread;
  } kRoutes[] = {{kTraceStepTo, 20, "exsys_task1"}, {kTraceByTag, 21, "exsys_task0"}};
  for (const auto& r : kRoutes) {
    // By tag is refused while a step is pending, so the trace is switched off in between.
    if (r.state == kTraceByTag) {
      trace(kTraceReqOff);
      trace(kTraceReqByTag);
    }
    ASSERT_EQ(exsys_get_trace_mode(), r.state);
    // Option 0 only asks for the forced state, so the link is left alone and the reply shows which
    // thread served the request.
    ASSERT_EQ(exsys_ctrl_forced_con(r.seq, 101, 0, v), 0);
    ASSERT_TRUE(recorder().wait([&](const std::vector<Event>& log) {
      for (const Event& e : log)
        if (e.kind == Ev::ForcedCon && e.seq == r.seq) return true;
      return false;
    }));
    for (const Event& e : kinds(recorder().all(), {Ev::ForcedCon})) {
      if (e.seq == r.seq) {
        EXPECT_EQ(e.thread, r.thread) << "state " << r.state;
      }
    }
  }
}

TEST_F(Trace, ByTimeRunsTheStepOnTheTraceClockThenReportsEveryLinkOnce) {
  // On a 10 ms task 0 cycle: tag 10 (task 1) runs every pass, tag 11 every
  // 50 ms. Tag 11 belongs to no running task, so only the trace runs it and
  // its first run is the first pass.
  build({mk_tag_list({task_def(1, 10), task_def(2, 10), probe(10, 0, 1), probe(11, 50, 5),
                      probe(12, 1000, 1, kProbeSink), probe(13, 1000, 5, kProbeSink)}),
         mk_link_list({mk_link(100, 10, 1, 12, 1), mk_link(101, 11, 1, 13, 1)})});
  start();
  ASSERT_TRUE(wait_runs(10, 1));
  for (int step = 0; step < 2; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    // The first step begins with the trace itself and sets the length of 100 ms; the second is
    // asked for without a length and must run just as long.
    const size_t from = step == 0 ? trace_cut(kTraceReqByTime, 100) : trace_cut(kTraceReqNextStep);
    // Links are reported after the step, so two values in the log mean its passes are over.
    ASSERT_TRUE(recorder().wait([&](const std::vector<Event>& log) {
      size_t values = 0;
      for (size_t k = from; k < log.size(); ++k) values += log[k].kind == Ev::Value ? 1 : 0;
      return values >= 2;
    }));
    // After the reports the trace must stand still until the next request.
    EXPECT_TRUE(quiet(recorder().size()));
    const std::vector<Event> got = recorder().since(from);
    // 100 ms of 10 ms passes: ten passes, two runs of the 50 ms tag.
    EXPECT_EQ(count_of(got, Ev::Run, 10), 10u);
    // The passes of the first step are at 0, 10 to 90 ms on the trace clock, and tag 11 runs at 0
    // and 50. The second step covers 100 to 190 ms, with runs at 100 and 150, so the period
    // carries over from one step to the next.
    EXPECT_EQ(count_of(got, Ev::Run, 11), 2u);
    EXPECT_EQ(count_of(got, Ev::Value, 100), 1u);
    EXPECT_EQ(count_of(got, Ev::Value, 101), 1u);
    bool reported = false;
    for (const Event& e : got) {
      if (e.kind == Ev::Run) {
        EXPECT_EQ(e.thread, "exsys_task0");
        EXPECT_FALSE(reported) << "links are reported after the step";
      }
      // Set by the first reported link; a run found after it fails the check above.
      reported = reported || e.kind == Ev::Value;
    }
  }
  EXPECT_EQ(exsys_get_trace_mode(), uint32_t{kTraceByTime});
}

TEST_F(Trace, StopTagPausesEveryTaskUntilResumed) {
  // A tag with id 0 really exists and runs, so the test can tell whether a stop request for 0
  // matches it.
  build({mk_tag_list({task_def(1, 10), task_def(2, 10), probe(0, 0, 0), probe(10, 0, 0), probe(11, 0, 1),
                      probe(12, 0, 1)})});
  start();
  trace(kTraceReqRealtime);
  // A tag with id 0 cannot be a stop tag.
  trace(kTraceReqStopAt, 0, 8);
  ASSERT_TRUE(wait_runs(0, 3));
  EXPECT_EQ(exsys_get_trace_mode(), uint32_t{kTraceRealtime});

  // Tag 11 runs on task 1, but the pause is reported by task 0.
  trace(kTraceReqStopAt, 11, 9);
  ASSERT_TRUE(wait_state(kTracePaused));
  // The state can change before the report is in the log, so the report is waited for separately.
  ASSERT_TRUE(recorder().wait([](const std::vector<Event>& log) { return count_of(log, Ev::Paused, 11) == 1; }));
  for (const Event& e : kinds(recorder().all(), {Ev::Paused})) {
    EXPECT_EQ(e.seq, 9);
    EXPECT_EQ(e.thread, "exsys_task0");
  }
  // This also shows that paused tasks go on draining their queues.
  ASSERT_TRUE(settle()) << "every task has taken the pause";
  const size_t paused_at = recorder().size();
  EXPECT_TRUE(quiet(paused_at)) << "every task halts";
  // Asking for realtime again ends the pause.
  trace(kTraceReqRealtime);
  EXPECT_EQ(exsys_get_trace_mode(), uint32_t{kTraceRealtime});
  for (uint16_t tag : {0, 10, 11, 12}) EXPECT_TRUE(wait_runs(tag, 2)) << "tag " << tag;
}

TEST_F(Trace, ControlRequestsAnswerAndActThroughTheQueue) {
  build({mk_tag_list({task_def(1, 10), task_def(2, 10), probe(10, 0, 0, kProbeHold), probe(11, 0, 0, kProbeHold),
                      probe(12, 0, 0, kProbeSink), probe(13, 0, 1, kProbeSink)}),
         mk_link_list({mk_link(100, 10, 1, 12, 1), mk_link(101, 11, 1, 13, 1)}),
         mk_param_list({mk_param(200, 10, 1, kValueUint, 7)})});
  start();
  const auto u32 = [](uint32_t x) {
    CompactValue v{kValueUint, {}};
    compact_set_u32(v, x);
    return v;
  };
  // Waits for the reply with this kind and sequence number and returns a copy. The search starts
  // at the beginning of the log, so a number may be used only once per kind in this test. On a
  // timeout it records a failure and returns an empty event.
  const auto reply = [](Ev kind, uint8_t seq) {
    Event out{kind, ""};
    EXPECT_TRUE(recorder().wait([&](const std::vector<Event>& log) {
      for (const Event& e : log)
        if (e.kind == kind && e.seq == seq) {
          out = e;
          return true;
        }
      return false;
    })) << "seq " << int(seq);
    return out;
  };
  // The sink read the value in a run logged after from.
  const auto sink_reads = [](size_t from, uint16_t tag, uint32_t value, uint16_t quality, const char* thread) {
    // Only events from the given position count. Without it, the check for the released value 5
    // could be met by a run from before the link was forced.
    return recorder().wait([=](const std::vector<Event>& log) {
      for (size_t k = from; k < log.size(); ++k)
        if (const Event& e = log[k]; e.kind == Ev::Run && e.id == tag && e.has_input && value_u32(e.value) == value &&
            e.value.quality == quality && e.thread == thread)
          return true;
      return false;
    });
  };

  // Refusals, tested before anything is posted.
  EXPECT_EQ(exsys_ctrl_forced_con(1, kNoTag, 0, u32(0)), kExsysNoLink);
  EXPECT_EQ(exsys_ctrl_prep_con(2, kNoTag, 0, 0, 0), kExsysNoLink);
  EXPECT_EQ(exsys_ctrl_tag_param(3, kNoTag, 1, 0, u32(0)), kExsysNoTag);
  EXPECT_EQ(exsys_ctrl_tag_param(4, 10, 9, 0, u32(0)), kExsysNoParam);
  // Option 1 sets, but these settings equal the ones the link already has, so there is nothing to
  // post.
  EXPECT_EQ(exsys_ctrl_prep_con(5, 100, 1, 0, 0), kExsysNoChange);
  EXPECT_EQ(exsys_ctrl_prep_con(6, 100, 1, 0xFE, 0), kExsysNoChange) << "only the invert bit counts";
  std::this_thread::sleep_for(20ms);
  // A refusal is given only as the return value; no task may log a reply for it.
  EXPECT_EQ(kinds(recorder().all(), {Ev::Result, Ev::PrepCon, Ev::ForcedCon, Ev::TagParam}).size(), 0u);

  // Prepared connection: change, then ask.
  EXPECT_EQ(exsys_ctrl_prep_con(7, 100, 1, 0, kQualityComm), 0);
  EXPECT_EQ(reply(Ev::Result, 7).extra, 0u);
  EXPECT_EQ(exsys_ctrl_prep_con(8, 100, 0, 0, 0), 0);
  const Event prep = reply(Ev::PrepCon, 8);
  EXPECT_EQ(prep.id, 100);
  EXPECT_EQ(prep.extra, 0u);
  EXPECT_EQ(prep.mask, kQualityComm);
  // The same change as number 7. It is refused now because the link already has these settings.
  EXPECT_EQ(exsys_ctrl_prep_con(9, 100, 1, 0, kQualityComm), kExsysNoChange);

  // Forced connection on a link inside task 0 and on one into task 1.
  const struct {
    uint16_t link;
    uint16_t sink;
    const char* thread;
  } kLinks[] = {{100, 12, "exsys_task0"}, {101, 13, "exsys_task1"}};
  // Each link uses four numbers, 10 to 13 and then 14 to 17, so they meet neither the ones above
  // nor those from 40 on. The number is raised in the reply call, after the request has used it.
  uint8_t seq = 10;
  for (const auto& l : kLinks) {
    SCOPED_TRACE(testing::Message() << "link " << l.link);
    size_t from = recorder().size();
    EXPECT_EQ(exsys_ctrl_forced_con(seq, l.link, 1, u32(42)), 0);
    EXPECT_EQ(reply(Ev::Result, seq++).extra, 0u);
    // The sink must see both the value and the forced quality on its own thread; for link 101 this
    // takes the forced value from task 0 to task 1.
    EXPECT_TRUE(sink_reads(from, l.sink, 42, kQualityForced, l.thread));
    EXPECT_EQ(exsys_ctrl_forced_con(seq, l.link, 0, u32(0)), 0);
    Event forced = reply(Ev::ForcedCon, seq++);
    EXPECT_EQ(forced.id, l.link);
    EXPECT_EQ(forced.extra, 1u);
    EXPECT_EQ(value_u32(forced.value), 42u);
    from = recorder().size();
    // Option 2 releases the link; the value passed along plays no part in what the sink reads
    // afterwards.
    EXPECT_EQ(exsys_ctrl_forced_con(seq, l.link, 2, u32(0)), 0);
    EXPECT_EQ(reply(Ev::Result, seq++).extra, 0u);
    EXPECT_TRUE(sink_reads(from, l.sink, 5, 0, l.thread)) << "released to the source's value";
    EXPECT_EQ(exsys_ctrl_forced_con(seq, l.link, 0, u32(0)), 0);
    forced = reply(Ev::ForcedCon, seq++);
    EXPECT_EQ(forced.extra, 0u);
    EXPECT_EQ(forced.value.type, kValueUint);
    EXPECT_EQ(value_u32(forced.value), 0u) << "no value while not forced";
  }

  // Tag parameter: read, write, read back.
  EXPECT_EQ(exsys_ctrl_tag_param(40, 10, 1, 0, u32(0)), 0);
  Event param = reply(Ev::TagParam, 40);
  EXPECT_EQ(param.id, 10);
  EXPECT_EQ(param.extra, 1u);
  EXPECT_EQ(value_u32(param.value), 7u);
  EXPECT_EQ(exsys_ctrl_tag_param(41, 10, 1, 1, u32(9)), 0);
  EXPECT_EQ(reply(Ev::Result, 41).extra, 0u);
  EXPECT_EQ(exsys_ctrl_tag_param(42, 10, 1, 0, u32(0)), 0);
  EXPECT_EQ(value_u32(reply(Ev::TagParam, 42).value), 9u);

  // Stopping answers before anything else.
  os_event_set(&evnCompletion);
  EXPECT_EQ(exsys_ctrl_forced_con(50, 100, 0, u32(0)), kExsysStopping);
  // This request and the next name a link and a tag that do not exist, so their answers show that
  // stopping is checked before the lookup.
  EXPECT_EQ(exsys_ctrl_prep_con(51, kNoTag, 1, 0, 0), kExsysStopping);
  EXPECT_EQ(exsys_ctrl_tag_param(52, kNoTag, 1, 0, u32(0)), kExsysStopping);
}

// Trace switches while every task is busy: a tag never runs on two threads
// at once (the probe fails the test when it does), and the tasks carry on.
TEST_F(Trace, SwitchingTracesNeverRunsATagOnTwoThreads) {
  build({mk_tag_list({task_def(1, 5), task_def(2, 5), task_def(3, 5), probe(10, 0, 0, kProbeCount, 1),
                      probe(11, 0, 1, kProbeCount, 2), probe(12, 0, 2, kProbeCount, 2),
                      probe(13, 0, 2, kProbeSink)}),
         mk_link_list({mk_link(100, 10, 1, 13, 1), mk_link(101, 11, 1, 13, 2)})});
  start();
  ASSERT_TRUE(wait_runs(12, 2));
  const struct {
    uint8_t request;
    uint32_t argument;
  } kSwitches[] = {{kTraceReqByTag, 0}, {kTraceReqNextStep, 0}, {kTraceReqOff, 0},  {kTraceReqByTime, 20},
                   {kTraceReqNextStep, 0}, {kTraceReqRealtime, 0}, {kTraceReqOff, 0}, {kTraceReqRealtime, 0},
                   {kTraceReqStopAt, 12},  {kTraceReqByTag, 0},    {kTraceReqRealtime, 0}, {kTraceReqOff, 0}};
  for (int round = 0; round < 10; ++round) {
    for (const auto& s : kSwitches) {
      (void)exsys_set_trace_mode(0, s.request, s.argument);  // refusals depend on the timing
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + (round + s.request) % 4));
    }
  }
  EXPECT_EQ(exsys_set_trace_mode(0, kTraceReqOff, 0), kExsysOk);
  EXPECT_EQ(exsys_get_trace_mode(), uint32_t{kTraceOff});
  for (uint16_t tag : {10, 11, 12}) EXPECT_TRUE(wait_runs(tag, 2)) << "tag " << tag;
}

}  // namespace
