#pragma once

// The project composer: writes project images and the stored files, sound
// ones and deliberately broken ones, for tests, the example project and the
// tarvend-mkproject front end.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/project_image.h"

using MkBytes = std::vector<uint8_t>;

// Typed setting fields, appended little-endian in order.
void mk_put_u8(MkBytes& out, uint8_t v);
void mk_put_u16(MkBytes& out, uint16_t v);
void mk_put_i16(MkBytes& out, int16_t v);
void mk_put_u32(MkBytes& out, uint32_t v);
void mk_put_i32(MkBytes& out, int32_t v);
void mk_put_f32(MkBytes& out, float v);
void mk_put_bytes(MkBytes& out, std::span<const uint8_t> bytes);
// A text: u16 length, then the bytes and a NUL the length counts. The empty
// text is written with length 0. With nul false the NUL is left out (a broken
// text); a declared length replaces the real one.
void mk_put_text(MkBytes& out, std::string_view text, bool nul = true,
                 std::optional<uint16_t> declared = std::nullopt);

// One tag: {0xF1, u16 length, TagConfig}.
struct MkTag {
  uint8_t type = 0;
  uint8_t task = 0;
  uint16_t id = 0;
  uint16_t period = 0;
  MkBytes settings;
  uint8_t code = kSectionTag;         // another byte makes a broken list
  std::optional<uint16_t> length;     // declared length in place of the real one
  std::optional<size_t> cut;          // TagConfig cut to this many bytes (a short record)
};

// One link entry {0xF3, 0x0B, LinkConfig}; code and length may be broken.
struct MkLink {
  LinkConfig cfg{};
  uint8_t code = kSectionLink;
  uint8_t length = kLinkConfigSize;
};

// One constant entry {0xF5, 0x0A, ParamConfig}.
struct MkParam {
  ParamConfig cfg{};
  uint8_t code = kSectionParam;
  uint8_t length = kParamConfigSize;
};

struct MkSection;

// One macro body {0xF7, u16 length, u8 macro id, nested records}.
struct MkMacro {
  uint8_t id = 0;
  std::vector<MkSection> body;
  uint8_t code = kSectionMacroBody;
  std::optional<uint16_t> length;
};

// One record of the section stream. Its payload is made from the entries its
// code holds (tags for 0xF0, links for 0xF2, constants for 0xF4, macro
// bodies for 0xF6), followed by raw; any other code carries raw alone.
struct MkSection {
  uint8_t code = 0;
  std::vector<MkTag> tags;
  std::vector<MkLink> links;
  std::vector<MkParam> params;
  std::vector<MkMacro> macros;
  MkBytes raw;
  std::optional<uint16_t> length;  // declared length in place of the real one
};

MkTag mk_tag(uint8_t type, uint16_t id, uint16_t period = 0, uint8_t task = 0, MkBytes settings = {});
MkMacro mk_macro(uint8_t id, std::vector<MkSection> body);
MkSection mk_tag_list(std::vector<MkTag> tags);
MkSection mk_link_list(std::vector<MkLink> links);
MkSection mk_param_list(std::vector<MkParam> params);
MkSection mk_macro_lib(std::vector<MkMacro> macros);
MkSection mk_raw_section(uint8_t code, MkBytes payload);
MkLink mk_link(uint16_t id, uint16_t src, uint8_t out, uint16_t dst, uint8_t in, uint8_t options = 0,
               uint16_t mask = 0);
MkParam mk_param(uint16_t id, uint16_t owner, uint8_t number, uint8_t type, uint32_t bits);
MkParam mk_param_f32(uint16_t id, uint16_t owner, uint8_t number, float value);

// The ProjectInfo block. Without a target record it is size zero bytes; with
// one, the u16 at 20 holds the position, and the block is grown to hold the
// record and its name (plus the NUL unless name_nul is false).
struct MkInfo {
  uint32_t size = 0;
  bool target = false;
  uint16_t position = 0;
  uint32_t target_id = 0;
  std::string target_name;
  std::optional<uint16_t> name_length;  // declared; default name + NUL
  bool name_nul = true;
  std::optional<MkBytes> bytes;  // the whole block as given, in place of the above
};

struct MkProject {
  MkInfo info;
  std::vector<MkSection> stream;
  // Broken headers: values written in place of the real ones.
  std::optional<uint32_t> magic;
  std::optional<uint32_t> info_length;
  std::optional<uint32_t> stream_length;
  std::optional<size_t> truncate;  // the image cut to this many bytes
};

// The image, or an empty one with *error set when a length does not fit its
// 16-bit field (and no declared length stands in for it).
MkBytes mk_project_info(const MkInfo& info);
MkBytes mk_project_image(const MkProject& project, std::string* error = nullptr);

// FlashConfigState: {u32 magic 0x00FF55A4, u8 flags, 7 zero bytes}.
constexpr uint32_t kFlashStateMagic = 0x00FF55A4;
MkBytes mk_flash_state(uint8_t flags, uint32_t magic = kFlashStateMagic);

// dir + "/fl%d.bin" (just the name when dir is empty).
std::string mk_stored_file_name(const std::string& dir, uint16_t number);
[[nodiscard]] bool mk_write_file(const std::string& path, std::span<const uint8_t> bytes);
[[nodiscard]] bool mk_write_stored(const std::string& dir, uint16_t number, std::span<const uint8_t> bytes);
