#pragma once

// What every element type shares: instance pools per type code, the bounded
// reader of a tag's settings, the readers of inputs and constants, the
// output writers, the elapsed time and the common hooks. A family file holds
// only its own logic on top of these.

#include <cstddef>
#include <cstdint>

#include "core/byte_cursor.h"
#include "core/tag_model.h"
#include "core/tag_services.h"
#include "core/value.h"

// ---- instance pools ----

// One type code's instances: counted by the counting pass, allocated once as
// one zero-filled array, handed out by bind until the array is used up.
struct ElemPool {
  uint8_t code;
  uint16_t instance_size;  // bytes of one instance record, TagHeader first
  uint8_t slots;           // state slots per instance
  uint8_t params;          // parameter rows per instance
  uint16_t limit;          // most instances counted, 0 for no limit
  uint16_t counted;
  uint16_t bound;
  uint16_t capacity;  // instances the array holds
  uint8_t* array;
};

constexpr ElemPool elem_pool_make(uint8_t code, uint16_t instance_size, uint8_t slots, uint8_t params,
                                  uint16_t limit = 0) {
  return ElemPool{code, instance_size, slots, params, limit, 0, 0, 0, nullptr};
}

// Frees the array and forgets every count; each registration starts its
// pools afresh this way.
void elem_pool_reset(ElemPool* pool);
// The registration of one pool's type: the pool starts afresh.
void elem_pool_register(ElemPool* pool, const ElemType* type);
void elem_pool_count(ElemPool* pool, uint8_t code);
// Allocates the array for the counted instances (a new build replaces the
// last one) and answers the counts. A failed allocation marks the tag model
// faulty, so the build fails instead of running without the type's tags.
void elem_pool_alloc(ElemPool* pool, uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
// Instance i, none past the bound ones.
TagHeader* elem_pool_at(const ElemPool* pool, uint16_t i);

// The count and alloc handlers of a type whose instances are pool P alone,
// as plain functions for its ElemType row.
template <ElemPool* P>
void pool_count(uint8_t code) {
  elem_pool_count(P, code);
}
template <ElemPool* P>
void pool_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params) {
  elem_pool_alloc(P, code, instances, slots, params);
}

// Test seam: the pools' allocator with calloc's contract; nullptr restores calloc.
using ElemPoolAlloc = void* (*)(size_t count, size_t size);
void elem_pool_set_alloc(ElemPoolAlloc alloc);

// ---- settings ----

// Reads a tag's settings from byte 6 of its record. Fields that lie past the
// record's end read as 0 and texts as empty; the image is never written.
struct ElemSettings {
  ByteCursor c;
};

uint8_t elem_cfg_u8(ElemSettings& s);
uint16_t elem_cfg_u16(ElemSettings& s);
int16_t elem_cfg_i16(ElemSettings& s);
uint32_t elem_cfg_u32(ElemSettings& s);
float elem_cfg_f32(ElemSettings& s);
// A text {u16 length L, L bytes} used in place as a C string. L = 0, a text
// that runs past the record or one whose last byte is not its NUL read as the
// shared zero area; the next field follows the L bytes in the record.
const char* elem_cfg_text(ElemSettings& s);

// The common bind: refuses a record that is not the pool's code or that the
// pool has no instance left for, fills the TagHeader (tag_init_common),
// reserves slots 2..pool.slots and answers the instance with *settings at
// byte 6. An instance whose head cannot be made is given back.
[[nodiscard]] TagHeader* elem_pool_bind(ElemPool* pool, TagConfig cfg, ElemSettings* settings);

template <typename T>
[[nodiscard]] T* elem_bind_as(ElemPool* pool, TagConfig cfg, ElemSettings* settings) {
  static_assert(offsetof(T, head) == 0, "an instance record begins with its TagHeader");
  return reinterpret_cast<T*>(elem_pool_bind(pool, cfg, settings));
}

// ---- run state ----

bool elem_first_run(const TagHeader* tag);
// Slot 1 bits 8..10 belong to the element: bit is 0, 1 or 2.
bool elem_state_bit(const TagHeader* tag, uint8_t bit);
void elem_state_bit_set(TagHeader* tag, uint8_t bit, bool on);
// Slot n's word, 0 when the tag has no such slot.
uint32_t elem_slot_word(const TagHeader* tag, uint16_t n);
void elem_slot_set(TagHeader* tag, uint16_t n, uint32_t word);
// ms since the tag's last run; the period of its top-level tag on the first run.
uint32_t elem_elapsed(const TagHeader* tag, uint32_t now);

// ---- inputs and constants ----

// The link feeding input n, none when the input is unconnected.
Link* elem_input(const TagHeader* tag, uint8_t n);
// The input number a link feeds (LinkConfig byte 7, read in place).
inline uint8_t elem_link_input(const Link* link) { return link->config[7]; }
// Constant row n, none when the tag has none.
ParamRecord* elem_const(const TagHeader* tag, uint8_t n);

// v converted into type (type any keeps v's own type); quality carries over.
Value elem_convert(const Value& v, uint8_t type);
// Link value into type; *fresh := true when the link carried a new mark,
// which is consumed. fresh may be none.
Value elem_link_read(Link* link, uint8_t type, bool* fresh);
// Test-and-clear of the new mark.
bool elem_link_take_new(Link* link);
// Constant value into type, quality 0; the changed mark counts as fresh and
// is consumed.
Value elem_const_read(ParamRecord* row, uint8_t type, bool* fresh);

// Input n into type. A connected input reads its link; an unconnected one
// its constant const_no (0: none). Answers false, with *out zero of type,
// when there is neither. fresh is ORed, so a run of reads collects it.
bool elem_read(TagHeader* tag, uint8_t n, uint8_t const_no, uint8_t type, Value* out, bool* fresh);

inline bool elem_bool(const Value& v) { return value_u32(v) != 0; }

// ---- outputs ----

void elem_write(TagHeader* tag, uint8_t n, const Value& v);
void elem_write_bool(TagHeader* tag, uint8_t n, bool b, uint16_t quality);
void elem_write_u32(TagHeader* tag, uint8_t n, uint32_t x, uint16_t quality);
void elem_write_i32(TagHeader* tag, uint8_t n, int32_t x, uint16_t quality);
void elem_write_f32(TagHeader* tag, uint8_t n, float x, uint16_t quality);

// ---- hooks ----

uint8_t elem_accept_any_link(TagHeader* src, uint8_t src_out, TagHeader* dst, uint8_t dst_in);
uint8_t elem_hidden_output_1(TagHeader* tag, uint8_t output);
uint8_t elem_hidden_outputs_1_2(TagHeader* tag, uint8_t output);
