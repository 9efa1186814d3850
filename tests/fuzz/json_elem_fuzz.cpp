// Arbitrary payloads into a parse root that holds readers of every data type,
// a text comparison and nested object readers (one of them wired into a
// cycle); the readers then run. No payload may crash or hang them.

#include <cstdint>
#include <string>
#include <vector>

#include "core/network_build.h"
#include "core/tag_services.h"
#include "elements/elem_code.h"
#include "elements/json.h"
#include "elements/registry.h"
#include "tools/composer.h"

namespace {

constexpr uint16_t kRoot = 10;

// The order of the puts is the record layout: name, type, timeout, write-back flag.
MkBytes reader(const char* name, uint8_t type, uint16_t timeout, uint8_t write_back) {
  MkBytes b;
  mk_put_text(b, name);
  mk_put_u8(b, type);
  mk_put_u16(b, timeout);
  mk_put_u8(b, write_back);
  return b;
}

MkBytes compare(const char* name, const char* text) {
  MkBytes b;
  mk_put_text(b, name);
  mk_put_text(b, text);
  mk_put_u16(b, 0);
  mk_put_u8(b, 1);
  return b;
}

MkBytes named(const char* name) {
  MkBytes b;
  mk_put_text(b, name);
  return b;
}

struct Network {
  MkBytes image;
  std::vector<TagHeader*> readers;
  TagHeader* root = nullptr;
};

// Built on the first call and kept for the whole process, so readers carry their state from one
// input to the next.
Network* network() {
  static Network* net = [] {
    auto* n = new Network;
    elem_types_clear();
    elem_types_register_all();
    std::vector<MkTag> tags{mk_tag(kElemJsonParseRoot, kRoot, 100),
                            mk_tag(kElemJsonObjectReader, 11, 100, 0, named("a")),
                            mk_tag(kElemJsonObjectReader, 12, 100, 0, named("b"))};
    // Root output 2 feeds 11, 11 feeds 12, and 12 feeds 11 again: this last link closes the cycle.
    std::vector<MkLink> links{mk_link(1, kRoot, 2, 11, 1), mk_link(2, 11, 1, 12, 1), mk_link(3, 12, 1, 11, 1)};
    std::vector<MkParam> params;
    uint16_t id = 20;
    for (uint8_t type = 0; type <= 4; ++type) {
      // Five types under three parents give 15 readers, ids 20 to 34; the text comparison then
      // takes 35.
      for (uint16_t parent : {kRoot, uint16_t{11}, uint16_t{12}}) {
        // Type 1 alone gets a timeout: 50 lies between one step of now (40) and two (80).
        tags.push_back(mk_tag(kElemJsonValueReader, id, 100, 0, reader("v", type, type == 1 ? 50 : 0, 1)));
        links.push_back(mk_link(id, parent, parent == kRoot ? 2 : 1, id, 1));
        params.push_back(mk_param(id, id, 1, type, 0));
        ++id;
      }
    }
    tags.push_back(mk_tag(kElemJsonTextCompare, id, 100, 0, compare("s", "on")));
    links.push_back(mk_link(id, kRoot, 2, id, 1));
    params.push_back(mk_param(id, id, 1, 0, 0));
    n->image = mk_project_image(MkProject{MkInfo{}, {mk_tag_list(tags), mk_link_list(links), mk_param_list(params)}});
    // The image does not depend on the fuzz input, so a failed build is a broken harness and
    // traps.
    if (tag_network_build(ProjectImage{n->image.data(), static_cast<uint32_t>(n->image.size())}) != 0)
      __builtin_trap();
    n->root = tag_find_in_parent(kRoot, nullptr);
    // id was not advanced after the text comparison, so the inclusive bound takes in 35 as well.
    for (uint16_t r = 20; r <= id; ++r) n->readers.push_back(tag_find_in_parent(r, nullptr));
    return n;
  }();
  return net;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Network* net = network();
  static uint32_t now = 0;
  // The copy adds the terminator that data lacks. Only a pointer is passed on, so a payload with a
  // zero byte ends there.
  const std::string text(reinterpret_cast<const char*>(data), size);
  json_parse_into(net->root, text.c_str());
  now += 40;
  for (TagHeader* r : net->readers) tag_run(r, now);
  return 0;
}
