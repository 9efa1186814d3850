// The JSON elements on a payload of a dozen members: a compose root's
// rebuild and serialisation, and a parse into value readers.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/network_build.h"
#include "core/tag_services.h"
#include "elements/elem_code.h"
#include "elements/json.h"
#include "elements/registry.h"
#include "platform/os_buffer.h"
#include "tools/composer.h"

namespace {

constexpr uint16_t kRoot = 10;
// Members take the ids 11 to 22, next to the root's 10, and their links the ids 1 to 12.
constexpr int kMembers = 12;

// An element's settings are its name followed by raw bytes; the tail is one byte for a compose
// member and four for a reader.
MkBytes settings(const std::string& name, std::vector<uint8_t> tail) {
  MkBytes b;
  mk_put_text(b, name);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Builds the network; the image must outlive it.
bool build(MkBytes& image) {
  // The network and the type table are global and a benchmark function can be called several
  // times, so what an earlier call left is cleared before the types are registered and the image
  // is built.
  tag_network_free();
  elem_types_clear();
  elem_types_register_all();
  return tag_network_build(ProjectImage{image.data(), static_cast<uint32_t>(image.size())}) == 0;
}

void BM_JsonComposeRebuild(benchmark::State& state) {
  std::vector<MkTag> tags{mk_tag(kElemJsonComposeRoot, kRoot, 100)};
  std::vector<MkLink> links;
  for (int i = 0; i < kMembers; ++i) {
    const uint16_t id = static_cast<uint16_t>(11 + i);
    tags.push_back(mk_tag(kElemJsonValueMember, id, 100, 0, settings("member" + std::to_string(i), {0})));
    // The root is the link's source: its output 2 feeds input 1 of every member.
    links.push_back(mk_link(static_cast<uint16_t>(i + 1), kRoot, 2, id, 1));
  }
  MkBytes image = mk_project_image(MkProject{MkInfo{}, {mk_tag_list(tags), mk_link_list(links)}});
  if (!build(image)) {
    state.SkipWithError("network does not build");
    return;
  }
  TagHeader* root = tag_find_in_parent(kRoot, nullptr);
  TagHeader* member = tag_find_in_parent(11, nullptr);
  // The members run once, at tick 1 and outside the timing; the loop then runs only the root, from
  // tick 2 on and with a new tick each time.
  for (int i = 0; i < kMembers; ++i) tag_run(tag_find_in_parent(static_cast<uint16_t>(11 + i), nullptr), 1);
  OsBuffer buffer;
  os_buf_init(&buffer, 100);
  OsBufferScope scope(&buffer);
  uint32_t now = 1;
  for (auto _ : state) {
    json_find_compose_root(member);
    tag_run(root, ++now);
    benchmark::DoNotOptimize(json_doc_to_text(root, &buffer));
  }
  // Freed while image is still in scope, since the network was built over its bytes.
  tag_network_free();
}
BENCHMARK(BM_JsonComposeRebuild);

void BM_JsonParseInto(benchmark::State& state) {
  std::vector<MkTag> tags{mk_tag(kElemJsonParseRoot, kRoot, 100)};
  std::vector<MkLink> links;
  std::string payload = "{";
  for (int i = 0; i < kMembers; ++i) {
    const uint16_t id = static_cast<uint16_t>(11 + i);
    const std::string name = "member" + std::to_string(i);
    tags.push_back(mk_tag(kElemJsonValueReader, id, 100, 0, settings(name, {1, 0, 0, 0})));
    links.push_back(mk_link(static_cast<uint16_t>(i + 1), kRoot, 2, id, 1));
    // The keys are the readers' own names, so each finds its value: "member0":0.25, then
    // ,"member1":1.25, up to 11.25. With the braces that makes 185 bytes an iteration.
    payload += (i ? ",\"" : "\"") + name + "\":" + std::to_string(i) + ".25";
  }
  payload += "}";
  MkBytes image = mk_project_image(MkProject{MkInfo{}, {mk_tag_list(tags), mk_link_list(links)}});
  if (!build(image)) {
    state.SkipWithError("network does not build");
    return;
  }
  TagHeader* root = tag_find_in_parent(kRoot, nullptr);
  for (auto _ : state) json_parse_into(root, payload.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
  tag_network_free();
}
BENCHMARK(BM_JsonParseInto);

}  // namespace
