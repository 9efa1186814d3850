#pragma once

#include <cstddef>
#include <cstdint>

#include "core/project_image.h"
#include "core/tag_model.h"

// The network builder: turns the section stream of a loaded project into the
// tag space, the links and the constants, macro bodies included. Runs once,
// on the start-up thread, after the element types are registered.

// 0 when the network is built, 0xFF when it is not (the caller then gives up
// the project). Every failure logs a line.
[[nodiscard]] uint8_t tag_network_build(ProjectImage image);

// The head of a macro instance's record (type 103): the builder remembers the
// first tag made inside it, so the instance can run its children.
struct MacroTagHeader {
  TagHeader head;
  uint8_t macro_id;
  TagHeader* first_child;
};

inline bool tag_cfg_is_macro(uint8_t code) { return code == kTypeMacroInstance; }
// A macro instance's record holds its macro id at byte 6; 0 when it is short.
inline uint8_t tag_cfg_macro_id(TagConfig cfg) { return cfg.size() > kTagCfgHeaderSize ? cfg[6] : 0; }

// The steps of the build, used only by the builder (and tag_find_in_parent
// also by the tag parameter requests).
// Passes the code to the count handler of the first registered type with
// that code; 0 when no type has it (the record is then not counted).
[[nodiscard]] uint8_t tag_count_type(uint8_t code);
// Asks every type to allocate and makes the tag, slot and parameter tables;
// counted_params is the number of constant records found.
[[nodiscard]] uint8_t tag_space_init(uint32_t counted_params);
// Makes the Link table and the incoming-link index for that many links.
[[nodiscard]] uint8_t links_init(uint32_t counted_links);
[[nodiscard]] TagHeader* tag_create(TagConfig cfg, TagHeader* parent);
// The first tag made so far whose parent is parent and whose id is id.
TagHeader* tag_find_in_parent(uint16_t id, const TagHeader* parent);
// cfg points at the 11-byte LinkConfig (10-byte ParamConfig) in the image.
[[nodiscard]] Link* link_create(uint8_t* cfg, TagHeader* parent);
[[nodiscard]] ParamRecord* param_create(uint8_t* cfg, TagHeader* parent);
// Groups the links by source and fills the incoming-link index; groups the
// parameter rows by owner. 0xFF when a tag would pass 255 of either.
[[nodiscard]] uint8_t links_index();
[[nodiscard]] uint8_t params_index();
// Gives each task (0 to 9) the list of its top-level tags in TagSpace order.
[[nodiscard]] uint8_t tasks_index();

// Test seam: the allocator of the tables, with calloc's contract; nullptr
// restores calloc.
using TagTableAlloc = void* (*)(size_t count, size_t size);
void tag_tables_set_alloc(TagTableAlloc alloc);

// Frees the tables the build made, and the elements' flexible memory with
// them, and forgets them (tests and the fuzz targets; the run-time keeps its
// network to the end).
void tag_network_free();
