#pragma once

// The run-time's own JSON library: a value tree built through a caller's
// allocator, a lenient reader and a bounded compact or pretty writer.
// Strings and keys hold the text exactly as it stands between the quotes of
// the JSON text: escapes are neither decoded when reading nor added when
// writing.

#include <cstddef>
#include <cstdint>
#include <span>

// Every answer of this type is a status: no caller may drop one unseen.
enum [[nodiscard]] JsonResult : int32_t {
  kJsonOk = 1,
  kJsonBadArg = 2,
  kJsonNoSpace = 3,  // out of memory, or the output buffer is too small
  kJsonInvalid = 4,
  kJsonIncomplete = 5,
  kJsonUnknown = 6,  // a primitive that is no value
  kJsonNotFound = 7,
};

// Value and token types. Token type 0 is a primitive that is no value.
enum JsonType : int32_t {
  kJsonPrimitive = 0,
  kJsonNull = 1,
  kJsonBool = 2,
  kJsonInt = 3,
  kJsonReal = 4,
  kJsonString = 5,
  kJsonArray = 6,
  kJsonObject = 7,
};

// Present only with both hooks. The system's hooks return zeroed memory.
struct JsonAllocator {
  void* (*alloc)(size_t size);
  void (*free)(void* memory);
};

// A string value's or a key's own NUL-terminated copy; length is the text's
// length + 1, or 0 for an empty text that keeps no copy.
struct JsonString {
  char* text;
  uint32_t length;
};

struct JsonValue;
struct JsonMember;

// Exactly count item pointers; an empty container has no item array.
struct JsonContainer {
  union {
    JsonValue** values;    // array
    JsonMember** members;  // object
  };
  uint32_t count;
};

struct JsonValue {
  int32_t type;  // JsonType; any other type writes nothing
  union {
    int32_t boolean;  // 0 false, any other true
    int32_t integer;
    double real;
    JsonString string;
    JsonContainer* container;  // array or object
  };
};

struct JsonMember {
  JsonString key;
  JsonValue* value;
};

// The writer's bounded output. No NUL is ever added.
struct JsonOut {
  char* buffer;
  uint32_t capacity;
  uint32_t length;
};

struct JsonToken {
  int32_t type;  // JsonType, 0 for a primitive that is no value
  int32_t start;  // -1 while not known
  int32_t end;    // -1 while open
  int32_t size;   // items of an array, keys of an object, 1 for a key with its value
};

struct JsonParser {
  uint32_t pos;
  uint32_t next_token;
  int32_t parent;  // -1 none
  JsonAllocator allocator;
};

// The builder's walk over the tokens of one tokenized text.
struct JsonBuilder {
  const char* text;
  const JsonToken* tokens;
  uint32_t count;
  uint32_t next;
  JsonAllocator allocator;
};

constexpr uint32_t kJsonFirstTokens = 32;
constexpr uint32_t kJsonMaxTokens = 8192;
constexpr double kJsonWritePrecision = 1e-9;
constexpr uint32_t kJsonRealTextSize = 64;
constexpr uint32_t kJsonIntTextSize = 12;  // "-2147483648" and its NUL

// Helpers. A length given as 0 means the text up to its NUL.
uint32_t json_strlen(const char* text);
int json_text_cmp(const char* a, const char* b, uint32_t n);
int json_alloc_ok(const JsonAllocator* allocator);
JsonResult json_string_copy(const JsonAllocator* allocator, JsonString* payload,
                            const char* text, uint32_t length);

// Makers: the new value, or none when the allocator is absent or out of memory.
[[nodiscard]] JsonValue* json_null_new(const JsonAllocator* allocator);
[[nodiscard]] JsonValue* json_bool_new(const JsonAllocator* allocator, int32_t value);
[[nodiscard]] JsonValue* json_int_new(const JsonAllocator* allocator, int32_t value);
[[nodiscard]] JsonValue* json_double_new(const JsonAllocator* allocator, double value);
[[nodiscard]] JsonValue* json_string_new(const JsonAllocator* allocator, const char* text, uint32_t length);
[[nodiscard]] JsonValue* json_object_new(const JsonAllocator* allocator);

// Objects. A successful set takes ownership of the value.
JsonMember* json_object_find_member(const JsonValue* object, const char* key, uint32_t length);
JsonValue* json_object_get(const JsonValue* object, const char* key, uint32_t length);
JsonResult json_object_set(const JsonAllocator* allocator, JsonValue* object, JsonValue* value,
                           const char* key, uint32_t length);
JsonResult json_object_remove(const JsonAllocator* allocator, JsonValue* object, const char* key,
                              uint32_t length);

// Frees what the value holds; the value's own record stays with the caller.
JsonResult json_value_free(const JsonAllocator* allocator, JsonValue* value);

// Writes the text into buffer[0, *size): 1 with *size set to the bytes written,
// 3 with the text cut at the capacity and *size unchanged.
JsonResult json_write(const JsonValue* value, char* buffer, uint32_t* size, bool pretty);

// Number texts, NUL-terminated: the buffer, or none when the text does not fit
// (or the precision is outside [1e-17, 1)).
[[nodiscard]] char* json_real_to_text(std::span<char, kJsonRealTextSize> buffer, double value, double precision);
[[nodiscard]] char* json_int_to_text(int32_t value, char* buffer, uint32_t size);

// Reader. The value is filled in on 1; on any answer the caller frees it with
// json_value_free.
JsonResult json_parse(const JsonAllocator* allocator, const char* text, uint32_t length,
                      JsonValue* value);
JsonResult json_parser_init(JsonParser* parser, const JsonAllocator* allocator);
JsonResult json_parser_reset(JsonParser* parser);
JsonResult json_tokenize(JsonParser* parser, const char* text, uint32_t length, JsonToken* tokens,
                         uint32_t* count);
JsonResult json_build_value(JsonBuilder* builder, JsonValue* value);
