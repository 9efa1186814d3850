// element-bits: drives every element type whose results are pure arithmetic
// with a fixed pseudo-random stream of inputs, constants and times, and
// prints each written output as bits. Two builds (64-bit and 32-bit x86)
// must print the same text; scripts/test compares them.
//
// The math function is left out: it answers what the target's C library
// gives. Time-of-day elements read the wall clock and are left out too.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/value.h"
#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"

namespace {

constexpr ElemCode kTypes[] = {kElemSensorDecode, kElemSub,        kElemAdd,        kElemMul,         kElemDiv,
                               kElemSine,         kElemCmpTol,     kElemDelayTimer, kElemStoredValue, kElemAnd,
                               kElemOr,           kElemCmpGe,      kElemCmpLe,      kElemLatch,       kElemPackBits,
                               kElemShift,        kElemPulseTimer, kElemSelect,     kElemDeadTime,    kElemQualitySplit,
                               kElemSampleHold,   kElemMovingAvg,  kElemQualitySet, kElemIntegrator,  kElemUnpackBits,
                               kElemPt1,          kElemDt1,        kElemLeadLag,    kElemRoute,       kElemMaskMinMax,
                               kElemMaskAvg,      kElemVoteExact,  kElemCounter,    kElemPow,         kElemZone,
                               kElemAccum,        kElemCurve,      kElemXor,        kElemDeadband,    kElemVoteTol};
constexpr uint8_t kInputs = 8;
constexpr uint8_t kOutputs = 4;
constexpr uint8_t kConstants = 8;
// Settings byte 6 (the computation type or mode) from 0 to 3, each with wild
// and with tame inputs.
constexpr int kVariants = 8;
constexpr int kSteps = 400;

// Floats that an element meets at the edges, then plain ones of every scale.
uint32_t pick_float(std::mt19937& rng) {
  static constexpr uint32_t kEdges[] = {0x00000000, 0x80000000, 0x3f800000, 0xbf800000, 0x7f800000,
                                        0xff800000, 0x7fc00000, 0x00000001, 0x007fffff, 0x7f7fffff,
                                        0x3089705f, 0x4f000000, 0xcf000000, 0x4f800000, 0x3f000000,
                                        0x7f800001, 0xffa00000};
  const uint32_t r = rng();
  if (r % 8 == 0) return kEdges[(r >> 3) % std::size(kEdges)];
  float f = 0.0f;
  if (r % 8 < 5) {
    // Moderate magnitudes, where control blocks and comparisons live.
    f = static_cast<float>(static_cast<int32_t>(rng() % 20001) - 10000) / static_cast<float>(1 + rng() % 997);
  } else {
    const uint32_t bits = rng() & 0xBFFFFFFFu;  // exponents up to about 2^64
    std::memcpy(&f, &bits, 4);
  }
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

// Good positive floats keep periods and limits in range, and zeros turn
// enables and holds off now and then, so that the control blocks run.
uint32_t pick_tame(std::mt19937& rng) {
  if (rng() % 4 == 0) return 0;
  const float f = static_cast<float>(1 + rng() % 30000) / static_cast<float>(1 + rng() % 97);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

Value pick_value(std::mt19937& rng, bool tame) {
  if (tame) return value_make_u32(kValueFloat, 0, pick_tame(rng));
  static constexpr uint16_t kQualities[] = {0, 0, 0, 0, 1, 2, 4, 8};
  const uint32_t r = rng();
  const uint8_t type = r % 4 == 0 ? static_cast<uint8_t>((r >> 2) % 4) : uint8_t{kValueFloat};
  uint32_t bits = 0;
  switch (type) {
    case kValueFloat: bits = pick_float(rng); break;
    case kValueBool: bits = rng() % 2; break;
    default: bits = rng() % 3 == 0 ? rng() : rng() % 2000; break;
  }
  return value_make_u32(type, kQualities[(r >> 4) % std::size(kQualities)], bits);
}

CompactValue pick_constant(std::mt19937& rng, bool tame) {
  const Value v = pick_value(rng, tame);
  CompactValue c{v.type, {}};
  std::memcpy(c.raw, v.raw, 4);
  return c;
}

void sweep(ElemCode type, int variant) {
  std::mt19937 rng(type * 16u + static_cast<uint32_t>(variant));
  const bool tame = variant >= 4;
  MkBytes settings{static_cast<uint8_t>(variant % 4)};
  for (int k = 0; k < 12; ++k) {
    const uint32_t bits = tame ? pick_tame(rng) : pick_float(rng);
    for (int b = 0; b < 4; ++b) settings.push_back(static_cast<uint8_t>(bits >> (8 * b)));
  }
  ElemBench bench;
  std::vector<MkLink> links;
  for (uint8_t j = 1; j <= kInputs; ++j) links.push_back(mk_link(j, kBenchSourceId, j, kBenchElemId, j));
  for (uint8_t o = 1; o <= kOutputs; ++o)
    links.push_back(mk_link(static_cast<uint16_t>(100 + o), kBenchElemId, o, kBenchSinkId, o));
  std::vector<MkParam> params;
  for (uint8_t n = 1; n <= kConstants; ++n)
    params.push_back(mk_const(n, kBenchElemId, n, pick_constant(rng, tame)));
  const uint8_t built =
      bench.build({mk_tag_list({mk_tag(kBenchSource, kBenchSourceId, 100), mk_tag(type, kBenchElemId, 100, 0, settings),
                                mk_tag(kBenchSink, kBenchSinkId, 100)}),
                   mk_link_list(links), mk_param_list(params)});
  TagHeader* source = ElemBench::top(kBenchSourceId);
  TagHeader* elem = ElemBench::top(kBenchElemId);
  TagHeader* sink = ElemBench::top(kBenchSinkId);
  if (built != 0 || source == nullptr || elem == nullptr || sink == nullptr) {
    std::printf("type %u variant %d: no network (%u)\n", type, variant, built);
    return;
  }
  uint32_t now = 1000;
  for (int step = 0; step < kSteps; ++step) {
    for (uint8_t j = 1; j <= kInputs; ++j)
      if (rng() % 3 != 0) ElemBench::deliver(source, j, pick_value(rng, tame));
    if (rng() % 16 == 0) {
      const auto n = static_cast<uint8_t>(1 + rng() % kConstants);
      if (tag_find_param(elem, n).row != nullptr) ElemBench::write_const(elem, n, pick_constant(rng, tame));
    }
    now += rng() % 8 == 0 ? rng() % 5000 : 100;
    ElemBench::arm(sink);
    ElemBench::run(elem, now);
    for (uint8_t o = 1; o <= kOutputs; ++o) {
      const std::optional<Value> got = ElemBench::written(sink, o);
      if (!got) continue;
      // Of two NaN operands IEEE arithmetic may answer either, and the
      // compiler may swap the operands of a sum or product: a NaN counts as
      // NaN, whatever its sign and payload.
      const uint32_t bits = value_u32(*got);
      if (got->type == kValueFloat && (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0)
        std::printf("type %u variant %d step %d output %u: %u %u nan\n", type, variant, step, o, got->type,
                    got->quality);
      else
        std::printf("type %u variant %d step %d output %u: %u %u %08" PRIx32 "\n", type, variant, step, o,
                    got->type, got->quality, bits);
    }
  }
}

// The value text that the MQTT and JSON elements send.
void texts() {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    char text[kValueTextSize];
    const Value v = value_make_u32(kValueFloat, 0, pick_float(rng));
    std::printf("text %08" PRIx32 ": %s\n", value_u32(v), value_to_text(v, text, 3));
  }
}

}  // namespace

int main() {
  for (ElemCode type : kTypes)
    for (int variant = 0; variant < kVariants; ++variant) sweep(type, variant);
  texts();
  return 0;
}
