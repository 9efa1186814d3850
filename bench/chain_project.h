#pragma once

// The project both task benchmarks run: tag 1 of the given type feeds a
// chain of n float elements (ids 2 to n + 1), each into the next, all of
// period 0 so that every tag is due at every pass. The chain's types cycle
// through codes.

#include <algorithm>
#include <span>
#include <vector>

#include "elements/elem_code.h"
#include "tools/composer.h"

inline MkBytes chain_project_image(uint8_t source_type, uint16_t n, std::span<const ElemCode> codes) {
  constexpr uint8_t kFloat = 1;
  // Section payloads have 16-bit lengths: tags and links go in chunks.
  constexpr size_t kChunk = 4000;
  std::vector<MkTag> tags{mk_tag(source_type, 1, 0)};
  std::vector<MkLink> links;
  for (uint16_t i = 0; i < n; ++i) {
    const uint16_t id = static_cast<uint16_t>(i + 2);
    tags.push_back(mk_tag(codes[i % codes.size()], id, 0, 0, {kFloat}));
    links.push_back(mk_link(id, static_cast<uint16_t>(id - 1), 1, id, 1));
  }
  MkProject project;
  for (size_t i = 0; i < tags.size(); i += kChunk)
    project.stream.push_back(mk_tag_list({tags.begin() + i, tags.begin() + std::min(tags.size(), i + kChunk)}));
  for (size_t i = 0; i < links.size(); i += kChunk)
    project.stream.push_back(mk_link_list({links.begin() + i, links.begin() + std::min(links.size(), i + kChunk)}));
  return mk_project_image(project);
}
