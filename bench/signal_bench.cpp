// Run cost of the signal and control blocks at their largest windows: one
// run of a 500-sample moving average, a 1365-entry dead time and a lag.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/network_build.h"
#include "core/tag_model.h"
#include "core/tag_services.h"
#include "elements/elem_code.h"
#include "elements/registry.h"
#include "tools/composer.h"

namespace {

constexpr uint16_t kSourceId = 1;
constexpr uint16_t kElemId = 2;

// One element fed by a sum element whose output the loop writes.
struct Net {
  MkBytes image;
  TagHeader* source = nullptr;
  TagHeader* elem = nullptr;

  Net(ElemCode type, uint16_t period, MkBytes settings, std::vector<MkParam> params) {
    elem_types_clear();
    elem_types_register_all();
    std::vector<MkSection> stream{
        mk_tag_list({mk_tag(kElemAdd, kSourceId, period), mk_tag(type, kElemId, period, 0, std::move(settings))}),
        mk_link_list({mk_link(1, kSourceId, 1, kElemId, 1)})};
    if (!params.empty()) stream.push_back(mk_param_list(std::move(params)));
    image = mk_project_image(MkProject{MkInfo{}, std::move(stream)});
    if (tag_network_build(ProjectImage{image.data(), static_cast<uint32_t>(image.size())}) == 0) {
      source = tag_find_in_parent(kSourceId, nullptr);
      elem = tag_find_in_parent(kElemId, nullptr);
    }
  }
  ~Net() {
    tag_network_free();
    elem_types_clear();
    flex_mem_free_all();
  }
};

void run_loop(benchmark::State& state, Net& net) {
  if (net.elem == nullptr) {
    state.SkipWithError("network did not build");
    return;
  }
  uint32_t now = 1000;
  float x = 0.0f;
  for (auto _ : state) {
    tag_write_output(net.source, 1, value_make_f32(x));
    tag_run(net.elem, now);
    x += 1.0f;
    now += 10;
  }
}

void BM_MovingAverageSliding500(benchmark::State& state) {
  Net net(kElemMovingAvg, 10, {0}, {mk_param_f32(1, kElemId, 1, 5000.0f)});
  run_loop(state, net);
}
BENCHMARK(BM_MovingAverageSliding500);

void BM_DeadTime1365(benchmark::State& state) {
  Net net(kElemDeadTime, 10, {0x52, 0x35}, {});  // 13650 ms at 10 ms
  run_loop(state, net);
}
BENCHMARK(BM_DeadTime1365);

void BM_FirstOrderLag(benchmark::State& state) {
  Net net(kElemPt1, 10, {}, {mk_param_f32(1, kElemId, 1, 2.0f), mk_param(2, kElemId, 2, kValueUint, 1000)});
  run_loop(state, net);
}
BENCHMARK(BM_FirstOrderLag);

}  // namespace
