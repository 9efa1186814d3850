#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "core/network_fixture.h"

namespace {

using Ids = std::vector<uint16_t>;

Value vb(uint32_t b, uint16_t q = 0) { return value_make_u32(kValueBool, q, b); }
Value vu(uint32_t u, uint16_t q = 0) { return value_make_u32(kValueUint, q, u); }
Value vi(int32_t i, uint16_t q = 0) { return value_make_i32(i, q); }
Value vf(float f, uint16_t q = 0) { return value_make_f32(f, q); }
CompactValue cf(float f) {
  CompactValue c{kValueFloat, {}};
  std::memcpy(c.raw, &f, 4);
  return c;
}
CompactValue ci(int32_t i) {
  CompactValue c{kValueInt, {}};
  std::memcpy(c.raw, &i, 4);
  return c;
}

bool same(const Value& a, const Value& b) { return std::memcmp(&a, &b, sizeof(Value)) == 0; }
::testing::AssertionResult value_is(const Value& got, const Value& want) {
  if (same(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "type " << int(got.type) << " q " << got.quality << " bits 0x" << std::hex
                                       << value_u32(got) << ", want type " << int(want.type) << " q " << std::dec
                                       << want.quality << " bits 0x" << std::hex << value_u32(want);
}

class Services : public NetworkTest {
 protected:
  // S(1) and T(2) on task 0, X(3) on task 1, H(4) with a hidden output 1;
  // link 1: S.1 -> T.1 with the given options, link 2: S.2 -> X.1, link 3:
  // H.1 -> T.2, link 4: H.2 -> T.3.
  Link* build_pair(uint8_t options = 0, uint16_t mask = 0) {
    EXPECT_EQ(build({mk_tag_list({mk_probe(kProbePlain, 1), mk_probe(kProbePlain, 2), mk_probe(kProbePlain, 3, 1),
                                  mk_probe(kProbeHidden, 4)}),
                     mk_link_list({mk_link(1, 1, 1, 2, 1, options, mask), mk_link(2, 1, 2, 3, 1),
                                   mk_link(3, 4, 1, 2, 2), mk_link(4, 4, 2, 2, 3)}),
                     mk_param_list({mk_param(1, 2, 1, kValueFloat, 0), mk_param(2, 2, 2, kValueAny, 0)})}),
              0);
    return link(1);
  }
  static Link* link(uint16_t id) { return link_find_by_id(id); }
  // The link as the target would find it fresh: no marks, a current value
  // that no case produces.
  static void clear(Link* l) {
    l->flags = 0;
    l->current = value_make_u32(kValueAny, 0xFFFF, 0xDEADBEEF);
  }
};

TEST_F(Services, WritingALinkAppliesInvertAndMask) {
  const struct {
    uint8_t options;
    uint16_t mask;
    Value in, out;
  } cases[] = {
      {0, 0, vb(1), vb(1)},
      {1, 0, vb(0), vb(1)},
      {1, 0, vb(2), vb(1)},  // inversion looks at bit 0 only
      {0, 2, vi(7, 3), vi(7, 1)},
      {1, 6, vf(2.5f, 7), vf(-2.5f, 1)},
      {1, 0, vi(5), vi(-5)},
      {1, 0, vu(0, 4), vu(0xFFFFFFFF, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "options " << int(c.options) << " mask " << c.mask);
    probe_reset();
    probe_register();
    Link* l = build_pair(c.options, c.mask);
    clear(l);
    link_write_value(l, c.in);
    EXPECT_TRUE(value_is(l->current, c.out));
    EXPECT_TRUE(value_is(l->latest, c.in));
    EXPECT_EQ(l->flags, kLinkNew);
  }
}

TEST_F(Services, AnInvertedLinkStartsTrueAndMarkedNew) {
  Link* l = build_pair(1);
  EXPECT_TRUE(value_is(l->current, vb(1)));
  EXPECT_EQ(l->flags, kLinkNew);
  // The plain link beside it starts all zero.
  EXPECT_TRUE(value_is(link(2)->current, Value{}));
  EXPECT_EQ(link(2)->flags, 0);
}

TEST_F(Services, TheSameValueTwiceMarksNewOnce) {
  Link* l = build_pair();
  link_write_value(l, vi(5));
  EXPECT_EQ(l->flags & kLinkNew, kLinkNew);
  l->flags &= static_cast<uint8_t>(~kLinkNew);  // the target consumed it
  link_write_value(l, vi(5));
  EXPECT_EQ(l->flags & kLinkNew, 0);
  link_write_value(l, vi(5, 2));  // a quality change is a change
  EXPECT_EQ(l->flags & kLinkNew, kLinkNew);
}

uint8_t g_trace_on = 0;
uint8_t trace_on() { return g_trace_on; }

TEST_F(Services, TheChangeHookDecidesTheReportMark) {
  Link* l = build_pair();
  tag_set_hooks(nullptr, trace_on);
  g_trace_on = 0;
  link_write_value(l, vi(1));
  EXPECT_EQ(l->flags, kLinkNew);
  g_trace_on = 1;
  link_write_value(l, vi(2));
  EXPECT_EQ(l->flags, kLinkNew | kLinkReport);
}

TEST_F(Services, ForcingConvertsIntoTheLinksType) {
  const struct {
    Value current;
    CompactValue forced;
    Value out;
  } cases[] = {
      {vi(1), cf(5.5f), vi(5, kQualityForced)},
      {vf(1.0f), ci(7), vf(7.0f, kQualityForced)},
      {vb(0), ci(3), vb(1, kQualityForced)},
      {vi(1), cf(3e9f), vi(2147483647, kQualityForced | kQualityFault)},
      {value_make_u32(kValueAny, 0, 0), cf(1.5f), vf(1.5f, kQualityForced)},
  };
  Link* l = build_pair();
  for (const auto& c : cases) {
    l->flags = 0;
    l->current = c.current;
    EXPECT_EQ(link_force(l, kLinkForce, c.forced), 0);
    EXPECT_TRUE(value_is(l->current, c.out));
    EXPECT_EQ(l->flags, kLinkForced | kLinkNew);
  }
}

TEST_F(Services, AForcedLinkKeepsItsValueUntilReleased) {
  Link* l = build_pair(1, 0);
  link_write_value(l, vi(1));
  EXPECT_EQ(link_force(l, kLinkForce, cf(3e9f)), 0);
  EXPECT_TRUE(value_is(l->current, vi(2147483647, 9)));
  l->flags = kLinkForced;
  // The source goes on writing: the forced value stays.
  link_write_value(l, vi(4, 2));
  EXPECT_TRUE(value_is(l->current, vi(2147483647, 9)));
  EXPECT_TRUE(value_is(l->latest, vi(4, 2)));
  EXPECT_EQ(l->flags, kLinkForced);
  // Only the mask still reaches the forced value's quality.
  EXPECT_EQ(link_set_options(l, 1, kQualityFault), 0);
  EXPECT_TRUE(value_is(l->current, vi(2147483647, kQualityForced)));
  link_write_value(l, vi(6, 3));
  EXPECT_TRUE(value_is(l->current, vi(2147483647, kQualityForced)));
  // Released, the latest source value comes through, inverted and masked.
  l->flags = kLinkForced;
  EXPECT_EQ(link_force(l, kLinkRelease, CompactValue{}), 0);
  EXPECT_TRUE(value_is(l->current, vi(-6, 2)));
  EXPECT_EQ(l->flags, kLinkNew);
  // Releasing a link that is not forced changes nothing.
  l->flags = 0;
  EXPECT_EQ(link_force(l, kLinkRelease, CompactValue{}), 0);
  EXPECT_TRUE(value_is(l->current, vi(-6, 2)));
  EXPECT_EQ(l->flags, 0);
}

TEST_F(Services, NewLinkOptionsAreStoredAndApplied) {
  Link* l = build_pair();
  link_write_value(l, vb(0, 6));
  l->flags = 0;
  EXPECT_EQ(link_set_options(l, 0, 0), 0);  // unchanged: nothing happens
  EXPECT_EQ(config_changed_get(), 0);
  EXPECT_EQ(l->flags, 0);
  EXPECT_EQ(link_set_options(l, 1, 4), 0);
  EXPECT_TRUE(value_is(l->current, vb(1, 2)));
  EXPECT_EQ(l->flags, kLinkNew);
  EXPECT_EQ(config_changed_get(), 1);
  // Stored in the image, so the save thread writes them with the project.
  const LinkConfig cfg = link_cfg(*l);
  EXPECT_EQ(cfg.options, 1);
  EXPECT_EQ(cfg.quality_mask, 4);
  // A forced link whose new mask keeps the forced bit loses no quality bit.
  EXPECT_EQ(link_force(l, kLinkForce, ci(0)), 0);
  l->flags = kLinkForced;
  EXPECT_EQ(link_set_options(l, 0, kQualityForced), 0);
  EXPECT_EQ(uint16_t{l->current.quality}, 0);
}

TEST_F(Services, AWrittenConstantIsStoredInItsTypeAndMarksTheProjectChanged) {
  build_pair();
  TagHeader* t = top(2);
  ParamRecord* f = tag_find_param(t, 1).row;
  ParamRecord* any = tag_find_param(t, 2).row;
  ASSERT_NE(f, nullptr);
  ASSERT_NE(any, nullptr);
  param_write(f, nullptr);
  EXPECT_EQ(config_changed_get(), 0);
  EXPECT_EQ(f->flags, 0);

  const CompactValue seven = ci(7);
  param_write(f, &seven);
  EXPECT_EQ(config_changed_get(), 1);
  EXPECT_EQ(f->flags, kParamChanged);
  const ParamConfig stored = param_cfg(*f);
  EXPECT_EQ(stored.value.type, kValueFloat);
  float x;
  std::memcpy(&x, stored.value.raw, 4);
  EXPECT_EQ(x, 7.0f);
  // A constant of type any takes the written value's type.
  param_write(any, &seven);
  EXPECT_EQ(param_cfg(*any).value.type, kValueInt);
  EXPECT_EQ(compact_u32(param_cfg(*any).value), 7u);
  config_changed_set(0);
  EXPECT_EQ(config_changed_get(), 0);
}

TEST_F(Services, DueTimeAllowsForTheTickWrap) {
  build_pair();
  TagHeader* t = top(1);
  const struct {
    uint32_t last, now;
    uint16_t period;
    bool enabled;
    uint8_t due;
  } cases[] = {
      {0xFFFFFFF0u, 85, 100, true, 1},  // 15 ms up to the wrap plus 85 after it
      {0xFFFFFFF0u, 84, 100, true, 0},
      {100, 150, 50, true, 1},
      {100, 149, 50, true, 0},
      {5, 5, 0, true, 1},
      {0, 1000, 10, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.last << " -> " << c.now);
    t->last_run = c.last;
    t->period = c.period;
    slot_set_word(tag_slot(t, 1), c.enabled ? kSlotEnabled : 0);
    EXPECT_EQ(tag_is_due(c.now, t), c.due);
  }
}

TEST_F(Services, RunningATagEndsItsFirstRun) {
  build_pair();
  TagHeader* t = top(1);
  EXPECT_EQ(tag_slot(t, 1)->word, kSlotEnabled | kSlotFirstRun);
  tag_run(t, 1234);
  EXPECT_EQ(probe_of(t)->runs, 1u);
  EXPECT_EQ(probe_of(t)->last_now, 1234u);
  EXPECT_EQ(t->last_run, 1234u);
  EXPECT_EQ(tag_slot(t, 1)->word, kSlotEnabled);
  // A disabled tag run by its macro keeps its first-run mark.
  TagHeader* u = top(2);
  slot_set_word(tag_slot(u, 1), kSlotFirstRun);
  tag_run(u, 5);
  EXPECT_EQ(tag_slot(u, 1)->word, kSlotFirstRun);
}

TEST_F(Services, WalkingAndFindingTags) {
  MkTag refused = mk_probe(kProbePlain, 6, 0, 0, MkBytes{kProbeRefuseBind});
  ASSERT_EQ(build({mk_macro_lib({mk_macro(1, {mk_tag_list({mk_probe(kProbePlain, 1), mk_instance(2, 2)}),
                                             mk_link_list({mk_link(1, 1, 1, 1, 2)})}),
                                 mk_macro(2, {mk_tag_list({mk_probe(kProbePlain, 3)})})}),
                   mk_tag_list({mk_instance(10, 1, 0, 200), mk_probe(kProbePlain, 1), refused}),
                   mk_link_list({mk_link(5, 1, 1, 1, 2), mk_link(1, 1, 2, 1, 3)})}),
            0);
  // The refused record left an empty entry at the end: the walk stops there.
  EXPECT_EQ(tables().space.count, 6);
  EXPECT_EQ(made_ids(), (Ids{10, 1, 2, 3, 1}));
  // Without a parent id any level matches: the macro's child comes first.
  EXPECT_EQ(tag_find_by_id(1, 0).index, 1);
  EXPECT_EQ(tag_find_by_id(1, 10).tag->parent, top(10));
  EXPECT_EQ(tag_find_by_id(3, 2).index, 3);
  EXPECT_TRUE(tag_iter_end(tag_find_by_id(3, 10)));
  EXPECT_TRUE(tag_iter_end(tag_find_by_id(99, 0)));
  TagIter past = tag_iter_next(TagIter{nullptr, 9});
  EXPECT_EQ(past.tag, nullptr);
  EXPECT_EQ(past.index, 0);
  // Link 1 exists inside the macro too; only the top-level one is found.
  EXPECT_EQ(link_find_by_id(1)->src, top(1));
  EXPECT_EQ(link_find_by_id(1)->config[4], 2);
  EXPECT_EQ(link_find_by_id(77), nullptr);
  // The cycle time of a nested tag comes from its top-level tag.
  EXPECT_EQ(tag_root_period(tag_find_by_id(3, 2).tag), 200);
}

TEST_F(Services, IteratorsStopAtTheOwnersCount) {
  build_pair();
  TagHeader* t = top(2);
  EXPECT_EQ(inputs(t), (Ids{1, 3, 4}));
  LinkInIter in = link_in_first(t);
  for (int i = 0; i < 3; ++i) in = link_in_next(in);
  EXPECT_TRUE(link_in_end(in));
  EXPECT_EQ(link_in_next(in).link, nullptr);
  EXPECT_TRUE(link_in_end(link_in_first(top(1))));
  EXPECT_EQ(tag_input_link(t, 9).link, nullptr);
  EXPECT_EQ(tag_input_link(t, 3).index, 2);
  ParamIter p = tag_param_next(tag_param_next(tag_param_first(t)));
  EXPECT_TRUE(tag_param_end(p));
  EXPECT_EQ(tag_find_param(t, 3).row, nullptr);
  EXPECT_TRUE(link_out_end(link_out_next(link_out_next(link_out_first(top(1))))));
}

struct CrossWrite {
  uint8_t task;
  Link* link;
  Value value;
};
std::vector<CrossWrite> g_cross;
void record_cross(uint8_t task, Link* link, const Value& value) { g_cross.push_back({task, link, value}); }

TEST_F(Services, OutputsReachTheirLinksOrTheTargetsTask) {
  build_pair();
  g_cross.clear();
  // Without a hook every write is made at once.
  tag_write_output(top(1), 2, vi(3));
  EXPECT_TRUE(value_is(link(2)->current, vi(3)));
  tag_set_hooks(record_cross, nullptr);
  tag_write_output(top(1), 1, vi(8));
  EXPECT_TRUE(value_is(link(1)->current, vi(8)));  // same task: at once
  EXPECT_TRUE(g_cross.empty());
  tag_write_output(top(1), 2, vi(9));
  ASSERT_EQ(g_cross.size(), 1u);  // task 1's link waits for its task
  EXPECT_EQ(g_cross[0].task, 1);
  EXPECT_EQ(g_cross[0].link, link(2));
  EXPECT_TRUE(value_is(g_cross[0].value, vi(9)));
  EXPECT_TRUE(value_is(link(2)->current, vi(3)));
  tag_write_output(top(1), 7, vi(1));  // no link leaves output 7
  EXPECT_EQ(g_cross.size(), 1u);
}

struct TaskCall {
  uint8_t task, code;
  std::vector<uint8_t> data;
  TagTaskHandler handler;
};
std::vector<TaskCall> g_calls;
uint8_t g_call_answer = 0;
uint8_t record_call(uint8_t task, uint8_t code, uint32_t size, const void* data, TagTaskHandler handler) {
  if (g_call_answer != 0) return g_call_answer;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  g_calls.push_back({task, code, std::vector<uint8_t>(p, p + size), handler});
  return 0;
}
void run_calls() {
  for (TaskCall& c : g_calls)
    EXPECT_EQ(c.handler(c.task, c.code, static_cast<uint32_t>(c.data.size()), c.data.data()), 0);
  g_calls.clear();
}

// A link into another task is written only by that task, so a tuning change
// of it is made there too: never half-way through the target's read.
TEST_F(Services, ChangesOfACrossTaskLinkAreMadeInTheTargetsTask) {
  build_pair();
  g_calls.clear();
  g_call_answer = 0;
  tag_set_task_call_hook(record_call);
  Link* x = link(2);
  EXPECT_EQ(link_force(x, kLinkForce, ci(4)), 0);
  EXPECT_EQ(x->flags, 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].task, 1);
  EXPECT_EQ(g_calls[0].code, kTagCallLinkChange);
  run_calls();
  EXPECT_TRUE(value_is(x->current, vb(1, kQualityForced)));
  EXPECT_EQ(x->flags, kLinkForced | kLinkNew);

  EXPECT_EQ(link_set_options(x, 1, 0), 0);
  EXPECT_EQ(link_cfg(*x).options, 0);
  run_calls();
  EXPECT_EQ(link_cfg(*x).options, 1);
  EXPECT_EQ(config_changed_get(), 1);

  // A task that cannot take the change: reported, nothing applied.
  g_call_answer = 1;
  EXPECT_EQ(link_force(x, kLinkRelease, CompactValue{}), kTagCallQueueFull);
  EXPECT_EQ(x->flags & kLinkForced, kLinkForced);
  // Links inside one task change at once.
  g_call_answer = 0;
  EXPECT_EQ(link_force(link(1), kLinkForce, ci(2)), 0);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(link(1)->flags & kLinkForced, kLinkForced);
}

struct Reported {
  uint16_t id;
  uint8_t flags;
  Value value;
};
std::vector<Reported> g_reported;
uint8_t g_report_answer = 0;
uint8_t record_report(uint16_t id, uint8_t flags, const Value& value) {
  g_reported.push_back({id, flags, value});
  return g_report_answer;
}

TEST_F(Services, ChangedLinksAreReportedUntilDelivered) {
  ASSERT_EQ(build({mk_macro_lib({mk_macro(1, {mk_tag_list({mk_probe(kProbePlain, 1), mk_probe(kProbePlain, 2)}),
                                             mk_link_list({mk_link(9, 1, 1, 2, 1)})})}),
                   mk_tag_list({mk_probe(kProbePlain, 1), mk_probe(kProbeHidden, 2), mk_instance(3, 1)}),
                   mk_link_list({mk_link(1, 1, 1, 2, 1), mk_link(2, 1, 2, 2, 2), mk_link(3, 2, 1, 1, 1),
                                 mk_link(4, 2, 2, 1, 2)})}),
            0);
  g_reported.clear();
  tag_out_links_mark(top(1), 1);
  EXPECT_EQ(link(1)->flags & kLinkReport, kLinkReport);
  tag_out_links_report(top(1), nullptr, 0);  // no report function: nothing
  EXPECT_EQ(link(1)->flags & kLinkReport, kLinkReport);

  // A failed delivery keeps the mark for the next report.
  g_report_answer = 1;
  link(2)->flags &= static_cast<uint8_t>(~kLinkReport);
  tag_out_links_report(top(1), record_report, 0);
  ASSERT_EQ(g_reported.size(), 1u);
  EXPECT_EQ(g_reported[0].id, 1);
  EXPECT_EQ(link(1)->flags & kLinkReport, kLinkReport);
  g_report_answer = 0;
  g_reported.clear();
  tag_out_links_report(top(1), record_report, 0);
  ASSERT_EQ(g_reported.size(), 1u);
  EXPECT_EQ(link(1)->flags & kLinkReport, 0);
  // "all" reports every link, marked or not.
  g_reported.clear();
  tag_out_links_report(top(1), record_report, 1);
  EXPECT_EQ(g_reported.size(), 2u);

  // A hidden output and a tag inside a macro are never reported.
  g_reported.clear();
  tag_out_links_mark(top(2), 1);
  tag_out_links_report(top(2), record_report, 0);
  ASSERT_EQ(g_reported.size(), 1u);
  EXPECT_EQ(g_reported[0].id, 4);
  EXPECT_EQ(link(3)->flags & kLinkReport, 0);
  TagHeader* child = tag_find_in_parent(1, top(3));
  tag_out_links_mark(child, 1);
  tag_out_links_report(child, record_report, 1);
  EXPECT_EQ(g_reported.size(), 1u);
  EXPECT_EQ(child->out_first->flags & kLinkReport, 0);
  tag_out_links_mark(top(1), 0);
  EXPECT_EQ(link(1)->flags & kLinkReport, 0);
}

TEST_F(Services, FlexibleMemoryIsZeroedAndSafeFromManyThreads) {
  int owner = 0;
  FlexMem* m = flex_mem_append(&owner, 64);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->owner, &owner);
  EXPECT_EQ(m->size, 64u);
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(m->data()[i], 0);

  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<FlexMem*>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        FlexMem* r = flex_mem_append(&got[t], 16);
        if (r != nullptr) std::memset(r->data(), 0xA5, 16);
        got[t].push_back(r);
      }
    });
  for (std::thread& th : threads) th.join();
  std::set<FlexMem*> all;
  for (const auto& v : got)
    for (FlexMem* r : v) {
      ASSERT_NE(r, nullptr);
      all.insert(r);
    }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});

  EXPECT_EQ(flex_mem_append(&owner, 0xFFFFFFFFu), nullptr);
  EXPECT_NE(captured_log().find("Error allocate flexable memory\n"), std::string::npos);
}

}  // namespace
