#include <gtest/gtest.h>

#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"

namespace {

MkTag terminal(ElemCode code, uint16_t id, uint8_t pin) { return mk_tag(code, id, 0, 0, {pin}); }
MkTag instance(uint16_t id, uint8_t macro, uint16_t period = 100) {
  return mk_tag(kElemMacroInstance, id, period, 0, {macro});
}

// Macro 1: output 1 = input 2 - input 1. The terminal of pin 2 comes first,
// so a mapping by position instead of by pin would show.
MkMacro diff_macro() {
  return mk_macro(1, {mk_tag_list({terminal(kElemMacroInput, 10, 2), terminal(kElemMacroInput, 11, 1),
                                   mk_tag(kElemSub, 12, 0, 0, {2}), terminal(kElemMacroOutput, 13, 1)}),
                      mk_link_list({mk_link(1, 10, 1, 12, 1), mk_link(2, 11, 1, 12, 2), mk_link(3, 12, 1, 13, 1)})});
}

class Macros : public ::testing::Test {
 protected:
  ElemBench bench_;
};

TEST_F(Macros, PinsTwoInstancesAndUnchangedOutputs) {
  ASSERT_EQ(bench_.build({mk_macro_lib({diff_macro()}),
                          mk_tag_list({mk_tag(kBenchSource, 1), instance(2, 1), instance(3, 1), mk_tag(kBenchSink, 4)}),
                          mk_link_list({mk_link(1, 1, 1, 2, 1), mk_link(2, 1, 2, 2, 2), mk_link(3, 1, 3, 3, 1),
                                        mk_link(4, 1, 4, 3, 2), mk_link(5, 2, 1, 4, 1), mk_link(6, 3, 1, 4, 2)})}),
            0);
  TagHeader* source = ElemBench::top(1);
  TagHeader* a = ElemBench::top(2);
  TagHeader* b = ElemBench::top(3);
  TagHeader* sink = ElemBench::top(4);
  ASSERT_NE(ElemBench::inside(a, 12), ElemBench::inside(b, 12));

  ElemBench::deliver(source, 1, vi(10));
  ElemBench::deliver(source, 2, vi(3));
  ElemBench::arm(sink);
  ElemBench::run(a, 100);
  EXPECT_TRUE(same_value(ElemBench::written(sink, 1).value_or(Value{}), vi(-7)));
  EXPECT_FALSE(ElemBench::written(sink, 2));

  // The other instance sees none of it.
  ElemBench::arm(sink);
  ElemBench::run(b, 100);
  EXPECT_TRUE(same_value(ElemBench::written(sink, 2).value_or(Value{}), vi(0)));
  EXPECT_FALSE(ElemBench::written(sink, 1));

  // Nothing new inside: the output terminal writes nothing.
  ElemBench::arm(sink);
  ElemBench::run(a, 200);
  EXPECT_FALSE(ElemBench::written(sink, 1));

  ElemBench::deliver(source, 1, vi(1));
  ElemBench::arm(sink);
  ElemBench::run(a, 300);
  EXPECT_TRUE(same_value(ElemBench::written(sink, 1).value_or(Value{}), vi(2)));
  EXPECT_FALSE(ElemBench::input_link(a, 1)->flags & kLinkNew);
}

// Macro 2 wraps macro 1 as the last tag of its body, so the inner
// instance's children are followed by a top-level tag, not by a sibling.
TEST_F(Macros, NestedInstanceRunsItsChildrenInTheSamePass) {
  MkMacro outer = mk_macro(2, {mk_tag_list({terminal(kElemMacroInput, 20, 1), terminal(kElemMacroInput, 21, 2),
                                            terminal(kElemMacroOutput, 23, 1), instance(22, 1)}),
                               mk_link_list({mk_link(1, 20, 1, 22, 1), mk_link(2, 21, 1, 22, 2),
                                             mk_link(3, 22, 1, 23, 1)})});
  ASSERT_EQ(bench_.build({mk_macro_lib({diff_macro(), outer}),
                          mk_tag_list({mk_tag(kBenchSource, 1), instance(2, 2), mk_tag(kBenchSink, 3)}),
                          mk_link_list({mk_link(1, 1, 1, 2, 1), mk_link(2, 1, 2, 2, 2), mk_link(3, 2, 1, 3, 1)})}),
            0);
  TagHeader* source = ElemBench::top(1);
  TagHeader* top = ElemBench::top(2);
  TagHeader* sink = ElemBench::top(3);
  ElemBench::deliver(source, 1, vi(4));
  ElemBench::deliver(source, 2, vi(10));
  ElemBench::arm(sink);
  ElemBench::run(top, 100);
  // The output terminal runs before the inner instance: its value leaves
  // on the next run.
  EXPECT_FALSE(ElemBench::written(sink, 1));
  ElemBench::run(top, 200);
  EXPECT_TRUE(same_value(ElemBench::written(sink, 1).value_or(Value{}), vi(6)));
}

// An instance whose children end the tag space, and one without a body.
TEST_F(Macros, RunEndsAtTheEndOfTheSpaceAndEmptyInstancesConsumeMarks) {
  ASSERT_EQ(bench_.build({mk_macro_lib({diff_macro()}),
                          mk_tag_list({mk_tag(kBenchSource, 1), mk_tag(kBenchSink, 4), instance(3, 9), instance(2, 1)}),
                          mk_link_list({mk_link(1, 1, 1, 2, 2), mk_link(2, 2, 1, 4, 1), mk_link(3, 1, 2, 3, 1),
                                        mk_link(4, 1, 3, 2, 3)})}),
            0);
  TagHeader* source = ElemBench::top(1);
  TagHeader* body_less = ElemBench::top(3);
  TagHeader* last = ElemBench::top(2);
  TagHeader* sink = ElemBench::top(4);
  ASSERT_EQ(tag_index_of(ElemBench::inside(last, 13)), tag_space_get().count - 1);

  ElemBench::deliver(source, 2, vi(1));
  ElemBench::run(body_less, 100);
  EXPECT_FALSE(ElemBench::input_link(body_less, 1)->flags & kLinkNew);

  // Input 3 has no terminal: consumed without effect.
  ElemBench::deliver(source, 1, vi(8));
  ElemBench::deliver(source, 3, vi(50));
  ElemBench::arm(sink);
  ElemBench::run(last, 100);
  EXPECT_TRUE(same_value(ElemBench::written(sink, 1).value_or(Value{}), vi(8)));
  EXPECT_FALSE(ElemBench::input_link(last, 3)->flags & kLinkNew);
}

// The cycle time inside an instance: the top-level period on the first run
// (its own period of 1000 plays no part), then the time between runs,
// across the tick's wrap.
TEST_F(Macros, CycleTimeInsideAnInstance) {
  MkMacro timed = mk_macro(3, {mk_tag_list({mk_tag(kElemCycleTime, 30, 1000), terminal(kElemMacroOutput, 31, 1)}),
                               mk_link_list({mk_link(1, 30, 1, 31, 1)})});
  ASSERT_EQ(bench_.build({mk_macro_lib({timed}), mk_tag_list({instance(2, 3, 200), mk_tag(kBenchSink, 3)}),
                          mk_link_list({mk_link(1, 2, 1, 3, 1)})}),
            0);
  TagHeader* top = ElemBench::top(2);
  TagHeader* sink = ElemBench::top(3);
  struct Tick {
    uint32_t now;
    float elapsed;
  };
  const Tick ticks[] = {{1000, 200.0f}, {1100, 100.0f}, {0xFFFFFFF0u, static_cast<float>(0xFFFFFFF0u - 1100u)}, {0x10, 31.0f}, {0x10, 0.0f}};
  for (const Tick& t : ticks) {
    SCOPED_TRACE(t.now);
    ElemBench::arm(sink);
    ElemBench::run(top, t.now);
    // The output terminal forwards what the cycle time wrote in the same run.
    EXPECT_TRUE(same_value(ElemBench::written(sink, 1).value_or(Value{}), vf(t.elapsed)));
  }
}

// Two levels down, a lag and a cycle time take the period of the top-level
// tag (200) as the time of their first run: not their own (1000), nor that
// of the instance around them (500).
TEST_F(Macros, FirstRunTwoLevelsDownUsesTheTopLevelPeriod) {
  MkMacro inner = mk_macro(
      4, {mk_tag_list({terminal(kElemMacroInput, 40, 1), mk_tag(kElemPt1, 41, 1000), terminal(kElemMacroOutput, 42, 1),
                       mk_tag(kElemCycleTime, 43, 1000), terminal(kElemMacroOutput, 44, 2)}),
          mk_link_list({mk_link(1, 40, 1, 41, 1), mk_link(2, 41, 1, 42, 1), mk_link(3, 43, 1, 44, 1)}),
          mk_param_list({mk_const(1, 41, 1, cf(1.0f)), mk_const(2, 41, 2, cu(1000))})});
  MkMacro outer = mk_macro(5, {mk_tag_list({terminal(kElemMacroInput, 50, 1), instance(51, 4, 500),
                                            terminal(kElemMacroOutput, 52, 1), terminal(kElemMacroOutput, 53, 2)}),
                               mk_link_list({mk_link(1, 50, 1, 51, 1), mk_link(2, 51, 1, 52, 1), mk_link(3, 51, 2, 53, 1)})});
  ASSERT_EQ(bench_.build({mk_macro_lib({inner, outer}),
                          mk_tag_list({mk_tag(kBenchSource, 1), instance(2, 5, 200), mk_tag(kBenchSink, 3)}),
                          mk_link_list({mk_link(1, 1, 1, 2, 1), mk_link(2, 2, 1, 3, 1), mk_link(3, 2, 2, 3, 2)})}),
            0);
  TagHeader* source = ElemBench::top(1);
  TagHeader* top = ElemBench::top(2);
  TagHeader* sink = ElemBench::top(3);

  // Lag K = 1, T = 1000 ms, x = 1 from y = 0: y = dt / 1000.
  ElemBench::deliver(source, 1, vf(1.0f));
  ElemBench::arm(sink);
  ElemBench::run(top, 5000);
  EXPECT_TRUE(same_value(ElemBench::written(sink, 1).value_or(Value{}), vf(0.2f)));
  EXPECT_TRUE(same_value(ElemBench::written(sink, 2).value_or(Value{}), vf(200.0f)));

  // From the second run on, the time since the last run.
  ElemBench::arm(sink);
  ElemBench::run(top, 5100);
  EXPECT_TRUE(same_value(ElemBench::written(sink, 1).value_or(Value{}), vf(0.28f)));
  EXPECT_TRUE(same_value(ElemBench::written(sink, 2).value_or(Value{}), vf(100.0f)));
}

TEST_F(Macros, TopLevelCycleTime) {
  ASSERT_EQ(bench_.build({mk_tag_list({mk_tag(kElemCycleTime, 2, 250), mk_tag(kBenchSink, 3)}),
                          mk_link_list({mk_link(1, 2, 1, 3, 1)})}),
            0);
  TagHeader* cycle = ElemBench::top(2);
  TagHeader* sink = ElemBench::top(3);
  ElemBench::arm(sink);
  ElemBench::run(cycle, 5000);
  EXPECT_TRUE(same_value(ElemBench::written(sink, 1).value_or(Value{}), vf(250.0f)));
  ElemBench::run(cycle, 5040);
  EXPECT_TRUE(same_value(ElemBench::written(sink, 1).value_or(Value{}), vf(40.0f)));
}

}  // namespace
