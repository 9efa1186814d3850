#include "elements/json.h"

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/tag_services.h"
#include "core/value.h"
#include "elements/elem_code.h"
#include "elements/frame.h"
#include "platform/json/json.h"
#include "platform/os_thread.h"
#include "platform/os_time.h"

namespace {

// Slot 1 bits of the readers: a timeout runs (8), a result waits (9).
constexpr uint32_t kJsonReaderValid = 1u << 8;
constexpr uint32_t kJsonReaderPending = 1u << 9;

// Called with the element's own tag and the JSON value it fills or reads.
using JsonElemCallback = void (*)(TagHeader* tag, JsonValue* value);

// What every instance of the family holds after its TagHeader.
struct JsonElemCommon {
  const char* name;  // in place in the image; the zero area for the roots
  JsonElemCallback callback;
  uint8_t on_path;  // set while a walk is inside the element, so wiring cycles end there
};

struct JsonElemTag {
  TagHeader head;
  JsonElemCommon json;
};

// 134. The mutex guards the document, its build time, the rebuild flag and
// the kept values of the members, which may run on other tasks.
struct JsonComposeRootTag {
  TagHeader head;
  JsonElemCommon json;
  OsMutex mutex;
  uint8_t rebuild;  // also peeked without the mutex, always atomically
  uint32_t build_time;
  JsonValue* doc;
};

// 130 and 137.
struct JsonObjectTag {
  TagHeader head;
  JsonElemCommon json;
};

// 131.
struct JsonValueMemberTag {
  TagHeader head;
  JsonElemCommon json;
  uint8_t mode;  // 0 the value, 1 the local date and time of its last change
  Value kept;
  OsTimeVal time;
};

// 132.
struct JsonTextMemberTag {
  TagHeader head;
  JsonElemCommon json;
  const char* text;
  Value kept;  // the enable
};

// 136.
struct JsonParseRootTag {
  TagHeader head;
  JsonElemCommon json;
  OsMutex mutex;
};

// 138 and 139. Slot 1 bits 8 (valid) and 9 (pending), slot 2 the tick of the
// last result, slot 3 the result's word.
struct JsonReaderTag {
  TagHeader head;
  JsonElemCommon json;
  OsMutex mutex;
  uint8_t data_type;    // 138: the Value type of the output
  const char* compare;  // 139: the text a member must equal
  uint16_t timeout;     // ms, 0 none
  uint8_t write_back;
};

constexpr uint8_t kModeValue = 0;
constexpr uint8_t kModeLocalTime = 1;

ElemPool g_pools[] = {
    elem_pool_make(kElemJsonObjectMember, sizeof(JsonObjectTag), 1, 0),
    elem_pool_make(kElemJsonValueMember, sizeof(JsonValueMemberTag), 1, 0),
    elem_pool_make(kElemJsonTextMember, sizeof(JsonTextMemberTag), 1, 0),
    elem_pool_make(kElemJsonComposeRoot, sizeof(JsonComposeRootTag), 1, 0),
    elem_pool_make(kElemJsonObjectReader, sizeof(JsonObjectTag), 1, 0),
    elem_pool_make(kElemJsonValueReader, sizeof(JsonReaderTag), 3, 1),
    elem_pool_make(kElemJsonTextCompare, sizeof(JsonReaderTag), 3, 1),
    elem_pool_make(kElemJsonParseRoot, sizeof(JsonParseRootTag), 1, 0),
};

// The family handlers, shared by the eight types (defined below).
void elem_json_count(uint8_t code);
void elem_json_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
TagHeader* elem_json_bind(TagConfig cfg);
void elem_json_exec(TagHeader* tag, uint32_t now);
uint8_t elem_json_out_filter(TagHeader* tag, uint8_t output);

// Registry order: 130, 131, 132, 134, 137, 138, 139, 136.
constexpr ElemType kTypes[] = {
    {.code = kElemJsonObjectMember,
     .exec = elem_json_exec,
     .bind = elem_json_bind,
     .count = elem_json_count,
     .alloc = elem_json_alloc,
     .hidden_output = elem_json_out_filter},
    {.code = kElemJsonValueMember,
     .exec = elem_json_exec,
     .bind = elem_json_bind,
     .count = elem_json_count,
     .alloc = elem_json_alloc},
    {.code = kElemJsonTextMember,
     .exec = elem_json_exec,
     .bind = elem_json_bind,
     .count = elem_json_count,
     .alloc = elem_json_alloc},
    {.code = kElemJsonComposeRoot,
     .exec = elem_json_exec,
     .bind = elem_json_bind,
     .count = elem_json_count,
     .alloc = elem_json_alloc,
     .hidden_output = elem_json_out_filter},
    {.code = kElemJsonObjectReader,
     .exec = elem_json_exec,
     .bind = elem_json_bind,
     .count = elem_json_count,
     .alloc = elem_json_alloc,
     .hidden_output = elem_json_out_filter},
    {.code = kElemJsonValueReader,
     .exec = elem_json_exec,
     .bind = elem_json_bind,
     .count = elem_json_count,
     .alloc = elem_json_alloc},
    {.code = kElemJsonTextCompare,
     .exec = elem_json_exec,
     .bind = elem_json_bind,
     .count = elem_json_count,
     .alloc = elem_json_alloc},
    {.code = kElemJsonParseRoot,
     .exec = elem_json_exec,
     .bind = elem_json_bind,
     .count = elem_json_count,
     .alloc = elem_json_alloc,
     .hidden_output = elem_json_out_filter},
};

JsonAllocator g_allocator{};

ElemPool* pool_for(uint8_t code) {
  for (ElemPool& pool : g_pools)
    if (pool.code == code) return &pool;
  return nullptr;
}

// The family code of a tag, 0 unless one of the family's own records made it:
// only then does its instance hold the family's fields.
uint8_t json_code(const TagHeader* tag) {
  if (tag == nullptr) return 0;
  for (const ElemType& type : kTypes)
    if (tag->type == &type) return static_cast<uint8_t>(type.code);
  return 0;
}

template <typename T>
T* json_as(TagHeader* tag, uint8_t code) {
  return json_code(tag) == code ? reinterpret_cast<T*>(tag) : nullptr;
}

bool has_mutex(uint8_t code) {
  return code == kElemJsonComposeRoot || code == kElemJsonParseRoot || code == kElemJsonValueReader ||
         code == kElemJsonTextCompare;
}

LockRank lock_rank_of(uint8_t code) {
  switch (code) {
    case kElemJsonComposeRoot:
      return kLockJsonCompose;
    case kElemJsonParseRoot:
      return kLockJsonParse;
    default:
      return kLockJsonReader;
  }
}

OsMutex* mutex_of(TagHeader* tag, uint8_t code) {
  switch (code) {
    case kElemJsonComposeRoot:
      return &reinterpret_cast<JsonComposeRootTag*>(tag)->mutex;
    case kElemJsonParseRoot:
      return &reinterpret_cast<JsonParseRootTag*>(tag)->mutex;
    case kElemJsonValueReader:
    case kElemJsonTextCompare:
      return &reinterpret_cast<JsonReaderTag*>(tag)->mutex;
    default:
      return nullptr;
  }
}

void doc_free(JsonComposeRootTag* root) {
  if (root->doc == nullptr) return;
  (void)json_value_free(&g_allocator, root->doc);  // only a missing allocator fails
  g_allocator.free(root->doc);
  root->doc = nullptr;
}

// What the bound instances of a pool own beyond the array: documents and
// mutexes. Called before the array goes.
void pool_release(ElemPool* pool) {
  for (uint16_t i = 0;; ++i) {
    TagHeader* tag = elem_pool_at(pool, i);
    if (tag == nullptr) break;
    if (pool->code == kElemJsonComposeRoot) doc_free(reinterpret_cast<JsonComposeRootTag*>(tag));
    if (has_mutex(pool->code)) os_mutex_destroy(mutex_of(tag, pool->code));
  }
}

// Stores a JSON value under the name; a value the object does not take is freed.
void object_put(JsonValue* object, JsonValue* value, const char* name) {
  if (value == nullptr) return;
  if (json_object_set(&g_allocator, object, value, name, 0) != kJsonOk) {
    (void)json_value_free(&g_allocator, value);  // only a missing allocator fails
    g_allocator.free(value);
  }
}

// Runs the callback of a family tag. Any other tag holds no callback, and a
// tag already on the walk's path closes a cycle in the wiring: both are
// passed over.
void json_call(TagHeader* tag, JsonValue* value) {
  if (json_code(tag) == 0) return;
  auto* e = reinterpret_cast<JsonElemTag*>(tag);
  if (e->json.callback == nullptr) return;
  std::atomic_ref<uint8_t> on_path(e->json.on_path);
  if (on_path.exchange(1, std::memory_order_acq_rel) != 0) return;
  e->json.callback(tag, value);
  on_path.store(0, std::memory_order_release);
}

void call_output(TagHeader* tag, uint8_t output, JsonValue* value) {
  for (LinkOutIter it = link_out_first(tag); !link_out_end(it); it = link_out_next(it))
    if (link_cfg(*it.link).src_out == output) json_call(it.link->dst, value);
}

bool is_compose_member(uint8_t code) {
  return code == kElemJsonObjectMember || code == kElemJsonValueMember || code == kElemJsonTextMember;
}

// Follows input 1 upwards. Only members lead on, and a path longer than the
// tag space has gone round a cycle.
JsonComposeRootTag* compose_root_of(TagHeader* tag) {
  const uint32_t limit = tag_space_get().count;
  for (uint32_t steps = 0; tag != nullptr && steps <= limit; ++steps) {
    const uint8_t code = json_code(tag);
    if (code == kElemJsonComposeRoot) return reinterpret_cast<JsonComposeRootTag*>(tag);
    if (!is_compose_member(code)) return nullptr;
    Link* up = elem_input(tag, 1);
    tag = up != nullptr ? up->src : nullptr;
  }
  return nullptr;
}

void rebuild_mark(JsonComposeRootTag* root) {
  std::atomic_ref<uint8_t>(root->rebuild).store(1, std::memory_order_release);
}

// ---- slot 1 bits and the reader hand-off ----
// The callback runs on the task that handles the message, the exec on the
// reader's task: every change of slot 1 is atomic, so neither loses the
// other's bits, and slot 3 is stored before bit 9 is set.

std::atomic_ref<uint32_t> slot_ref(TagSlot* slot) { return std::atomic_ref<uint32_t>(slot->word); }

void reader_result_put(TagHeader* tag, uint32_t word) {
  TagSlot* state = tag_slot(tag, 1);
  TagSlot* result = tag_slot(tag, 3);
  if (state == nullptr || result == nullptr) return;
  slot_ref(result).store(word, std::memory_order_relaxed);
  slot_ref(state).fetch_or(kJsonReaderPending, std::memory_order_release);
}

// Clears bit 9 and then reads slot 3: a result put meanwhile sets the bit
// again and is put out at the next run.
bool reader_result_take(TagHeader* tag, uint32_t* word) {
  TagSlot* state = tag_slot(tag, 1);
  TagSlot* result = tag_slot(tag, 3);
  if (state == nullptr || result == nullptr) return false;
  const uint32_t was = slot_ref(state).fetch_and(~kJsonReaderPending, std::memory_order_acq_rel);
  if (!(was & kJsonReaderPending)) return false;
  *word = slot_ref(result).load(std::memory_order_acquire);
  return true;
}

// Slot 1 of a reader is shared with the task that puts its results: every
// read of it is atomic as well.
bool reader_first_run(TagHeader* tag) {
  TagSlot* state = tag_slot(tag, 1);
  return state != nullptr && (slot_ref(state).load(std::memory_order_relaxed) & kSlotFirstRun);
}

bool reader_pending(TagHeader* tag) {
  TagSlot* state = tag_slot(tag, 1);
  return state != nullptr && (slot_ref(state).load(std::memory_order_acquire) & kJsonReaderPending);
}

bool reader_valid(TagHeader* tag) {
  TagSlot* state = tag_slot(tag, 1);
  return state != nullptr && (slot_ref(state).load(std::memory_order_relaxed) & kJsonReaderValid);
}

void reader_valid_set(TagHeader* tag, bool on, uint32_t now) {
  TagSlot* state = tag_slot(tag, 1);
  if (state == nullptr) return;
  if (on) {
    elem_slot_set(tag, 2, now);
    slot_ref(state).fetch_or(kJsonReaderValid, std::memory_order_relaxed);
  } else {
    slot_ref(state).fetch_and(~kJsonReaderValid, std::memory_order_relaxed);
  }
}

// ---- text to number, the same on 32- and 64-bit builds ----
// strtol and strtoul saturate at the width of long; long long is 64 bits
// everywhere, and the clamp to 32 bits is explicit.

int64_t text_to_i64(const char* text, bool* whole) {
  char* end = nullptr;
  errno = 0;
  const long long x = std::strtoll(text, &end, 10);
  if (whole != nullptr) *whole = end != text && *end == '\0';
  return x;
}

uint32_t text_to_i32_word(const char* text) {
  int64_t x = text_to_i64(text, nullptr);
  if (x < INT32_MIN) x = INT32_MIN;
  if (x > INT32_MAX) x = INT32_MAX;
  return static_cast<uint32_t>(static_cast<int32_t>(x));
}

// As strtoul with a 32-bit long: a magnitude beyond 32 bits saturates, and
// a "-" negates the magnitude modulo 2^32.
uint32_t text_to_u32_word(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  errno = 0;
  const unsigned long long magnitude = std::strtoull(p, nullptr, 10);
  if (errno == ERANGE || magnitude > UINT32_MAX) return UINT32_MAX;
  const auto word = static_cast<uint32_t>(magnitude);
  return negative ? 0u - word : word;
}

uint32_t float_word(float f) {
  uint32_t word;
  std::memcpy(&word, &f, sizeof(word));
  return word;
}

// The nearest float; magnitudes beyond its range become infinities instead
// of an undefined conversion. Up to half a step past FLT_MAX the nearest
// float is still FLT_MAX; from there on (the tie included) it is the infinity.
float double_to_float(double d) {
  constexpr double kRoundsToInfinity = 0x1p128 - 0x1p103;
  if (std::isnan(d)) return std::nanf("");
  if (d >= kRoundsToInfinity) return INFINITY;
  if (d <= -kRoundsToInfinity) return -INFINITY;
  if (d > double{FLT_MAX}) return FLT_MAX;
  if (d < -double{FLT_MAX}) return -FLT_MAX;
  return static_cast<float>(d);
}

// An empty JSON string keeps no text: it reads as "".
const char* string_text(const JsonValue* v) { return v->string.text != nullptr ? v->string.text : ""; }

bool string_word(const char* text, uint8_t data_type, uint32_t* word) {
  switch (data_type) {
    case kValueBool: {
      bool whole = false;
      const int64_t x = text_to_i64(text, &whole);
      *word = whole && x != 0 ? 1 : 0;
      return true;
    }
    case kValueFloat:
      *word = float_word(std::strtof(text, nullptr));
      return true;
    case kValueInt:
      *word = text_to_i32_word(text);
      return true;
    case kValueUint:
      *word = text_to_u32_word(text);
      return true;
    default:
      return false;
  }
}

// ---- JSON value of a kept Value ----

JsonValue* json_of_value(const Value& v) {
  switch (static_cast<ValueType>(v.type)) {
    case kValueBool:
      return json_bool_new(&g_allocator, value_u32(v) != 0 ? 1 : 0);
    case kValueFloat:
      return json_double_new(&g_allocator, double{value_f32(v)});
    case kValueInt:
      return json_int_new(&g_allocator, value_i32(v));
    case kValueUint:
      // JSON integers are 32-bit signed: larger words go as their decimal text.
      if (value_u32(v) < 0x80000000u) return json_int_new(&g_allocator, static_cast<int32_t>(value_u32(v)));
      {
        char text[kValueTextSize];
        value_to_text(v, text, 3);
        return json_string_new(&g_allocator, text, 0);
      }
    case kValueAny:
      break;
  }
  return json_null_new(&g_allocator);
}

// ---- exec by type ----

void value_member_exec(TagHeader* tag) {
  auto* m = reinterpret_cast<JsonValueMemberTag*>(tag);
  Link* in = elem_input(tag, 2);
  const bool fresh = elem_link_take_new(in);
  if (!elem_first_run(tag) && !fresh) return;
  const Value kept = in != nullptr ? in->current : m->kept;
  const OsTimeVal time = m->mode == kModeLocalTime ? os_time_of_day() : m->time;
  JsonComposeRootTag* root = compose_root_of(tag);
  if (root == nullptr) {
    m->kept = kept;
    m->time = time;
    return;
  }
  OsMutexGuard lock(&root->mutex);
  m->kept = kept;
  m->time = time;
  rebuild_mark(root);
}

void text_member_exec(TagHeader* tag) {
  auto* m = reinterpret_cast<JsonTextMemberTag*>(tag);
  Link* in = elem_input(tag, 2);
  const bool first = elem_first_run(tag);
  const bool fresh = elem_link_take_new(in);
  Value kept;
  if (first && in == nullptr)
    kept = value_make_u32(kValueBool, 0, 1);
  else if (first || fresh)
    kept = in->current;
  else
    return;
  JsonComposeRootTag* root = compose_root_of(tag);
  if (root == nullptr) {
    m->kept = kept;
    return;
  }
  OsMutexGuard lock(&root->mutex);
  m->kept = kept;
  // A change to 0 marks nothing: the text goes at the next rebuild.
  if (value_u32(kept) != 0) rebuild_mark(root);
}

void compose_root_exec(TagHeader* tag, uint32_t now) {
  auto* root = reinterpret_cast<JsonComposeRootTag*>(tag);
  std::atomic_ref<uint8_t> rebuild(root->rebuild);
  if (rebuild.load(std::memory_order_acquire) == 0) return;
  OsMutexGuard lock(&root->mutex);
  rebuild.store(0, std::memory_order_relaxed);
  doc_free(root);
  root->doc = json_object_new(&g_allocator);
  if (root->doc == nullptr) return;
  json_call(tag, root->doc);
  root->build_time = now;
}

// Value reader (138) and text comparison (139).
void reader_exec(TagHeader* tag, uint32_t now, uint8_t type) {
  auto* r = reinterpret_cast<JsonReaderTag*>(tag);
  Value v{type, 0, {}};
  ParamRecord* row = elem_const(tag, 1);
  if (reader_first_run(tag)) {
    if (row != nullptr && r->timeout == 0) elem_write(tag, 1, elem_const_read(row, type, nullptr));
    return;
  }
  if (reader_pending(tag)) {
    OsMutexGuard lock(&r->mutex);
    uint32_t word = 0;
    if (!reader_result_take(tag, &word)) return;
    value_set_u32(v, word);
    if (row != nullptr && r->timeout == 0 && r->write_back != 0) {
      CompactValue stored{v.type, {}};
      std::memcpy(stored.raw, v.raw, sizeof(stored.raw));
      param_write(row, &stored);
      // Our own write is no change from the engineering tool.
      row->flags = static_cast<uint8_t>(row->flags & ~kParamChanged);
    }
    if (r->timeout != 0) reader_valid_set(tag, true, now);
    elem_write(tag, 1, v);
    return;
  }
  if (row != nullptr && (row->flags & kParamChanged)) {
    v = elem_const_read(row, type, nullptr);
    if (r->timeout != 0) reader_valid_set(tag, true, now);
    elem_write(tag, 1, v);
    return;
  }
  if (reader_valid(tag) && os_tick_diff(now, elem_slot_word(tag, 2)) >= r->timeout) {
    reader_valid_set(tag, false, now);
    elem_write(tag, 1, v);
  }
}

// ---- allocator ----

void* json_hook_alloc(size_t size) { return std::calloc(1, size); }
void json_hook_free(void* memory) { std::free(memory); }

// ---- compose callbacks ----

void json_compose_root_children(TagHeader* tag, JsonValue* value) {
  if (json_code(tag) == kElemJsonComposeRoot && value != nullptr) call_output(tag, 2, value);
}

void json_compose_object_member(TagHeader* tag, JsonValue* value) {
  auto* m = json_as<JsonObjectTag>(tag, kElemJsonObjectMember);
  if (m == nullptr || value == nullptr) return;
  JsonValue* object = json_object_new(&g_allocator);
  if (object == nullptr) return;
  if (json_object_set(&g_allocator, value, object, m->json.name, 0) != kJsonOk) {
    (void)json_value_free(&g_allocator, object);  // only a missing allocator fails
    g_allocator.free(object);
    return;
  }
  call_output(tag, 1, object);
}

void json_compose_value_member(TagHeader* tag, JsonValue* value) {
  auto* m = json_as<JsonValueMemberTag>(tag, kElemJsonValueMember);
  if (m == nullptr || value == nullptr) return;
  JsonValue* member = nullptr;
  if (m->mode == kModeValue) {
    member = json_of_value(m->kept);
  } else if (m->mode == kModeLocalTime) {
    char text[kOsTimeTextMsSize];
    member = json_string_new(&g_allocator, os_time_text_local_ms(m->time, text), 0);
  }
  object_put(value, member, m->json.name);
}

void json_compose_text_member(TagHeader* tag, JsonValue* value) {
  auto* m = json_as<JsonTextMemberTag>(tag, kElemJsonTextMember);
  if (m == nullptr || value == nullptr || value_u32(m->kept) == 0) return;
  JsonValue* text = json_string_new(&g_allocator, m->text, 0);
  if (text == nullptr) return;
  // Removed first, so that the text comes last.
  (void)json_object_remove(&g_allocator, value, m->json.name, 0);  // not found is fine
  object_put(value, text, m->json.name);
}

// ---- parse callbacks ----

void json_parse_root_children(TagHeader* tag, JsonValue* value) {
  if (json_code(tag) == kElemJsonParseRoot && value != nullptr) call_output(tag, 2, value);
}

void json_parse_object_member(TagHeader* tag, JsonValue* value) {
  auto* r = json_as<JsonObjectTag>(tag, kElemJsonObjectReader);
  if (r == nullptr) return;
  JsonValue* object = json_object_get(value, r->json.name, 0);
  if (object != nullptr && object->type == kJsonObject) call_output(tag, 1, object);
}

void json_parse_value_member(TagHeader* tag, JsonValue* value) {
  auto* r = json_as<JsonReaderTag>(tag, kElemJsonValueReader);
  if (r == nullptr) return;
  const JsonValue* member = json_object_get(value, r->json.name, 0);
  if (member == nullptr) return;
  uint32_t word = 0;
  switch (static_cast<JsonType>(member->type)) {
    case kJsonBool:
      word = member->boolean != 0 ? 1 : 0;
      break;
    case kJsonInt:
      word = static_cast<uint32_t>(member->integer);
      break;
    case kJsonReal:
      word = float_word(double_to_float(member->real));
      break;
    case kJsonString:
      if (!string_word(string_text(member), r->data_type, &word)) return;
      break;
    case kJsonPrimitive:
    case kJsonNull:
    case kJsonArray:
    case kJsonObject:
    default:
      return;
  }
  reader_result_put(tag, word);
}

void json_parse_text_compare(TagHeader* tag, JsonValue* value) {
  auto* r = json_as<JsonReaderTag>(tag, kElemJsonTextCompare);
  if (r == nullptr) return;
  const JsonValue* member = json_object_get(value, r->json.name, 0);
  if (member == nullptr || member->type != kJsonString) return;
  reader_result_put(tag, std::strcmp(string_text(member), r->compare) == 0 ? 1 : 0);
}

// ---- family handlers ----

void elem_json_count(uint8_t code) {
  if (ElemPool* pool = pool_for(code)) elem_pool_count(pool, code);
}

void elem_json_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params) {
  ElemPool* pool = pool_for(code);
  if (pool == nullptr) {
    *instances = 0;
    *slots = 0;
    *params = 0;
    return;
  }
  pool_release(pool);
  elem_pool_alloc(pool, code, instances, slots, params);
}

// Settings from offset 6 (texts: u16 length L, L bytes ending with a NUL):
//   134, 136  nothing
//   130, 137  name
//   131       name, u8 mode
//   132       name, text
//   138       name, u8 data type, u16 timeout ms, u8 write-back flag
//   139       name, compare text, u16 timeout ms, u8 write-back flag
TagHeader* elem_json_bind(TagConfig cfg) {
  if (cfg.empty()) return nullptr;
  const uint8_t code = cfg[0];
  ElemPool* pool = pool_for(code);
  if (pool == nullptr) return nullptr;
  ElemSettings s{};
  TagHeader* tag = elem_pool_bind(pool, cfg, &s);
  if (tag == nullptr) return nullptr;
  auto* e = reinterpret_cast<JsonElemTag*>(tag);
  const bool root = code == kElemJsonComposeRoot || code == kElemJsonParseRoot;
  e->json.name = root ? reinterpret_cast<const char*>(os_zero_area()) : elem_cfg_text(s);
  switch (code) {
    case kElemJsonObjectMember:
      e->json.callback = json_compose_object_member;
      break;
    case kElemJsonValueMember:
      e->json.callback = json_compose_value_member;
      reinterpret_cast<JsonValueMemberTag*>(tag)->mode = elem_cfg_u8(s);
      break;
    case kElemJsonTextMember:
      e->json.callback = json_compose_text_member;
      reinterpret_cast<JsonTextMemberTag*>(tag)->text = elem_cfg_text(s);
      break;
    case kElemJsonComposeRoot:
      e->json.callback = json_compose_root_children;
      break;
    case kElemJsonParseRoot:
      e->json.callback = json_parse_root_children;
      break;
    case kElemJsonObjectReader:
      e->json.callback = json_parse_object_member;
      break;
    case kElemJsonValueReader:
    case kElemJsonTextCompare: {
      auto* r = reinterpret_cast<JsonReaderTag*>(tag);
      if (code == kElemJsonValueReader) {
        e->json.callback = json_parse_value_member;
        r->data_type = elem_cfg_u8(s);
        r->compare = reinterpret_cast<const char*>(os_zero_area());
      } else {
        e->json.callback = json_parse_text_compare;
        r->data_type = kValueBool;
        r->compare = elem_cfg_text(s);
      }
      r->timeout = elem_cfg_u16(s);
      r->write_back = elem_cfg_u8(s);
      break;
    }
    default:
      break;
  }
  if (has_mutex(code)) (void)os_mutex_init_ranked(mutex_of(tag, code), lock_rank_of(code));  // cannot fail
  return tag;
}

void elem_json_exec(TagHeader* tag, uint32_t now) {
  switch (json_code(tag)) {
    case kElemJsonValueMember:
      value_member_exec(tag);
      break;
    case kElemJsonTextMember:
      text_member_exec(tag);
      break;
    case kElemJsonComposeRoot:
      compose_root_exec(tag, now);
      break;
    case kElemJsonValueReader:
      reader_exec(tag, now, reinterpret_cast<JsonReaderTag*>(tag)->data_type);
      break;
    case kElemJsonTextCompare:
      reader_exec(tag, now, kValueBool);
      break;
    default:
      break;
  }
}

uint8_t elem_json_out_filter(TagHeader* tag, uint8_t output) {
  switch (json_code(tag)) {
    case kElemJsonObjectMember:
    case kElemJsonObjectReader:
      return output == 1 ? 1 : 0;
    case kElemJsonComposeRoot:
    case kElemJsonParseRoot:
      return output == 1 || output == 2 ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

void elem_json_register() {
  g_allocator = JsonAllocator{json_hook_alloc, json_hook_free};
  static_assert(std::size(g_pools) == std::size(kTypes), "one pool per type, in registry order");
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    pool_release(&g_pools[i]);
    elem_pool_register(&g_pools[i], &kTypes[i]);
  }
}

// ---- compose root of a member ----

TagHeader* json_find_compose_root(TagHeader* tag) {
  JsonComposeRootTag* root = compose_root_of(tag);
  if (root == nullptr) return nullptr;
  OsMutexGuard lock(&root->mutex);
  rebuild_mark(root);
  return &root->head;
}

// ---- document functions ----

uint8_t json_doc_time_get(TagHeader* root, uint32_t* time) {
  auto* r = json_as<JsonComposeRootTag>(root, kElemJsonComposeRoot);
  if (r == nullptr || time == nullptr) return 0;
  OsMutexGuard lock(&r->mutex);
  if (r->doc == nullptr) return 0;
  *time = r->build_time;
  return 1;
}

uint8_t json_doc_to_text(TagHeader* root, OsBuffer* buffer) {
  auto* r = json_as<JsonComposeRootTag>(root, kElemJsonComposeRoot);
  if (r == nullptr || buffer == nullptr) return 0;
  OsMutexGuard lock(&r->mutex);
  if (r->doc == nullptr) return 0;
  for (;;) {
    uint32_t room = 0;
    uint8_t* text = os_buf_unread(buffer, &room);
    if (text == nullptr || room == 0) return 0;
    uint32_t size = room;
    const JsonResult result = json_write(r->doc, reinterpret_cast<char*>(text), &size, false);
    if (result == kJsonOk) {
      if (size >= room) {
        // Room for the NUL.
        if (!os_buf_append(buffer, nullptr, 1)) return 0;
        text = os_buf_unread(buffer, &room);
        if (text == nullptr || room <= size) return 0;
      }
      text[size] = '\0';
      return 1;
    }
    if (result != kJsonNoSpace || room >= kJsonDocTextMax) return 0;
    if (!os_buf_append(buffer, nullptr, kJsonDocTextStep)) return 0;
  }
}

void json_parse_into(TagHeader* root, const char* text) {
  auto* r = json_as<JsonParseRootTag>(root, kElemJsonParseRoot);
  if (r == nullptr || text == nullptr) return;
  JsonValue tree;
  const uint32_t length = static_cast<uint32_t>(std::strlen(text)) + 1;
  if (json_parse(&g_allocator, text, length, &tree) == kJsonOk) {
    OsMutexGuard lock(&r->mutex);
    json_call(root, &tree);
  }
  (void)json_value_free(&g_allocator, &tree);  // only a missing allocator fails
}
