#pragma once

#include <atomic>
#include <cstdint>

#include "core/tag_model.h"
#include "core/value.h"
#include "platform/os_time.h"

// The operations through which element handlers, the execution tasks and the
// tuning requests use the tag space. Called on execution-task threads; the
// few that touch what the flash save thread stores take mutexStorage.

// Iterators, passed by value; at the end when the record is none or the index
// has reached the owner's count (the owner is the record's target, source or
// owner tag, so the record alone carries it).
struct LinkInIter {
  Link* link;
  uint16_t index;
};
struct LinkOutIter {
  Link* link;
  uint16_t index;
};
struct ParamIter {
  ParamRecord* row;
  uint16_t index;
};

// Incoming links, in the order of the incoming-link index.
// Inline: every element computation walks them.
inline LinkInIter link_in_first(const TagHeader* tag) {
  if (tag == nullptr || tag->in_count == 0) return LinkInIter{nullptr, 0};
  return LinkInIter{tag->in_first[0], 0};
}

inline bool link_in_end(LinkInIter it) { return it.link == nullptr || it.index >= it.link->dst->in_count; }

inline LinkInIter link_in_next(LinkInIter it) {
  if (link_in_end(it)) return LinkInIter{nullptr, 0};
  const TagHeader* owner = it.link->dst;
  const uint16_t next = static_cast<uint16_t>(it.index + 1);
  if (next >= owner->in_count) return LinkInIter{nullptr, 0};
  return LinkInIter{owner->in_first[next], next};
}
// The first incoming link whose target input is n, or {none, 0}.
LinkInIter tag_input_link(const TagHeader* tag, uint8_t n);

// Parameter rows.
ParamIter tag_param_first(const TagHeader* tag);
bool tag_param_end(ParamIter it);
ParamIter tag_param_next(ParamIter it);
// The row whose constant number (ParamConfig byte 4) is n, or {none, 0}.
ParamIter tag_find_param(const TagHeader* tag, uint8_t n);

// Outgoing links.
inline LinkOutIter link_out_first(const TagHeader* tag) {
  if (tag == nullptr || tag->out_count == 0) return LinkOutIter{nullptr, 0};
  return LinkOutIter{tag->out_first, 0};
}

inline bool link_out_end(LinkOutIter it) { return it.link == nullptr || it.index >= it.link->src->out_count; }

inline LinkOutIter link_out_next(LinkOutIter it) {
  if (link_out_end(it)) return LinkOutIter{nullptr, 0};
  const TagHeader* owner = it.link->src;
  const uint16_t next = static_cast<uint16_t>(it.index + 1);
  if (next >= owner->out_count) return LinkOutIter{nullptr, 0};
  return LinkOutIter{&owner->out_first[next], next};
}

// Delivers value to every link leaving output n; a link whose target runs on
// another task goes through the cross-task write hook.
void tag_write_output(TagHeader* tag, uint8_t n, const Value& value);
// Invert, quality mask and the forced rule.
void link_write_value(Link* link, const Value& value);

// Cross-task writes: the value waits in the link's pending slot (the latest
// one wins) until the target task drains it; allocates nothing and never
// waits. Task numbers of 10 and more have no drain: nothing is kept.
void link_post_pending(uint8_t task, Link* link, const Value& value);
// Writes every waiting value of the task's links through them
// (link_write_value); answers how many there were.
uint32_t link_pending_drain(uint8_t task);
// Forgets every waiting write of every task (tasks start and stop with none).
void link_pending_clear();

// Tuning-side changes. A link whose source and target run on different tasks
// is written only by the target's task, so its changes are handed there too
// (through the task-call hook); otherwise they apply at once. Both answer 0,
// or 24 when the target's task could not take the change.
constexpr uint8_t kLinkForce = 1;
constexpr uint8_t kLinkRelease = 2;
[[nodiscard]] uint8_t link_force(Link* link, uint8_t mode, const CompactValue& value);
[[nodiscard]] uint8_t link_set_options(Link* link, uint8_t options, uint16_t mask);
// Writes a constant back into the project image; a missing value does nothing.
void param_write(ParamRecord* row, const CompactValue* value);

// The configuration-changed flag, under mutexStorage.
void config_changed_set(uint8_t flag);
uint8_t config_changed_get();

// Runs code inside an execution task: the handler is called there with its
// own copy of the data. Set by the execution tasks; the hook answers 0 when
// the call was posted.
using TagTaskHandler = uint8_t (*)(uint8_t task, uint8_t code, uint32_t size, void* data);
using TagTaskCallHook = uint8_t (*)(uint8_t task, uint8_t code, uint32_t size, const void* data,
                                    TagTaskHandler handler);
void tag_set_task_call_hook(TagTaskCallHook hook);
// The code under which link changes travel to the target's task.
constexpr uint8_t kTagCallLinkChange = 52;
// The results of the hand-over.
constexpr uint8_t kTagCallDone = 0;
constexpr uint8_t kTagCallQueueFull = 24;

// Running tags.
// Inline: the task pass calls both for every tag.
inline uint8_t tag_is_due(uint32_t now, const TagHeader* tag) {
  const TagSlot* first = tag_slot(tag, 1);
  if (first == nullptr) return 0;
  // Atomic: another task may be setting an element bit of the same word.
  if (!(std::atomic_ref<uint32_t>(const_cast<uint32_t&>(first->word)).load(std::memory_order_relaxed) & kSlotEnabled))
    return 0;
  return os_tick_diff(now, tag->last_run) >= tag->period ? 1 : 0;
}

inline void tag_run(TagHeader* tag, uint32_t now) {
  if (tag->type != nullptr && tag->type->exec != nullptr) tag->type->exec(tag, now);
  tag->last_run = now;
  TagSlot* first = tag_slot(tag, 1);
  if (first == nullptr) return;
  // Another task may set an element bit of slot 1 meanwhile (a JSON reader's
  // waiting result): the clear must not write back a stale word.
  std::atomic_ref<uint32_t> word(first->word);
  if ((word.load(std::memory_order_relaxed) & (kSlotEnabled | kSlotFirstRun)) == (kSlotEnabled | kSlotFirstRun))
    word.fetch_and(~kSlotFirstRun, std::memory_order_relaxed);
}
void slot_set_word(TagSlot* slot, uint32_t word);
uint16_t tag_root_period(const TagHeader* tag);

// Walking and finding.
TagIter tag_iter_first();
bool tag_iter_end(TagIter it);
TagIter tag_iter_next(TagIter it);
// The first tag with that id and, when parent_id is not 0, whose parent has
// that id; an end iterator when there is none.
TagIter tag_find_by_id(uint16_t id, uint16_t parent_id);
// The first link (incoming-index order) with that id whose source is top-level.
Link* link_find_by_id(uint16_t id);

// Reporting changed link values to the engineering tool; report answers 0
// when the change was delivered.
using TagReportFn = uint8_t (*)(uint16_t link_id, uint8_t flags, const Value& value);
void tag_out_links_mark(TagHeader* tag, uint8_t on);
void tag_out_links_report(TagHeader* tag, TagReportFn report, uint8_t all);

// Zero-filled memory of the elements that lives as long as the network (the
// run-time keeps it to the end); safe from any thread.
struct FlexMem {
  void* owner;
  uint32_t size;
  FlexMem* next;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};
[[nodiscard]] FlexMem* flex_mem_append(void* owner, uint32_t n);
// Frees every record (with the network, and in tests).
void flex_mem_free_all();
void tag_noop(void* pointer);
