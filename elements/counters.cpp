// Counters and timers: accumulating counter (42), counter (39), on/off-delay
// timer (10) and pulse/blink timer (22).

#include <cstring>

#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/registry.h"
#include "platform/os_time.h"

namespace {

// ---- instance records ----

struct AccumTag {
  TagHeader head;
  uint8_t data_type;  // 1 float, 2 signed, 3 unsigned
};

struct CounterTag {
  TagHeader head;
};

struct TimerTag {
  TagHeader head;
  uint8_t mode;
};

ElemPool g_accum = elem_pool_make(kElemAccum, sizeof(AccumTag), 2, 1);
ElemPool g_counter = elem_pool_make(kElemCounter, sizeof(CounterTag), 2, 1);
ElemPool g_delay_timer = elem_pool_make(kElemDelayTimer, sizeof(TimerTag), 2, 1);
ElemPool g_pulse_timer = elem_pool_make(kElemPulseTimer, sizeof(TimerTag), 2, 2);

// Slot 1 bits 8 and 9.
constexpr uint8_t kBitEnabled = 0;  // counters: the enable input was last seen on
constexpr uint8_t kBitCountOn = 1;  // counters: the count input was last seen on
constexpr uint8_t kBitTiming = 0;   // timers: timing or running
constexpr uint8_t kBitOutOn = 1;    // pulse timer: output on

// Levels and edges read the raw word; an input of bad quality is not looked at.
bool raw_on(const Link* link) { return value_u32(link->current) != 0; }
bool raw_good(const Link* link) { return link->current.quality == 0; }

bool data_type_valid(uint8_t type) { return type == kValueFloat || type == kValueInt || type == kValueUint; }

uint32_t sum_add(uint8_t type, uint32_t sum, const Value& step) {
  if (type == kValueFloat) {
    float f;
    std::memcpy(&f, &sum, sizeof(f));
    f += value_f32(step);
    std::memcpy(&sum, &f, sizeof(f));
    return sum;
  }
  return sum + value_u32(step);  // two's complement: the same wrap for signed and unsigned
}

bool sum_above(uint8_t type, uint32_t sum, const Value& limit) {
  switch (type) {
    case kValueFloat: {
      float f;
      std::memcpy(&f, &sum, sizeof(f));
      return f > value_f32(limit);  // a NaN on either side gives false
    }
    case kValueInt:
      return static_cast<int32_t>(sum) > value_i32(limit);
    case kValueUint:
      return sum > value_u32(limit);
    default:
      return false;
  }
}

// The enable edge: a rising enable restarts the count from 0 (answers true),
// a falling one only stops counting.
bool enable_edge(TagHeader* tag, const Link* enable) {
  if (!raw_good(enable)) return false;
  if (raw_on(enable)) {
    if (elem_state_bit(tag, kBitEnabled)) return false;
    elem_state_bit_set(tag, kBitEnabled, true);
    elem_slot_set(tag, 2, 0);
    return true;
  }
  elem_state_bit_set(tag, kBitEnabled, false);
  return false;
}

// The count edge: answers true when a rising count is to be added.
bool count_edge(TagHeader* tag, const Link* count) {
  if (!raw_good(count)) return false;
  if (raw_on(count)) {
    if (elem_state_bit(tag, kBitCountOn)) return false;
    elem_state_bit_set(tag, kBitCountOn, true);
    return elem_state_bit(tag, kBitEnabled);
  }
  elem_state_bit_set(tag, kBitCountOn, false);
  return false;
}

// ---- accumulating counter ----

// Settings: byte 6 u8 data type (1 float, 2 signed 32-bit, 3 unsigned 32-bit).
TagHeader* elem_accum_bind(TagConfig cfg) {
  ElemSettings s;
  AccumTag* t = elem_bind_as<AccumTag>(&g_accum, cfg, &s);
  if (t == nullptr) return nullptr;
  t->data_type = elem_cfg_u8(s);
  return &t->head;
}

// Inputs: 1 step, 2 count, 3 enable, 4 limit (constant 1).
void elem_accum_exec(TagHeader* tag, uint32_t) {
  const uint8_t type = reinterpret_cast<const AccumTag*>(tag)->data_type;
  Link* step_in = elem_input(tag, 1);
  Link* count = elem_input(tag, 2);
  Link* enable = elem_input(tag, 3);
  if (step_in == nullptr || count == nullptr || enable == nullptr) return;
  bool fresh = false;
  Value limit;
  elem_read(tag, 4, 1, type, &limit, &fresh);
  const Value step = elem_link_read(step_in, type, &fresh);
  fresh |= elem_link_take_new(count);
  fresh |= elem_link_take_new(enable);
  if (!fresh) return;
  // An unknown data type sums nothing: its 0 goes out marked invalid.
  const bool valid = data_type_valid(type);
  const uint16_t quality = valid ? 0 : kQualityInvalid;
  if (enable_edge(tag, enable)) {
    elem_write(tag, 1, value_make_u32(type, quality, 0));
    elem_write_bool(tag, 2, false, quality);
  }
  if (count_edge(tag, count)) {
    uint32_t sum = 0;
    if (valid) {
      sum = sum_add(type, elem_slot_word(tag, 2), step);
      elem_slot_set(tag, 2, sum);
    }
    elem_write(tag, 1, value_make_u32(type, quality, sum));
  }
  elem_write_bool(tag, 2, valid && sum_above(type, elem_slot_word(tag, 2), limit), quality);
}

// ---- counter ----

// No settings.
TagHeader* elem_counter_bind(TagConfig cfg) {
  ElemSettings s;
  return elem_pool_bind(&g_counter, cfg, &s);
}

// Inputs: 1 count, 2 enable, 3 limit (constant 1).
void elem_counter_exec(TagHeader* tag, uint32_t) {
  Link* count = elem_input(tag, 1);
  Link* enable = elem_input(tag, 2);
  if (count == nullptr || enable == nullptr) return;
  bool fresh = false;
  Value limit;
  elem_read(tag, 3, 1, kValueUint, &limit, &fresh);
  fresh |= elem_link_take_new(count);
  fresh |= elem_link_take_new(enable);
  if (!fresh) return;
  if (enable_edge(tag, enable)) elem_write_u32(tag, 1, 0, 0);
  if (count_edge(tag, count)) {
    const uint32_t n = elem_slot_word(tag, 2) + 1;  // wraps to 0
    elem_slot_set(tag, 2, n);
    elem_write_u32(tag, 1, n, 0);
  }
  elem_write_bool(tag, 2, elem_slot_word(tag, 2) > value_u32(limit), 0);
}

// ---- delay timer ----

// Settings: byte 6 u8 mode; bit 0 set on-delay, clear off-delay.
TagHeader* elem_delay_timer_bind(TagConfig cfg) {
  ElemSettings s;
  TimerTag* t = elem_bind_as<TimerTag>(&g_delay_timer, cfg, &s);
  if (t == nullptr) return nullptr;
  t->mode = elem_cfg_u8(s);
  return &t->head;
}

// Inputs: 1 the signal, 2 the delay in ms (constant 1).
void elem_delay_timer_exec(TagHeader* tag, uint32_t now) {
  const bool on_delay = (reinterpret_cast<const TimerTag*>(tag)->mode & 1u) != 0;
  Link* signal = elem_input(tag, 1);
  if (signal == nullptr) return;
  if (elem_input(tag, 2) == nullptr && elem_const(tag, 1) == nullptr) return;
  bool fresh = false;
  const Value x = elem_link_read(signal, kValueBool, &fresh);
  Value delay;
  elem_read(tag, 2, 1, kValueUint, &delay, &fresh);
  const uint16_t quality = delay.quality;
  const bool first = elem_first_run(tag);
  if ((fresh || first) && x.quality == 0) {
    // Any change while the signal stands at its timing level starts anew.
    if (elem_bool(x) == on_delay) {
      elem_state_bit_set(tag, kBitTiming, true);
      elem_slot_set(tag, 2, now);
      if (first) elem_write_bool(tag, 1, false, quality);
    } else {
      elem_state_bit_set(tag, kBitTiming, false);
      elem_slot_set(tag, 2, 0);
      elem_write_bool(tag, 1, !on_delay, quality);
    }
  }
  if (elem_state_bit(tag, kBitTiming) && os_tick_diff(now, elem_slot_word(tag, 2)) >= value_u32(delay)) {
    elem_state_bit_set(tag, kBitTiming, false);
    elem_slot_set(tag, 2, 0);
    elem_write_bool(tag, 1, on_delay, quality);
  }
}

// ---- pulse timer ----

// Settings: byte 6 u8 mode; 0 single pulse, otherwise blinker.
TagHeader* elem_pulse_timer_bind(TagConfig cfg) {
  ElemSettings s;
  TimerTag* t = elem_bind_as<TimerTag>(&g_pulse_timer, cfg, &s);
  if (t == nullptr) return nullptr;
  t->mode = elem_cfg_u8(s);
  return &t->head;
}

// Inputs: 1 start, 2 t1 in ms (constant 1), 3 t2 in ms (constant 2).
void elem_pulse_timer_exec(TagHeader* tag, uint32_t now) {
  const bool blinker = reinterpret_cast<const TimerTag*>(tag)->mode != 0;
  Link* start_in = elem_input(tag, 1);
  if (start_in == nullptr) return;
  if (elem_input(tag, 2) == nullptr && elem_const(tag, 1) == nullptr) return;
  if (blinker && elem_input(tag, 3) == nullptr && elem_const(tag, 2) == nullptr) return;
  bool fresh = false;
  const Value start = elem_link_read(start_in, kValueBool, &fresh);
  Value t1;
  Value t2;
  elem_read(tag, 2, 1, kValueUint, &t1, &fresh);
  elem_read(tag, 3, 2, kValueUint, &t2, &fresh);
  const uint16_t quality = static_cast<uint16_t>(t1.quality | (blinker ? t2.quality : 0));
  const bool running = elem_state_bit(tag, kBitTiming);
  if (fresh || elem_first_run(tag)) {
    if (running && blinker && !elem_bool(start) && start.quality == 0) {
      elem_state_bit_set(tag, kBitTiming, false);
      if (elem_state_bit(tag, kBitOutOn)) {
        elem_state_bit_set(tag, kBitOutOn, false);
        elem_write_bool(tag, 1, false, quality);
      }
      return;
    }
    if (!running && elem_bool(start) && start.quality == 0) {
      elem_state_bit_set(tag, kBitTiming, true);
      elem_state_bit_set(tag, kBitOutOn, true);
      elem_write_bool(tag, 1, true, quality);
      elem_slot_set(tag, 2, now);
      return;
    }
  }
  if (!elem_state_bit(tag, kBitTiming)) return;
  // Each phase is measured from the run at which the previous one ended.
  const uint32_t elapsed = os_tick_diff(now, elem_slot_word(tag, 2));
  if (!blinker) {
    if (elapsed >= value_u32(t1)) {
      elem_state_bit_set(tag, kBitOutOn, false);
      elem_state_bit_set(tag, kBitTiming, false);
      elem_write_bool(tag, 1, false, quality);
    }
    return;
  }
  const bool out_on = elem_state_bit(tag, kBitOutOn);
  if (elapsed >= value_u32(out_on ? t1 : t2)) {
    elem_state_bit_set(tag, kBitOutOn, !out_on);
    elem_write_bool(tag, 1, !out_on, quality);
    elem_slot_set(tag, 2, now);
  }
}

// ---- registration ----

constexpr ElemType kAccumType{.code = kElemAccum,
                              .exec = elem_accum_exec,
                              .bind = elem_accum_bind,
                              .count = pool_count<&g_accum>,
                              .alloc = pool_alloc<&g_accum>};
constexpr ElemType kCounterType{.code = kElemCounter,
                                .exec = elem_counter_exec,
                                .bind = elem_counter_bind,
                                .count = pool_count<&g_counter>,
                                .alloc = pool_alloc<&g_counter>};
constexpr ElemType kDelayTimerType{.code = kElemDelayTimer,
                                   .exec = elem_delay_timer_exec,
                                   .bind = elem_delay_timer_bind,
                                   .count = pool_count<&g_delay_timer>,
                                   .alloc = pool_alloc<&g_delay_timer>};
constexpr ElemType kPulseTimerType{.code = kElemPulseTimer,
                                   .exec = elem_pulse_timer_exec,
                                   .bind = elem_pulse_timer_bind,
                                   .count = pool_count<&g_pulse_timer>,
                                   .alloc = pool_alloc<&g_pulse_timer>};

}  // namespace

void elem_accum_register() { elem_pool_register(&g_accum, &kAccumType); }
void elem_counter_register() { elem_pool_register(&g_counter, &kCounterType); }
void elem_delay_timer_register() { elem_pool_register(&g_delay_timer, &kDelayTimerType); }
void elem_pulse_timer_register() { elem_pool_register(&g_pulse_timer, &kPulseTimerType); }
