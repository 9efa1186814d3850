#include "tools/description.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

struct Reader {
  std::string* error;

  bool fail(const std::string& what) {
    if (error && error->empty()) *error = what;
    return false;
  }

  [[nodiscard]] bool uint_of(const MkJson& v, uint64_t max, const char* name, uint64_t* out) {
    const char* text = v.text.c_str();
    int base = 10;
    if (v.kind == MkJson::kString && (v.text.rfind("0x", 0) == 0 || v.text.rfind("0X", 0) == 0)) {
      base = 16;
      text += 2;
    } else if (v.kind != MkJson::kNumber) {
      return fail(std::string(name) + ": integer expected");
    }
    if (*text == '\0' || *text == '-' || *text == '+' || (base == 10 && std::strpbrk(text, ".eE") != nullptr))
      return fail(std::string(name) + ": unsigned integer expected");
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(text, &end, base);
    if (errno != 0 || *end != '\0' || n > max) return fail(std::string(name) + ": out of range");
    *out = n;
    return true;
  }

  template <typename T>
  [[nodiscard]] bool field(const MkJson& obj, const char* name, T* out, bool required = false) {
    const MkJson* v = obj.get(name);
    if (v == nullptr) return required ? fail(std::string(name) + ": missing") : true;
    uint64_t n = 0;
    if (!uint_of(*v, static_cast<uint64_t>(static_cast<T>(~T{0})), name, &n)) return false;
    *out = static_cast<T>(n);
    return true;
  }

  template <typename T>
  [[nodiscard]] bool opt_field(const MkJson& obj, const char* name, std::optional<T>* out) {
    if (obj.get(name) == nullptr) return true;
    T v{};
    if (!field(obj, name, &v)) return false;
    *out = v;
    return true;
  }

  [[nodiscard]] bool int_of(const MkJson& v, int64_t lo, int64_t hi, const char* name, int64_t* out) {
    if (v.kind != MkJson::kNumber || std::strpbrk(v.text.c_str(), ".eE") != nullptr)
      return fail(std::string(name) + ": integer expected");
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v.text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < lo || n > hi) return fail(std::string(name) + ": out of range");
    *out = n;
    return true;
  }

  [[nodiscard]] bool float_of(const MkJson& v, const char* name, float* out) {
    if (v.kind != MkJson::kNumber) return fail(std::string(name) + ": number expected");
    char* end = nullptr;
    double d = std::strtod(v.text.c_str(), &end);
    if (*end != '\0') return fail(std::string(name) + ": bad number");
    *out = static_cast<float>(d);
    return true;
  }

  [[nodiscard]] bool bytes_of(const MkJson& v, const char* name, MkBytes* out) {
    if (v.kind != MkJson::kArray) return fail(std::string(name) + ": array of bytes expected");
    for (const MkJson& item : v.items) {
      uint64_t n = 0;
      if (!uint_of(item, 0xFF, name, &n)) return false;
      out->push_back(static_cast<uint8_t>(n));
    }
    return true;
  }

  [[nodiscard]] bool setting(const MkJson& f, MkBytes* out) {
    if (f.kind != MkJson::kObject || f.members.empty()) return fail("settings: object per field expected");
    const std::string& kind = f.members.front().name;
    const MkJson& v = f.members.front().value;
    uint64_t u = 0;
    int64_t i = 0;
    float x = 0;
    if (kind == "u8") {
      if (!uint_of(v, 0xFF, "u8", &u)) return false;
      mk_put_u8(*out, static_cast<uint8_t>(u));
    } else if (kind == "u16") {
      if (!uint_of(v, 0xFFFF, "u16", &u)) return false;
      mk_put_u16(*out, static_cast<uint16_t>(u));
    } else if (kind == "u32") {
      if (!uint_of(v, 0xFFFFFFFFu, "u32", &u)) return false;
      mk_put_u32(*out, static_cast<uint32_t>(u));
    } else if (kind == "i16") {
      if (!int_of(v, INT16_MIN, INT16_MAX, "i16", &i)) return false;
      mk_put_i16(*out, static_cast<int16_t>(i));
    } else if (kind == "i32") {
      if (!int_of(v, INT32_MIN, INT32_MAX, "i32", &i)) return false;
      mk_put_i32(*out, static_cast<int32_t>(i));
    } else if (kind == "f32") {
      if (!float_of(v, "f32", &x)) return false;
      mk_put_f32(*out, x);
    } else if (kind == "text") {
      if (v.kind != MkJson::kString) return fail("text: string expected");
      bool nul = true;
      if (const MkJson* n = f.get("nul")) nul = n->kind == MkJson::kBool && n->boolean;
      std::optional<uint16_t> declared;
      if (!opt_field(f, "length", &declared)) return false;
      mk_put_text(*out, v.text, nul, declared);
    } else if (kind == "bytes") {
      if (!bytes_of(v, "bytes", out)) return false;
    } else {
      return fail("settings: unknown field type " + kind);
    }
    return true;
  }

  [[nodiscard]] bool tag(const MkJson& t, MkTag* out) {
    if (!field(t, "type", &out->type, true) || !field(t, "task", &out->task) || !field(t, "id", &out->id, true) ||
        !field(t, "period", &out->period) || !field(t, "code", &out->code) || !opt_field(t, "length", &out->length))
      return false;
    if (const MkJson* cut = t.get("cut")) {
      uint64_t n = 0;
      if (!uint_of(*cut, 0xFFFF, "cut", &n)) return false;
      out->cut = static_cast<size_t>(n);
    }
    if (const MkJson* s = t.get("settings")) {
      if (s->kind != MkJson::kArray) return fail("settings: array expected");
      for (const MkJson& f : s->items)
        if (!setting(f, &out->settings)) return false;
    }
    return true;
  }

  [[nodiscard]] bool link(const MkJson& l, MkLink* out) {
    LinkConfig& c = out->cfg;
    return field(l, "id", &c.id, true) && field(l, "src", &c.src_id, true) && field(l, "out", &c.src_out, true) &&
           field(l, "dst", &c.dst_id, true) && field(l, "in", &c.dst_in, true) && field(l, "options", &c.options) &&
           field(l, "mask", &c.quality_mask) && field(l, "code", &out->code) && field(l, "length", &out->length);
  }

  [[nodiscard]] bool constant(const MkJson& p, MkParam* out) {
    ParamConfig& c = out->cfg;
    if (!field(p, "id", &c.id) || !field(p, "tag", &c.owner_id, true) || !field(p, "number", &c.number, true) ||
        !field(p, "code", &out->code) || !field(p, "length", &out->length))
      return false;
    const MkJson* type = p.get("type");
    if (type == nullptr) return fail("constant: type missing");
    static constexpr struct {
      const char* name;
      uint8_t code;
    } kTypes[] = {{"bool", kValueBool}, {"float", kValueFloat}, {"int", kValueInt}, {"uint", kValueUint},
                  {"any", kValueAny}};
    bool named = false;
    if (type->kind == MkJson::kString) {
      for (const auto& t : kTypes)
        if (type->text == t.name) {
          c.value.type = t.code;
          named = true;
        }
    }
    if (!named && !field(p, "type", &c.value.type)) return false;
    uint32_t bits = 0;
    if (p.get("bits") != nullptr) {
      if (!field(p, "bits", &bits)) return false;
    } else if (const MkJson* v = p.get("value")) {
      if (c.value.type == kValueFloat) {
        float f = 0;
        if (!float_of(*v, "value", &f)) return false;
        std::memcpy(&bits, &f, 4);
      } else if (v->kind == MkJson::kBool) {
        bits = v->boolean ? 1 : 0;
      } else if (c.value.type == kValueInt) {
        int64_t i = 0;
        if (!int_of(*v, INT32_MIN, INT32_MAX, "value", &i)) return false;
        bits = static_cast<uint32_t>(static_cast<int32_t>(i));
      } else {
        uint64_t u = 0;
        if (!uint_of(*v, 0xFFFFFFFFu, "value", &u)) return false;
        bits = static_cast<uint32_t>(u);
      }
    }
    compact_set_u32(c.value, bits);
    return true;
  }

  [[nodiscard]] bool sections(const MkJson& list, std::vector<MkSection>* out, int depth);

  [[nodiscard]] bool section(const MkJson& s, MkSection* out, int depth) {
    if (s.kind != MkJson::kObject) return fail("stream: object per section expected");
    if (const MkJson* tags = s.get("tags")) {
      out->code = kSectionTagList;
      for (const MkJson& t : tags->items) {
        out->tags.emplace_back();
        if (!tag(t, &out->tags.back())) return false;
      }
    } else if (const MkJson* links = s.get("links")) {
      out->code = kSectionLinkList;
      for (const MkJson& l : links->items) {
        out->links.emplace_back();
        if (!link(l, &out->links.back())) return false;
      }
    } else if (const MkJson* params = s.get("constants")) {
      out->code = kSectionParamList;
      for (const MkJson& p : params->items) {
        out->params.emplace_back();
        if (!constant(p, &out->params.back())) return false;
      }
    } else if (const MkJson* macros = s.get("macros")) {
      out->code = kSectionMacroLib;
      for (const MkJson& m : macros->items) {
        MkMacro macro;
        if (!field(m, "id", &macro.id, true) || !field(m, "code", &macro.code) ||
            !opt_field(m, "length", &macro.length))
          return false;
        if (const MkJson* body = m.get("body"))
          if (!sections(*body, &macro.body, depth + 1)) return false;
        out->macros.push_back(std::move(macro));
      }
    } else if (!field(s, "code", &out->code, true)) {
      return false;
    }
    if (const MkJson* raw = s.get("bytes"))
      if (!bytes_of(*raw, "bytes", &out->raw)) return false;
    return opt_field(s, "length", &out->length);
  }

  [[nodiscard]] bool project(const MkJson& doc, MkBytes* image, int depth) {
    if (doc.kind != MkJson::kObject) return fail("project: object expected");
    MkProject p;
    if (const MkJson* info = doc.get("info")) {
      if (const MkJson* bytes = info->get("bytes")) {
        p.info.bytes = MkBytes{};
        if (!bytes_of(*bytes, "info bytes", &*p.info.bytes)) return false;
      }
      if (!field(*info, "size", &p.info.size)) return false;
      if (const MkJson* t = info->get("target")) {
        p.info.target = true;
        if (!field(*t, "id", &p.info.target_id) || !field(*t, "position", &p.info.position) ||
            !opt_field(*t, "name_length", &p.info.name_length))
          return false;
        if (const MkJson* name = t->get("name")) p.info.target_name = name->text;
        if (const MkJson* nul = t->get("nul")) p.info.name_nul = nul->kind == MkJson::kBool && nul->boolean;
      }
    }
    if (const MkJson* stream = doc.get("stream"))
      if (!sections(*stream, &p.stream, depth)) return false;
    if (const MkJson* h = doc.get("header")) {
      if (!opt_field(*h, "magic", &p.magic) || !opt_field(*h, "info_length", &p.info_length) ||
          !opt_field(*h, "stream_length", &p.stream_length))
        return false;
    }
    if (const MkJson* cut = doc.get("truncate")) {
      uint64_t n = 0;
      if (!uint_of(*cut, UINT32_MAX, "truncate", &n)) return false;
      p.truncate = static_cast<size_t>(n);
    }
    std::string err;
    *image = mk_project_image(p, &err);
    if (!err.empty()) return fail(err);
    return true;
  }
};

// Bounds the recursion between section and sections. The top-level stream has depth 0, so sixteen
// levels of macro bodies are accepted and the seventeenth is refused.
constexpr int kMaxMacroDepth = 16;

[[nodiscard]] bool Reader::sections(const MkJson& list, std::vector<MkSection>* out, int depth) {
  if (list.kind != MkJson::kArray) return fail("stream: array expected");
  if (depth > kMaxMacroDepth) return fail("macro bodies nested too deep");
  for (const MkJson& s : list.items) {
    out->emplace_back();
    if (!section(s, &out->back(), depth)) return false;
  }
  return true;
}

}  // namespace

bool mk_description_read(const MkJson& doc, MkDescription* out, std::string* error) {
  if (error) error->clear();
  Reader r{error};
  *out = MkDescription{};
  if (!r.project(doc, &out->image, 0)) return false;
  if (const MkJson* path = doc.get("image")) out->image_path = path->text;
  const MkJson* stored = doc.get("stored");
  if (stored == nullptr) return true;
  out->stored = true;
  if (const MkJson* dir = stored->get("dir")) out->stored_dir = dir->text;
  // Explicit state bytes win over "state". With neither key write_state stays false and no state
  // file is written; "state_magic" alone does not change that.
  if (const MkJson* bytes = stored->get("state_bytes")) {
    out->write_state = true;
    if (!r.bytes_of(*bytes, "state_bytes", &out->state)) return false;
  } else if (stored->get("state") != nullptr) {
    uint8_t flags = 0;
    uint32_t magic = kFlashStateMagic;
    if (!r.field(*stored, "state", &flags) || !r.field(*stored, "state_magic", &magic)) return false;
    out->write_state = true;
    out->state = mk_flash_state(flags, magic);
  }
  if (const MkJson* slots = stored->get("slots")) {
    for (const MkJson& s : slots->items) {
      // The slot starts with a copy of the main image. A bare number such as 1014 keeps it, as
      // does an object holding just "slot".
      MkStoredSlot slot{0, out->image};
      if (s.kind == MkJson::kObject) {
        if (!r.field(s, "slot", &slot.number, true)) return false;
        if (const MkJson* p = s.get("project")) {
          slot.bytes.clear();
          if (!r.project(*p, &slot.bytes, 0)) return false;
        } else if (const MkJson* b = s.get("bytes")) {
          // bytes_of appends, so without this the slot's bytes would follow the copied image.
          slot.bytes.clear();
          if (!r.bytes_of(*b, "slot bytes", &slot.bytes)) return false;
        }
      } else {
        uint64_t n = 0;
        if (!r.uint_of(s, 0xFFFF, "slot", &n)) return false;
        slot.number = static_cast<uint16_t>(n);
      }
      out->slots.push_back(std::move(slot));
    }
  }
  return true;
}

// Writes the image, then the state file, then the slots in their listed order, and stops at the
// first failure. Files written before that point stay on disk.
bool mk_description_write(const MkDescription& desc, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  // A stored part with neither state nor slots passes this check and succeeds without writing a
  // file.
  if (desc.image_path.empty() && !desc.stored) return fail("nothing to write: no \"image\" and no \"stored\"");
  if (!desc.image_path.empty() && !mk_write_file(desc.image_path, desc.image))
    return fail("cannot write " + desc.image_path);
  // The state goes under number 1012, so a slot listed with that number would overwrite it, being
  // written later.
  if (desc.write_state && !mk_write_stored(desc.stored_dir, 1012, desc.state))
    return fail("cannot write " + mk_stored_file_name(desc.stored_dir, 1012));
  for (const MkStoredSlot& s : desc.slots)
    if (!mk_write_stored(desc.stored_dir, s.number, s.bytes))
      return fail("cannot write " + mk_stored_file_name(desc.stored_dir, s.number));
  return true;
}

bool mk_description_run(const std::string& json_path, const std::string& image_path, const std::string& stored_dir,
                        std::string* error) {
  // Binary mode keeps the text as it is on disk, without line-end translation.
  std::ifstream in(json_path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + json_path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  MkJson doc;
  std::string err;
  if (!mk_json_parse(text.str(), &doc, &err)) {
    if (error) *error = json_path + ": " + err;
    return false;
  }
  MkDescription desc;
  if (!mk_description_read(doc, &desc, &err)) {
    if (error) *error = json_path + ": " + err;
    return false;
  }
  // The overrides must follow the read, which resets desc. An empty argument keeps the path from
  // the description.
  if (!image_path.empty()) desc.image_path = image_path;
  if (!stored_dir.empty()) {
    desc.stored_dir = stored_dir;
    // Marks the stored part as present, so a description without an image path can pass the
    // writer's first check. It adds no state or slots of its own.
    desc.stored = true;
  }
  return mk_description_write(desc, error);
}
