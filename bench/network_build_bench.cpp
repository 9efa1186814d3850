// The build runs once, but its grouping and lookups grow with the project;
// output delivery and input lookup run on every element computation.

#include <benchmark/benchmark.h>

#include <vector>

#include "core/log.h"
#include "tests/core/probe_elements.h"
#include "tools/composer.h"

namespace {

const bool g_quiet = (dbg_force_all = 0, dbg_set_console(0), probe_state().record_calls = false, true);

MkTag probe(uint8_t type, uint16_t id) {
  MkTag t;
  t.type = type;
  t.id = id;
  return t;
}

// n tags, each linked to the next, with the links listed from the last tag
// back to the first: every grouping step has to move rows.
// A list holds at most 65535 bytes, so the project carries several.
MkBytes chain_project(uint16_t n) {
  constexpr uint16_t kPerList = 5000;
  std::vector<MkSection> stream;
  std::vector<MkTag> tags;
  for (uint16_t id = 1; id <= n; ++id) {
    tags.push_back(probe(kProbeHidden, id));
    if (tags.size() == kPerList || id == n) stream.push_back(mk_tag_list(std::move(tags))), tags.clear();
  }
  std::vector<MkLink> links;
  for (uint16_t id = n; id > 1; --id) {
    links.push_back(mk_link(id, static_cast<uint16_t>(id - 1), 1, id, 1));
    if (links.size() == kPerList || id == 2) stream.push_back(mk_link_list(std::move(links))), links.clear();
  }
  return mk_project_image(MkProject{MkInfo{}, std::move(stream)});
}

void BM_NetworkBuildChain(benchmark::State& state) {
  MkBytes image = chain_project(static_cast<uint16_t>(state.range(0)));
  if (image.empty()) state.SkipWithError("project not composed");
  for (auto _ : state) {
    probe_register();
    if (tag_network_build(ProjectImage{image.data(), static_cast<uint32_t>(image.size())}) != 0)
      state.SkipWithError("build failed");
    probe_reset();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NetworkBuildChain)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMillisecond);

// One source tag with eight links, two on each of four outputs.
struct Fan {
  MkBytes image;
  Fan() {
    std::vector<MkTag> tags{probe(kProbePlain, 1)};
    std::vector<MkLink> links;
    for (uint16_t i = 0; i < 8; ++i) {
      tags.push_back(probe(kProbePlain, static_cast<uint16_t>(2 + i)));
      links.push_back(mk_link(i, 1, static_cast<uint8_t>(1 + i / 2), static_cast<uint16_t>(2 + i), 1, i & 1, 4));
    }
    image = mk_project_image(MkProject{MkInfo{}, {mk_tag_list(tags), mk_link_list(links)}});
    probe_register();
    built = tag_network_build(ProjectImage{image.data(), static_cast<uint32_t>(image.size())}) == 0;
  }
  ~Fan() { probe_reset(); }
  bool built = false;
};

void BM_TagWriteOutput(benchmark::State& state) {
  Fan fan;
  if (!fan.built) return state.SkipWithError("project did not build");
  TagHeader* src = tag_find_in_parent(1, nullptr);
  int32_t x = 0;
  for (auto _ : state) tag_write_output(src, 3, value_make_i32(++x, 6));
}
BENCHMARK(BM_TagWriteOutput);

void BM_TagInputLink(benchmark::State& state) {
  Fan fan;
  if (!fan.built) return state.SkipWithError("project did not build");
  TagHeader* dst = tag_find_in_parent(9, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(tag_input_link(dst, 1));
}
BENCHMARK(BM_TagInputLink);

}  // namespace
