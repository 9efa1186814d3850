// Arbitrary bytes as a project image: checked, built on the probe element
// types, and, when built, walked for consistency and driven a little.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_map>

#include "core/log.h"
#include "core/network_build.h"
#include "core/probe_elements.h"
#include "core/project_image.h"
#include "core/tag_services.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

template <typename T>
bool inside(const T* p, const T* table, uint32_t size) {
  return p >= table && p < table + size;
}

// Every run lies inside its table and belongs to its tag; the runs together
// cover each table exactly once.
void check_network() {
  const TagTables& t = tag_tables();
  require(t.space_used <= t.space.count);
  require(t.link_count <= t.link_size && t.param_count <= t.param_size && t.next_slot <= t.slot_size);
  uint32_t out = 0, in = 0, rows = 0;
  std::unordered_map<const TagHeader*, uint16_t> seen;
  for (TagIter it = tag_iter_first(); !tag_iter_end(it); it = tag_iter_next(it)) {
    TagHeader* tag = it.tag;
    require(it.index < t.space_used);
    // A child comes after its instance and runs on its task.
    if (tag->parent != nullptr) require(seen.count(tag->parent) == 1 && tag->task == tag->parent->task);
    seen.emplace(tag, it.index);
    for (uint16_t n = 1; n <= tag->slot_count; ++n) {
      TagSlot* s = tag_slot(tag, n);
      require(inside(s, t.slots, t.slot_size) && s->owner == tag && s->number == n);
    }
    for (LinkOutIter o = link_out_first(tag); !link_out_end(o); o = link_out_next(o)) {
      require(inside(o.link, t.links, t.link_count) && o.link->src == tag);
      ++out;
    }
    for (LinkInIter i = link_in_first(tag); !link_in_end(i); i = link_in_next(i)) {
      require(i.link->dst == tag && inside(i.link, t.links, t.link_count));
      ++in;
    }
    for (ParamIter p = tag_param_first(tag); !tag_param_end(p); p = tag_param_next(p)) {
      require(inside(p.row, t.params, t.param_count) && p.row->owner == tag);
      ++rows;
    }
  }
  require(out == t.link_count && in == t.link_count && rows == t.param_count);
}

// What element handlers and tuning requests do, on every tag and link.
void drive_network() {
  for (TagIter it = tag_iter_first(); !tag_iter_end(it); it = tag_iter_next(it)) {
    TagHeader* tag = it.tag;
    tag_run(tag, 100);
    tag_is_due(50, tag);
    tag_root_period(tag);
    tag_input_link(tag, 1);
    tag_find_param(tag, 1);
    tag_write_output(tag, 1, value_make_i32(-3, 3));
    tag_out_links_mark(tag, 1);
    tag_out_links_report(tag, [](uint16_t, uint8_t, const Value&) -> uint8_t { return 0; }, 0);
  }
  const TagTables& t = tag_tables();
  for (uint16_t i = 0; i < t.link_count; ++i) {
    Link* link = &t.links[i];
    // Any answer will do: the fuzz looks for faults, not results.
    (void)link_force(link, kLinkForce, CompactValue{kValueFloat, {0, 0, 0xC0, 0x3F}});
    (void)link_set_options(link, 1, 2);
    (void)link_force(link, kLinkRelease, CompactValue{});
  }
  const CompactValue v{kValueInt, {7, 0, 0, 0}};
  for (uint16_t i = 0; i < t.param_count; ++i) param_write(&t.params[i], &v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    dbg_set_console(0);
    probe_state().record_calls = false;
    return true;
  }();
  (void)quiet;
  if (size < kProjectHeaderSize || size > UINT32_MAX) return 0;
  // An allocation of exactly the image, so any read past it is caught.
  std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
  std::memcpy(image.get(), data, size);
  if (project_image_check(std::span<const uint8_t>(image.get(), kProjectHeaderSize)) != 0) return 0;
  probe_register();
  if (tag_network_build(ProjectImage{image.get(), static_cast<uint32_t>(size)}) == 0) {
    check_network();
    drive_network();
    check_network();
  }
  probe_reset();
  return 0;
}
