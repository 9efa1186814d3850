// Selection, voting and holding: mask average (36), mask minimum/maximum
// (35), select (23), route (34), the voters (38 exact, 49 with tolerance),
// latch (16), sample and hold (26) and stored value (11).

#include <cmath>
#include <cstring>

#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/registry.h"

namespace {

// ---- instance records ----

struct MaskAvgTag {
  TagHeader head;
  uint8_t setting;  // kept from the record, not used
};

struct MaskMinMaxTag {
  // The head must stay the first member: bind hands out &t->head and exec casts that pointer back
  // to the whole record. SampleHoldTag and StoredValueTag depend on the same layout.
  TagHeader head;
  uint8_t value_type;  // 1 float, 2 signed, 3 unsigned
  uint8_t mode;        // 0 minimum, otherwise maximum
};

struct PlainTag {
  TagHeader head;
};

struct SampleHoldTag {
  TagHeader head;
  uint8_t mode;  // 0 sample on a rising edge, 1 track and hold
};

struct StoredValueTag {
  TagHeader head;
  uint8_t value_type;
  uint8_t store;  // not 0: good new values go back into constant 1
};

ElemPool g_mask_avg = elem_pool_make(kElemMaskAvg, sizeof(MaskAvgTag), 2, 0);
ElemPool g_mask_minmax = elem_pool_make(kElemMaskMinMax, sizeof(MaskMinMaxTag), 2, 0);
ElemPool g_select = elem_pool_make(kElemSelect, sizeof(PlainTag), 1, 0);
ElemPool g_route = elem_pool_make(kElemRoute, sizeof(PlainTag), 1, 0);
ElemPool g_vote_exact = elem_pool_make(kElemVoteExact, sizeof(PlainTag), 1, 0);
ElemPool g_vote_tol = elem_pool_make(kElemVoteTol, sizeof(PlainTag), 1, 1);
ElemPool g_latch = elem_pool_make(kElemLatch, sizeof(PlainTag), 2, 0);
ElemPool g_sample_hold = elem_pool_make(kElemSampleHold, sizeof(SampleHoldTag), 3, 0);
ElemPool g_stored_value = elem_pool_make(kElemStoredValue, sizeof(StoredValueTag), 1, 1);

ElemPool* vote_pool(uint8_t code) {
  if (code == kElemVoteExact) return &g_vote_exact;
  if (code == kElemVoteTol) return &g_vote_tol;
  return nullptr;
}

// ---- the mask of the mask elements ----

constexpr uint8_t kMaskFirstInput = 2;
constexpr uint8_t kMaskLastInput = 17;

struct Mask {
  uint16_t bits;   // bit k selects input k + 2
  uint16_t shown;  // what output 2 reports: 0 while the mask input is unconnected
};

// Input 1's raw word while its quality is good, else the last good one kept
// in slot 2; all sixteen inputs while it is unconnected.
Mask mask_take(TagHeader* tag) {
  const Link* link = elem_input(tag, 1);
  if (link == nullptr) return Mask{0xFFFF, 0};
  uint16_t bits;
  if (link->current.quality == 0) {
    // The raw bits are taken, not the number, and the upper half is dropped: an unsigned
    // 0x00010005 gives 0x0005, while a float 1.0 (0x3F800000) gives an empty mask. Callers take
    // the mask before they test for new links, so slot 2 stays current even on runs that write no
    // output.
    bits = static_cast<uint16_t>(value_u32(link->current) & 0xFFFFu);
    elem_slot_set(tag, 2, bits);
  } else {
    // The bad quality of input 1 goes no further: the held mask is used for the selection and
    // reported on output 2 with quality 0.
    bits = static_cast<uint16_t>(elem_slot_word(tag, 2) & 0xFFFFu);
  }
  return Mask{bits, bits};
}

// Links into inputs outside 2..17 (input 0 among them) are never selected:
// the mask has no bit for them.
bool mask_selects(uint16_t bits, uint8_t input) {
  // The range test must come before the shift, because input 0 would give a shift count of -2,
  // which is undefined. With bits 0x0005, inputs 2 and 4 are selected.
  if (input < kMaskFirstInput || input > kMaskLastInput) return false;
  return ((bits >> (input - kMaskFirstInput)) & 1u) != 0;
}

// Looks at the marks without clearing them, since the exec loops clear them later. The mask input
// and unselected inputs count too, so a new mask alone triggers a recalculation.
bool any_link_new(const TagHeader* tag) {
  for (LinkInIter it = link_in_first(tag); !link_in_end(it); it = link_in_next(it))
    if (it.link->flags & kLinkNew) return true;
  return false;
}

// Signed and unsigned words compare as their own kind, floats as floats (a
// NaN never compares, so it never replaces and never is replaced).
bool value_beats(uint8_t type, const Value& w, const Value& r, bool larger) {
  // The type decides the winner: the word 0xFFFFFFFF is -1 as signed but the largest value as
  // unsigned. The comparisons are strict, so on a tie the value found earlier stays.
  switch (type) {
    case kValueFloat:
      return larger ? value_f32(w) > value_f32(r) : value_f32(w) < value_f32(r);
    case kValueInt:
      return larger ? value_i32(w) > value_i32(r) : value_i32(w) < value_i32(r);
    case kValueUint:
      return larger ? value_u32(w) > value_u32(r) : value_u32(w) < value_u32(r);
    default:
      return false;
  }
}

// Tests the bits and ignores the quality: a float -0.0 counts as true, and so does a non-zero word
// of bad quality.
bool raw_true(const Link* link) { return value_u32(link->current) != 0; }

Value zero_of(uint8_t type) { return Value{type, 0, {}}; }

// Rebuilds the sample from its raw word in slot 2 and its quality in slot 3. The type is not
// stored, so the caller supplies it, and the same bits are read as that type.
Value held_value(const TagHeader* tag, uint8_t type) {
  return value_make_u32(type, static_cast<uint16_t>(elem_slot_word(tag, 3)), elem_slot_word(tag, 2));
}

// ---- mask average ----

// Settings: byte 6 u8, kept and not used.
TagHeader* elem_mask_avg_bind(TagConfig cfg) {
  ElemSettings s;
  MaskAvgTag* t = elem_bind_as<MaskAvgTag>(&g_mask_avg, cfg, &s);
  if (t == nullptr) return nullptr;
  t->setting = elem_cfg_u8(s);
  return &t->head;
}

// Returns before writing when no link is new, so the outputs keep their last values. Otherwise the
// whole average is formed again from the current values, not only from the changed ones.
void elem_mask_avg_exec(TagHeader* tag, uint32_t) {
  const Mask mask = mask_take(tag);
  if (!any_link_new(tag)) return;
  float sum = 0.0f;
  // Starts at 1 to account for the first selected value, which sets the sum without raising the
  // count. Values 2, 4 and 6 give 12 / 3 = 4. With nothing selected the result is 0 / 1 = 0 with
  // quality 0, and no division by zero occurs.
  float count = 1.0f;
  uint16_t quality = 0;
  bool first = true;
  for (LinkInIter it = link_in_first(tag); !link_in_end(it); it = link_in_next(it)) {
    // The mark is taken before the mask test. Left on an unselected link, it would make
    // any_link_new report news on every later run.
    elem_link_take_new(it.link);
    if (!mask_selects(mask.bits, elem_link_input(it.link))) continue;
    const Value w = elem_convert(it.link->current, kValueFloat);
    quality |= w.quality;
    if (first) {
      sum = value_f32(w);
      first = false;
    } else {
      sum += value_f32(w);
      count += 1.0f;
    }
  }
  elem_write_f32(tag, 1, sum / count, quality);
  elem_write_u32(tag, 2, mask.shown, 0);
}

// ---- mask minimum/maximum ----

// Settings: byte 6 u8 value type (1 float, 2 signed, 3 unsigned);
// byte 7 u8 mode (0 minimum, otherwise maximum).
TagHeader* elem_mask_minmax_bind(TagConfig cfg) {
  ElemSettings s;
  MaskMinMaxTag* t = elem_bind_as<MaskMinMaxTag>(&g_mask_minmax, cfg, &s);
  if (t == nullptr) return nullptr;
  // The settings are read in sequence from s, so these two reads must stay in byte order; swapping
  // them would exchange type and mode.
  t->value_type = elem_cfg_u8(s);
  t->mode = elem_cfg_u8(s);
  return &t->head;
}

void elem_mask_minmax_exec(TagHeader* tag, uint32_t) {
  const MaskMinMaxTag* t = reinterpret_cast<const MaskMinMaxTag*>(tag);
  const Mask mask = mask_take(tag);
  const uint8_t type = t->value_type;
  // An unknown type is reported on output 1 on each run, before the test for new links. Output 2
  // is not written and the links keep their new marks.
  if (type != kValueFloat && type != kValueInt && type != kValueUint) {
    elem_write_f32(tag, 1, 0.0f, kQualityInvalid);
    return;
  }
  if (!any_link_new(tag)) return;
  Value r = zero_of(type);
  bool first = true;
  for (LinkInIter it = link_in_first(tag); !link_in_end(it); it = link_in_next(it)) {
    elem_link_take_new(it.link);
    if (!mask_selects(mask.bits, elem_link_input(it.link))) continue;
    const Value w = elem_convert(it.link->current, type);
    const uint16_t quality = static_cast<uint16_t>(r.quality | w.quality);
    // The first selected value is taken without a comparison; otherwise the starting zero would
    // win a minimum over 5 and 3. A NaN in first place therefore stays the result, while a later
    // NaN is passed over.
    if (first || value_beats(type, w, r, t->mode != 0)) value_set_u32(r, value_u32(w));
    // Carries the combined quality of the selected inputs so far, not just the winner's: one bad
    // input marks the result even if its value loses.
    r.quality = quality;
    first = false;
  }
  elem_write(tag, 1, r);
  elem_write_u32(tag, 2, mask.shown, 0);
}

// ---- select ----

// No settings.
TagHeader* elem_select_bind(TagConfig cfg) {
  ElemSettings s;
  return elem_pool_bind(&g_select, cfg, &s);
}

// Inputs 1 to 5 are the values and inputs 6 to 10 their selectors. The lowest-numbered complete
// pair with a true selector wins: with inputs 7 and 9 true, input 2 goes to output 1 and output 2
// reports 2.
void elem_select_exec(TagHeader* tag, uint32_t) {
  constexpr uint8_t kPairs = 5;
  bool fresh = false;
  for (uint8_t k = 1; k <= kPairs; ++k) {
    // The |= does not short-circuit, so the marks of both links in each pair are taken even after
    // fresh is already true. With || some would remain and cause another evaluation next run.
    fresh |= elem_link_take_new(elem_input(tag, static_cast<uint8_t>(k + kPairs)));
    fresh |= elem_link_take_new(elem_input(tag, k));
  }
  if (!fresh && !elem_first_run(tag)) return;
  // This stands when no pair qualifies: a false bool marked invalid, with choice 0 on output 2.
  Value out = value_make_u32(kValueBool, kQualityInvalid, 0);
  uint32_t chosen = 0;
  for (uint8_t k = 1; k <= kPairs; ++k) {
    const Link* value = elem_input(tag, k);
    const Link* select = elem_input(tag, static_cast<uint8_t>(k + kPairs));
    if (value != nullptr && select != nullptr && raw_true(select)) {
      // The value is passed on unconverted, so the type and quality of output 1 follow the chosen
      // input.
      out = value->current;
      chosen = k;
      break;
    }
  }
  elem_write(tag, 1, out);
  elem_write_u32(tag, 2, chosen, 0);
}

// ---- route ----

// No settings.
TagHeader* elem_route_bind(TagConfig cfg) {
  ElemSettings s;
  return elem_pool_bind(&g_route, cfg, &s);
}

void elem_route_exec(TagHeader* tag, uint32_t) {
  Link* value = elem_input(tag, 1);
  // Without a value input the outputs stay as they are, and the switch keeps its new mark because
  // it has not been read yet.
  if (value == nullptr) return;
  Link* sw = elem_input(tag, 2);
  bool fresh = elem_link_take_new(value);
  fresh |= elem_link_take_new(sw);
  if (!fresh && !elem_first_run(tag)) return;
  // An unconnected switch counts as on, so the value goes to output 1 and output 3 reports 1.
  const bool on = sw == nullptr || raw_true(sw);
  // The output not chosen gets a good-quality zero of the value's own type, so both outputs share
  // a type whichever way the switch stands.
  const Value idle = zero_of(value->current.type);
  elem_write(tag, 1, on ? value->current : idle);
  elem_write(tag, 2, on ? idle : value->current);
  elem_write_u32(tag, 3, on ? 1 : 2, 0);
}

// ---- voters ----

// No settings.
TagHeader* elem_vote_bind(TagConfig cfg) {
  // The type code is the first byte of the record, so an empty record has to be turned away before
  // cfg[0] is read.
  if (cfg.empty()) return nullptr;
  ElemPool* pool = vote_pool(cfg[0]);
  if (pool == nullptr) return nullptr;
  ElemSettings s;
  return elem_pool_bind(pool, cfg, &s);
}

// Input numbers in order of preference, counted from 1, hence the - 1 when the arrays are indexed.
// If several pairs agree, the earliest decides, and the voters output its lower-numbered input.
constexpr uint8_t kVotePairs[3][2] = {{1, 2}, {1, 3}, {2, 3}};

// Needs all three inputs and at least one new value. Inputs 5, 7, 7 of one type and good quality
// fail on pairs 1-2 and 1-3 and agree on 2-3, so output 1 becomes 7 and output 2 true. Without
// agreement output 1 is not written and keeps its last value while output 2 goes false.
void elem_vote_exact_exec(TagHeader* tag, uint32_t) {
  Link* in[3] = {elem_input(tag, 1), elem_input(tag, 2), elem_input(tag, 3)};
  if (in[0] == nullptr || in[1] == nullptr || in[2] == nullptr) return;
  bool fresh = false;
  for (Link* link : in) fresh |= elem_link_take_new(link);
  if (!fresh) return;
  bool found = false;
  for (const auto& pair : kVotePairs) {
    const Value& a = in[pair[0] - 1]->current;
    const Value& b = in[pair[1] - 1]->current;
    // Bit patterns, not numbers: +0.0 and -0.0 differ, equal NaNs agree.
    if (a.type == b.type && value_u32(a) == value_u32(b) && a.quality == 0 && b.quality == 0) {
      elem_write(tag, 1, a);
      found = true;
      break;
    }
  }
  elem_write_bool(tag, 2, found, 0);
}

void elem_vote_tol_exec(TagHeader* tag, uint32_t) {
  Link* in[3] = {elem_input(tag, 1), elem_input(tag, 2), elem_input(tag, 3)};
  if (in[0] == nullptr || in[1] == nullptr || in[2] == nullptr) return;
  bool fresh = false;
  Value w[3];
  // These reads and the tolerance read below share one fresh flag, so the vote relies on them
  // setting it and not clearing what an earlier read found. A new tolerance alone then repeats the
  // vote.
  for (int i = 0; i < 3; ++i) w[i] = elem_link_read(in[i], kValueFloat, &fresh);
  Value t;
  elem_read(tag, 4, 1, kValueFloat, &t, &fresh);
  if (!fresh) return;
  const double tolerance = value_f32(t);
  bool found = false;
  for (const auto& pair : kVotePairs) {
    const Value& a = w[pair[0] - 1];
    const Value& b = w[pair[1] - 1];
    // The difference in double: no rounding to float before the comparison.
    const double diff = std::fabs(static_cast<double>(value_f32(a)) - static_cast<double>(value_f32(b)));
    // The comparison is strict: a tolerance of 0 accepts nothing, not even equal values. A NaN in
    // a value or in the tolerance also makes it false. Inputs 10.0, 10.4 and 12.0 with tolerance
    // 0.5 agree on pair 1-2, and output 1 becomes 10.0, not a mean. The quality of the tolerance
    // itself is not considered.
    if (tolerance > diff && a.quality == 0 && b.quality == 0) {
      elem_write(tag, 1, a);
      found = true;
      break;
    }
  }
  elem_write_bool(tag, 2, found, 0);
}

// ---- latch ----

// No settings.
TagHeader* elem_latch_bind(TagConfig cfg) {
  ElemSettings s;
  return elem_pool_bind(&g_latch, cfg, &s);
}

// Works from levels, not from new marks: the state in slot 2 is evaluated and written on each run
// with both inputs connected.
void elem_latch_exec(TagHeader* tag, uint32_t) {
  Link* set = elem_input(tag, 1);
  Link* reset = elem_input(tag, 2);
  if (set == nullptr || reset == nullptr) return;
  const Value s = elem_link_read(set, kValueBool, nullptr);
  const Value r = elem_link_read(reset, kValueBool, nullptr);
  uint32_t state = elem_slot_word(tag, 2);
  // Reset wins; an input of bad quality keeps the state.
  if (elem_bool(r)) {
    // A true reset of bad quality leaves the state alone and still blocks the set input, because
    // the set branch is reached only with a false reset of good quality.
    if (r.quality == 0) state = 0;
  } else if (r.quality == 0 && elem_bool(s) && s.quality == 0) {
    state = 1;
  }
  elem_slot_set(tag, 2, state);
  // The output has quality 0 even when the inputs are bad, since it reports the held state and not
  // the inputs.
  elem_write_bool(tag, 1, state != 0, 0);
}

// ---- sample and hold ----

// Settings: byte 6 u8 mode (0 sample on a rising edge, 1 track and hold).
TagHeader* elem_sample_hold_bind(TagConfig cfg) {
  ElemSettings s;
  SampleHoldTag* t = elem_bind_as<SampleHoldTag>(&g_sample_hold, cfg, &s);
  if (t == nullptr) return nullptr;
  t->mode = elem_cfg_u8(s);
  return &t->head;
}

constexpr uint8_t kBitArmed = 0;    // mode 0: control seen low with good quality
constexpr uint8_t kBitHolding = 1;  // a sample is held

// Raw word and quality go into slots 2 and 3, where held_value finds them again, and the sample is
// output at once.
void sample_take(TagHeader* tag, const Link* value) {
  elem_slot_set(tag, 2, value_u32(value->current));
  elem_slot_set(tag, 3, value->current.quality);
  elem_write(tag, 1, value->current);
}

void elem_sample_hold_exec(TagHeader* tag, uint32_t) {
  const SampleHoldTag* t = reinterpret_cast<const SampleHoldTag*>(tag);
  Link* value = elem_input(tag, 1);
  Link* control = elem_input(tag, 2);
  if (value == nullptr || control == nullptr) return;
  if (t->mode > 1) return;
  // elem_convert sees just the value, so the link's new mark is still there for the test of
  // control_part below.
  const Value c = elem_convert(control->current, kValueBool);
  const bool first = elem_first_run(tag);
  const bool control_part = (control->flags & kLinkNew) != 0 || first;
  if (t->mode == 0) {
    if (control_part) {
      // Arms for the next edge. A control that is high from the start has not been seen low, so it
      // takes no sample. Low, high with value 7, then value 9 gives 7 and stays at 7 until the
      // control has been low and high again.
      if (c.quality == 0 && !elem_bool(c)) {
        elem_state_bit_set(tag, kBitArmed, true);
        elem_state_bit_set(tag, kBitHolding, false);
      } else if (c.quality == 0 && elem_state_bit(tag, kBitArmed)) {
        // Disarming makes a repeated high harmless. A control of bad quality enters neither
        // branch, so the element stays armed and samples once the control is high with good
        // quality.
        elem_state_bit_set(tag, kBitArmed, false);
        elem_state_bit_set(tag, kBitHolding, true);
        sample_take(tag, value);
      }
      elem_link_take_new(control);
    }
    // New values never pass: the output stays at the last sample.
    if (elem_link_take_new(value)) elem_write(tag, 1, held_value(tag, value->current.type));
    return;
  }
  if (control_part) {
    // Unlike mode 0, the quality of the control is not tested here: a high control of bad quality
    // also starts holding.
    if (elem_bool(c)) {
      // Samples on the change into holding only. Tracking 5, then control high with value 6, holds
      // 6; a following 9 is kept back until the control goes low and lets it through.
      if (!elem_state_bit(tag, kBitHolding)) {
        elem_state_bit_set(tag, kBitHolding, true);
        // A control already high at the first run takes no sample.
        if (!first) sample_take(tag, value);
      }
    } else {
      elem_state_bit_set(tag, kBitHolding, false);
      elem_write(tag, 1, value->current);
    }
    elem_link_take_new(control);
  }
  // Handles values that arrive while the control is unchanged. Holding writes the slots' content
  // again, tracking passes the new value on.
  if (elem_link_take_new(value))
    elem_write(tag, 1, elem_state_bit(tag, kBitHolding) ? held_value(tag, value->current.type) : value->current);
}

// ---- stored value ----

// Settings: byte 6 u8 value type; byte 7 u8 store flag.
TagHeader* elem_stored_value_bind(TagConfig cfg) {
  ElemSettings s;
  StoredValueTag* t = elem_bind_as<StoredValueTag>(&g_stored_value, cfg, &s);
  if (t == nullptr) return nullptr;
  t->value_type = elem_cfg_u8(s);
  t->store = elem_cfg_u8(s);
  return &t->head;
}

void elem_stored_value_exec(TagHeader* tag, uint32_t) {
  const StoredValueTag* t = reinterpret_cast<const StoredValueTag*>(tag);
  ParamRecord* row = elem_const(tag, 1);
  if (elem_first_run(tag)) {
    // The value stored with the project, before input 1 is looked at; the
    // changed mark stays for the next run.
    if (row != nullptr) {
      // The mark is saved before the read and put back after it, so the constant still counts as
      // changed when the next run looks at it.
      const uint8_t changed = row->flags & kParamChanged;
      elem_write(tag, 1, elem_const_read(row, t->value_type, nullptr));
      row->flags |= changed;
    }
    // Leaves input 1 unread with its new mark intact, so a value already waiting there is handled
    // on the next run.
    return;
  }
  Link* in = elem_input(tag, 1);
  if (in == nullptr) {
    // With no input connected the element follows its constant, writing the output again just when
    // the constant has been changed.
    if (row == nullptr || !(row->flags & kParamChanged)) return;
    elem_write(tag, 1, elem_const_read(row, t->value_type, nullptr));
    return;
  }
  if (!(in->flags & kLinkNew)) return;
  const Value v = elem_link_read(in, t->value_type, nullptr);
  // A bad value still reaches the output but does not replace the constant, so the next first run
  // starts from the last good value that was stored.
  if (row != nullptr && t->store != 0 && v.quality == 0) {
    // The stored form has a type and raw bytes but no place for a quality. The type is that of the
    // converted value, not of the link.
    CompactValue stored{v.type, {}};
    std::memcpy(stored.raw, v.raw, sizeof(stored.raw));
    param_write(row, &stored);
    // Our own write is no news for the next run.
    row->flags = static_cast<uint8_t>(row->flags & ~kParamChanged);
  }
  elem_write(tag, 1, v);
}

// ---- registration ----

constexpr ElemType kMaskAvgType{.code = kElemMaskAvg,
                                .exec = elem_mask_avg_exec,
                                .bind = elem_mask_avg_bind,
                                .count = pool_count<&g_mask_avg>,
                                .alloc = pool_alloc<&g_mask_avg>};
constexpr ElemType kMaskMinMaxType{.code = kElemMaskMinMax,
                                   .exec = elem_mask_minmax_exec,
                                   .bind = elem_mask_minmax_bind,
                                   .count = pool_count<&g_mask_minmax>,
                                   .alloc = pool_alloc<&g_mask_minmax>};
constexpr ElemType kSelectType{.code = kElemSelect,
                               .exec = elem_select_exec,
                               .bind = elem_select_bind,
                               .count = pool_count<&g_select>,
                               .alloc = pool_alloc<&g_select>};
constexpr ElemType kRouteType{.code = kElemRoute,
                              .exec = elem_route_exec,
                              .bind = elem_route_bind,
                              .count = pool_count<&g_route>,
                              .alloc = pool_alloc<&g_route>};
constexpr ElemType kVoteExactType{.code = kElemVoteExact,
                                  .exec = elem_vote_exact_exec,
                                  .bind = elem_vote_bind,
                                  .count = pool_count<&g_vote_exact>,
                                  .alloc = pool_alloc<&g_vote_exact>};
constexpr ElemType kVoteTolType{.code = kElemVoteTol,
                                .exec = elem_vote_tol_exec,
                                .bind = elem_vote_bind,
                                .count = pool_count<&g_vote_tol>,
                                .alloc = pool_alloc<&g_vote_tol>};
constexpr ElemType kLatchType{.code = kElemLatch,
                              .exec = elem_latch_exec,
                              .bind = elem_latch_bind,
                              .count = pool_count<&g_latch>,
                              .alloc = pool_alloc<&g_latch>};
constexpr ElemType kSampleHoldType{.code = kElemSampleHold,
                                   .exec = elem_sample_hold_exec,
                                   .bind = elem_sample_hold_bind,
                                   .count = pool_count<&g_sample_hold>,
                                   .alloc = pool_alloc<&g_sample_hold>};
constexpr ElemType kStoredValueType{.code = kElemStoredValue,
                                    .exec = elem_stored_value_exec,
                                    .bind = elem_stored_value_bind,
                                    .count = pool_count<&g_stored_value>,
                                    .alloc = pool_alloc<&g_stored_value>};

}  // namespace

void elem_mask_avg_register() { elem_pool_register(&g_mask_avg, &kMaskAvgType); }
void elem_mask_minmax_register() { elem_pool_register(&g_mask_minmax, &kMaskMinMaxType); }
void elem_select_register() { elem_pool_register(&g_select, &kSelectType); }
void elem_route_register() { elem_pool_register(&g_route, &kRouteType); }
// Registers two types, so one call covers both voter codes. Each goes with its own pool, matching
// the choice vote_pool makes.
void elem_vote_register() {
  elem_pool_register(&g_vote_exact, &kVoteExactType);
  elem_pool_register(&g_vote_tol, &kVoteTolType);
}
void elem_latch_register() { elem_pool_register(&g_latch, &kLatchType); }
void elem_sample_hold_register() { elem_pool_register(&g_sample_hold, &kSampleHoldType); }
void elem_stored_value_register() { elem_pool_register(&g_stored_value, &kStoredValueType); }
