/*
 * Builds, searches, changes and frees trees of JSON values, with all memory coming from the
 * caller's allocator. A value record holds a scalar, a string or a pointer to a container, and the
 * container's array points to separately allocated items or members. Whoever holds a tree must
 * free it with the allocator that built it, since no record remembers which one that was. Setting
 * a member hands the value to the object, and freeing runs back down through the same ownership.
 */
#include <cstring>

#include "platform/json/json.h"

uint32_t json_strlen(const char* text) {
  return text ? static_cast<uint32_t>(std::strlen(text)) : 0;
}

// Compares bytes as unsigned and does not stop at a terminator, so both texts must have n readable
// bytes. A null pointer sorts before text: null against "a" with n = 1 gives -1.
int json_text_cmp(const char* a, const char* b, uint32_t n) {
  if (n == 0 || a == b) return 0;
  if (!a || !b) return a ? 1 : -1;
  for (uint32_t i = 0; i < n; ++i) {
    const int d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    if (d != 0) return d;
  }
  return 0;
}

int json_alloc_ok(const JsonAllocator* allocator) {
  return allocator && allocator->alloc && allocator->free ? 1 : 0;
}

JsonResult json_string_copy(const JsonAllocator* allocator, JsonString* payload, const char* text,
                            uint32_t length) {
  // The largest length is refused because length + 1 would wrap to 0 and allocate nothing for the
  // copy.
  if (!json_alloc_ok(allocator) || !payload || !text || length == 0 || length == 0xFFFFFFFFu)
    return kJsonBadArg;
  auto* copy = static_cast<char*>(allocator->alloc(length + 1));
  if (!copy) return kJsonNoSpace;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  payload->text = copy;
  // The stored length counts the terminator: "abc" with length 3 is kept as 4. Readers of the text
  // subtract one again.
  payload->length = length + 1;
  return kJsonOk;
}

namespace {

// A fresh record with every field set, whatever the allocator returns.
[[nodiscard]] JsonValue* value_alloc(const JsonAllocator* allocator, int32_t type) {
  if (!json_alloc_ok(allocator)) return nullptr;
  auto* value = static_cast<JsonValue*>(allocator->alloc(sizeof(JsonValue)));
  if (!value) return nullptr;
  std::memset(value, 0, sizeof(JsonValue));
  value->type = type;
  return value;
}

// Turns the stored length back into a text length, 4 into 3. An empty key that the parser left
// without a copy has length 0 and stays 0.
uint32_t key_text_length(const JsonString& key) { return key.length ? key.length - 1 : 0; }

void string_free(const JsonAllocator* allocator, JsonString* s) {
  if (s->text) allocator->free(s->text);
  s->text = nullptr;
  s->length = 0;
}

// Contents and record of an item that a container or member owns.
void owned_value_free(const JsonAllocator* allocator, JsonValue* value) {
  if (!value) return;
  (void)json_value_free(allocator, value);  // only a missing allocator fails: the owner had one
  allocator->free(value);
}

void member_free(const JsonAllocator* allocator, JsonMember* member) {
  if (!member) return;
  string_free(allocator, &member->key);
  owned_value_free(allocator, member->value);
  allocator->free(member);
}

}  // namespace

JsonValue* json_null_new(const JsonAllocator* allocator) { return value_alloc(allocator, kJsonNull); }

// The number is stored as given; the writer prints any nonzero value as true.
JsonValue* json_bool_new(const JsonAllocator* allocator, int32_t value) {
  JsonValue* v = value_alloc(allocator, kJsonBool);
  if (v) v->boolean = value;
  return v;
}

JsonValue* json_int_new(const JsonAllocator* allocator, int32_t value) {
  JsonValue* v = value_alloc(allocator, kJsonInt);
  if (v) v->integer = value;
  return v;
}

JsonValue* json_double_new(const JsonAllocator* allocator, double value) {
  JsonValue* v = value_alloc(allocator, kJsonReal);
  if (v) v->real = value;
  return v;
}

// A length of 0 means the text is terminated and gets measured here. An empty text therefore
// yields null, not an empty string value.
JsonValue* json_string_new(const JsonAllocator* allocator, const char* text, uint32_t length) {
  if (!text) return nullptr;
  if (length == 0) length = json_strlen(text);
  if (length == 0) return nullptr;
  JsonValue* v = value_alloc(allocator, kJsonString);
  if (!v) return nullptr;
  if (json_string_copy(allocator, &v->string, text, length) != kJsonOk) {
    allocator->free(v);
    return nullptr;
  }
  return v;
}

JsonValue* json_object_new(const JsonAllocator* allocator) {
  JsonValue* v = value_alloc(allocator, kJsonObject);
  if (!v) return nullptr;
  auto* c = static_cast<JsonContainer*>(allocator->alloc(sizeof(JsonContainer)));
  if (!c) {
    allocator->free(v);
    return nullptr;
  }
  std::memset(c, 0, sizeof(JsonContainer));
  v->container = c;
  return v;
}

// A length of 0 measures the key, so "" looks for an empty key, which parsed text can contain.
// With duplicate keys, which the parser keeps, the first in order is found.
JsonMember* json_object_find_member(const JsonValue* object, const char* key, uint32_t length) {
  if (!object || object->type != kJsonObject || !object->container || !key) return nullptr;
  if (length == 0) length = json_strlen(key);
  const JsonContainer* c = object->container;
  if (!c->members) return nullptr;
  for (uint32_t i = 0; i < c->count; ++i) {
    JsonMember* m = c->members[i];
    if (m && key_text_length(m->key) == length && json_text_cmp(m->key.text, key, length) == 0)
      return m;
  }
  return nullptr;
}

// Null means there is no such member or it has no value; a JSON null comes back as a record of
// type kJsonNull. The object still owns the result.
JsonValue* json_object_get(const JsonValue* object, const char* key, uint32_t length) {
  const JsonMember* m = json_object_find_member(object, key, length);
  return m ? m->value : nullptr;
}

// On kJsonOk the object owns the value; on any other result the caller still does and the object
// is unchanged.
JsonResult json_object_set(const JsonAllocator* allocator, JsonValue* object, JsonValue* value,
                           const char* key, uint32_t length) {
  if (!json_alloc_ok(allocator) || !object || !value || !key) return kJsonBadArg;
  if (object->type != kJsonObject || !object->container) return kJsonBadArg;
  if (length == 0) length = json_strlen(key);
  if (length == 0) return kJsonBadArg;

  if (JsonMember* existing = json_object_find_member(object, key, length)) {
    // Setting the value a member already holds must not free it under the caller.
    if (existing->value != value) {
      // The replaced value is freed here, so pointers to it from json_object_get become invalid.
      // The member keeps its place and its key.
      owned_value_free(allocator, existing->value);
      existing->value = value;
    }
    return kJsonOk;
  }

  JsonContainer* c = object->container;
  auto* member = static_cast<JsonMember*>(allocator->alloc(sizeof(JsonMember)));
  if (!member) return kJsonNoSpace;
  std::memset(member, 0, sizeof(JsonMember));
  if (json_string_copy(allocator, &member->key, key, length) != kJsonOk) {
    allocator->free(member);
    return kJsonNoSpace;
  }
  // The array grows by one slot per new key. Everything that can fail comes before the container
  // is touched, so a failure only has to undo the new member.
  auto* items = static_cast<JsonMember**>(allocator->alloc((c->count + 1) * sizeof(JsonMember*)));
  if (!items) {
    string_free(allocator, &member->key);
    allocator->free(member);
    return kJsonNoSpace;
  }
  if (c->count) std::memcpy(items, c->members, c->count * sizeof(JsonMember*));
  member->value = value;
  items[c->count] = member;
  if (c->members) allocator->free(c->members);
  c->members = items;
  ++c->count;
  return kJsonOk;
}

JsonResult json_object_remove(const JsonAllocator* allocator, JsonValue* object, const char* key,
                              uint32_t length) {
  if (!json_alloc_ok(allocator) || !object || !key) return kJsonBadArg;
  if (object->type != kJsonObject || !object->container) return kJsonBadArg;
  JsonMember* m = json_object_find_member(object, key, length);
  if (!m) return kJsonNotFound;
  JsonContainer* c = object->container;
  uint32_t i = 0;
  while (c->members[i] != m) ++i;
  // The index was found first, because the pointer must not be used after this call. Closing the
  // gap keeps the remaining members in order.
  member_free(allocator, m);
  for (; i + 1 < c->count; ++i) c->members[i] = c->members[i + 1];
  --c->count;
  if (c->count == 0) {
    allocator->free(c->members);
    c->members = nullptr;
  }
  return kJsonOk;
}

// Frees what the value holds but not its record, which may be on the caller's stack. The type is
// left as it was.
JsonResult json_value_free(const JsonAllocator* allocator, JsonValue* value) {
  if (!json_alloc_ok(allocator) || !value) return kJsonBadArg;
  switch (value->type) {
    case kJsonString:
      string_free(allocator, &value->string);
      break;
    case kJsonArray:
    case kJsonObject:
      if (JsonContainer* c = value->container) {
        // This test and the free below serve objects too, so they rely on values and members
        // sharing storage.
        if (c->values) {
          for (uint32_t i = 0; i < c->count; ++i) {
            if (value->type == kJsonArray)
              owned_value_free(allocator, c->values[i]);
            else
              member_free(allocator, c->members[i]);
          }
          allocator->free(c->values);
        }
        allocator->free(c);
      }
      break;
    default:
      break;
  }
  // A freed value holds nothing, so freeing it again is harmless.
  value->string = JsonString{nullptr, 0};
  // Clearing the string must also blank a real or a container pointer held in the same place, so
  // it has to be at least as large as either.
  static_assert(sizeof(JsonString) >= sizeof(double) && sizeof(JsonString) >= sizeof(void*));
  return kJsonOk;
}
