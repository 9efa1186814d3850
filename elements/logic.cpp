// AND, OR, XOR, shift, unpack and pack bits, quality set and quality split.

#include <cstdint>

#include "core/tag_model.h"
#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/registry.h"

namespace {

// Record of AND, OR, XOR (value type) and shift (direction, 0 left):
//   0 TagConfig head (6 bytes)
//   6 u8 setting
struct LogicTag {
  // Must stay the first member: logic_of casts a TagHeader pointer straight to LogicTag, which
  // holds only while the head lies at offset 0.
  TagHeader head;
  // Two meanings share this byte. For the gates it is a value type, of which gate_exec accepts
  // only kValueBool and kValueUint; for the shift, 0 is left and anything else right.
  uint8_t mode;
};

// Unpack, pack, quality set and split have no settings.
struct PlainTag {
  // First member for the same reason as in LogicTag: elem_bind_as hands out the record and
  // plain_bind passes on only its head.
  TagHeader head;
};

ElemPool g_and = elem_pool_make(kElemAnd, sizeof(LogicTag), 1, 0);
ElemPool g_or = elem_pool_make(kElemOr, sizeof(LogicTag), 1, 0);
ElemPool g_xor = elem_pool_make(kElemXor, sizeof(LogicTag), 1, 0);
ElemPool g_shift = elem_pool_make(kElemShift, sizeof(LogicTag), 1, 1);
ElemPool g_unpack = elem_pool_make(kElemUnpackBits, sizeof(PlainTag), 1, 0);
ElemPool g_pack = elem_pool_make(kElemPackBits, sizeof(PlainTag), 1, 0);
ElemPool g_qset = elem_pool_make(kElemQualitySet, sizeof(PlainTag), 1, 0);
ElemPool g_qsplit = elem_pool_make(kElemQualitySplit, sizeof(PlainTag), 1, 0);

// Bounds both directions: unpack writes outputs 1 to 32, and pack accepts inputs 1 to 32.
constexpr uint8_t kBitsPerWord = 32;

// Valid only for tags made by logic_bind; a PlainTag record has no mode byte to read.
LogicTag* logic_of(TagHeader* tag) { return reinterpret_cast<LogicTag*>(tag); }

// Stores the setting as it comes, without a range check. A gate with an unsupported type is
// therefore still bound and reports itself through an invalid output when it runs.
TagHeader* logic_bind(ElemPool* pool, TagConfig cfg) {
  ElemSettings s;
  LogicTag* tag = elem_bind_as<LogicTag>(pool, cfg, &s);
  if (tag == nullptr) return nullptr;
  tag->mode = elem_cfg_u8(s);
  return &tag->head;
}

// The settings cursor is needed by the bind call, but nothing is read from it.
TagHeader* plain_bind(ElemPool* pool, TagConfig cfg) {
  ElemSettings s;
  PlainTag* tag = elem_bind_as<PlainTag>(pool, cfg, &s);
  return tag != nullptr ? &tag->head : nullptr;
}

// The three gates differ in the operator and in which input decides alone.
enum class Gate { kAnd, kOr, kXor };

// Looks at the raw link value, before any conversion, and ignores an input whose quality is not 0.
// For AND, a good 0 settles the result, since 0 & x is 0 whatever x holds.
bool gate_dominant(Gate gate, const Value& raw) {
  if (raw.quality != 0) return false;
  return gate == Gate::kAnd ? value_u32(raw) == 0 : value_u32(raw) != 0;
}

// Works on whole words: 6 & 3 gives 2. Bool mode relies on gate_operand having reduced both words
// to 0 or 1 first, as 2 & 1 would otherwise give 0 for two true inputs.
uint32_t gate_apply(Gate gate, uint32_t a, uint32_t b) {
  switch (gate) {
    case Gate::kAnd: return a & b;
    case Gate::kOr: return a | b;
    case Gate::kXor: return a ^ b;
  }
  // Reached only by a Gate value outside the three enumerators; it gives every path a return
  // value.
  return 0;
}

// In bool mode every non-zero word counts as 1.
Value gate_operand(const Value& raw, uint8_t type) {
  Value w = elem_convert(raw, type);
  if (type == kValueBool) value_set_u32(w, value_u32(w) != 0 ? 1u : 0u);
  return w;
}

// Input 1 seeds the result and the other links are folded into it. Link order does not matter,
// because AND, OR and XOR are commutative and associative.
void gate_exec(TagHeader* tag, Gate gate) {
  Link* l1 = elem_input(tag, 1);
  // Without input 1 the output is not written at all, even when other inputs are linked.
  if (l1 == nullptr) return;
  const uint8_t type = logic_of(tag)->mode;
  if (type != kValueBool && type != kValueUint) {
    // This comes before any link is read, so the invalid value is written again on each run and
    // the links keep their new marks.
    elem_write(tag, 1, value_make_u32(kValueBool, kQualityInvalid, 0));
    return;
  }
  // The seed also brings input 1's quality, to which the loop below adds the others.
  Value r = gate_operand(l1->current, type);
  bool fresh = false;
  for (LinkInIter it = link_in_first(tag); !link_in_end(it); it = link_in_next(it))
    if (it.link->flags & kLinkNew) fresh = true;
  // The first pass only looked at the marks. With nothing new the output keeps its value, except
  // on the first run, which computes from whatever the links hold.
  if (!fresh && !elem_first_run(tag)) return;
  bool dominant = false;
  for (LinkInIter it = link_in_first(tag); !link_in_end(it); it = link_in_next(it)) {
    Link* link = it.link;
    // Tested before input 1 is skipped below, so input 1 can decide the result too.
    if (gate_dominant(gate, link->current)) dominant = true;
    // Also done ahead of the skip: if input 1's mark stayed set, the gate would count as fresh on
    // each later run.
    elem_link_take_new(link);
    if (elem_link_input(link) == 1) continue;
    const Value w = gate_operand(link->current, type);
    // Quality bits accumulate: inputs with qualities 1 and 4 give 5.
    r.quality |= w.quality;
    value_set_u32(r, gate_apply(gate, value_u32(r), value_u32(w)));
  }
  // For AND, inputs 0 with quality 0 and 1 with a bad quality give 0 with quality 0, since the bad
  // input cannot change the result.
  if (dominant) r.quality = 0;
  elem_write(tag, 1, r);
}

// ---- AND (12), OR (13), XOR (44) ----

TagHeader* elem_and_bind(TagConfig cfg) { return logic_bind(&g_and, cfg); }
void elem_and_exec(TagHeader* tag, uint32_t /*now*/) { gate_exec(tag, Gate::kAnd); }

TagHeader* elem_or_bind(TagConfig cfg) { return logic_bind(&g_or, cfg); }
void elem_or_exec(TagHeader* tag, uint32_t /*now*/) { gate_exec(tag, Gate::kOr); }

TagHeader* elem_xor_bind(TagConfig cfg) { return logic_bind(&g_xor, cfg); }
void elem_xor_exec(TagHeader* tag, uint32_t /*now*/) { gate_exec(tag, Gate::kXor); }

// ---- shift (20) ----

TagHeader* elem_shift_bind(TagConfig cfg) { return logic_bind(&g_shift, cfg); }

void elem_shift_exec(TagHeader* tag, uint32_t /*now*/) {
  Link* l1 = elem_input(tag, 1);
  if (l1 == nullptr) return;
  // The shift count comes from input 2 or from constant 1. With neither there is nothing to shift
  // by and the output stays unwritten.
  if (elem_input(tag, 2) == nullptr && elem_const(tag, 1) == nullptr) return;
  bool fresh = false;
  const Value a = elem_link_read(l1, kValueUint, &fresh);
  Value n;
  elem_read(tag, 2, 1, kValueUint, &n, &fresh);
  // A count of bad quality leaves the output as it was, instead of passing on a word shifted by a
  // doubtful amount.
  if (n.quality != 0) return;
  if (!fresh && !elem_first_run(tag)) return;
  // Keeps the count within 0 to 31, because shifting a 32-bit word by 32 or more is undefined in
  // C++. A count of 33 therefore shifts by 1, and 32 by 0.
  const uint32_t count = value_u32(n) & 31u;
  const uint32_t word = value_u32(a);
  // The word is unsigned, so zeros enter from both ends: 0x80000001 becomes 2 when shifted left by
  // 1 and 0x40000000 when shifted right by 1. Only the word's quality is passed on, as the count's
  // is 0 here.
  elem_write_u32(tag, 1, logic_of(tag)->mode == 0 ? word << count : word >> count, a.quality);
}

// ---- unpack bits (30) ----

TagHeader* elem_unpack_bits_bind(TagConfig cfg) { return plain_bind(&g_unpack, cfg); }

void elem_unpack_bits_exec(TagHeader* tag, uint32_t /*now*/) {
  Link* l1 = elem_input(tag, 1);
  // Stands when input 1 is not linked: the first run then writes false with invalid quality to all
  // 32 outputs, and later runs return early.
  uint16_t quality = kQualityInvalid;
  bool fresh = false;
  if (l1 != nullptr) {
    quality = l1->current.quality;
    fresh = elem_link_take_new(l1);
  }
  if (!fresh && !elem_first_run(tag)) return;
  // The conversion's own fault bit is not passed on: the raw quality is.
  const uint32_t word = l1 != nullptr ? value_u32(elem_convert(l1->current, kValueUint)) : 0;
  // Bit k goes to output k + 1, so word 5 sets outputs 1 and 3 and clears the rest. All outputs
  // carry the same quality.
  for (uint8_t k = 0; k < kBitsPerWord; ++k)
    elem_write_bool(tag, static_cast<uint8_t>(k + 1), ((word >> k) & 1u) != 0, quality);
}

// ---- pack bits (17) ----

TagHeader* elem_pack_bits_bind(TagConfig cfg) { return plain_bind(&g_pack, cfg); }

void elem_pack_bits_exec(TagHeader* tag, uint32_t /*now*/) {
  bool fresh = false;
  for (LinkInIter it = link_in_first(tag); !link_in_end(it); it = link_in_next(it))
    if (it.link->flags & kLinkNew) fresh = true;
  // There is no first-run exception here, so the output stays unwritten until some link is new.
  if (!fresh) return;
  // The word is rebuilt from 0 each time, so an input that turned false drops its bit and an
  // unlinked input reads as 0.
  Value r = value_make_u32(kValueUint, 0, 0);
  for (LinkInIter it = link_in_first(tag); !link_in_end(it); it = link_in_next(it)) {
    Link* link = it.link;
    const uint8_t k = elem_link_input(link);
    // Guards the shift below: input 0 would shift by -1 and input 33 by 32, both undefined.
    if (k >= 1 && k <= kBitsPerWord) {
      const Value b = elem_convert(link->current, kValueBool);
      r.quality |= b.quality;
      // Inputs 1 and 4 true give 1 | 8 = 9. Two links on the same input number are ORed together.
      if (value_u32(b) != 0) value_set_u32(r, value_u32(r) | (1u << (k - 1)));
    }
    // Outside the range check, so a link with an unusable number loses its mark too and does not
    // trigger a rebuild on each run.
    elem_link_take_new(link);
  }
  elem_write(tag, 1, r);
}

// ---- quality set (28) ----

TagHeader* elem_quality_set_bind(TagConfig cfg) { return plain_bind(&g_qset, cfg); }

void elem_quality_set_exec(TagHeader* tag, uint32_t /*now*/) {
  Link* l1 = elem_input(tag, 1);
  Link* l2 = elem_input(tag, 2);
  if (l1 == nullptr || l2 == nullptr) return;
  bool fresh = elem_link_take_new(l1);
  // A statement of its own, not joined to the line above with ||, which would skip this call and
  // leave input 2 marked whenever input 1 is new.
  if (elem_link_take_new(l2)) fresh = true;
  if (!fresh && !elem_first_run(tag)) return;
  // Only quality bits 1, 2, 4 and 8 can be added, from the raw word.
  Value out = l1->current;
  // Bits are added and never cleared: quality 4 with word 3 gives 7, and with word 0 stays 4. The
  // value itself and the quality of input 2 play no part.
  out.quality = static_cast<uint16_t>(out.quality | (value_u32(l2->current) & 0x0Fu));
  elem_write(tag, 1, out);
}

// ---- quality split (25) ----

TagHeader* elem_quality_split_bind(TagConfig cfg) { return plain_bind(&g_qsplit, cfg); }

void elem_quality_split_exec(TagHeader* tag, uint32_t /*now*/) {
  Link* l1 = elem_input(tag, 1);
  if (l1 == nullptr) return;
  // The mark is taken first, so it is also consumed on the first run; with the operands swapped,
  // the first run would leave it set and cause a second write.
  if (!elem_link_take_new(l1) && !elem_first_run(tag)) return;
  Value value = l1->current;
  // Saved before the next line clears it. A value 7 of quality 4 leaves as 7 with quality 0 on
  // output 1 and as the number 4, also with quality 0, on output 2.
  const uint16_t quality = value.quality;
  value.quality = 0;
  elem_write(tag, 1, value);
  elem_write_u32(tag, 2, quality, 0);
}

// ---- registration ----

constexpr ElemType kAndType{.code = kElemAnd,
                            .exec = elem_and_exec,
                            .bind = elem_and_bind,
                            .count = pool_count<&g_and>,
                            .alloc = pool_alloc<&g_and>};
constexpr ElemType kOrType{.code = kElemOr,
                           .exec = elem_or_exec,
                           .bind = elem_or_bind,
                           .count = pool_count<&g_or>,
                           .alloc = pool_alloc<&g_or>};
constexpr ElemType kXorType{.code = kElemXor,
                            .exec = elem_xor_exec,
                            .bind = elem_xor_bind,
                            .count = pool_count<&g_xor>,
                            .alloc = pool_alloc<&g_xor>};
constexpr ElemType kShiftType{.code = kElemShift,
                              .exec = elem_shift_exec,
                              .bind = elem_shift_bind,
                              .count = pool_count<&g_shift>,
                              .alloc = pool_alloc<&g_shift>};
constexpr ElemType kUnpackType{.code = kElemUnpackBits,
                               .exec = elem_unpack_bits_exec,
                               .bind = elem_unpack_bits_bind,
                               .count = pool_count<&g_unpack>,
                               .alloc = pool_alloc<&g_unpack>};
constexpr ElemType kPackType{.code = kElemPackBits,
                             .exec = elem_pack_bits_exec,
                             .bind = elem_pack_bits_bind,
                             .count = pool_count<&g_pack>,
                             .alloc = pool_alloc<&g_pack>};
constexpr ElemType kQualitySetType{.code = kElemQualitySet,
                                   .exec = elem_quality_set_exec,
                                   .bind = elem_quality_set_bind,
                                   .count = pool_count<&g_qset>,
                                   .alloc = pool_alloc<&g_qset>};
constexpr ElemType kQualitySplitType{.code = kElemQualitySplit,
                                     .exec = elem_quality_split_exec,
                                     .bind = elem_quality_split_bind,
                                     .count = pool_count<&g_qsplit>,
                                     .alloc = pool_alloc<&g_qsplit>};

}  // namespace

// Ties the pool to its type. Pool and constant must belong to the same code, as nothing here
// compares them.
void elem_and_register() { elem_pool_register(&g_and, &kAndType); }
void elem_or_register() { elem_pool_register(&g_or, &kOrType); }
void elem_xor_register() { elem_pool_register(&g_xor, &kXorType); }
void elem_shift_register() { elem_pool_register(&g_shift, &kShiftType); }
void elem_unpack_bits_register() { elem_pool_register(&g_unpack, &kUnpackType); }
void elem_pack_bits_register() { elem_pool_register(&g_pack, &kPackType); }
void elem_quality_set_register() { elem_pool_register(&g_qset, &kQualitySetType); }
void elem_quality_split_register() { elem_pool_register(&g_qsplit, &kQualitySplitType); }
