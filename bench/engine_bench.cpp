// The engine's cost per tag: one pass over a chain of 10,000 arithmetic
// tags, each fed by the one before it, with a new value entering at the head
// of the chain every pass, so every tag computes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "core/network_build.h"
#include "core/tag_services.h"
#include "elements/registry.h"
#include "tools/composer.h"

namespace {

constexpr uint16_t kTags = 10000;
constexpr uint8_t kSourceType = 21;  // a no-op tag: the bench writes its output
constexpr uint8_t kFloat = 1;
// Section payloads have 16-bit lengths: tags and links go in chunks.
constexpr size_t kChunk = 4000;

struct Engine {
  MkBytes image;
  TagHeader* source = nullptr;
  std::vector<TagHeader*> chain;
};

bool engine_build(Engine& e, const std::vector<uint8_t>& codes) {
  tag_network_free();
  elem_types_clear();
  elem_types_register_all();
  std::vector<MkTag> tags{mk_tag(kSourceType, 1, 100)};
  std::vector<MkLink> links;
  for (uint16_t i = 0; i < kTags; ++i) {
    const uint16_t id = static_cast<uint16_t>(i + 2);
    tags.push_back(mk_tag(codes[i % codes.size()], id, 100, 0, {kFloat}));
    links.push_back(mk_link(id, static_cast<uint16_t>(id - 1), 1, id, 1));
  }
  MkProject project;
  for (size_t i = 0; i < tags.size(); i += kChunk)
    project.stream.push_back(mk_tag_list({tags.begin() + i, tags.begin() + std::min(tags.size(), i + kChunk)}));
  for (size_t i = 0; i < links.size(); i += kChunk)
    project.stream.push_back(mk_link_list({links.begin() + i, links.begin() + std::min(links.size(), i + kChunk)}));
  e.image = mk_project_image(project);
  if (e.image.empty() || tag_network_build(ProjectImage{e.image.data(), static_cast<uint32_t>(e.image.size())}) != 0)
    return false;
  e.chain.clear();
  for (TagIter it = tag_iter_first(); !tag_iter_end(it); it = tag_iter_next(it)) {
    if (it.tag->id == 1)
      e.source = it.tag;
    else
      e.chain.push_back(it.tag);
  }
  return e.source != nullptr && e.chain.size() == kTags;
}

void run_pass(Engine& e, uint32_t now, float input) {
  tag_write_output(e.source, 1, value_make_f32(input));
  for (TagHeader* tag : e.chain) tag_run(tag, now);
}

void engine_bench(benchmark::State& state, const std::vector<uint8_t>& codes) {
  Engine e;
  if (!engine_build(e, codes)) {
    state.SkipWithError("network build failed");
    return;
  }
  uint32_t now = 0;
  float input = 1.0f;
  for (auto _ : state) {
    now += 100;
    input += 1.0f;
    run_pass(e, now, input);
  }
  benchmark::DoNotOptimize(e.chain.back()->last_run);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTags);
  state.counters["per_tag"] =
      benchmark::Counter(kTags, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  tag_network_free();
  elem_types_clear();
}

void BM_PassSumChain(benchmark::State& state) { engine_bench(state, {5}); }
// Sum, difference, product and quotient in turn.
void BM_PassMixedArithmetic(benchmark::State& state) { engine_bench(state, {5, 4, 6, 7}); }

}  // namespace

BENCHMARK(BM_PassSumChain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PassMixedArithmetic)->Unit(benchmark::kMicrosecond);
