#pragma once

// The JSON element family: compose root 134 with object (130), value (131)
// and text (132) members, and parse root 136 with object readers (137),
// value readers (138) and text comparisons (139). The MQTT JSON elements
// reach the roots only through the three document functions below, each of
// which holds the root's mutex and takes no other lock inside it.

#include <cstdint>

#include "core/tag_model.h"
#include "platform/json/json.h"
#include "platform/os_buffer.h"
#include "platform/os_thread.h"

constexpr uint8_t kJsonObjectMember = 130;
constexpr uint8_t kJsonValueMember = 131;
constexpr uint8_t kJsonTextMember = 132;
constexpr uint8_t kJsonComposeRoot = 134;
constexpr uint8_t kJsonParseRoot = 136;
constexpr uint8_t kJsonObjectReader = 137;
constexpr uint8_t kJsonValueReader = 138;
constexpr uint8_t kJsonTextCompare = 139;

// The text a document may grow to before json_doc_to_text gives up.
constexpr uint32_t kJsonDocTextMax = 10000;
constexpr uint32_t kJsonDocTextStep = 100;

// Slot 1 bits of the readers: a timeout runs (8), a result waits (9).
constexpr uint32_t kJsonReaderValid = 1u << 8;
constexpr uint32_t kJsonReaderPending = 1u << 9;

// Called with the element's own tag and the JSON value it fills or reads.
using JsonElemCallback = void (*)(TagHeader* tag, JsonValue* value);

// The family's process-wide allocator: zeroed blocks from calloc, free.
[[nodiscard]] void* json_hook_alloc(size_t size);
void json_hook_free(void* memory);
// The allocator every family operation passes; empty before registration.
const JsonAllocator* json_elem_allocator();

// Family handlers, shared by the eight type records.
void elem_json_count(uint8_t code);
void elem_json_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
[[nodiscard]] TagHeader* elem_json_bind(TagConfig cfg);
void elem_json_exec(TagHeader* tag, uint32_t now);
uint8_t elem_json_out_filter(TagHeader* tag, uint8_t output);
void elem_json_mutex_init(OsMutex* mutex);
// Registers 130, 131, 132, 134, 137, 138, 139 and 136 and installs the allocator.
void elem_json_register();

// Callbacks that fill a composed document.
void json_compose_root_children(TagHeader* tag, JsonValue* value);
void json_compose_object_member(TagHeader* tag, JsonValue* value);
void json_compose_value_member(TagHeader* tag, JsonValue* value);
void json_compose_text_member(TagHeader* tag, JsonValue* value);
// The compose root above a member, whose rebuild flag it sets; none when the
// wiring leads nowhere.
TagHeader* json_find_compose_root(TagHeader* tag);

// Callbacks that read a parsed tree.
void json_parse_root_children(TagHeader* tag, JsonValue* value);
void json_parse_object_member(TagHeader* tag, JsonValue* value);
void json_parse_value_member(TagHeader* tag, JsonValue* value);
void json_parse_text_compare(TagHeader* tag, JsonValue* value);

// 1 with the build time of the root's document; 0 when the tag is no compose
// root, holds no document or time is none.
[[nodiscard]] uint8_t json_doc_time_get(TagHeader* root, uint32_t* time);
// 1 when the document was written compact, NUL-terminated, at the start of
// the buffer's unread content (grown by 100 bytes a try up to 10000); 0 when
// the tag is no compose root, holds no document, the buffer has no content or
// the text does not fit.
[[nodiscard]] uint8_t json_doc_to_text(TagHeader* root, OsBuffer* buffer);
// Parses the NUL-terminated text and runs the parse root's readers on it;
// nothing happens unless the tag is a parse root and the text is valid JSON.
void json_parse_into(TagHeader* root, const char* text);
