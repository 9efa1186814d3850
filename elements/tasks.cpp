// Execution-task definitions and the element without run-time behaviour.

#include "elements/tasks.h"

#include <cstddef>

#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/registry.h"

namespace {

struct NoopElem {
  TagHeader head;
};

ElemPool g_task_def = elem_pool_make(kElemTaskDef, sizeof(TaskDefElem), 1, 0);
ElemPool g_noop = elem_pool_make(kElemNoop, sizeof(NoopElem), 1, 0);

// The cast needs head to stay the first member of TaskDefElem. A null from the pool passes through
// and ends a walk.
TaskDefElem* task_at(uint16_t i) { return reinterpret_cast<TaskDefElem*>(elem_pool_at(&g_task_def, i)); }

// ---- task definition (111) ----

TagHeader* elem_task_def_bind(TagConfig cfg) {
  ElemSettings s;
  TaskDefElem* tag = elem_bind_as<TaskDefElem>(&g_task_def, cfg, &s);
  if (tag == nullptr) return nullptr;
  tag->priority = elem_cfg_u8(s);
  return &tag->head;
}
void elem_task_def_exec(TagHeader*, uint32_t) {}

// ---- no-op (21) ----

TagHeader* elem_noop_bind(TagConfig cfg) {
  ElemSettings s;
  NoopElem* tag = elem_bind_as<NoopElem>(&g_noop, cfg, &s);
  return tag != nullptr ? &tag->head : nullptr;
}
void elem_noop_exec(TagHeader*, uint32_t) {}

// ---- registration ----

// The trace passes leave the task definitions out.
constexpr ElemType kTaskDefType{.code = kElemTaskDef,
                                .exec = elem_task_def_exec,
                                .bind = elem_task_def_bind,
                                .count = pool_count<&g_task_def>,
                                .alloc = pool_alloc<&g_task_def>,
                                .untraced = true};
constexpr ElemType kNoopType{.code = kElemNoop,
                             .exec = elem_noop_exec,
                             .bind = elem_noop_bind,
                             .count = pool_count<&g_noop>,
                             .alloc = pool_alloc<&g_noop>};

}  // namespace

void elem_task_def_register() { elem_pool_register(&g_task_def, &kTaskDefType); }
void elem_noop_register() { elem_pool_register(&g_noop, &kNoopType); }

// ---- the tasks ----

uint16_t task_elem_count() { return g_task_def.counted; }

// Starts a walk that goes on with task_elem_end and task_elem_next. Without a first element elem
// is null, so the end must be tested before elem is used.
TaskElemIter task_elem_first() { return TaskElemIter{task_at(0), 0}; }

// Only bound instances are walked: one the build could not bind is no task.
bool task_elem_end(TaskElemIter it) {
  // With 3 counted and 2 bound, indexes 0 and 1 are visited and index 2 ends the walk.
  return it.elem == nullptr || it.index >= task_elem_count() || it.index >= g_task_def.bound;
}

TaskElemIter task_elem_next(TaskElemIter it) {
  const uint16_t next = static_cast<uint16_t>(it.index + 1);
  TaskDefElem* elem = task_at(next);
  // The index falls back to 0 here, so it is the null elem that ends the walk.
  if (elem == nullptr) return TaskElemIter{nullptr, 0};
  return TaskElemIter{elem, next};
}
