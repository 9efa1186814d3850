#pragma once

// Execution-task definitions: one element per task, numbered from 0 in the
// order they were bound, which is their order in the tag space.

#include <cstdint>

#include "core/tag_model.h"

// Priority class of a task definition (settings byte 6).
constexpr uint8_t kTaskClassAboveNormal = 1;
constexpr uint8_t kTaskClassHigh = 2;

// Task definition:
//   0 TagConfig head (6 bytes; the period is the task's cycle time)
//   6 u8 priority class: 1 above normal, 2 high, any other value normal
struct TaskDefElem {
  TagHeader head;
  uint8_t priority;
};

struct TaskElemIter {
  TaskDefElem* elem;
  uint16_t index;  // the id of the task it defines
};

uint16_t task_elem_count();
TaskElemIter task_elem_first();
bool task_elem_end(TaskElemIter it);
TaskElemIter task_elem_next(TaskElemIter it);
