#include "core/tag_model.h"

#include "core/log.h"
#include "platform/os_time.h"

namespace {

const ElemType* g_types[kElemTypeMax];
uint8_t g_type_count = 0;

TagTables g_tables{};

constexpr uint16_t kSlotsPerTagMax = 255;

}  // namespace

uint8_t elem_type_register(const ElemType* type) {
  if (g_type_count >= kElemTypeMax) {
    dbg_printf("Element type registry full, type %u not registered.\n", type ? unsigned(type->code) : 0u);
    return 0xFF;
  }
  // Only the pointer is kept, so the record must outlive its place in the registry.
  g_types[g_type_count] = type;
  return g_type_count++;
}

ElemTypeIter elem_type_first() {
  if (g_type_count == 0) return ElemTypeIter{nullptr, 0};
  return ElemTypeIter{g_types[0], 0};
}

bool elem_type_end(ElemTypeIter it) { return it.type == nullptr || it.index >= g_type_count; }

ElemTypeIter elem_type_next(ElemTypeIter it) {
  if (elem_type_end(it) || it.index + 1 >= g_type_count) return ElemTypeIter{nullptr, 0};
  return ElemTypeIter{g_types[it.index + 1], static_cast<uint8_t>(it.index + 1)};
}

const ElemType* elem_type_find(uint8_t code) {
  for (uint8_t i = 0; i < g_type_count; ++i)
    if (static_cast<uint8_t>(g_types[i]->code) == code) return g_types[i];
  return nullptr;
}

uint8_t elem_type_count() { return g_type_count; }

void elem_types_clear() { g_type_count = 0; }

TagTables& tag_tables() { return g_tables; }
// Only the tables are reset; registered types and hooks stay as they are.
void tag_tables_reset() { g_tables = TagTables{}; }
uint8_t tag_model_fault() { return g_tables.fault; }

TagCrossWriteHook tag_cross_write_fn = nullptr;
TagChangeHook tag_change_fn = nullptr;

void tag_set_hooks(TagCrossWriteHook cross_write, TagChangeHook changed) {
  tag_cross_write_fn = cross_write;
  tag_change_fn = changed;
}

TagSpace tag_space_get() { return g_tables.space; }

TagTaskList tag_task_list(uint8_t task) {
  return task < kTagTaskLists ? g_tables.task_lists[task] : TagTaskList{nullptr, nullptr, 0};
}

uint16_t tag_task_list_from(const TagTaskList& list, uint16_t index) {
  uint16_t lo = 0, hi = list.count;
  while (lo < hi) {
    const uint16_t mid = static_cast<uint16_t>(lo + (hi - lo) / 2);
    if (list.index[mid] < index)
      lo = static_cast<uint16_t>(mid + 1);
    else
      hi = mid;
  }
  return lo;
}

int32_t tag_index_of(const TagHeader* tag) {
  if (tag == nullptr) return -1;
  for (uint16_t i = 0; i < g_tables.space.count; ++i)
    if (g_tables.space.tags[i] == tag) return i;
  return -1;
}

uint8_t tag_init_common(TagHeader* tag, TagConfig cfg) {
  // TagConfig head: u8 type, u8 task, u16 id, u16 period (ms).
  ByteCursor c = byte_cursor_make(cfg);
  uint8_t code = 0;
  byte_cursor_u8(c, &code);
  byte_cursor_u8(c, &tag->task);
  byte_cursor_u16le(c, &tag->id);
  byte_cursor_u16le(c, &tag->period);
  // An unknown code is not refused: type becomes null and tag_run then skips exec.
  tag->type = elem_type_find(code);
  tag->last_run = 0;
  if (!byte_cursor_ok(c)) return 0;
  TagSlot* first = tag_alloc_slots(tag, 1);
  if (first == nullptr) return 0;
  first->word = kSlotEnabled | kSlotFirstRun;
  return static_cast<uint8_t>(kTagCfgHeaderSize);
}

TagSlot* tag_alloc_slots(TagHeader* tag, uint16_t n) {
  if (n == 0) return nullptr;
  // n is a total, not an addition, so asking again for slots already held changes nothing.
  if (n <= tag->slot_count) return &tag->slot_first[n - 1];
  TagTables& t = g_tables;
  // A tag's slots must be the last ones handed out, or they would overlap
  // the next tag's.
  if (tag->slot_count != 0 && tag->slot_first + tag->slot_count != t.slots + t.next_slot) {
    dbg_printf("Slot reservation of tag %u out of order.\r\n", unsigned(tag->id));
    t.fault = 1;
    return nullptr;
  }
  // With 3 slots held and n = 5, grow is 2: the new slots get numbers 4 and 5, and next_slot moves
  // up by 2.
  const uint32_t grow = uint32_t{n} - tag->slot_count;
  // The sum is formed in 32 bits because a 16-bit one could wrap and pass the check. The limit of
  // 255 keeps n within the 8-bit slot_count.
  if (n > kSlotsPerTagMax || t.slots == nullptr || uint32_t{t.next_slot} + grow > t.slot_size) {
    dbg_printf("Error allocate slot %u of tag %u.\r\n", unsigned(n), unsigned(tag->id));
    t.fault = 1;
    return nullptr;
  }
  if (tag->slot_count == 0) tag->slot_first = &t.slots[t.next_slot];
  for (uint32_t i = tag->slot_count; i < n; ++i) {
    TagSlot& s = tag->slot_first[i];
    s.number = static_cast<uint16_t>(i + 1);
    s.owner = tag;
  }
  t.next_slot = static_cast<uint16_t>(t.next_slot + grow);
  tag->slot_count = static_cast<uint8_t>(n);
  return &tag->slot_first[n - 1];
}


bool tag_cfg_text(ByteCursor& c, const char** text) {
  *text = nullptr;
  uint16_t len = 0;
  std::span<const uint8_t> bytes;
  if (!byte_cursor_u16le(c, &len) || !byte_cursor_bytes(c, len, &bytes)) return false;
  if (len == 0) {
    *text = reinterpret_cast<const char*>(os_zero_area());
    return true;
  }
  // len is at least 1 here. The text "ab" is stored with length 3, its NUL included.
  if (bytes[len - 1] != 0) return false;
  *text = reinterpret_cast<const char*>(bytes.data());
  return true;
}
