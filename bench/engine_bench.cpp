// The engine's cost per tag: one real task pass (tick read and due check per
// tag, then the run) over a chain of arithmetic tags, each fed by the one
// before it, with a new value entering at the head of the chain every pass,
// so every tag computes. Beside it, in the same iteration, the anchor: a bare
// loop of indirect calls over as many records, each reading the tick and
// doing one float add. per_tag is the pass, anchor_per_tag the bare loop,
// ratio the one over the other.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "bench/chain_project.h"
#include "core/exsys_task.h"
#include "core/network_build.h"
#include "core/tag_services.h"
#include "elements/elem_code.h"
#include "elements/registry.h"
#include "platform/os_time.h"
#include "tools/composer.h"

namespace {


struct Engine {
  MkBytes image;
  TagHeader* source = nullptr;
  uint16_t chain = 0;
};

// Period 0: every tag is due at every pass.
bool engine_build(Engine& e, uint16_t n, const std::vector<ElemCode>& codes) {
  tag_network_free();
  elem_types_clear();
  elem_types_register_all();
  // A no-op source: the bench writes its output.
  e.image = chain_project_image(kElemNoop, n, codes);
  if (e.image.empty() || tag_network_build(ProjectImage{e.image.data(), static_cast<uint32_t>(e.image.size())}) != 0)
    return false;
  e.source = tag_find_in_parent(1, nullptr);
  e.chain = n;
  return e.source != nullptr && tag_task_list(0).count == n + 1;
}

// The anchor's record and its call: one float add, the tick kept as the
// last run.
struct AnchorRec {
  void (*exec)(AnchorRec* r, uint32_t now);
  float in;
  float out;
  uint32_t last_run;
};

void anchor_exec(AnchorRec* r, uint32_t now) {
  r->out = r->in + 1.0f;
  r->last_run = now;
}

[[gnu::noinline]] void anchor_pass(AnchorRec* recs, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t now = os_tick_get();
    recs[i].exec(&recs[i], now);
  }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void engine_bench(benchmark::State& state, const std::vector<ElemCode>& codes) {
  const auto n = static_cast<uint16_t>(state.range(0));
  Engine e;
  if (!engine_build(e, n, codes)) {
    state.SkipWithError("network build failed");
    return;
  }
  ExsysTask task{};
  task.id = 0;
  task.cycle = 10;
  task.run = 1;
  std::unique_ptr<AnchorRec[]> recs(new AnchorRec[n + 1]);
  for (uint32_t i = 0; i <= n; ++i) recs[i] = AnchorRec{anchor_exec, float(i), 0.0f, 0};
  float input = 1.0f;
  double pass_s = 0, anchor_s = 0;
  for (auto _ : state) {
    input += 1.0f;
    auto t0 = std::chrono::steady_clock::now();
    anchor_pass(recs.get(), n + 1u);
    anchor_s += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    tag_write_output(e.source, 1, value_make_f32(input));
    task.position = tag_iter_first();
    exsys_normal_pass(&task, kTraceOff);
    const double s = seconds_since(t0);
    pass_s += s;
    state.SetIterationTime(s);
  }
  benchmark::DoNotOptimize(recs[n].out);
  const double tags = double(state.iterations()) * (n + 1);
  state.counters["per_tag_ns"] = pass_s / tags * 1e9;
  state.counters["anchor_per_tag_ns"] = anchor_s / tags * 1e9;
  state.counters["ratio"] = pass_s / anchor_s;
  tag_network_free();
  elem_types_clear();
}

void BM_PassSumChain(benchmark::State& state) { engine_bench(state, {kElemAdd}); }
// Sum, difference, product and quotient in turn.
void BM_PassMixedArithmetic(benchmark::State& state) { engine_bench(state, {kElemAdd, kElemSub, kElemMul, kElemDiv}); }

}  // namespace

BENCHMARK(BM_PassSumChain)->Arg(10000)->Arg(60000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PassMixedArithmetic)->Arg(10000)->Arg(60000)->UseManualTime()->Unit(benchmark::kMicrosecond);
