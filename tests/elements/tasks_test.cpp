/*
 * Builds small tag networks on the element bench and checks how task definitions are counted and
 * walked. The walk helper copies each visited record into a plain struct, so one comparison covers
 * order and fields. Build comes first, because the iterator functions take no network argument.
 */
#include <gtest/gtest.h>

#include <vector>

#include "elements/elem_bench_fixture.h"
#include "elements/tasks.h"

namespace {

constexpr uint8_t kTaskDef = 111, kNoop = 21;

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
  // The no-op 41 takes no index, so 42 follows 40 as index 1. Priority comes from the byte in
  // braces, and 44, which has none, reads 0.
  ASSERT_EQ(bench.build({mk_tag_list({mk_tag(kTaskDef, 40, 10, 3, {2}), mk_tag(kNoop, 41, 100),
                                      mk_tag(kTaskDef, 42, 20, 0, {1}), mk_tag(kTaskDef, 43, 30, 7, {3}),
                                      mk_tag(kTaskDef, 44, 40, 1)})}),
            0);
  EXPECT_EQ(task_elem_count(), 4);
  EXPECT_EQ(walk(), (std::vector<Seen>{{0, 40, 10, 2}, {1, 42, 20, 1}, {2, 43, 30, 3}, {3, 44, 40, 0}}));
  // Index 3 is the last of four, so the step ends although the element is the first one.
  EXPECT_TRUE(task_elem_end(task_elem_next(TaskElemIter{task_elem_first().elem, 3})));
  // Neither type computes anything.
  ElemBench::run(ElemBench::top(40), 100);
  ElemBench::run(ElemBench::top(41), 100);
}

TEST(TaskDefinitions, NoneAtAll) {
  ElemBench bench;
  ASSERT_EQ(bench.build({mk_tag_list({mk_tag(kNoop, 1, 100)})}), 0);
  EXPECT_EQ(task_elem_count(), 0);
  EXPECT_TRUE(task_elem_end(task_elem_first()));
  EXPECT_TRUE(walk().empty());
}

}  // namespace
