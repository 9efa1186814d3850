// Control blocks: first-order lag (31), differentiator (32), lead/lag (33)
// and integrator (29). They run at every run of their tag and advance by the
// time since their previous run, under a running / held / stopped machine.
//
// Configuration record: the 6-byte tag head only; no type bytes.
//
// Each step is evaluated in 80-bit long double in the grouping written beside
// it and rounded once to float when stored, so results do not depend on how
// the compiler would otherwise keep intermediates.

#include <cstring>

#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/registry.h"
#include "platform/os_time.h"

namespace {

static_assert(sizeof(long double) >= 10, "the steps need 80-bit extended precision");

// Slot 1 state bits (8, 9, 10 of the word).
constexpr uint8_t kRunning = 0;
constexpr uint8_t kHeld = 1;
constexpr uint8_t kStopped = 2;
constexpr uint8_t kDt1Stopped = 1;  // the differentiator has no held state

using Ext = long double;

struct StepIn {
  float x;
  float x_prev;
  float y;
  float p[2];  // K; A; or the lower and upper limits
  float dt;
  uint32_t t;  // time constant T in ms, never 0 here
};

// y := y + (K·x − y)·(dt/T)
float pt1_step(const StepIn& s) {
  const Ext q = Ext{s.dt} / static_cast<Ext>(s.t);
  return static_cast<float>(Ext{s.y} + (Ext{s.p[0]} * Ext{s.x} - Ext{s.y}) * q);
}

// y := y + 1000·(K·(x − x_prev) − dt·y/1000)/T
float dt1_step(const StepIn& s) {
  const Ext d = Ext{s.p[0]} * (Ext{s.x} - Ext{s.x_prev}) - Ext{s.dt} * Ext{s.y} / 1000.0L;
  return static_cast<float>(Ext{s.y} + 1000.0L * d / static_cast<Ext>(s.t));
}

// y := (y + (x_prev − y)·(dt/T)) + (x − x_prev)·(1000·A/T)
float lead_lag_step(const StepIn& s) {
  const Ext q = Ext{s.dt} / static_cast<Ext>(s.t);
  const Ext lag = Ext{s.y} + (Ext{s.x_prev} - Ext{s.y}) * q;
  return static_cast<float>(lag + (Ext{s.x} - Ext{s.x_prev}) * (1000.0L * Ext{s.p[0]} / static_cast<Ext>(s.t)));
}

// y := y + x·(dt/T), then the lower and then the upper limit. Rounding is
// monotonic and the limits are floats, so clamping the unrounded sum first
// gives the same result as clamping after the rounding; a NaN passes both.
float integrator_step(const StepIn& s) {
  const Ext q = Ext{s.dt} / static_cast<Ext>(s.t);
  Ext sum = Ext{s.y} + Ext{s.x} * q;
  if (Ext{s.p[0]} > sum) sum = s.p[0];
  float y = static_cast<float>(sum);
  if (y > s.p[1]) y = s.p[1];
  return y;
}

// One row per type. Inputs: 1 x, 2 enable, 3 hold (when the type has one),
// then the parameters and last T, which take constants 1, 2, ... in order.
struct ControlKind {
  uint8_t hold_in;   // 0: no hold input
  uint8_t params;    // parameter inputs before T
  uint8_t stopped_bit;
  uint8_t slot_x_prev;  // 0: not kept
  uint8_t slot_y;
  uint8_t slot_tick;
  float (*step)(const StepIn&);
};

constexpr ControlKind kPt1 = {3, 1, kStopped, 0, 2, 3, pt1_step};
constexpr ControlKind kDt1 = {0, 1, kDt1Stopped, 2, 3, 4, dt1_step};
constexpr ControlKind kLeadLag = {3, 1, kStopped, 2, 3, 4, lead_lag_step};
constexpr ControlKind kIntegrator = {3, 2, kStopped, 0, 2, 3, integrator_step};

struct ControlTag {
  TagHeader head;
};

ElemPool g_pt1 = elem_pool_make(kElemPt1, sizeof(ControlTag), 3, 2);
ElemPool g_dt1 = elem_pool_make(kElemDt1, sizeof(ControlTag), 4, 2);
ElemPool g_lead_lag = elem_pool_make(kElemLeadLag, sizeof(ControlTag), 4, 2);
ElemPool g_integrator = elem_pool_make(kElemIntegrator, sizeof(ControlTag), 3, 3);

float slot_float(const TagHeader* tag, uint16_t n) {
  const uint32_t w = elem_slot_word(tag, n);
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

void slot_float_set(TagHeader* tag, uint16_t n, float f) {
  uint32_t w;
  std::memcpy(&w, &f, 4);
  elem_slot_set(tag, n, w);
}

// A bool input that is not connected reads as its default, quality 0.
Value read_switch(TagHeader* tag, uint8_t n, bool unconnected) {
  Link* link = elem_input(tag, n);
  if (link == nullptr) return value_make_u32(kValueBool, 0, unconnected ? 1 : 0);
  return elem_link_read(link, kValueBool, nullptr);
}

void control_exec(const ControlKind& kind, TagHeader* tag, uint32_t now) {
  Link* x_link = elem_input(tag, 1);
  if (x_link == nullptr) return;

  const Value x = elem_link_read(x_link, kValueFloat, nullptr);
  const Value enable = read_switch(tag, 2, true);
  const Value hold = kind.hold_in ? read_switch(tag, kind.hold_in, false) : value_make_u32(kValueBool, 0, 0);
  const uint8_t first_param = kind.hold_in ? kind.hold_in + 1 : 3;
  float p[2] = {0.0f, 0.0f};
  for (uint8_t i = 0; i < kind.params; ++i) {
    Value v;
    elem_read(tag, static_cast<uint8_t>(first_param + i), static_cast<uint8_t>(i + 1), kValueFloat, &v, nullptr);
    p[i] = value_f32(v);
  }
  Value t;
  elem_read(tag, static_cast<uint8_t>(first_param + kind.params), static_cast<uint8_t>(kind.params + 1), kValueUint,
            &t, nullptr);

  const bool first = elem_first_run(tag);
  if (first) elem_state_bit_set(tag, kind.stopped_bit, true);

  // The time stamp advances at every run that gets this far, even one that
  // is frozen below, so a frozen run's time is lost to the next step.
  const uint32_t elapsed = first ? tag_root_period(tag) : os_tick_diff(now, elem_slot_word(tag, kind.slot_tick));
  elem_slot_set(tag, kind.slot_tick, now);

  if (enable.quality != 0 || hold.quality != 0) return;

  const bool on = elem_bool(enable);
  const bool held_in = elem_bool(hold);
  const bool running = elem_state_bit(tag, kRunning);
  const bool held = kind.hold_in && elem_state_bit(tag, kHeld);
  const bool stopped = elem_state_bit(tag, kind.stopped_bit);
  bool last_step = false;
  uint8_t next = 0xFF;  // no change
  if (on && !held_in) {
    if (stopped) {
      next = kRunning;
      slot_float_set(tag, kind.slot_y, 0.0f);
      if (kind.slot_x_prev) slot_float_set(tag, kind.slot_x_prev, 0.0f);
    } else if (held) {
      next = kRunning;
    }
  } else if (on) {
    if (running) {
      next = kHeld;
      last_step = true;
    } else if (stopped) {
      next = kHeld;
    }
  } else if (running) {
    next = kind.stopped_bit;
    last_step = true;
  } else if (held) {
    next = kind.stopped_bit;
  }
  if (next != 0xFF) {
    elem_state_bit_set(tag, kRunning, next == kRunning);
    // The differentiator's stopped bit is bit 9, where the others keep held.
    if (kind.hold_in) elem_state_bit_set(tag, kHeld, next == kHeld);
    elem_state_bit_set(tag, kind.stopped_bit, next == kind.stopped_bit);
  }
  if (!elem_state_bit(tag, kRunning) && !last_step) return;

  const uint32_t period = value_u32(t);
  if (period == 0) {
    elem_write_f32(tag, 1, 0.0f, kQualityInvalid);
    return;
  }
  const StepIn in{value_f32(x),
                  kind.slot_x_prev ? slot_float(tag, kind.slot_x_prev) : 0.0f,
                  slot_float(tag, kind.slot_y),
                  {p[0], p[1]},
                  static_cast<float>(elapsed),
                  period};
  const float y = kind.step(in);
  slot_float_set(tag, kind.slot_y, y);
  if (kind.slot_x_prev) slot_float_set(tag, kind.slot_x_prev, in.x);
  elem_write_f32(tag, 1, y, x.quality);
}

// ---- first-order lag ----

TagHeader* elem_pt1_bind(TagConfig cfg) {
  ElemSettings s;
  return elem_pool_bind(&g_pt1, cfg, &s);
}
void elem_pt1_exec(TagHeader* tag, uint32_t now) { control_exec(kPt1, tag, now); }

// ---- differentiator ----

TagHeader* elem_dt1_bind(TagConfig cfg) {
  ElemSettings s;
  return elem_pool_bind(&g_dt1, cfg, &s);
}
void elem_dt1_exec(TagHeader* tag, uint32_t now) { control_exec(kDt1, tag, now); }

// ---- lead/lag ----

TagHeader* elem_lead_lag_bind(TagConfig cfg) {
  ElemSettings s;
  return elem_pool_bind(&g_lead_lag, cfg, &s);
}
void elem_lead_lag_exec(TagHeader* tag, uint32_t now) { control_exec(kLeadLag, tag, now); }

// ---- integrator ----

TagHeader* elem_integrator_bind(TagConfig cfg) {
  ElemSettings s;
  return elem_pool_bind(&g_integrator, cfg, &s);
}
void elem_integrator_exec(TagHeader* tag, uint32_t now) { control_exec(kIntegrator, tag, now); }

// ---- registration ----

constexpr ElemType kPt1Type{.code = kElemPt1,
                            .exec = elem_pt1_exec,
                            .bind = elem_pt1_bind,
                            .count = pool_count<&g_pt1>,
                            .alloc = pool_alloc<&g_pt1>};
constexpr ElemType kDt1Type{.code = kElemDt1,
                            .exec = elem_dt1_exec,
                            .bind = elem_dt1_bind,
                            .count = pool_count<&g_dt1>,
                            .alloc = pool_alloc<&g_dt1>};
constexpr ElemType kLeadLagType{.code = kElemLeadLag,
                                .exec = elem_lead_lag_exec,
                                .bind = elem_lead_lag_bind,
                                .count = pool_count<&g_lead_lag>,
                                .alloc = pool_alloc<&g_lead_lag>};
constexpr ElemType kIntegratorType{.code = kElemIntegrator,
                                   .exec = elem_integrator_exec,
                                   .bind = elem_integrator_bind,
                                   .count = pool_count<&g_integrator>,
                                   .alloc = pool_alloc<&g_integrator>};

}  // namespace

void elem_pt1_register() {
  elem_pool_register(&g_pt1, &kPt1Type);
}
void elem_dt1_register() {
  elem_pool_register(&g_dt1, &kDt1Type);
}
void elem_lead_lag_register() {
  elem_pool_register(&g_lead_lag, &kLeadLagType);
}
void elem_integrator_register() {
  elem_pool_register(&g_integrator, &kIntegratorType);
}
