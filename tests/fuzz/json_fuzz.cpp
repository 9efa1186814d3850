// Reads any bytes as JSON, writes the tree compact and pretty, checks the
// writer's bounds and reads both texts back.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/json/json.h"

namespace {

// Blocks handed out and not yet freed; it must be back at 0 after each input, or the parser
// leaked.
long live_blocks = 0;

void* fuzz_alloc(size_t size) {
  // A request for 0 bytes still gets a block, so null means only that memory ran out.
  void* memory = std::calloc(1, size ? size : 1);
  if (memory) ++live_blocks;
  return memory;
}

void fuzz_free(void* memory) {
  if (!memory) return;
  --live_blocks;
  std::free(memory);
}

constexpr JsonAllocator kHeap{fuzz_alloc, fuzz_free};
constexpr uint32_t kMaxText = 1u << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

// Grows the buffer until the text fits; checks the cut one byte short of it.
bool write_all(const JsonValue* v, bool pretty, std::string& out) {
  // Tries 64, 256 and so on up to 1048576 bytes, eight sizes in all. A longer text returns false,
  // and the caller then skips the read back.
  for (uint32_t capacity = 64; capacity <= kMaxText; capacity *= 4) {
    // The extra byte past capacity is a guard: the writer is never told of it, so it must still be
    // '#' afterwards.
    out.assign(capacity + 1, '#');
    uint32_t size = capacity;
    const JsonResult r = json_write(v, out.data(), &size, pretty);
    check(out[capacity] == '#');
    if (r == kJsonNoSpace) {
      check(size == capacity);
      continue;
    }
    check(r == kJsonOk && size <= capacity);
    out.resize(size);
    if (size > 1) {
      std::string cut(size, '#');
      uint32_t short_size = size - 1;
      check(json_write(v, cut.data(), &short_size, pretty) == kJsonNoSpace);
      // One byte short, the writer must fill exactly size - 1 bytes with the same text as before
      // and leave the last '#' alone.
      check(short_size == size - 1 && cut.back() == '#');
      check(cut.compare(0, size - 1, out, 0, size - 1) == 0);
    }
    return true;
  }
  return false;
}

// strchr also finds the terminator of its list, so a zero byte has to be ruled out separately.
bool is_hex(char c) { return std::strchr("0123456789abcdefABCDEF", c) && c != '\0'; }

// A key taken from a token other than a string may not survive between quotes.
bool quotable(const JsonString& s) {
  // length counts one more than the characters compared: 3 means two characters, and 0 is taken as
  // empty too.
  const uint32_t n = s.length ? s.length - 1 : 0;
  for (uint32_t i = 0; i < n; ++i) {
    const char c = s.text[i];
    if (c == '"') return false;
    if (c != '\\') continue;
    // A backslash at the very end would escape the closing quote.
    if (++i >= n) return false;
    if (s.text[i] == 'u') {
      for (int k = 0; k < 4; ++k)
        if (++i >= n || !is_hex(s.text[i])) return false;
    } else if (!std::strchr("\"\\/bfnrt", s.text[i])) {
      return false;
    }
  }
  return true;
}

bool all_keys_quotable(const JsonValue* v) {
  if (v->type != kJsonArray && v->type != kJsonObject) return true;
  for (uint32_t i = 0; i < v->container->count; ++i) {
    const JsonValue* item = v->type == kJsonArray ? v->container->values[i] : v->container->members[i]->value;
    // Only keys are tested, at every depth; string values are expected to read back as they are.
    if (v->type == kJsonObject && !quotable(v->container->members[i]->key)) return false;
    if (!all_keys_quotable(item)) return false;
  }
  return true;
}

bool same_text(const JsonString& a, const JsonString& b) {
  const uint32_t n = a.length ? a.length - 1 : 0;
  const uint32_t m = b.length ? b.length - 1 : 0;
  // Equal lengths come first, so the comparison never runs past the shorter text.
  return n == m && json_text_cmp(a.text, b.text, n) == 0;
}

// b is a read back of a's text; reals keep nine decimals, non-finite ones become null.
bool same_tree(const JsonValue* a, const JsonValue* b, bool exact) {
  // This comes before the type check because a non-finite real legitimately changes type to null.
  if (a->type == kJsonReal && !exact) {
    if (!std::isfinite(a->real)) return b->type == kJsonNull;
    // 0.1234567894 comes back as 0.123456789, off by 4e-10 and within 1e-8. The relative part
    // covers large values, where double rounding outweighs the decimals.
    return b->type == kJsonReal && std::fabs(a->real - b->real) <= 1e-8 + std::fabs(a->real) * 1e-15;
  }
  if (a->type != b->type) return false;
  switch (a->type) {
    case kJsonBool:
      return (a->boolean != 0) == (b->boolean != 0);
    case kJsonInt:
      return a->integer == b->integer;
    case kJsonReal:
      // Compares bits, so 0.0 and -0.0 differ here.
      return std::memcmp(&a->real, &b->real, sizeof(double)) == 0;
    case kJsonString:
      return same_text(a->string, b->string);
    case kJsonArray:
    case kJsonObject: {
      const JsonContainer* ca = a->container;
      const JsonContainer* cb = b->container;
      if (ca->count != cb->count) return false;
      // Members are compared by position, so the writer must keep their order.
      for (uint32_t i = 0; i < ca->count; ++i) {
        if (a->type == kJsonArray) {
          if (!same_tree(ca->values[i], cb->values[i], exact)) return false;
        } else if (!same_text(ca->members[i]->key, cb->members[i]->key) ||
                   !same_tree(ca->members[i]->value, cb->members[i]->value, exact)) {
          return false;
        }
      }
      return true;
    }
    default:
      return true;
  }
}

JsonResult parse(const std::string& text, JsonValue* v) {
  return json_parse(&kHeap, text.data(), static_cast<uint32_t>(text.size()), v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxText) return 0;
  JsonValue tree;
  const JsonResult r = json_parse(&kHeap, reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &tree);
  check(r >= kJsonOk && r <= kJsonUnknown);
  if (r == kJsonOk) {
    std::string compact;
    std::string pretty;
    if (write_all(&tree, false, compact) && write_all(&tree, true, pretty) && all_keys_quotable(&tree)) {
      JsonValue back;
      JsonValue back_pretty;
      check(parse(compact, &back) == kJsonOk);
      check(parse(pretty, &back_pretty) == kJsonOk);
      check(same_tree(&tree, &back, false));
      // Both texts carry the same decimals, so the two read backs must agree to the bit, though
      // either may differ slightly from the first tree.
      check(same_tree(&back, &back_pretty, true));
      check(json_value_free(&kHeap, &back) == kJsonOk);
      check(json_value_free(&kHeap, &back_pretty) == kJsonOk);
    }
  }
  // Runs after a failed parse too, so json_parse must leave a tree that can be freed whatever it
  // returns.
  check(json_value_free(&kHeap, &tree) == kJsonOk);
  check(live_blocks == 0);
  return 0;
}
