// Signal blocks: moving average (27), dead time (24) and sine generator (8).
// The moving average and the dead time count time in runs of their tag, one
// top-level period apart; the sine generator measures time on now.

#include <cmath>
#include <cstring>

#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/registry.h"
#include "platform/os_time.h"

namespace {

using Ext = long double;

// ---- moving average ----

// Settings: byte 6 u8 mode, 0 sliding, any other value block.
struct MovingAvgTag {
  TagHeader head;
  uint8_t mode;
  uint8_t* ring;  // limit entries of 7 bytes, each a float Value; none when memory ran out
};

constexpr uint16_t kMovingAvgLimit = 500;
constexpr uint16_t kSlotSamples = 2;  // slot 2: samples held

ElemPool g_moving_avg = elem_pool_make(kElemMovingAvg, sizeof(MovingAvgTag), 2, 1);
uint16_t g_moving_avg_limit = 0;

float ring_sample(const uint8_t* ring, uint32_t i) {
  Value v;
  std::memcpy(&v, ring + i * sizeof(Value), sizeof(Value));
  return value_f32(v);
}

void ring_sample_set(uint8_t* ring, uint32_t i, float x) {
  const Value v = value_make_f32(x);
  std::memcpy(ring + i * sizeof(Value), &v, sizeof(Value));
}

// Samples per window. The quotient is clamped before any integer conversion:
// a NaN, a negative or a zero quotient and a period of 0 give one sample.
uint16_t window_samples(float window_ms, uint16_t period) {
  if (period == 0) return 1;
  const float q = window_ms / static_cast<float>(period);
  if (!(q >= 1.0f)) return 1;
  if (q >= static_cast<float>(g_moving_avg_limit)) return g_moving_avg_limit;
  return static_cast<uint16_t>(q);
}

// x plus entries [from, from + count), summed in entry order in extended
// precision, rounded to float, then divided.
float window_mean(float x, const uint8_t* ring, uint32_t from, uint32_t count) {
  Ext sum = x;
  for (uint32_t i = from; i < from + count; ++i) sum += ring_sample(ring, i);
  return static_cast<float>(sum) / static_cast<float>(count + 1);
}

TagHeader* elem_moving_avg_bind(TagConfig cfg) {
  ElemSettings s;
  MovingAvgTag* tag = elem_bind_as<MovingAvgTag>(&g_moving_avg, cfg, &s);
  if (tag == nullptr) return nullptr;
  tag->mode = elem_cfg_u8(s);
  FlexMem* mem = flex_mem_append(tag, uint32_t{g_moving_avg_limit} * sizeof(Value));
  tag->ring = mem ? mem->data() : nullptr;
  return &tag->head;
}

void elem_moving_avg_exec(TagHeader* head, uint32_t) {
  MovingAvgTag* tag = reinterpret_cast<MovingAvgTag*>(head);
  Link* x_link = elem_input(head, 1);
  if (x_link == nullptr) return;
  const Value x = elem_link_read(x_link, kValueFloat, nullptr);
  Value window;
  elem_read(head, 2, 1, kValueFloat, &window, nullptr);
  const float xf = value_f32(x);

  // Without its ring the element averages over the sample alone.
  if (tag->ring == nullptr) {
    elem_write_f32(head, 1, xf, x.quality);
    return;
  }
  uint8_t* ring = tag->ring;
  const uint32_t n = window_samples(value_f32(window), tag_root_period(head));
  uint32_t k = elem_slot_word(head, kSlotSamples);
  if (k > g_moving_avg_limit) k = 0;

  if (tag->mode == 0) {
    const float mean = k + 1 <= n ? window_mean(xf, ring, 0, k) : window_mean(xf, ring, k + 1 - n, n - 1);
    elem_write_f32(head, 1, mean, x.quality);
    if (k + 1 < n) {
      ring_sample_set(ring, k, xf);
      ++k;
    } else if (n > 1) {
      std::memmove(ring, ring + (k - (n - 2)) * sizeof(Value), (n - 2) * sizeof(Value));
      ring_sample_set(ring, n - 2, xf);
      k = n - 1;
    } else {
      k = 0;
    }
  } else if (k + 1 < n) {
    ring_sample_set(ring, k, xf);
    ++k;
  } else {
    elem_write_f32(head, 1, window_mean(xf, ring, k + 1 - n, n - 1), x.quality);
    k = 0;
  }
  elem_slot_set(head, kSlotSamples, k);
}

// ---- dead time ----

// Settings: bytes 6-7 u16 dead time D in ms.
struct DeadTimeTag {
  TagHeader head;
  uint16_t dead_ms;
  uint16_t entries;  // N, fixed at the first run
  uint8_t* ring;     // N whole Values, newest first; none: pass through
};

constexpr uint16_t kDeadTimeLimit = 1365;

ElemPool g_dead_time = elem_pool_make(kElemDeadTime, sizeof(DeadTimeTag), 1, 0);
uint16_t g_dead_time_limit = 0;

TagHeader* elem_dead_time_bind(TagConfig cfg) {
  ElemSettings s;
  DeadTimeTag* tag = elem_bind_as<DeadTimeTag>(&g_dead_time, cfg, &s);
  if (tag == nullptr) return nullptr;
  tag->dead_ms = elem_cfg_u16(s);
  return &tag->head;
}

void elem_dead_time_exec(TagHeader* head, uint32_t) {
  DeadTimeTag* tag = reinterpret_cast<DeadTimeTag*>(head);
  Link* in = elem_input(head, 1);
  if (in == nullptr) return;
  elem_link_take_new(in);
  const Value current = in->current;

  // The ring is sized at the first run, when the top-level period is known.
  if (elem_first_run(head)) {
    const uint16_t period = tag_root_period(head);
    const uint32_t n = period ? tag->dead_ms / period : 0;
    if (n >= 1 && n <= g_dead_time_limit) {
      FlexMem* mem = flex_mem_append(tag, n * sizeof(Value));
      if (mem != nullptr) {
        const Value zero{current.type, 0, {}};
        for (uint32_t i = 0; i < n; ++i) std::memcpy(mem->data() + i * sizeof(Value), &zero, sizeof(Value));
        tag->ring = mem->data();
        tag->entries = static_cast<uint16_t>(n);
      }
    }
  }
  if (tag->ring == nullptr) {
    elem_write(head, 1, current);
    return;
  }
  Value out;
  std::memcpy(&out, tag->ring + (tag->entries - 1u) * sizeof(Value), sizeof(Value));
  std::memmove(tag->ring + sizeof(Value), tag->ring, (tag->entries - 1u) * sizeof(Value));
  std::memcpy(tag->ring, &current, sizeof(Value));
  elem_write(head, 1, out);
}

// ---- sine generator ----

struct SineTag {
  TagHeader head;
};

constexpr uint8_t kSineRunning = 0;  // slot 1 bit 8
constexpr uint16_t kSlotStart = 2;   // tick at which the generator started
// The double nearest 2π: the angle is formed from it, not from a wider 2π.
constexpr double kTwoPi = 6.283185307179586;

ElemPool g_sine = elem_pool_make(kElemSine, sizeof(SineTag), 2, 3);

bool has_source(const TagHeader* tag, uint8_t n, uint8_t const_no) {
  return elem_input(tag, n) != nullptr || elem_const(tag, const_no) != nullptr;
}

TagHeader* elem_sine_bind(TagConfig cfg) {
  ElemSettings s;
  return elem_pool_bind(&g_sine, cfg, &s);
}

// Inputs: 1 run, bool; 2 amplitude A, float; 3 period T in ms, unsigned;
// 4 phase in radians, float. Inputs 2 to 4 take constants 1 to 3.
void elem_sine_exec(TagHeader* tag, uint32_t now) {
  Link* run_link = elem_input(tag, 1);
  if (run_link == nullptr || !has_source(tag, 2, 1) || !has_source(tag, 3, 2) || !has_source(tag, 4, 3)) return;
  bool changed = false;
  const Value run = elem_link_read(run_link, kValueBool, &changed);
  Value amp, period, phase;
  elem_read(tag, 2, 1, kValueFloat, &amp, nullptr);
  elem_read(tag, 3, 2, kValueUint, &period, nullptr);
  elem_read(tag, 4, 3, kValueFloat, &phase, nullptr);

  if ((changed || elem_first_run(tag)) && run.quality == 0) {
    const bool running = elem_state_bit(tag, kSineRunning);
    if (running && !elem_bool(run)) {
      elem_state_bit_set(tag, kSineRunning, false);
    } else if (!running && elem_bool(run)) {
      elem_state_bit_set(tag, kSineRunning, true);
      elem_slot_set(tag, kSlotStart, now);
    }
  }
  if (!elem_state_bit(tag, kSineRunning)) return;

  const uint32_t t_period = value_u32(period);
  if (t_period == 0) {
    elem_write_f32(tag, 1, 0.0f, kQualityFault);
    return;
  }
  const uint32_t t = os_tick_diff(now, elem_slot_word(tag, kSlotStart));
  const Ext angle = static_cast<Ext>(t) * Ext{kTwoPi} / static_cast<Ext>(t_period) + Ext{value_f32(phase)};
  const double y = std::sin(static_cast<double>(angle)) * static_cast<double>(value_f32(amp));
  elem_write_f32(tag, 1, static_cast<float>(y),
                 static_cast<uint16_t>(amp.quality | period.quality | phase.quality));
}

// ---- registration ----

constexpr ElemType kMovingAvgType{.code = kElemMovingAvg,
                                  .exec = elem_moving_avg_exec,
                                  .bind = elem_moving_avg_bind,
                                  .count = pool_count<&g_moving_avg>,
                                  .alloc = pool_alloc<&g_moving_avg>};
constexpr ElemType kDeadTimeType{.code = kElemDeadTime,
                                 .exec = elem_dead_time_exec,
                                 .bind = elem_dead_time_bind,
                                 .count = pool_count<&g_dead_time>,
                                 .alloc = pool_alloc<&g_dead_time>};
constexpr ElemType kSineType{.code = kElemSine,
                             .exec = elem_sine_exec,
                             .bind = elem_sine_bind,
                             .count = pool_count<&g_sine>,
                             .alloc = pool_alloc<&g_sine>};

}  // namespace

void elem_moving_avg_register() {
  elem_pool_register(&g_moving_avg, &kMovingAvgType);
  g_moving_avg_limit = kMovingAvgLimit;
}

void elem_dead_time_register() {
  elem_pool_register(&g_dead_time, &kDeadTimeType);
  g_dead_time_limit = kDeadTimeLimit;
}

void elem_sine_register() {
  elem_pool_register(&g_sine, &kSineType);
}
