// OPC UA binary encoding of any UA_TYPES row.
#pragma once

#include <cstdint>
#include <vector>

#include "core/byte_cursor.h"
#include "libs/uastack/ua_types.h"

// Nesting of variants, extension objects and diagnostic infos a decoder follows.
constexpr int kUaMaxDecodeDepth = 32;

// Appends the encoding of src to out.
[[nodiscard]] UA_StatusCode UA_encodeBinary(const void *src, const UA_DataType *type, std::vector<uint8_t> *out);
// Decodes one value at the cursor into dst (zeroed first). On failure dst
// holds nothing that needs freeing and the answer is BadDecodingError.
[[nodiscard]] UA_StatusCode UA_decodeBinary(ByteCursor &cur, void *dst, const UA_DataType *type);

// The row whose Default Binary encoding id (ns=0) is id, or null.
const UA_DataType *UA_findDataTypeByBinaryId(const UA_NodeId *id);

void ua_put_u16(std::vector<uint8_t> *out, uint16_t v);
void ua_put_u32(std::vector<uint8_t> *out, uint32_t v);
void ua_set_u32(std::vector<uint8_t> *out, size_t at, uint32_t v);
