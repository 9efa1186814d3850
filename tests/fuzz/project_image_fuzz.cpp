// Any bytes as a project image: the header, the target record and every
// record of the stream (tag lists, macro bodies, link and constant lists)
// are read through the run-time's reader, which must stay inside the bytes.

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/project_image.h"
#include "core/tag_model.h"

namespace {

void walk(std::span<const uint8_t> data, int depth) {
  if (depth > 8) return;
  ByteCursor c = byte_cursor_make(data);
  while (!byte_cursor_at_end(c)) {
    ImageRecord rec{};
    if (!image_record_next(c, &rec)) return;
    switch (rec.code) {
      case kSectionTagList:
      case kSectionMacroLib:
        walk(rec.payload, depth + 1);
        break;
      case kSectionMacroBody:
        if (!rec.payload.empty()) walk(rec.payload.subspan(1), depth + 1);
        break;
      case kSectionTag: {
        TagSlot slots[4]{};
        tag_tables_reset();
        tag_tables().slots = slots;
        tag_tables().slot_size = 4;
        TagHeader tag{};
        if (tag_init_common(&tag, rec.payload) == 6) {
          ByteCursor s = byte_cursor_make(rec.payload);
          byte_cursor_skip(s, 6);
          const char* text = nullptr;
          while (tag_cfg_text(s, &text)) {
            volatile size_t n = std::strlen(text);
            (void)n;
          }
        }
        tag_tables_reset();
        break;
      }
      case kSectionLinkList:
      case kSectionParamList: {
        ByteCursor e = byte_cursor_make(rec.payload);
        uint8_t code = 0, len = 0;
        std::span<const uint8_t> cfg;
        while (byte_cursor_u8(e, &code) && byte_cursor_u8(e, &len) && byte_cursor_bytes(e, len, &cfg)) {
          if (code == kSectionLink && len == kLinkConfigSize) (void)link_config_decode(cfg.data());
          if (code == kSectionParam && len == kParamConfigSize) (void)param_config_decode(cfg.data());
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that a read one past the end is caught.
  std::unique_ptr<uint8_t[]> image(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(image.get(), data, size);
  (void)project_image_check(std::span<const uint8_t>(image.get(), size));
  ProjectParts parts{};
  if (project_image_split(std::span<uint8_t>(image.get(), size), &parts) != 0) return 0;
  if (project_image_set(image.get(), static_cast<uint32_t>(size)) == 0) {
    const char* name = nullptr;
    uint32_t id = 0;
    project_target_info(&name, &id);
    if (name) {
      volatile size_t n = std::strlen(name);
      (void)n;
    }
    (void)project_target_check();
    uint32_t info_size = 0;
    const uint8_t* info = nullptr;
    system_project_info(&info_size, &info);
    (void)project_image_set(nullptr, 0);  // clearing always succeeds
  }
  walk(parts.stream, 0);
  return 0;
}
