#include "tools/composer.h"

#include <cstdio>
#include <cstring>

namespace {

// The composer writes every record itself, not through the run-time's
// encoders, so that reading its output back tests the reader.
void put_link_config(MkBytes& out, const LinkConfig& c) {
  mk_put_u16(out, c.id);
  mk_put_u16(out, c.src_id);
  mk_put_u8(out, c.src_out);
  mk_put_u16(out, c.dst_id);
  mk_put_u8(out, c.dst_in);
  mk_put_u8(out, c.options);
  mk_put_u16(out, c.quality_mask);
}

void put_param_config(MkBytes& out, const ParamConfig& c) {
  mk_put_u16(out, c.id);
  mk_put_u16(out, c.owner_id);
  mk_put_u8(out, c.number);
  mk_put_u8(out, c.value.type);
  mk_put_bytes(out, c.value.raw);
}

[[nodiscard]] bool put_record_head(MkBytes& out, uint8_t code, size_t length, std::optional<uint16_t> declared,
                                   std::string* error) {
  if (!declared && length > 0xFFFF) {
    if (error && error->empty()) *error = "record of code " + std::to_string(code) + " longer than 65535 bytes";
    return false;
  }
  mk_put_u8(out, code);
  mk_put_u16(out, declared ? *declared : static_cast<uint16_t>(length));
  return true;
}

[[nodiscard]] bool put_section(MkBytes& out, const MkSection& s, std::string* error);

[[nodiscard]] bool put_tag(MkBytes& out, const MkTag& t, std::string* error) {
  MkBytes cfg;
  mk_put_u8(cfg, t.type);
  mk_put_u8(cfg, t.task);
  mk_put_u16(cfg, t.id);
  mk_put_u16(cfg, t.period);
  mk_put_bytes(cfg, t.settings);
  if (t.cut && *t.cut < cfg.size()) cfg.resize(*t.cut);
  if (!put_record_head(out, t.code, cfg.size(), t.length, error)) return false;
  mk_put_bytes(out, cfg);
  return true;
}

[[nodiscard]] bool put_macro(MkBytes& out, const MkMacro& m, std::string* error) {
  MkBytes body;
  mk_put_u8(body, m.id);
  for (const MkSection& s : m.body)
    if (!put_section(body, s, error)) return false;
  if (!put_record_head(out, m.code, body.size(), m.length, error)) return false;
  mk_put_bytes(out, body);
  return true;
}

[[nodiscard]] bool put_section(MkBytes& out, const MkSection& s, std::string* error) {
  MkBytes payload;
  switch (s.code) {
    case kSectionTagList:
      for (const MkTag& t : s.tags)
        if (!put_tag(payload, t, error)) return false;
      break;
    case kSectionLinkList:
      for (const MkLink& l : s.links) {
        mk_put_u8(payload, l.code);
        mk_put_u8(payload, l.length);
        put_link_config(payload, l.cfg);
      }
      break;
    case kSectionParamList:
      for (const MkParam& p : s.params) {
        mk_put_u8(payload, p.code);
        mk_put_u8(payload, p.length);
        put_param_config(payload, p.cfg);
      }
      break;
    case kSectionMacroLib:
      for (const MkMacro& m : s.macros)
        if (!put_macro(payload, m, error)) return false;
      break;
    default:
      break;
  }
  mk_put_bytes(payload, s.raw);
  if (!put_record_head(out, s.code, payload.size(), s.length, error)) return false;
  mk_put_bytes(out, payload);
  return true;
}

}  // namespace

void mk_put_u8(MkBytes& out, uint8_t v) { out.push_back(v); }

void mk_put_u16(MkBytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void mk_put_i16(MkBytes& out, int16_t v) { mk_put_u16(out, static_cast<uint16_t>(v)); }

void mk_put_u32(MkBytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void mk_put_i32(MkBytes& out, int32_t v) { mk_put_u32(out, static_cast<uint32_t>(v)); }

void mk_put_f32(MkBytes& out, float v) {
  uint32_t u;
  // Copies the bit pattern; a cast would convert the number instead. 0.5 gives 0x3F000000, written
  // as 00 00 00 3F.
  std::memcpy(&u, &v, 4);
  mk_put_u32(out, u);
}

// The span must not view out itself, because the insertion can move the vector's storage.
void mk_put_bytes(MkBytes& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void mk_put_text(MkBytes& out, std::string_view text, bool nul, std::optional<uint16_t> declared) {
  // The text "name" counts 5 with its NUL. "raw" without NUL and with 9 declared is written as 09
  // 00 and three letters. An empty text gets no NUL even when nul is true.
  size_t real = text.empty() ? 0 : text.size() + (nul ? 1 : 0);
  mk_put_u16(out, declared ? *declared : static_cast<uint16_t>(real));
  if (real == 0) return;
  out.insert(out.end(), text.begin(), text.end());
  if (nul) out.push_back(0);
}

MkTag mk_tag(uint8_t type, uint16_t id, uint16_t period, uint8_t task, MkBytes settings) {
  MkTag t;
  t.type = type;
  t.task = task;
  t.id = id;
  t.period = period;
  t.settings = std::move(settings);
  return t;
}

MkMacro mk_macro(uint8_t id, std::vector<MkSection> body) {
  MkMacro m;
  m.id = id;
  m.body = std::move(body);
  return m;
}

MkSection mk_tag_list(std::vector<MkTag> tags) {
  MkSection s;
  s.code = kSectionTagList;
  s.tags = std::move(tags);
  return s;
}

MkSection mk_link_list(std::vector<MkLink> links) {
  MkSection s;
  s.code = kSectionLinkList;
  s.links = std::move(links);
  return s;
}

MkSection mk_param_list(std::vector<MkParam> params) {
  MkSection s;
  s.code = kSectionParamList;
  s.params = std::move(params);
  return s;
}

MkSection mk_macro_lib(std::vector<MkMacro> macros) {
  MkSection s;
  s.code = kSectionMacroLib;
  s.macros = std::move(macros);
  return s;
}

MkSection mk_raw_section(uint8_t code, MkBytes payload) {
  MkSection s;
  s.code = code;
  s.raw = std::move(payload);
  return s;
}

MkLink mk_link(uint16_t id, uint16_t src, uint8_t out, uint16_t dst, uint8_t in, uint8_t options, uint16_t mask) {
  MkLink l;
  l.cfg = LinkConfig{id, src, out, dst, in, options, mask};
  return l;
}

MkParam mk_param(uint16_t id, uint16_t owner, uint8_t number, uint8_t type, uint32_t bits) {
  MkParam p;
  p.cfg = ParamConfig{id, owner, number, CompactValue{type, {}}};
  // The value starts with its type and empty raw bytes; this call then stores the bits.
  compact_set_u32(p.cfg.value, bits);
  return p;
}

MkParam mk_param_f32(uint16_t id, uint16_t owner, uint8_t number, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return mk_param(id, owner, number, kValueFloat, bits);
}

// Given bytes win over the other fields, and without a target the block is plain zeros. The block
// may come out larger than info.size, but not smaller.
MkBytes mk_project_info(const MkInfo& info) {
  if (info.bytes) return *info.bytes;
  size_t size = info.size;
  if (!info.target) return MkBytes(size, 0);
  // The record is shifted by position: id at 22, name length at 26 and name at 28, each plus
  // position. With position 2 and an 11-letter name, the name starts at 30 and 42 bytes are needed
  // with the NUL.
  const size_t name_at = 28 + size_t{info.position};
  const size_t needed = name_at + info.target_name.size() + (info.name_nul ? 1 : 0);
  if (size < needed) size = needed;
  MkBytes block(size, 0);
  byte_put_u16le(&block[20], info.position);
  byte_put_u32le(&block[22 + info.position], info.target_id);
  // The default length counts a NUL even when name_nul is false, which makes the name one byte
  // short of its declared length.
  const uint16_t name_length = info.name_length ? *info.name_length
                                                : static_cast<uint16_t>(info.target_name.size() + 1);
  byte_put_u16le(&block[26 + info.position], name_length);
  // No NUL is written here; it comes from the zero fill of the block.
  std::memcpy(&block[name_at], info.target_name.data(), info.target_name.size());
  return block;
}

MkBytes mk_project_image(const MkProject& project, std::string* error) {
  if (error) error->clear();
  std::string local_error;
  // The section writers report through err, so a caller that passes no error string still gets the
  // empty image on failure.
  std::string* err = error ? error : &local_error;
  MkBytes info = mk_project_info(project.info);
  MkBytes stream;
  for (const MkSection& s : project.stream)
    if (!put_section(stream, s, err)) return {};
  MkBytes image;
  mk_put_u32(image, project.magic ? *project.magic : kProjectMagic);
  mk_put_u32(image, project.info_length ? *project.info_length : static_cast<uint32_t>(info.size()));
  mk_put_u32(image, project.stream_length ? *project.stream_length : static_cast<uint32_t>(stream.size()));
  mk_put_bytes(image, info);
  mk_put_bytes(image, stream);
  // The header was filled from the full sizes, so a truncated image still declares what it held
  // before the cut.
  if (project.truncate && *project.truncate < image.size()) image.resize(*project.truncate);
  return image;
}

MkBytes mk_flash_state(uint8_t flags, uint32_t magic) {
  MkBytes state;
  mk_put_u32(state, magic);
  mk_put_u8(state, flags);
  state.resize(12, 0);
  return state;
}

std::string mk_stored_file_name(const std::string& dir, uint16_t number) {
  // The longest name, fl65535.bin, takes 12 bytes with its NUL.
  char name[16];
  std::snprintf(name, sizeof name, "fl%u.bin", unsigned(number));
  if (dir.empty()) return name;
  return dir + "/" + name;
}

bool mk_write_file(const std::string& path, std::span<const uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed after a short write too. Its result counts
  // because buffered bytes may fail to reach the disk only then.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

bool mk_write_stored(const std::string& dir, uint16_t number, std::span<const uint8_t> bytes) {
  return mk_write_file(mk_stored_file_name(dir, number), bytes);
}
