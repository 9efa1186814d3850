#pragma once

// The JSON element family: compose root 134 with object (130), value (131)
// and text (132) members, and parse root 136 with object readers (137),
// value readers (138) and text comparisons (139). The MQTT JSON elements
// reach the roots only through the three document functions below, each of
// which holds the root's mutex and takes no other lock inside it.

#include <cstdint>

#include "core/tag_model.h"
#include "platform/os_buffer.h"

// The text a document may grow to before json_doc_to_text gives up.
constexpr uint32_t kJsonDocTextMax = 10000;
constexpr uint32_t kJsonDocTextStep = 100;

// Registers 130, 131, 132, 134, 137, 138, 139 and 136 and installs the allocator.
void elem_json_register();

// The compose root above a member, whose rebuild flag it sets; none when the
// wiring leads nowhere.
TagHeader* json_find_compose_root(TagHeader* tag);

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
