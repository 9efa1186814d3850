#pragma once

#include <cstdint>
#include <span>

#include "core/project_image.h"
#include "core/value.h"

// The tag model: element types, tags with their slots, links and constants.
// The builder fills the tables once at start-up; afterwards their shape never
// changes and every execution task reads them without a lock.

struct TagHeader;
struct Link;

// A tag's configuration record: the payload of an 0xF1 record, in place
// inside the project image (texts are used where they stand).
using TagConfig = std::span<const uint8_t>;

// One element type: one row of the element-type table.
struct ElemType {
  uint32_t code;  // only the low byte is compared with a TagConfig's type byte
  void (*exec)(TagHeader* tag, uint32_t now);
  TagHeader* (*bind)(TagConfig cfg);  // none when the record is not its own
  void (*count)(uint8_t code);
  void (*alloc)(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
  // Optional: 0 refuses a link whose target is of this type.
  uint8_t (*link_accept)(TagHeader* src, uint8_t src_out, TagHeader* dst, uint8_t dst_in);
  // Optional: non-zero marks the links leaving that output as internal wiring.
  uint8_t (*hidden_output)(TagHeader* tag, uint8_t output);
  // True for a type whose tags only set up the run (the task definitions):
  // the trace passes run them but neither announce them nor report their
  // links, and a project of nothing else has nothing to trace.
  bool untraced;
};

constexpr uint8_t kElemTypeMax = 100;

struct ElemTypeIter {
  const ElemType* type;
  uint8_t index;
};

// Appends a type and answers its index; a registration beyond the 100th is
// refused with a log line and answers 0xFF.
[[nodiscard]] uint8_t elem_type_register(const ElemType* type);
ElemTypeIter elem_type_first();
bool elem_type_end(ElemTypeIter it);
ElemTypeIter elem_type_next(ElemTypeIter it);
// The first registered type whose code's low byte is code; none otherwise.
const ElemType* elem_type_find(uint8_t code);
uint8_t elem_type_count();
// Empties the registry (start-up is the only writer; tests reset with it).
void elem_types_clear();

// Slot 1 word bits.
constexpr uint32_t kSlotEnabled = 1u << 0;
constexpr uint32_t kSlotFirstRun = 1u << 1;
constexpr uint32_t kSlotElemStateMask = 0x7u << 8;

struct TagSlot {
  uint16_t number;  // 1-based
  TagHeader* owner;
  uint32_t word;
};

// Link flags.
constexpr uint8_t kLinkNew = 1u << 0;
constexpr uint8_t kLinkForced = 1u << 1;
constexpr uint8_t kLinkReport = 1u << 2;

struct Link {
  uint8_t* config;  // the 11-byte LinkConfig inside the image: option changes are stored with it
  TagHeader* src;
  TagHeader* dst;
  uint8_t flags;
  Value latest;   // what the source last wrote
  Value current;  // what the target reads
  // A write from a tag of another task waits here for the target task's
  // drain: the 7 value bytes and, in the top byte, the mark that one waits.
  // One atomic word, so the writer never waits, a later write replaces an
  // earlier one, and none is ever lost.
  alignas(8) uint64_t pending;
  Link* pending_next;  // the chain of waiting links of the target's task
};

// Parameter flags.
constexpr uint8_t kParamChanged = 1u << 0;

struct ParamRecord {
  TagHeader* owner;
  uint8_t flags;
  uint8_t* config;  // the 10-byte ParamConfig inside the image: written constants are stored with it
};

inline LinkConfig link_cfg(const Link& link) { return link_config_decode(link.config); }
inline ParamConfig param_cfg(const ParamRecord& row) { return param_config_decode(row.config); }

// The common head of every tag; each type's instance record begins with it.
struct TagHeader {
  TagHeader* parent;  // the macro instance holding the tag, none at the top level
  const ElemType* type;
  uint8_t task;
  uint16_t id;
  uint16_t period;    // ms
  uint32_t last_run;  // tick of the last exec, 0 before the first
  uint8_t out_count;
  Link* out_first;  // outgoing links lie together in the Link table
  uint8_t in_count;
  Link** in_first;  // the tag's run in the incoming-link index
  uint8_t slot_count;
  TagSlot* slot_first;
  uint8_t param_count;
  ParamRecord* param_first;
};

struct TagSpace {
  TagHeader** tags;
  uint16_t count;
};

struct TagIter {
  TagHeader* tag;
  uint16_t index;
};

// The top-level tags of one task in tag-space order, with each one's place
// in the TagSpace, so a task's pass costs only its own tags.
constexpr uint8_t kTagTaskLists = 10;
struct TagTaskList {
  TagHeader** tags;
  uint16_t* index;
  uint16_t count;
};

// The tables, each allocated once and zero-filled by the builder. Sizes are
// 16-bit counts; slots are handed out through next_slot.
struct TagTables {
  TagSpace space;
  uint16_t space_used;  // tags appended so far
  TagSlot* slots;
  uint16_t slot_size;
  uint16_t next_slot;
  ParamRecord* params;
  uint16_t param_size;
  uint16_t param_count;
  Link* links;
  uint16_t link_size;
  uint16_t link_count;
  Link** link_index;
  TagTaskList task_lists[kTagTaskLists];
  TagHeader** task_tags;    // one block behind every task list
  uint16_t* task_index;
  Link* pending[kTagTaskLists];  // per task, its links with a waiting write (atomic)
  uint8_t fault;  // set when a reservation would overflow a count or a table
};

TagTables& tag_tables();
// Forgets every table (they are not freed: their owner frees them).
void tag_tables_reset();
// 1 once a slot reservation was refused: the network build must fail.
uint8_t tag_model_fault();

// Delivers a write to a link whose target runs on another task.
using TagCrossWriteHook = void (*)(uint8_t task, Link* link, const Value& value);
// Non-zero: link changes are marked for reporting.
using TagChangeHook = uint8_t (*)();
void tag_set_hooks(TagCrossWriteHook cross_write, TagChangeHook changed);
// Read inline: every link write asks them.
extern TagCrossWriteHook tag_cross_write_fn;
extern TagChangeHook tag_change_fn;
inline TagCrossWriteHook tag_cross_write_hook() { return tag_cross_write_fn; }
inline TagChangeHook tag_change_hook() { return tag_change_fn; }

TagSpace tag_space_get();
// The task's own top-level tags, built once by the network builder; empty
// for a task number of 10 or more.
TagTaskList tag_task_list(uint8_t task);
// The first entry of the list whose TagSpace place is at least index
// (list.count when there is none).
uint16_t tag_task_list_from(const TagTaskList& list, uint16_t index);
// 0-based index of the tag in the TagSpace, -1 when it is not there.
int32_t tag_index_of(const TagHeader* tag);

// The common part of every bind: type, task, id and period from the record,
// slot 1 reserved with enabled and first run set. Answers 6, the offset of
// the type's settings, or 0 when the record is shorter than its 6-byte head
// or slot 1 cannot be had.
[[nodiscard]] uint8_t tag_init_common(TagHeader* tag, TagConfig cfg);
// Reserves slots up to n for the tag and answers slot n; none when n would
// pass 255 or the slot table. A tag's slots lie together, so this is called
// right after tag_init_common and before the next tag is bound.
[[nodiscard]] TagSlot* tag_alloc_slots(TagHeader* tag, uint16_t n);
// Slot n (1-based) of the tag; none when n is 0 or above its slot count.
inline TagSlot* tag_slot(const TagHeader* tag, uint16_t n) {
  if (tag == nullptr || n == 0 || n > tag->slot_count) return nullptr;
  return &tag->slot_first[n - 1];
}

// Reads a text setting {u16 length L, L bytes} at the cursor. The tag uses
// texts in place as C strings: L = 0 gives the shared zero area (an empty
// text); otherwise the last of the L bytes must be the NUL. Answers false
// with *text none on a short record or a text without its NUL.
[[nodiscard]] bool tag_cfg_text(ByteCursor& c, const char** text);
