// Less-or-equal, greater-or-equal, comparison with tolerance, dead band,
// characteristic curve and zone.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/tag_model.h"
#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/registry.h"

namespace {

// The plain comparisons, the dead band and the curve have no settings.
struct PlainTag {
  TagHeader head;
};

// Comparison with tolerance:
//   0 TagConfig head (6 bytes)
//   6 u8 value type
struct CmpTolTag {
  TagHeader head;
  uint8_t type;
};

// Zone:
//   0 TagConfig head (6 bytes)
//   6 10 x f32 little-endian: zone 1 first bound, zone 1 second bound, ...,
//     zone 5 second bound
constexpr uint8_t kZones = 5;
struct ZoneTag {
  TagHeader head;
  float bound[2 * kZones];
};

// The curve's 16 points, each an abscissa and an ordinate input.
constexpr uint8_t kCurvePoints = 16;

ElemPool g_le = elem_pool_make(kElemCmpLe, sizeof(PlainTag), 1, 2);
ElemPool g_ge = elem_pool_make(kElemCmpGe, sizeof(PlainTag), 1, 2);
ElemPool g_tol = elem_pool_make(kElemCmpTol, sizeof(CmpTolTag), 1, 1);
ElemPool g_deadband = elem_pool_make(kElemDeadband, sizeof(PlainTag), 2, 1);
ElemPool g_curve = elem_pool_make(kElemCurve, sizeof(PlainTag), 1, 2 * kCurvePoints);
ElemPool g_zone = elem_pool_make(kElemZone, sizeof(ZoneTag), 1, 0);

TagHeader* plain_bind(ElemPool* pool, TagConfig cfg) {
  ElemSettings s;
  PlainTag* tag = elem_bind_as<PlainTag>(pool, cfg, &s);
  return tag != nullptr ? &tag->head : nullptr;
}

// An input that has neither a link nor its constant.
bool input_missing(const TagHeader* tag, uint8_t n, uint8_t const_no) {
  return elem_input(tag, n) == nullptr && elem_const(tag, const_no) == nullptr;
}

enum class Order { kLessEqual, kGreaterEqual };

void order_exec(TagHeader* tag, Order order) {
  Link* l1 = elem_input(tag, 1);
  if (l1 == nullptr || input_missing(tag, 2, 1) || input_missing(tag, 3, 2)) return;
  bool fresh = false;
  const Value a = elem_link_read(l1, kValueFloat, &fresh);
  Value b, c;
  elem_read(tag, 2, 1, kValueFloat, &b, &fresh);
  elem_read(tag, 3, 2, kValueFloat, &c, &fresh);
  if (!fresh && !elem_first_run(tag)) return;
  // A NaN on either side compares false.
  const float x = value_f32(a), y = value_f32(b);
  if (order == Order::kLessEqual) {
    elem_write_bool(tag, 1, x <= y, a.quality);
  } else {
    elem_write_bool(tag, 1, x >= y, static_cast<uint16_t>(a.quality | b.quality | c.quality));
  }
}

// The three outcomes of a comparison with tolerance, tested in order with
// the later one winning.
struct TolResult {
  bool equal, greater, less;
};

template <typename T>
TolResult tolerance_test(T d, T t) {
  TolResult r{false, false, false};
  const T magnitude = d < 0 ? -d : d;
  if (magnitude <= t) r.equal = true;
  if (d > t) r = TolResult{false, true, false};
  if (d < -t) r = TolResult{false, false, true};
  return r;
}

// The dead band's last passed value lives in slot 2 as float bits.
float slot_float(const TagHeader* tag, uint16_t n) {
  const uint32_t bits = elem_slot_word(tag, n);
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

// ---- less-or-equal (15) ----

TagHeader* elem_cmp_le_bind(TagConfig cfg) { return plain_bind(&g_le, cfg); }
void elem_cmp_le_exec(TagHeader* tag, uint32_t /*now*/) { order_exec(tag, Order::kLessEqual); }

// ---- greater-or-equal (14) ----

TagHeader* elem_cmp_ge_bind(TagConfig cfg) { return plain_bind(&g_ge, cfg); }
void elem_cmp_ge_exec(TagHeader* tag, uint32_t /*now*/) { order_exec(tag, Order::kGreaterEqual); }

// ---- comparison with tolerance (9) ----

TagHeader* elem_cmp_tol_bind(TagConfig cfg) {
  ElemSettings s;
  CmpTolTag* tag = elem_bind_as<CmpTolTag>(&g_tol, cfg, &s);
  if (tag == nullptr) return nullptr;
  tag->type = elem_cfg_u8(s);
  return &tag->head;
}

void elem_cmp_tol_exec(TagHeader* tag, uint32_t /*now*/) {
  Link* l1 = elem_input(tag, 1);
  Link* l2 = elem_input(tag, 2);
  if (l1 == nullptr || l2 == nullptr || input_missing(tag, 3, 1)) return;
  const uint8_t type = reinterpret_cast<CmpTolTag*>(tag)->type;
  bool fresh = false;
  const Value a = elem_link_read(l1, type, &fresh);
  const Value b = elem_link_read(l2, type, &fresh);
  Value t;
  elem_read(tag, 3, 1, type, &t, &fresh);
  const bool first = elem_first_run(tag);
  if (!fresh && !first) return;
  if (a.quality != 0 || b.quality != 0 || t.quality != 0) {
    // Bad inputs after the first run keep the last outputs standing.
    if (first)
      for (uint8_t n = 1; n <= 3; ++n) elem_write_bool(tag, n, false, kQualityInvalid);
    return;
  }
  TolResult r{false, false, false};
  switch (static_cast<ValueType>(type)) {
    case kValueInt:
      // In 64 bits: a 32-bit difference would wrap for operands far apart.
      r = tolerance_test<int64_t>(int64_t{value_i32(a)} - value_i32(b), value_i32(t));
      break;
    case kValueFloat:
      r = tolerance_test<long double>(static_cast<long double>(value_f32(a)) - value_f32(b), value_f32(t));
      break;
    case kValueBool:
    case kValueUint:
      r = tolerance_test<int64_t>(int64_t{value_u32(a)} - int64_t{value_u32(b)}, int64_t{value_u32(t)});
      break;
    case kValueAny:
      break;
  }
  elem_write_bool(tag, 1, r.equal, 0);
  elem_write_bool(tag, 2, r.greater, 0);
  elem_write_bool(tag, 3, r.less, 0);
}

// ---- dead band (48) ----

TagHeader* elem_deadband_bind(TagConfig cfg) { return plain_bind(&g_deadband, cfg); }

void elem_deadband_exec(TagHeader* tag, uint32_t /*now*/) {
  Link* l1 = elem_input(tag, 1);
  if (l1 == nullptr) return;
  bool fresh = false;
  const Value x = elem_link_read(l1, kValueFloat, &fresh);
  Value band;
  elem_read(tag, 2, 1, kValueFloat, &band, &fresh);
  const bool first = elem_first_run(tag);
  if (!fresh && !first) return;
  const float v = value_f32(x);
  bool passes = first;
  if (!passes && !std::isnan(v)) {
    const float last = slot_float(tag, 2);
    // A NaN that passed on the first run must not block every later value.
    if (std::isnan(last)) {
      passes = true;
    } else {
      const long double lo = static_cast<long double>(last) - value_f32(band);
      const long double hi = static_cast<long double>(last) + value_f32(band);
      passes = v <= lo || v >= hi;
    }
  }
  if (!passes) return;
  elem_slot_set(tag, 2, value_u32(x));
  elem_write_f32(tag, 1, v, x.quality);
}

// ---- characteristic curve (43) ----

TagHeader* elem_curve_bind(TagConfig cfg) { return plain_bind(&g_curve, cfg); }

void elem_curve_exec(TagHeader* tag, uint32_t /*now*/) {
  Link* l1 = elem_input(tag, 1);
  if (l1 == nullptr) return;
  // Inputs 2k + 2 and 2k + 3 (constants 2k + 1 and 2k + 2) are point k.
  float px[kCurvePoints], py[kCurvePoints];
  bool points_new = false;
  for (uint8_t i = 0; i < 2 * kCurvePoints; ++i) {
    Value p;
    elem_read(tag, static_cast<uint8_t>(i + 2), static_cast<uint8_t>(i + 1), kValueFloat, &p, &points_new);
    (i % 2 == 0 ? px : py)[i / 2] = value_f32(p);
  }
  if (!elem_link_take_new(l1) && !points_new) return;
  const Value arg = elem_convert(l1->current, kValueFloat);
  const float v = value_f32(arg);
  float result = py[0];
  for (uint8_t j = 1; j < kCurvePoints; ++j) {
    if (v <= px[j - 1]) break;
    if (px[j - 1] < v && v <= px[j]) {
      const long double x0 = px[j - 1], x1 = px[j], y0 = py[j - 1], y1 = py[j];
      result = static_cast<float>(y0 + (y1 - y0) * (v - x0) / (x1 - x0));
      break;
    }
    // Falling abscissas end the curve at the last rising point.
    if (px[j - 1] > px[j]) break;
    if (v > px[j]) result = py[j];
  }
  elem_write_f32(tag, 1, result, arg.quality);
}

// ---- zone (41) ----

TagHeader* elem_zone_bind(TagConfig cfg) {
  ElemSettings s;
  ZoneTag* tag = elem_bind_as<ZoneTag>(&g_zone, cfg, &s);
  if (tag == nullptr) return nullptr;
  for (float& b : tag->bound) b = elem_cfg_f32(s);
  return &tag->head;
}

void elem_zone_exec(TagHeader* tag, uint32_t /*now*/) {
  Link* l1 = elem_input(tag, 1);
  if (l1 == nullptr || !elem_link_take_new(l1)) return;
  const float* bound = reinterpret_cast<ZoneTag*>(tag)->bound;
  const Value x = elem_convert(l1->current, kValueFloat);
  const float v = value_f32(x);
  // Quality 2 on the zone number says that x lies in no zone.
  if (bound[0] == 0.0f && bound[1] == 0.0f) {
    elem_write_u32(tag, 1, 0, kQualityComm);
    return;
  }
  const bool rising = bound[0] <= bound[1];
  uint32_t zone = kZones;
  uint16_t quality = kQualityComm;
  for (uint8_t k = 0; k < kZones; ++k) {
    const float a = bound[2 * k], b = bound[2 * k + 1];
    if (rising) {
      if (a > v) {
        zone = k + 1u;
        break;
      }
      if (a <= v && v <= b) {
        zone = k + 1u;
        quality = x.quality;
        break;
      }
    } else {
      if (v > a) {
        zone = k + 1u;
        break;
      }
      // Tested both ways, so a NaN falls through to the end as it does rising.
      if (b <= v && v <= a) {
        zone = k + 1u;
        quality = x.quality;
        break;
      }
    }
  }
  elem_write_u32(tag, 1, zone, quality);
}

// ---- registration ----

constexpr ElemType kLeType{.code = kElemCmpLe,
                           .exec = elem_cmp_le_exec,
                           .bind = elem_cmp_le_bind,
                           .count = pool_count<&g_le>,
                           .alloc = pool_alloc<&g_le>};
constexpr ElemType kGeType{.code = kElemCmpGe,
                           .exec = elem_cmp_ge_exec,
                           .bind = elem_cmp_ge_bind,
                           .count = pool_count<&g_ge>,
                           .alloc = pool_alloc<&g_ge>};
constexpr ElemType kTolType{.code = kElemCmpTol,
                            .exec = elem_cmp_tol_exec,
                            .bind = elem_cmp_tol_bind,
                            .count = pool_count<&g_tol>,
                            .alloc = pool_alloc<&g_tol>};
constexpr ElemType kDeadbandType{.code = kElemDeadband,
                                 .exec = elem_deadband_exec,
                                 .bind = elem_deadband_bind,
                                 .count = pool_count<&g_deadband>,
                                 .alloc = pool_alloc<&g_deadband>};
constexpr ElemType kCurveType{.code = kElemCurve,
                              .exec = elem_curve_exec,
                              .bind = elem_curve_bind,
                              .count = pool_count<&g_curve>,
                              .alloc = pool_alloc<&g_curve>};
constexpr ElemType kZoneType{.code = kElemZone,
                             .exec = elem_zone_exec,
                             .bind = elem_zone_bind,
                             .count = pool_count<&g_zone>,
                             .alloc = pool_alloc<&g_zone>};

}  // namespace

void elem_cmp_le_register() { elem_pool_register(&g_le, &kLeType); }
void elem_cmp_ge_register() { elem_pool_register(&g_ge, &kGeType); }
void elem_cmp_tol_register() { elem_pool_register(&g_tol, &kTolType); }
void elem_deadband_register() { elem_pool_register(&g_deadband, &kDeadbandType); }
void elem_curve_register() { elem_pool_register(&g_curve, &kCurveType); }
void elem_zone_register() { elem_pool_register(&g_zone, &kZoneType); }
