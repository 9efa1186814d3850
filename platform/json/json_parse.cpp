#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/json/json.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_x(char c) { return c == 'x' || c == 'X'; }

bool ends_primitive(char c) {
  switch (c) {
    case '\0': case ' ': case '\t': case '\r': case '\n': case ',': case ':': case ']': case '}':
      return true;
    default:
      return false;
  }
}

// Integer text: optional "-", then decimal digits, or "0x" and hex digits
// (the prefix only with more characters after it); a lone "-" counts too.
// "1x5" is taken as 15: an x right after the first digit, with more
// characters after it, is skipped.
bool is_int_text(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i == s.size()) return true;
  if (!is_digit(s[i])) return false;
  bool hex = false;
  for (size_t k = i + 1; k < s.size(); ++k) {
    if (k == i + 1 && is_x(s[k]) && k + 1 < s.size()) {
      hex = s[i] == '0';
      continue;
    }
    if (hex ? hex_digit(s[k]) < 0 : !is_digit(s[k])) return false;
  }
  return true;
}

// Real text: optional "-", then digits, one "." and one "e"/"E" that a sign
// and at least one more character follow ("1e5" is not a value).
bool is_real_text(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  bool point = false;
  bool exponent = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (is_digit(c)) continue;
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if ((c == 'e' || c == 'E') && !exponent && i + 2 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      exponent = true;
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

int32_t primitive_type(std::string_view s) {
  if (s == "null") return kJsonNull;
  if (s == "true" || s == "false") return kJsonBool;
  if (is_int_text(s)) return kJsonInt;
  if (is_real_text(s)) return kJsonReal;
  return kJsonPrimitive;
}

// Base 16 after "0x", base 8 for a "0" with two or more characters after it,
// else base 10; wraps in 32 bits. Reading stops at a character that is no
// digit of the base.
int32_t int_value(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  const bool negative = i == 1;
  uint32_t base = 10;
  if (s.size() - i >= 3 && s[i] == '0' && is_x(s[i + 1])) {
    base = 16;
    i += 2;
  } else if (s.size() - i >= 3 && s[i] == '0') {
    base = 8;
  }
  uint32_t value = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (k == i + 1 && base != 16 && is_x(s[k])) continue;
    const int d = base == 16 ? hex_digit(s[k]) : (is_digit(s[k]) ? s[k] - '0' : -1);
    if (d < 0) break;
    value = value * base + static_cast<uint32_t>(d);
  }
  return static_cast<int32_t>(negative ? 0u - value : value);
}

// The digits as one whole number in extended precision, scaled by ten once
// per unit of the exponent. Scaling stops once the value is 0 or infinite: it
// cannot change any more, and an exponent near 2^31 must not cost 2^31 steps.
double real_value(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  const bool negative = i == 1;
  long double mantissa = 0;
  int64_t exponent = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (is_digit(c)) {
      mantissa = mantissa * 10 + (c - '0');
      if (point) --exponent;
    } else if (c == '.') {
      point = true;
    } else if (c == 'e' || c == 'E') {
      const int64_t e = int_value(s.substr(i + 2));
      exponent += s[i + 1] == '-' ? -e : e;
      break;
    }
  }
  for (; exponent > 0 && mantissa != 0 && !std::isinf(mantissa); --exponent) mantissa *= 10;
  for (; exponent < 0 && mantissa != 0 && !std::isinf(mantissa); ++exponent) mantissa /= 10;
  // From half an ulp above the largest double on the value is infinite; the
  // conversion itself would be undefined there.
  constexpr long double kRoundsToInfinity = 0x1p1024L - 0x1p970L;
  const double magnitude = mantissa >= kRoundsToInfinity ? std::numeric_limits<double>::infinity()
                                                         : static_cast<double>(mantissa);
  return negative ? -magnitude : magnitude;
}

bool is_open(const JsonToken& t) { return t.start != -1 && t.end == -1; }

// Only arrays and objects stay open, and a closing bracket always ends the
// newest open one, so the open tokens form a stack. A link from each to the
// next open one further back keeps a text of many siblings linear; without
// memory for the links the pop walks back through the tokens instead.
class OpenTokens {
 public:
  OpenTokens(const JsonAllocator& allocator, JsonToken* tokens, uint32_t capacity, uint32_t used)
      : allocator_(allocator), tokens_(tokens) {
    if (json_alloc_ok(&allocator_))
      below_ = static_cast<int32_t*>(allocator_.alloc(capacity * sizeof(int32_t)));
    // A parser that goes on with more text may hold open tokens already.
    for (uint32_t i = 0; i < used; ++i)
      if (is_open(tokens_[i])) push(static_cast<int32_t>(i));
  }
  ~OpenTokens() {
    if (below_) allocator_.free(below_);
  }
  OpenTokens(const OpenTokens&) = delete;
  OpenTokens& operator=(const OpenTokens&) = delete;

  int32_t newest() const { return top_; }

  void push(int32_t token) {
    if (below_) below_[token] = top_;
    top_ = token;
  }

  // The newest open token has just been closed: answers the next one back.
  int32_t pop() {
    if (below_) {
      top_ = below_[top_];
    } else {
      int32_t i = top_ - 1;
      while (i >= 0 && !is_open(tokens_[i])) --i;
      top_ = i;
    }
    return top_;
  }

 private:
  const JsonAllocator allocator_;
  JsonToken* tokens_;
  int32_t* below_ = nullptr;
  int32_t top_ = -1;
};

bool is_container_type(int32_t type) { return type == kJsonArray || type == kJsonObject; }

[[nodiscard]] JsonToken* token_new(JsonParser* p, JsonToken* tokens, uint32_t capacity) {
  if (p->next_token >= capacity) return nullptr;
  JsonToken* t = &tokens[p->next_token++];
  *t = JsonToken{kJsonPrimitive, -1, -1, 0};
  return t;
}

void count_child(JsonParser* p, JsonToken* tokens) {
  if (p->parent != -1) ++tokens[p->parent].size;
}

// Scans a string from its opening quote; on 1 the position is the closing quote.
JsonResult scan_string(JsonParser* p, std::string_view text, uint32_t* end) {
  for (uint32_t i = p->pos + 1;; ++i) {
    if (i >= text.size() || text[i] == '\0') return kJsonIncomplete;
    const char c = text[i];
    if (c == '"') {
      *end = i;
      return kJsonOk;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;  // a backslash in the last byte is plain
    ++i;
    switch (text[i]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        for (int k = 0; k < 4; ++k) {
          ++i;
          if (i >= text.size() || text[i] == '\0') return kJsonIncomplete;
          if (hex_digit(text[i]) < 0) return kJsonInvalid;
        }
        break;
      default:
        return kJsonInvalid;
    }
  }
}

}  // namespace

JsonResult json_parser_init(JsonParser* parser, const JsonAllocator* allocator) {
  if (!parser || !allocator) return kJsonBadArg;
  parser->allocator = *allocator;
  return json_parser_reset(parser);
}

JsonResult json_parser_reset(JsonParser* parser) {
  if (!parser) return kJsonBadArg;
  parser->pos = 0;
  parser->next_token = 0;
  parser->parent = -1;
  return kJsonOk;
}

JsonResult json_tokenize(JsonParser* parser, const char* text, uint32_t length, JsonToken* tokens,
                         uint32_t* count) {
  if (!parser || !text || !tokens || !count || length == 0 || *count == 0) return kJsonBadArg;
  // Token offsets are i32.
  if (length > 0x7FFFFFFFu) return kJsonBadArg;
  const uint32_t capacity = *count;
  const std::string_view s(text, length);
  JsonParser* p = parser;
  if (p->next_token > capacity) return kJsonBadArg;
  OpenTokens open(p->allocator, tokens, capacity, p->next_token);
  for (; p->pos < length; ++p->pos) {
    const char c = s[p->pos];
    if (c == '\0') break;
    switch (c) {
      case '\t': case '\n': case '\r': case ' ':
        break;
      case '{':
      case '[': {
        JsonToken* t = token_new(p, tokens, capacity);
        if (!t) return kJsonNoSpace;
        t->type = c == '{' ? kJsonObject : kJsonArray;
        t->start = static_cast<int32_t>(p->pos);
        count_child(p, tokens);
        p->parent = static_cast<int32_t>(p->next_token - 1);
        open.push(p->parent);
        break;
      }
      case '}':
      case ']': {
        // The bracket's kind is not compared with the open token's.
        const int32_t newest = open.newest();
        if (newest < 0) return kJsonInvalid;
        tokens[newest].end = static_cast<int32_t>(p->pos + 1);
        p->parent = open.pop();
        break;
      }
      case ':':
        p->parent = static_cast<int32_t>(p->next_token) - 1;
        break;
      case ',':
        // Back from a key to the array or object that holds it; at the top
        // level there is nothing to go back to.
        if (p->parent != -1 && !is_container_type(tokens[p->parent].type)) p->parent = open.newest();
        break;
      case '"': {
        uint32_t end = 0;
        const JsonResult r = scan_string(p, s, &end);
        if (r != kJsonOk) return r;
        JsonToken* t = token_new(p, tokens, capacity);
        if (!t) return kJsonNoSpace;
        *t = JsonToken{kJsonString, static_cast<int32_t>(p->pos + 1), static_cast<int32_t>(end), 0};
        count_child(p, tokens);
        p->pos = end;
        break;
      }
      default: {
        uint32_t end = p->pos;
        while (end < length && !ends_primitive(s[end])) ++end;
        JsonToken* t = token_new(p, tokens, capacity);
        if (!t) return kJsonNoSpace;
        *t = JsonToken{primitive_type(s.substr(p->pos, end - p->pos)), static_cast<int32_t>(p->pos),
                       static_cast<int32_t>(end), 0};
        count_child(p, tokens);
        p->pos = end - 1;
        break;
      }
    }
  }
  if (open.newest() != -1) return kJsonIncomplete;
  *count = p->next_token;
  return kJsonOk;
}

namespace {

std::string_view token_text(const JsonBuilder* b, const JsonToken& t) {
  return std::string_view(b->text + t.start, static_cast<size_t>(t.end - t.start));
}

// An empty text keeps no copy.
JsonResult copy_text(const JsonBuilder* b, JsonString* out, const JsonToken& t) {
  *out = JsonString{nullptr, 0};
  const std::string_view s = token_text(b, t);
  if (s.empty()) return kJsonOk;
  return json_string_copy(&b->allocator, out, s.data(), static_cast<uint32_t>(s.size()));
}

[[nodiscard]] void* zeroed(const JsonBuilder* b, size_t size) {
  void* memory = b->allocator.alloc(size);
  if (memory) std::memset(memory, 0, size);
  return memory;
}

// Items join their container before they are filled, so that a failure part
// way leaves a tree that json_value_free frees exactly.
JsonResult build_array(JsonBuilder* b, JsonContainer* c, uint32_t items) {
  if (items == 0) return kJsonOk;
  c->values = static_cast<JsonValue**>(zeroed(b, items * sizeof(JsonValue*)));
  if (!c->values) return kJsonNoSpace;
  for (uint32_t i = 0; i < items; ++i) {
    auto* item = static_cast<JsonValue*>(zeroed(b, sizeof(JsonValue)));
    if (!item) return kJsonNoSpace;
    c->values[c->count++] = item;
    const JsonResult r = json_build_value(b, item);
    if (r != kJsonOk) return r;
  }
  return kJsonOk;
}

// The key is the next token's text whatever its type; the value follows it.
JsonResult build_object(JsonBuilder* b, JsonContainer* c, uint32_t keys) {
  if (keys == 0) return kJsonOk;
  c->members = static_cast<JsonMember**>(zeroed(b, keys * sizeof(JsonMember*)));
  if (!c->members) return kJsonNoSpace;
  for (uint32_t i = 0; i < keys; ++i) {
    if (b->next >= b->count) return kJsonBadArg;
    auto* m = static_cast<JsonMember*>(zeroed(b, sizeof(JsonMember)));
    if (!m) return kJsonNoSpace;
    c->members[c->count++] = m;
    if (copy_text(b, &m->key, b->tokens[b->next++]) != kJsonOk) return kJsonNoSpace;
    m->value = static_cast<JsonValue*>(zeroed(b, sizeof(JsonValue)));
    if (!m->value) return kJsonNoSpace;
    const JsonResult r = json_build_value(b, m->value);
    if (r != kJsonOk) return r;
  }
  return kJsonOk;
}

}  // namespace

JsonResult json_build_value(JsonBuilder* builder, JsonValue* value) {
  if (!builder || !value || !json_alloc_ok(&builder->allocator)) return kJsonBadArg;
  JsonBuilder* b = builder;
  if (b->next >= b->count) return kJsonBadArg;
  const JsonToken& t = b->tokens[b->next++];
  const std::string_view s = token_text(b, t);
  value->type = kJsonPrimitive;
  value->string = JsonString{nullptr, 0};
  switch (t.type) {
    case kJsonNull:
      value->type = kJsonNull;
      return kJsonOk;
    case kJsonBool:
      value->type = kJsonBool;
      value->boolean = s == "true" ? 1 : 0;
      return kJsonOk;
    case kJsonInt:
      value->type = kJsonInt;
      value->integer = int_value(s);
      return kJsonOk;
    case kJsonReal:
      value->type = kJsonReal;
      value->real = real_value(s);
      return kJsonOk;
    case kJsonString:
      value->type = kJsonString;
      return copy_text(b, &value->string, t);
    case kJsonArray:
    case kJsonObject: {
      auto* c = static_cast<JsonContainer*>(zeroed(b, sizeof(JsonContainer)));
      if (!c) return kJsonNoSpace;
      value->type = t.type;
      value->container = c;
      const uint32_t children = t.size > 0 ? static_cast<uint32_t>(t.size) : 0;
      return t.type == kJsonArray ? build_array(b, c, children) : build_object(b, c, children);
    }
    default:
      return kJsonUnknown;
  }
}

JsonResult json_parse(const JsonAllocator* allocator, const char* text, uint32_t length,
                      JsonValue* value) {
  if (value) {  // freeable whatever the answer
    value->type = kJsonPrimitive;
    value->string = JsonString{nullptr, 0};
  }
  if (!json_alloc_ok(allocator) || !text || !value || length == 0) return kJsonBadArg;
  JsonParser parser;
  (void)json_parser_init(&parser, allocator);  // both arguments were checked above
  // Ordinary payloads need one small token array; big texts are refused
  // rather than allocating without bound.
  for (uint32_t capacity = kJsonFirstTokens; capacity <= kJsonMaxTokens; capacity *= 2) {
    (void)json_parser_reset(&parser);  // the parser is there
    auto* tokens = static_cast<JsonToken*>(allocator->alloc(capacity * sizeof(JsonToken)));
    if (!tokens) return kJsonNoSpace;
    uint32_t count = capacity;
    const JsonResult r = json_tokenize(&parser, text, length, tokens, &count);
    if (r == kJsonOk) {
      JsonBuilder builder{text, tokens, count, 0, *allocator};
      const JsonResult built = json_build_value(&builder, value);
      allocator->free(tokens);
      return built;
    }
    allocator->free(tokens);
    if (r != kJsonNoSpace) return r;
  }
  return kJsonNoSpace;
}
