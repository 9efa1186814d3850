#include "tools/mk_json.h"

namespace {

// Bounds the recursion of value(), and so the stack used by nested input. The outermost value has
// depth 0, so depth 64 still parses and 65 fails.
constexpr int kMaxDepth = 64;

struct Parser {
  std::string_view s;
  size_t pos = 0;
  std::string* error;

  bool fail(const char* what) {
    if (error) *error = std::string(what) + " at offset " + std::to_string(pos);
    return false;
  }
  void blanks() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
  }
  [[nodiscard]] bool word(std::string_view w) {
    if (s.substr(pos, w.size()) != w) return false;
    pos += w.size();
    return true;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  [[nodiscard]] bool string(std::string& out) {
    ++pos;  // opening quote
    while (pos < s.size()) {
      char c = s[pos++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos >= s.size()) break;
      char e = s[pos++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (s.size() - pos < 4) return fail("short \\u escape");
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hex(s[pos++]);
            if (h < 0) return fail("bad \\u escape");
            cp = cp * 16 + static_cast<uint32_t>(h);
          }
          put_utf8(out, cp);
          break;
        }
        default: return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }
  [[nodiscard]] bool number(MkJson& out) {
    size_t start = pos;
    if (pos < s.size() && s[pos] == '-') ++pos;
    size_t digits = pos;
    while (pos < s.size() && ((s[pos] >= '0' && s[pos] <= '9') || s[pos] == '.' || s[pos] == 'e' ||
                              s[pos] == 'E' || s[pos] == '+' || s[pos] == '-'))
      ++pos;
    if (pos == digits) return fail("bad value");
    out.kind = MkJson::kNumber;
    out.text = std::string(s.substr(start, pos - start));
    return true;
  }
  [[nodiscard]] bool value(MkJson& out, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    blanks();
    if (pos >= s.size()) return fail("unexpected end");
    char c = s[pos];
    if (c == '{') {
      out.kind = MkJson::kObject;
      ++pos;
      blanks();
      if (pos < s.size() && s[pos] == '}') {
        ++pos;
        return true;
      }
      for (;;) {
        blanks();
        if (pos >= s.size() || s[pos] != '"') return fail("expected member name");
        std::string key;
        if (!string(key)) return false;
        blanks();
        if (pos >= s.size() || s[pos] != ':') return fail("expected ':'");
        ++pos;
        MkJson v;
        if (!value(v, depth + 1)) return false;
        out.members.push_back(MkJsonMember{std::move(key), std::move(v)});
        blanks();
        if (pos < s.size() && s[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < s.size() && s[pos] == '}') {
          ++pos;
          return true;
        }
        return fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      out.kind = MkJson::kArray;
      ++pos;
      blanks();
      if (pos < s.size() && s[pos] == ']') {
        ++pos;
        return true;
      }
      for (;;) {
        MkJson v;
        if (!value(v, depth + 1)) return false;
        out.items.push_back(std::move(v));
        blanks();
        if (pos < s.size() && s[pos] == ',') {
          ++pos;
          continue;
        }
        if (pos < s.size() && s[pos] == ']') {
          ++pos;
          return true;
        }
        return fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      out.kind = MkJson::kString;
      return string(out.text);
    }
    if (word("true")) {
      out.kind = MkJson::kBool;
      out.boolean = true;
      return true;
    }
    if (word("false")) {
      out.kind = MkJson::kBool;
      return true;
    }
    if (word("null")) return true;
    return number(out);
  }
};

}  // namespace

// A linear search in source order; the parser keeps duplicate names, and the first one wins.
const MkJson* MkJson::get(std::string_view key) const {
  if (kind != kObject) return nullptr;
  for (const auto& m : members)
    if (m.name == key) return &m.value;
  return nullptr;
}

bool mk_json_parse(std::string_view text, MkJson* out, std::string* error) {
  Parser p{text, 0, error};
  *out = MkJson{};
  // On failure *out may hold the part of the tree built so far.
  if (!p.value(*out, 0)) return false;
  p.blanks();
  // Only blanks may follow the outermost value, so "1 2" is rejected.
  if (p.pos != text.size()) return p.fail("text after the value");
  return true;
}
