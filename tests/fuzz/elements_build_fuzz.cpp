// Arbitrary bytes as a project image built on the real element library:
// every bind reads its settings from records of any length, and every tag
// then runs with hostile input values (NaN, infinities, extreme integers,
// unknown types) across the tick's wrap.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "core/log.h"
#include "core/network_build.h"
#include "core/project_image.h"
#include "core/tag_services.h"
#include "elements/registry.h"

namespace {

const Value kHostile[] = {
    value_make_u32(kValueFloat, 0, 0x7FC00000u),  // NaN
    value_make_u32(kValueFloat, 1, 0xFF800000u),  // -infinity
    value_make_i32(INT32_MIN, 2),
    value_make_i32(-1, 0),
    value_make_u32(kValueUint, 4, 0xFFFFFFFFu),
    value_make_u32(kValueAny, 0, 5),
    value_make_u32(0x7F, 0xFFFF, 0x80000000u),
    value_make_u32(kValueBool, 0, 0),
};

void drive(uint32_t now) {
  for (TagIter it = tag_iter_first(); !tag_iter_end(it); it = tag_iter_next(it))
    if (it.tag->parent == nullptr) tag_run(it.tag, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    dbg_set_console(0);
    return true;
  }();
  (void)quiet;
  if (size < kProjectHeaderSize || size > UINT32_MAX) return 0;
  // Exactly the image, so a read past it is caught.
  std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
  std::memcpy(image.get(), data, size);
  if (project_image_check(std::span<const uint8_t>(image.get(), kProjectHeaderSize)) != 0) return 0;
  elem_types_clear();
  elem_types_register_all();
  if (tag_network_build(ProjectImage{image.get(), static_cast<uint32_t>(size)}) == 0) {
    drive(0xFFFFFF00u);
    const TagTables& t = tag_tables();
    for (const Value& v : kHostile) {
      for (uint16_t i = 0; i < t.link_count; ++i) link_write_value(&t.links[i], v);
      drive(0xFFFFFFF0u);
      drive(5);
    }
  }
  tag_network_free();
  elem_types_clear();
  return 0;
}
