#include "core/project_image.h"

#include <cstring>

#include "core/log.h"

namespace {

// Size 0 means no project is loaded. Nothing here frees the memory behind data.
ProjectImage g_project{nullptr, 0};

constexpr const char* kPlatformName = "KESTRELBASE";
constexpr uint32_t kPlatformId = 65538;
constexpr uint16_t kPlatformNumber = 1;

constexpr size_t kTargetPosOffset = 20;
// Target positions count from just after the two-byte position word: 20 + 2.
constexpr size_t kTargetBase = 22;

}  // namespace

// Does no bounds check: p must point at a whole link record. Fields are read bytewise because
// dst_id sits at odd offset 5.
LinkConfig link_config_decode(const uint8_t* p) {
  return LinkConfig{byte_get_u16le(p),     byte_get_u16le(p + 2), p[4], byte_get_u16le(p + 5), p[7],
                    p[kLinkOptionsOffset], byte_get_u16le(p + kLinkMaskOffset)};
}

void link_config_encode(const LinkConfig& cfg, uint8_t* p) {
  byte_put_u16le(p, cfg.id);
  byte_put_u16le(p + 2, cfg.src_id);
  p[4] = cfg.src_out;
  byte_put_u16le(p + 5, cfg.dst_id);
  p[7] = cfg.dst_in;
  p[kLinkOptionsOffset] = cfg.options;
  byte_put_u16le(p + kLinkMaskOffset, cfg.quality_mask);
}

ParamConfig param_config_decode(const uint8_t* p) {
  ParamConfig cfg{byte_get_u16le(p), byte_get_u16le(p + 2), p[4], {}};
  cfg.value.type = p[kParamValueOffset];
  // The four value bytes are copied as they stand, with no byte-order conversion; the type byte
  // before them tells how to read them.
  std::memcpy(cfg.value.raw, p + kParamValueOffset + 1, 4);
  return cfg;
}

void param_config_encode(const ParamConfig& cfg, uint8_t* p) {
  byte_put_u16le(p, cfg.id);
  byte_put_u16le(p + 2, cfg.owner_id);
  p[4] = cfg.number;
  p[kParamValueOffset] = cfg.value.type;
  std::memcpy(p + kParamValueOffset + 1, cfg.value.raw, 4);
}

uint8_t project_header_read(std::span<const uint8_t> header, ProjectHeader* out) {
  ByteCursor c = byte_cursor_make(header);
  byte_cursor_u32le(c, &out->magic);
  byte_cursor_u32le(c, &out->info_length);
  byte_cursor_u32le(c, &out->stream_length);
  // One test at the end covers all three reads.
  return byte_cursor_ok(c) ? 0 : 0xFF;
}

uint8_t project_image_check(std::span<const uint8_t> header) {
  ProjectHeader h{};
  if (header.data() == nullptr || project_header_read(header, &h) != 0) return 0xFF;
  // An empty info block is allowed, an empty stream is not. The lengths are not compared with the
  // data here; project_image_split does that.
  return h.magic == kProjectMagic && h.stream_length != 0 ? 0 : 0xFF;
}

uint8_t project_image_size(const ProjectHeader& header, uint32_t* total) {
  // Summed in 64 bits, since two 32-bit lengths could wrap to a small total and pass the size test
  // in project_image_split.
  const uint64_t sum = kProjectHeaderSize + uint64_t{header.info_length} + uint64_t{header.stream_length};
  if (sum > UINT32_MAX) return 0xFF;
  *total = static_cast<uint32_t>(sum);
  return 0;
}

// Clears out first, so a failure leaves no stale views. Bytes after the stream are tolerated.
uint8_t project_image_split(std::span<uint8_t> image, ProjectParts* out) {
  *out = ProjectParts{};
  ProjectHeader h{};
  uint32_t total = 0;
  if (project_image_check(image) != 0 || project_header_read(image, &h) != 0 ||
      project_image_size(h, &total) != 0 || total > image.size())
    return 0xFF;
  out->info = image.subspan(kProjectHeaderSize, h.info_length);
  out->stream = image.subspan(kProjectHeaderSize + h.info_length, h.stream_length);
  return 0;
}

bool image_record_next(ByteCursor& c, ImageRecord* out) {
  *out = ImageRecord{};
  // Set before the reads so that a caller can report where a truncated record began.
  out->offset = c.pos;
  if (!byte_cursor_u8(c, &out->code) || !byte_cursor_u16le(c, &out->length)) return false;
  return byte_cursor_bytes(c, out->length, &out->payload);
}

ProjectTarget project_target_read(std::span<const uint8_t> info) {
  ProjectTarget t{};
  ByteCursor c = byte_cursor_make(info);
  uint16_t a = 0;
  // The position word itself must lie inside the block.
  if (!byte_cursor_skip(c, kTargetPosOffset) || !byte_cursor_u16le(c, &a)) return t;
  // The name starts at 22 + a + 6, so this demands at least one name byte. With a = 4 the id is at
  // 26, the length at 30 and the name at 32, and the block needs 33 bytes or more.
  if (size_t{a} + 28 >= info.size()) return t;
  byte_cursor_skip(c, a);
  byte_cursor_u32le(c, &t.id);
  byte_cursor_u16le(c, &t.name_length);
  if (!byte_cursor_ok(c)) return ProjectTarget{};
  t.present = 1;
  // The name is used as a C string: its NUL must lie inside the block.
  std::span<const uint8_t> rest = info.subspan(kTargetBase + a + 6);
  if (std::memchr(rest.data(), 0, rest.size()) != nullptr) {
    t.name = reinterpret_cast<const char*>(rest.data());
    t.name_terminated = 1;
  }
  return t;
}

uint8_t project_target_matches(const ProjectTarget& target, const char* device_name, uint32_t device_id) {
  // A project that names no target, or a device without an identity, matches; otherwise both id
  // and name must be equal.
  if (!target.present || target.id == 0 || target.name_length == 0) return 1;
  if (device_name == nullptr || device_id == 0) return 1;
  // A name that runs to the block's end names no device.
  if (!target.name_terminated) return 0;
  return target.id == device_id && std::strcmp(target.name, device_name) == 0 ? 1 : 0;
}

uint8_t project_image_verify(std::span<const uint8_t> image) {
  ProjectHeader h{};
  uint32_t total = 0;
  if (project_image_check(image) != 0 || project_header_read(image, &h) != 0 ||
      project_image_size(h, &total) != 0 || total != image.size())
    return 0xFF;
  const char* dev_name = nullptr;
  uint32_t dev_id = 0;
  uint16_t dev_number = 0;
  platform_id_get(&dev_name, &dev_id, &dev_number);
  const ProjectTarget target = project_target_read(image.subspan(kProjectHeaderSize, h.info_length));
  return project_target_matches(target, dev_name, dev_id) ? 0 : 0xFF;
}

uint8_t project_image_set(uint8_t* data, uint32_t size) {
  if (data == nullptr || size == 0) {
    g_project = ProjectImage{nullptr, 0};
    return 0;
  }
  ProjectParts parts{};
  // A rejected image leaves the previous project in place.
  if (project_image_split(std::span<uint8_t>(data, size), &parts) != 0) return 0xFF;
  g_project = ProjectImage{data, size};
  return 0;
}

ProjectImage project_image_get() { return g_project; }

namespace {

[[nodiscard]] bool running_parts(ProjectParts* parts) {
  if (g_project.size == 0) return false;
  return project_image_split(std::span<uint8_t>(g_project.data, g_project.size), parts) == 0;
}

}  // namespace

void project_target_info(const char** name, uint32_t* id) {
  *name = nullptr;
  *id = 0;
  ProjectParts parts{};
  if (!running_parts(&parts)) return;
  ProjectTarget t = project_target_read(parts.info);
  if (!t.present) return;
  *id = t.id;
  if (t.name_length != 0) *name = t.name;
}

uint8_t project_target_check() {
  ProjectParts parts{};
  if (!running_parts(&parts)) return 0;
  const char* dev_name = nullptr;
  uint32_t dev_id = 0;
  uint16_t dev_number = 0;
  platform_id_get(&dev_name, &dev_id, &dev_number);
  if (project_target_matches(project_target_read(parts.info), dev_name, dev_id)) return 0;
  dbg_printf("Project does not match target device.\n");
  return 0xFF;
}

uint8_t system_project_info(uint32_t* size, const uint8_t** pointer) {
  ProjectParts parts{};
  // With no project loaded the answer is still 0 and neither output is written, so callers must
  // preset both.
  if (!running_parts(&parts)) return 0;
  *size = static_cast<uint32_t>(parts.info.size());
  *pointer = parts.info.empty() ? nullptr : parts.info.data();
  return 0;
}

void platform_id_get(const char** name, uint32_t* id, uint16_t* number) {
  *name = kPlatformName;
  *id = kPlatformId;
  *number = kPlatformNumber;
}
