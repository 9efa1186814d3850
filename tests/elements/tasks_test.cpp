/*
 * Builds small tag networks on the element bench and checks the task list they yield: its count,
 * its order and where iteration ends. walk copies a pass into Seen rows, so that it compares as
 * one vector. It takes no network argument, so the bench must be built first.
 */
#include <gtest/gtest.h>

#include <vector>

#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"
#include "elements/tasks.h"

namespace {

struct Seen {
  uint16_t index, id, period;
  uint8_t priority;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> walk() {
  std::vector<Seen> seen;
  for (TaskElemIter it = task_elem_first(); !task_elem_end(it); it = task_elem_next(it))
    seen.push_back({it.index, it.elem->head.id, it.elem->head.period, it.elem->priority});
  return seen;
}

// Task ids follow the tag-space order, whatever task numbers the records carry.
TEST(TaskDefinitions, NumberedInTagSpaceOrder) {
  ElemBench bench;
  ASSERT_EQ(bench.build({mk_tag_list({mk_tag(kElemTaskDef, 40, 10, 3, {2}), mk_tag(kElemNoop, 41, 100),
                                      mk_tag(kElemTaskDef, 42, 20, 0, {1}), mk_tag(kElemTaskDef, 43, 30, 7, {3}),
                                      mk_tag(kElemTaskDef, 44, 40, 1)})}),
            0);
  EXPECT_EQ(task_elem_count(), 4);
  // Tag 41 is no task and takes no index, so tag 42 gets 1. Priority is the settings byte, and tag
  // 44, which has none, reads 0.
  EXPECT_EQ(walk(), (std::vector<Seen>{{0, 40, 10, 2}, {1, 42, 20, 1}, {2, 43, 30, 3}, {3, 44, 40, 0}}));
  // Index 3 is the last of four, so one step must reach the end.
  EXPECT_TRUE(task_elem_end(task_elem_next(TaskElemIter{task_elem_first().elem, 3})));
  // Neither type computes anything.
  ElemBench::run(ElemBench::top(40), 100);
  ElemBench::run(ElemBench::top(41), 100);
}

// The trace passes leave the task definitions out, and nothing else.
TEST(TaskDefinitions, AreTheOnlyTypeTheTraceLeavesOut) {
  ElemBench bench;
  for (ElemTypeIter it = elem_type_first(); !elem_type_end(it); it = elem_type_next(it)) {
    SCOPED_TRACE(it.type->code);
    EXPECT_EQ(it.type->untraced, it.type->code == kElemTaskDef);
  }
}

TEST(TaskDefinitions, NoneAtAll) {
  ElemBench bench;
  ASSERT_EQ(bench.build({mk_tag_list({mk_tag(kElemNoop, 1, 100)})}), 0);
  EXPECT_EQ(task_elem_count(), 0);
  EXPECT_TRUE(task_elem_end(task_elem_first()));
  EXPECT_TRUE(walk().empty());
}

}  // namespace
