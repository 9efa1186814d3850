// Conversions run on every input read of every element in every cycle; the
// value text on every MQTT publish and JSON value member.

#include <benchmark/benchmark.h>

#include "core/value.h"

namespace {

void BM_ValueConvertTable(benchmark::State& state) {
  Value srcs[] = {value_make_u32(kValueBool, 0, 1), value_make_f32(3.9f), value_make_f32(-3.0e9f),
                  value_make_i32(-5), value_make_u32(kValueUint, 0, 4000000000u)};
  for (auto _ : state) {
    for (const Value& s : srcs) {
      for (uint8_t t = 0; t <= kValueAny; ++t) {
        Value d = value_make_u32(t, 0, 0);
        value_convert(s, d);
        benchmark::DoNotOptimize(d);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 25);
}
BENCHMARK(BM_ValueConvertTable);

void BM_FloatToText(benchmark::State& state) {
  const double xs[] = {1.5, 0.699999988079071, -0.0004, 1e20, -2e9, 123456.789};
  char buf[kValueTextSize];
  for (auto _ : state) {
    for (double x : xs) benchmark::DoNotOptimize(float_to_text(buf, x, 3));
  }
  state.SetItemsProcessed(state.iterations() * 6);
}
BENCHMARK(BM_FloatToText);

}  // namespace
