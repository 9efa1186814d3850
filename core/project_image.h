#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/byte_cursor.h"
#include "core/value.h"

// The compiled project as the engineering tool writes it. All fields are
// little-endian and are read through ByteCursor, never by casting into the
// image.
//
//   0   u32  magic 0x00FF55A5 (A5 55 FF 00)
//   4   u32  info length
//   8   u32  stream length, not 0
//   12  info length bytes    ProjectInfo
//   ..  stream length bytes  section stream: records {u8 code, u16 length, payload}

constexpr uint32_t kProjectMagic = 0x00FF55A5;
constexpr size_t kProjectHeaderSize = 12;

enum SectionCode : uint8_t {
  kSectionTagList = 0xF0,    // sequence of 0xF1 records
  kSectionTag = 0xF1,        // {0xF1, u16 length, TagConfig}
  kSectionLinkList = 0xF2,   // 13-byte entries {0xF3, 0x0B, LinkConfig}
  kSectionLink = 0xF3,
  kSectionParamList = 0xF4,  // 12-byte entries {0xF5, 0x0A, ParamConfig}
  kSectionParam = 0xF5,
  kSectionMacroLib = 0xF6,   // sequence of 0xF7 records
  kSectionMacroBody = 0xF7,  // {0xF7, u16 length, u8 macro id, nested 0xF0/0xF2/0xF4 records}
};

constexpr size_t kRecordHeaderSize = 3;
constexpr uint8_t kLinkConfigSize = 11;
constexpr uint8_t kParamConfigSize = 10;
constexpr size_t kLinkEntrySize = 2 + kLinkConfigSize;
constexpr size_t kParamEntrySize = 2 + kParamConfigSize;

// TagConfig: {u8 type, u8 task, u16 tag id, u16 period ms, settings...}
constexpr size_t kTagCfgHeaderSize = 6;
constexpr uint8_t kTypeMacroInstance = 103;
inline uint8_t tag_cfg_header_size() { return kTagCfgHeaderSize; }

struct ProjectHeader {
  uint32_t magic;
  uint32_t info_length;
  uint32_t stream_length;
};

// A project held in memory: the image bytes and their count. Constants and
// link options are written back into data in place.
struct ProjectImage {
  uint8_t* data;
  uint32_t size;
};

struct ProjectParts {
  std::span<uint8_t> info;
  std::span<uint8_t> stream;
};

// LinkConfig (11 bytes)
//   0 u16 link id   2 u16 source tag id   4 u8 source output
//   5 u16 target tag id   7 u8 target input   8 u8 options (bit 0 invert)
//   9 u16 quality mask
struct LinkConfig {
  uint16_t id;
  uint16_t src_id;
  uint8_t src_out;
  uint16_t dst_id;
  uint8_t dst_in;
  uint8_t options;
  uint16_t quality_mask;
};

// ParamConfig (10 bytes)
//   0 u16 parameter id   2 u16 owner tag id   4 u8 constant number
//   5 CompactValue {u8 type, 4-byte value}
struct ParamConfig {
  uint16_t id;
  uint16_t owner_id;
  uint8_t number;
  CompactValue value;
};

constexpr size_t kLinkOptionsOffset = 8;
constexpr size_t kLinkMaskOffset = 9;
constexpr size_t kParamValueOffset = 5;

// Decoders of the fixed records; p holds at least the record's size.
LinkConfig link_config_decode(const uint8_t* p);
void link_config_encode(const LinkConfig& cfg, uint8_t* p);
ParamConfig param_config_decode(const uint8_t* p);
void param_config_encode(const ParamConfig& cfg, uint8_t* p);

// 0 when the header is present (12 bytes), its magic is 0x00FF55A5 and its
// stream length is not 0; 0xFF otherwise.
[[nodiscard]] uint8_t project_image_check(std::span<const uint8_t> header);
// Decodes the 12-byte header; 0xFF when fewer bytes are given.
[[nodiscard]] uint8_t project_header_read(std::span<const uint8_t> header, ProjectHeader* out);
// 12 + info length + stream length, added in 64 bits: 0xFF when the sum does
// not fit 32 bits (lengths chosen to wrap), else 0 with *total set.
[[nodiscard]] uint8_t project_image_size(const ProjectHeader& header, uint32_t* total);
// The checked header, and a total that fits the bytes held; answers the
// ProjectInfo block and the section stream as views of image.
[[nodiscard]] uint8_t project_image_split(std::span<uint8_t> image, ProjectParts* out);

// One section-stream record. The payload lies wholly inside the cursor's data;
// offset is where the record's code byte stands in it.
struct ImageRecord {
  uint8_t code;
  uint16_t length;
  std::span<const uint8_t> payload;
  size_t offset;
};
// false when the record's header or payload runs past the data's end.
[[nodiscard]] bool image_record_next(ByteCursor& c, ImageRecord* out);

// The target record inside ProjectInfo:
//   20      u16  a: position of the record, counted from offset 22
//   22 + a  u32  target id
//   26 + a  u16  target name length (tested only for being non-zero)
//   28 + a  text target name, ended by a NUL inside the block
// It counts only when the block holds offset 22 and a + 28 < info length.
struct ProjectTarget {
  uint8_t present;
  uint32_t id;
  uint16_t name_length;
  const char* name;        // none when no NUL lies inside the block
  uint8_t name_terminated;
};
ProjectTarget project_target_read(std::span<const uint8_t> info);
// 1 when a project with that target may run on a device of that identity.
uint8_t project_target_matches(const ProjectTarget& target, const char* device_name, uint32_t device_id);

// A whole image as a slot must hold it: a good header, a total that is
// exactly the bytes given, and a target record (when it has one) that
// matches this device. 0 when it may be stored, else 0xFF.
[[nodiscard]] uint8_t project_image_verify(std::span<const uint8_t> image);

// The running project, set once by the system start. Refuses (0xFF, nothing
// set) an image whose header or size does not hold; size 0 clears it.
[[nodiscard]] uint8_t project_image_set(uint8_t* data, uint32_t size);
ProjectImage project_image_get();

// The running project's target name (none when absent or unterminated) and id
// (0 when none); both are cleared first.
void project_target_info(const char** name, uint32_t* id);
// Compares the running project's target with platform_id_get; logs
// "Project does not match target device.\n" and answers 0xFF on a mismatch,
// else 0.
[[nodiscard]] uint8_t project_target_check();
// Exported: always 0. With a project, size := info length and pointer := the
// ProjectInfo block (none when it is empty); without one both stay untouched.
uint8_t system_project_info(uint32_t* size, const uint8_t** pointer);

// The device's own identity: "KESTRELBASE", 65538 and the number 1.
void platform_id_get(const char** name, uint32_t* id, uint16_t* number);
