/*
 * Carries the element types through a build and a run. During a build a pool is registered,
 * counted, allocated and then bound record by record, in that order, since bind hands out only
 * what alloc reserved from the count. At run time an exec handler reads links or constants through
 * the input helpers, keeps its state in the tag's slots and sends results through the write
 * helpers. Slot 1 is shared: its word holds the first-run flag as well as the element's own state
 * bits.
 */
#include "elements/frame.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "platform/os_time.h"

namespace {

// Pool arrays are released with std::free whichever allocator made them, so a replacement must
// return zero-filled memory that std::free accepts.
ElemPoolAlloc g_alloc = nullptr;

void* pool_calloc(size_t count, size_t size) {
  return g_alloc != nullptr ? g_alloc(count, size) : std::calloc(count, size);
}

// Slot 1 bits 8..10: element state.
constexpr uint8_t kStateShift = 8;
constexpr uint8_t kStateBits = 3;

}  // namespace

// ---- instance pools ----

void elem_pool_set_alloc(ElemPoolAlloc alloc) { g_alloc = alloc; }

// Frees only the array. Whatever the records own, such as the mutexes and documents of the JSON
// types, has to be released first, while elem_pool_at can still reach them.
void elem_pool_reset(ElemPool* pool) {
  std::free(pool->array);
  pool->array = nullptr;
  pool->counted = 0;
  pool->bound = 0;
  pool->capacity = 0;
}

void elem_pool_register(ElemPool* pool, const ElemType* type) {
  elem_pool_reset(pool);
  (void)elem_type_register(type);  // a refusal is logged there
}

void elem_pool_count(ElemPool* pool, uint8_t code) {
  if (code != pool->code) return;
  if (pool->limit != 0 && pool->counted >= pool->limit) return;
  // Stops at 65535 instead of wrapping to 0, which would leave the pool without an array.
  if (pool->counted < 0xFFFF) ++pool->counted;
}

// The totals are per-instance needs times the count: 3 counted instances with 2 slots and 1
// parameter row each answer 3, 6 and 3. They are reported even when the allocation fails; the
// fault mark and the zero capacity tell of the failure.
void elem_pool_alloc(ElemPool* pool, uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params) {
  *instances = 0;
  *slots = 0;
  *params = 0;
  if (code != pool->code) return;
  // Pointers to instances of the previous array dangle from here on.
  std::free(pool->array);
  pool->array = nullptr;
  pool->capacity = 0;
  pool->bound = 0;
  if (pool->counted != 0) {
    pool->array = static_cast<uint8_t*>(pool_calloc(pool->counted, pool->instance_size));
    if (pool->array == nullptr) {
      dbg_printf("Error allocate %u instances of element type %u.\r\n", unsigned(pool->counted),
                 unsigned(pool->code));
      tag_tables().fault = 1;
    } else {
      pool->capacity = pool->counted;
    }
  }
  *instances = pool->counted;
  *slots = uint32_t{pool->counted} * pool->slots;
  *params = static_cast<uint16_t>(uint32_t{pool->counted} * pool->params);
}

// The limit is bound, not capacity, so a walk from 0 until nullptr meets only records whose header
// was filled.
TagHeader* elem_pool_at(const ElemPool* pool, uint16_t i) {
  if (pool->array == nullptr || i >= pool->bound) return nullptr;
  return reinterpret_cast<TagHeader*>(pool->array + size_t{i} * pool->instance_size);
}

// ---- settings ----

uint8_t elem_cfg_u8(ElemSettings& s) {
  uint8_t v;
  byte_cursor_u8(s.c, &v);
  return v;
}

// Reading moves the cursor on, so a bind handler must call these readers in the order of the
// fields in the record.
uint16_t elem_cfg_u16(ElemSettings& s) {
  uint16_t v;
  byte_cursor_u16le(s.c, &v);
  return v;
}

int16_t elem_cfg_i16(ElemSettings& s) {
  int16_t v;
  byte_cursor_i16le(s.c, &v);
  return v;
}

uint32_t elem_cfg_u32(ElemSettings& s) {
  uint32_t v;
  byte_cursor_u32le(s.c, &v);
  return v;
}

float elem_cfg_f32(ElemSettings& s) {
  float v;
  byte_cursor_f32le(s.c, &v);
  return v;
}

const char* elem_cfg_text(ElemSettings& s) {
  const char* text = nullptr;
  if (!tag_cfg_text(s.c, &text) || text == nullptr) return reinterpret_cast<const char*>(os_zero_area());
  return text;
}

TagHeader* elem_pool_bind(ElemPool* pool, TagConfig cfg, ElemSettings* settings) {
  if (cfg.empty() || cfg[0] != pool->code) return nullptr;
  if (pool->array == nullptr || pool->bound >= pool->capacity) {
    dbg_printf("Error no instance left for tag of element type %u.\r\n", unsigned(pool->code));
    return nullptr;
  }
  uint8_t* record = pool->array + size_t{pool->bound} * pool->instance_size;
  TagHeader* tag = reinterpret_cast<TagHeader*>(record);
  const uint8_t offset = tag_init_common(tag, cfg);
  // Offset 0 means the header could not be made. The record is wiped and bound stays as it was, so
  // the next bind gets the same record, zero-filled again.
  if (offset == 0) {
    std::memset(record, 0, pool->instance_size);
    return nullptr;
  }
  ++pool->bound;
  for (uint16_t n = 2; n <= pool->slots; ++n) (void)tag_alloc_slots(tag, n);  // a refusal fails the build
  settings->c = byte_cursor_make(cfg);
  byte_cursor_skip(settings->c, offset);
  return tag;
}

// ---- run state ----

bool elem_first_run(const TagHeader* tag) {
  const TagSlot* first = tag_slot(tag, 1);
  return first != nullptr && (first->word & kSlotFirstRun) != 0;
}

// Bit 0 is mask 0x100 and bit 2 is 0x400; a higher number reads as false.
bool elem_state_bit(const TagHeader* tag, uint8_t bit) {
  const TagSlot* first = tag_slot(tag, 1);
  return bit < kStateBits && first != nullptr && (first->word & (1u << (kStateShift + bit))) != 0;
}

// A plain read-modify-write of the whole word: if another task changes slot 1 too, one update can
// be lost. The JSON readers use atomic operations on it for that reason.
void elem_state_bit_set(TagHeader* tag, uint8_t bit, bool on) {
  TagSlot* first = tag_slot(tag, 1);
  if (bit >= kStateBits || first == nullptr) return;
  const uint32_t mask = 1u << (kStateShift + bit);
  first->word = on ? (first->word | mask) : (first->word & ~mask);
}

uint32_t elem_slot_word(const TagHeader* tag, uint16_t n) {
  const TagSlot* slot = tag_slot(tag, n);
  return slot != nullptr ? slot->word : 0;
}

void elem_slot_set(TagHeader* tag, uint16_t n, uint32_t word) { slot_set_word(tag_slot(tag, n), word); }

uint32_t elem_elapsed(const TagHeader* tag, uint32_t now) {
  // last_run holds no earlier run yet, so the period stands in for the elapsed time.
  if (elem_first_run(tag)) return tag_root_period(tag);
  return os_tick_diff(now, tag->last_run);
}

// ---- inputs and constants ----

Link* elem_input(const TagHeader* tag, uint8_t n) { return tag_input_link(tag, n).link; }

ParamRecord* elem_const(const TagHeader* tag, uint8_t n) { return tag_find_param(tag, n).row; }

Value elem_convert(const Value& v, uint8_t type) {
  Value out{type, 0, {}};
  value_convert(v, out);
  return out;
}

bool elem_link_take_new(Link* link) {
  if (link == nullptr || !(link->flags & kLinkNew)) return false;
  link->flags = static_cast<uint8_t>(link->flags & ~kLinkNew);
  return true;
}

Value elem_link_read(Link* link, uint8_t type, bool* fresh) {
  const bool was_new = elem_link_take_new(link);
  // Only ever raised, never cleared, so the caller starts it at false and can pass it through
  // several reads.
  if (fresh != nullptr && was_new) *fresh = true;
  return elem_convert(link->current, type);
}

Value elem_const_read(ParamRecord* row, uint8_t type, bool* fresh) {
  if (row->flags & kParamChanged) {
    row->flags = static_cast<uint8_t>(row->flags & ~kParamChanged);
    if (fresh != nullptr) *fresh = true;
  }
  // The stored CompactValue at ParamConfig byte 5, read in place.
  CompactValue stored;
  // Copied bytewise because the value's place inside the packed config need not be aligned.
  std::memcpy(&stored, row->config + kParamValueOffset, sizeof(stored));
  Value out{type, 0, {}};
  value_from_compact(stored, out);
  return out;
}

bool elem_read(TagHeader* tag, uint8_t n, uint8_t const_no, uint8_t type, Value* out, bool* fresh) {
  // A connected input returns before the constant is looked at, so a changed mark on that constant
  // stays set.
  if (Link* link = elem_input(tag, n)) {
    *out = elem_link_read(link, type, fresh);
    return true;
  }
  if (const_no != 0) {
    if (ParamRecord* row = elem_const(tag, const_no)) {
      *out = elem_const_read(row, type, fresh);
      return true;
    }
  }
  *out = Value{type, 0, {}};
  // The zero carries quality 0, so only the false answer tells a missing source from a real 0.
  return false;
}

// ---- outputs ----

void elem_write(TagHeader* tag, uint8_t n, const Value& v) { tag_write_output(tag, n, v); }

void elem_write_bool(TagHeader* tag, uint8_t n, bool b, uint16_t quality) {
  tag_write_output(tag, n, value_make_u32(kValueBool, quality, b ? 1u : 0u));
}

void elem_write_u32(TagHeader* tag, uint8_t n, uint32_t x, uint16_t quality) {
  tag_write_output(tag, n, value_make_u32(kValueUint, quality, x));
}

void elem_write_i32(TagHeader* tag, uint8_t n, int32_t x, uint16_t quality) {
  tag_write_output(tag, n, value_make_i32(x, quality));
}

void elem_write_f32(TagHeader* tag, uint8_t n, float x, uint16_t quality) {
  tag_write_output(tag, n, value_make_f32(x, quality));
}

// ---- hooks ----

uint8_t elem_accept_any_link(TagHeader*, uint8_t, TagHeader*, uint8_t) { return 1; }

uint8_t elem_hidden_output_1(TagHeader*, uint8_t output) { return output == 1 ? 1 : 0; }

uint8_t elem_hidden_outputs_1_2(TagHeader*, uint8_t output) { return output == 1 || output == 2 ? 1 : 0; }
