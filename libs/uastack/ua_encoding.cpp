// OPC UA binary encoding: little-endian, length-prefixed, masks for the
// optional fields. Decoders check every length against the bytes left.
#include "libs/uastack/ua_encoding.h"

#include <cstring>

namespace {

// Turns typed UA values into a byte vector and reads them back from a byte cursor, steered by the
// UA_DataType description of each value. UA_encodeBinary and UA_decodeBinary are the entry points;
// they hand over to enc_value and dec_value, which switch on the type's builtin number and recurse
// through arrays, extension objects, variants and structure members. Encoding appends to one
// shared vector and reports trouble through a status that is set on error and not reset. Decoding
// returns false on failure, and each decoder releases what it allocated before it does so, so
// callers free only what was completed earlier. Each encoder and its decoder must keep the same
// field order and masks.
void put_bytes(std::vector<uint8_t> *out, const void *p, size_t n) {
  auto *b = static_cast<const uint8_t *>(p);
  out->insert(out->end(), b, b + n);
}
void put_u8(std::vector<uint8_t> *out, uint8_t v) { out->push_back(v); }
// The low half goes first, which keeps the whole value little-endian: 0x0000000100000002 becomes
// 02 00 00 00 01 00 00 00.
void put_u64(std::vector<uint8_t> *out, uint64_t v) {
  ua_put_u32(out, static_cast<uint32_t>(v));
  ua_put_u32(out, static_cast<uint32_t>(v >> 32));
}

[[nodiscard]] bool get_u64(ByteCursor &c, uint64_t *out) {
  uint32_t lo = 0, hi = 0;
  bool ok = byte_cursor_u32le(c, &lo) && byte_cursor_u32le(c, &hi);
  *out = (static_cast<uint64_t>(hi) << 32) | lo;
  return ok;
}

// String: Int32 length (-1 null), then the bytes.
void enc_string(const UA_String *s, std::vector<uint8_t> *out) {
  // Null and empty stay distinct on the wire. No data and no length gives -1, while an empty
  // string whose data pointer is set falls through and gives length 0 with no bytes.
  if (s->data == nullptr && s->length == 0) {
    ua_put_u32(out, 0xFFFFFFFFu);
    return;
  }
  ua_put_u32(out, static_cast<uint32_t>(s->length));
  if (s->length) put_bytes(out, s->data, s->length);
}

[[nodiscard]] bool dec_string(ByteCursor &c, UA_String *s) {
  *s = UA_String{0, nullptr};
  int32_t len = 0;
  if (!byte_cursor_i32le(c, &len)) return false;
  if (len < 0) return len == -1;  // other negative lengths are invalid
  std::span<const uint8_t> view;
  if (!byte_cursor_bytes(c, static_cast<size_t>(len), &view)) return false;
  if (len == 0) {
    s->data = static_cast<UA_Byte *>(UA_EMPTY_ARRAY_SENTINEL);
    return true;
  }
  s->data = static_cast<UA_Byte *>(UA_malloc(view.size()));
  if (!s->data) return false;
  std::memcpy(s->data, view.data(), view.size());
  s->length = view.size();
  return true;
}

// The first three fields are little-endian numbers, but data4 is copied byte for byte in its
// stored order, giving 16 bytes in all.
void enc_guid(const UA_Guid *g, std::vector<uint8_t> *out) {
  ua_put_u32(out, g->data1);
  ua_put_u16(out, g->data2);
  ua_put_u16(out, g->data3);
  put_bytes(out, g->data4, 8);
}

[[nodiscard]] bool dec_guid(ByteCursor &c, UA_Guid *g) {
  std::span<const uint8_t> v;
  bool ok = byte_cursor_u32le(c, &g->data1) && byte_cursor_u16le(c, &g->data2) &&
            byte_cursor_u16le(c, &g->data3) && byte_cursor_bytes(c, 8, &v);
  if (ok) std::memcpy(g->data4, v.data(), 8);
  return ok;
}

// NodeId: encoding byte (0 two-byte, 1 four-byte, 2 numeric, 3 string,
// 4 guid, 5 byte string; 0x80/0x40 for expanded ids), namespace, identifier.
void enc_nodeid(const UA_NodeId *n, uint8_t flags, std::vector<uint8_t> *out) {
  switch (n->identifierType) {
    case UA_NODEIDTYPE_NUMERIC:
      // The shortest form that fits is chosen. Namespace 0, id 255 gives 00 FF; namespace 0, id
      // 256 gives 01 00 00 01; namespace 300, id 5 needs the numeric form 02 2C 01 05 00 00 00.
      // The flags are or-ed into the first byte in each form.
      if (n->namespaceIndex == 0 && n->identifier.numeric <= 0xFF) {
        put_u8(out, 0x00 | flags);
        put_u8(out, static_cast<uint8_t>(n->identifier.numeric));
      } else if (n->namespaceIndex <= 0xFF && n->identifier.numeric <= 0xFFFF) {
        put_u8(out, 0x01 | flags);
        put_u8(out, static_cast<uint8_t>(n->namespaceIndex));
        ua_put_u16(out, static_cast<uint16_t>(n->identifier.numeric));
      } else {
        put_u8(out, 0x02 | flags);
        ua_put_u16(out, n->namespaceIndex);
        ua_put_u32(out, n->identifier.numeric);
      }
      return;
    case UA_NODEIDTYPE_STRING:
      put_u8(out, 0x03 | flags);
      ua_put_u16(out, n->namespaceIndex);
      enc_string(&n->identifier.string, out);
      return;
    case UA_NODEIDTYPE_GUID:
      put_u8(out, 0x04 | flags);
      ua_put_u16(out, n->namespaceIndex);
      enc_guid(&n->identifier.guid, out);
      return;
    case UA_NODEIDTYPE_BYTESTRING:
      put_u8(out, 0x05 | flags);
      ua_put_u16(out, n->namespaceIndex);
      enc_string(&n->identifier.byteString, out);
      return;
  }
}

[[nodiscard]] bool dec_nodeid_body(ByteCursor &c, uint8_t kind, UA_NodeId *n) {
  *n = UA_NodeId{};
  switch (kind) {
    case 0: {
      uint8_t id = 0;
      if (!byte_cursor_u8(c, &id)) return false;
      n->identifier.numeric = id;
      return true;
    }
    case 1: {
      uint8_t ns = 0;
      uint16_t id = 0;
      if (!byte_cursor_u8(c, &ns) || !byte_cursor_u16le(c, &id)) return false;
      n->namespaceIndex = ns;
      n->identifier.numeric = id;
      return true;
    }
    case 2:
      return byte_cursor_u16le(c, &n->namespaceIndex) && byte_cursor_u32le(c, &n->identifier.numeric);
    case 3:
    case 5:
      if (!byte_cursor_u16le(c, &n->namespaceIndex)) return false;
      n->identifierType = kind == 3 ? UA_NODEIDTYPE_STRING : UA_NODEIDTYPE_BYTESTRING;
      if (!dec_string(c, &n->identifier.string)) {
        n->identifierType = UA_NODEIDTYPE_NUMERIC;
        n->identifier.numeric = 0;
        return false;
      }
      return true;
    case 4:
      if (!byte_cursor_u16le(c, &n->namespaceIndex)) return false;
      n->identifierType = UA_NODEIDTYPE_GUID;
      return dec_guid(c, &n->identifier.guid);
    default:
      return false;
  }
}

[[nodiscard]] bool dec_nodeid(ByteCursor &c, UA_NodeId *n) {
  uint8_t kind = 0;
  if (!byte_cursor_u8(c, &kind)) return false;
  return dec_nodeid_body(c, kind, n);
}

// Declared ahead because the encoders for arrays, extension objects and variants call it, and it
// calls them in turn.
void enc_value(const void *src, const UA_DataType *type, std::vector<uint8_t> *out, UA_StatusCode *rv);

void enc_array(const void *p, size_t n, const UA_DataType *type, std::vector<uint8_t> *out,
               UA_StatusCode *rv) {
  // A null pointer is written as a null array (-1) whatever n says. An empty array needs a
  // non-null pointer, such as the sentinel, to be written as count 0.
  if (p == nullptr) {
    ua_put_u32(out, 0xFFFFFFFFu);
    return;
  }
  if (n > 0x7FFFFFFF) {
    *rv = UA_STATUSCODE_BADENCODINGLIMITSEXCEEDED;
    return;
  }
  ua_put_u32(out, static_cast<uint32_t>(n));
  auto *b = static_cast<const uint8_t *>(p);
  // The loop stops at the first element that sets an error; the bytes written up to then stay in
  // the vector.
  for (size_t i = 0; i < n && *rv == UA_STATUSCODE_GOOD; ++i) enc_value(b + i * type->memSize, type, out, rv);
}

// ExtensionObject: type id, encoding byte (0 none, 1 binary body), Int32 body
// length, body.
void enc_extension(const UA_ExtensionObject *e, std::vector<uint8_t> *out, UA_StatusCode *rv) {
  switch (e->encoding) {
    case UA_EXTENSIONOBJECT_ENCODED_NOBODY:
      enc_nodeid(&e->content.encoded.typeId, 0, out);
      put_u8(out, 0);
      return;
    case UA_EXTENSIONOBJECT_ENCODED_BYTESTRING:
    case UA_EXTENSIONOBJECT_ENCODED_XML:
      enc_nodeid(&e->content.encoded.typeId, 0, out);
      // Both forms hold a body that is already encoded, so it is written as it is and only this
      // byte tells them apart.
      put_u8(out, e->encoding == UA_EXTENSIONOBJECT_ENCODED_XML ? 2 : 1);
      enc_string(&e->content.encoded.body, out);
      return;
    case UA_EXTENSIONOBJECT_DECODED:
    case UA_EXTENSIONOBJECT_DECODED_NODELETE: {
      const UA_DataType *t = e->content.decoded.type;
      if (!t || !e->content.decoded.data) {
        put_u8(out, 0);  // null type id, no body
        put_u8(out, 0);
        return;
      }
      // The type is named by its numeric binary encoding id in namespace 0, the same key
      // UA_findDataTypeByBinaryId uses to recognise it when decoding.
      UA_NodeId id = UA_NODEID_NUMERIC(0, t->binaryEncodingId);
      enc_nodeid(&id, 0, out);
      put_u8(out, 1);
      // The body length is unknown until the body is written, so four bytes are reserved and
      // filled in afterwards. An index is kept rather than a pointer because the vector may
      // reallocate as it grows.
      size_t at = out->size();
      ua_put_u32(out, 0);
      enc_value(e->content.decoded.data, t, out, rv);
      // The length leaves out its own four bytes: with the field at 10 and a 5-byte body the size
      // is 19, and 19 - 10 - 4 = 5.
      ua_set_u32(out, at, static_cast<uint32_t>(out->size() - at - 4));
      return;
    }
  }
}

// Variant: mask (low 6 bits the built-in id, 0x80 array, 0x40 dimensions),
// value or Int32 count + values, then Int32 count + dimensions.
void enc_variant(const UA_Variant *v, std::vector<uint8_t> *out, UA_StatusCode *rv) {
  if (!v->type) {
    put_u8(out, 0);
    return;
  }
  const UA_DataType *t = v->type;
  bool wrap = t->builtin == 0;  // structures travel as extension objects
  // 22 is the built-in id of ExtensionObject. Other types keep their own id, so an Int32 array (id
  // 6) with dimensions gets the mask 0x06 | 0x80 | 0x40 = 0xC6.
  uint8_t id = wrap ? 22 : t->builtin;
  bool scalar = UA_Variant_isScalar(v);
  uint8_t mask = id;
  if (!scalar) mask |= 0x80;
  // Dimensions are announced only together with the array bit, since dec_variant refuses 0x40
  // without 0x80.
  if (!scalar && v->arrayDimensionsSize > 0) mask |= 0x40;
  put_u8(out, mask);
  auto enc_one = [&](const void *p) {
    if (wrap) {
      UA_ExtensionObject e{};
      // The temporary wrapper only borrows the value. The const_cast is needed because the data
      // field is not const; the encoder just reads through it.
      e.encoding = UA_EXTENSIONOBJECT_DECODED_NODELETE;
      e.content.decoded.type = t;
      e.content.decoded.data = const_cast<void *>(p);
      enc_extension(&e, out, rv);
    } else {
      enc_value(p, t, out, rv);
    }
  };
  if (scalar) {
    enc_one(v->data);
    return;
  }
  if (v->arrayLength > 0x7FFFFFFF) {
    *rv = UA_STATUSCODE_BADENCODINGLIMITSEXCEEDED;
    return;
  }
  ua_put_u32(out, static_cast<uint32_t>(v->arrayLength));
  auto *b = static_cast<const uint8_t *>(v->data);
  for (size_t i = 0; i < v->arrayLength && *rv == UA_STATUSCODE_GOOD; ++i) enc_one(b + i * t->memSize);
  if (mask & 0x40) enc_array(v->arrayDimensions, v->arrayDimensionsSize, &UA_TYPES[UA_TYPES_UINT32], out, rv);
}

void enc_value(const void *src, const UA_DataType *type, std::vector<uint8_t> *out, UA_StatusCode *rv) {
  // The numbers are the OPC UA built-in type ids, grouped by how they are stored and sent; 0 marks
  // a structure described by its member table.
  switch (type->builtin) {
    case 1:
      // Normalises any true value to 1 on the wire; the decoder likewise takes any non-zero byte
      // as true.
      put_u8(out, *static_cast<const UA_Boolean *>(src) ? 1 : 0);
      return;
    case 2:
    case 3:
      put_bytes(out, src, 1);
      return;
    case 4:
    case 5: {
      uint16_t v;
      std::memcpy(&v, src, 2);
      ua_put_u16(out, v);
      return;
    }
    case 6:
    case 7:
    case 10:
    case 19: {
      uint32_t v;
      // The raw 32 bits are copied, so signed, unsigned, Float and status code values share one
      // path. The shifts in ua_put_u32 then fix the byte order whatever the host uses.
      std::memcpy(&v, src, 4);
      ua_put_u32(out, v);
      return;
    }
    case 8:
    case 9:
    case 11:
    case 13: {
      uint64_t v;
      std::memcpy(&v, src, 8);
      put_u64(out, v);
      return;
    }
    case 12:
    case 15:
    case 16:
      enc_string(static_cast<const UA_String *>(src), out);
      return;
    case 14:
      enc_guid(static_cast<const UA_Guid *>(src), out);
      return;
    case 17:
      enc_nodeid(static_cast<const UA_NodeId *>(src), 0, out);
      return;
    case 18: {
      auto *e = static_cast<const UA_ExpandedNodeId *>(src);
      uint8_t flags = 0;
      // The pointer decides, not the length, so an empty but non-null namespace URI is still sent,
      // with length 0. The optional parts follow the node id in this fixed order, URI first.
      if (e->namespaceUri.data) flags |= 0x80;
      if (e->serverIndex) flags |= 0x40;
      enc_nodeid(&e->nodeId, flags, out);
      if (flags & 0x80) enc_string(&e->namespaceUri, out);
      if (flags & 0x40) ua_put_u32(out, e->serverIndex);
      return;
    }
    case 20: {
      auto *q = static_cast<const UA_QualifiedName *>(src);
      ua_put_u16(out, q->namespaceIndex);
      enc_string(&q->name, out);
      return;
    }
    case 21: {  // mask 0x01 locale, 0x02 text
      auto *l = static_cast<const UA_LocalizedText *>(src);
      // A null part is left out altogether, while an empty non-null one is announced in the mask
      // and sent with length 0.
      uint8_t mask = (l->locale.data ? 0x01 : 0) | (l->text.data ? 0x02 : 0);
      put_u8(out, mask);
      if (mask & 0x01) enc_string(&l->locale, out);
      if (mask & 0x02) enc_string(&l->text, out);
      return;
    }
    case 22:
      enc_extension(static_cast<const UA_ExtensionObject *>(src), out, rv);
      return;
    case 23: {  // mask: 0x01 value, 0x02 status, 0x04/0x08 source/server time, 0x10/0x20 picoseconds
      auto *d = static_cast<const UA_DataValue *>(src);
      uint8_t mask = (d->hasValue ? 0x01 : 0) | (d->hasStatus ? 0x02 : 0) |
                     (d->hasSourceTimestamp ? 0x04 : 0) | (d->hasServerTimestamp ? 0x08 : 0) |
                     (d->hasSourcePicoseconds ? 0x10 : 0) | (d->hasServerPicoseconds ? 0x20 : 0);
      put_u8(out, mask);
      if (mask & 0x01) enc_variant(&d->value, out, rv);
      if (mask & 0x02) ua_put_u32(out, d->status);
      // The field order differs from the bit order: each picoseconds field directly follows its
      // own timestamp. Mask 0x3C therefore gives source time, source picoseconds, server time,
      // server picoseconds, and the decoder must read them the same way.
      if (mask & 0x04) put_u64(out, static_cast<uint64_t>(d->sourceTimestamp));
      if (mask & 0x10) ua_put_u16(out, d->sourcePicoseconds);
      if (mask & 0x08) put_u64(out, static_cast<uint64_t>(d->serverTimestamp));
      if (mask & 0x20) ua_put_u16(out, d->serverPicoseconds);
      return;
    }
    case 24:
      enc_variant(static_cast<const UA_Variant *>(src), out, rv);
      return;
    case 25: {  // mask: symbolic id, namespace, localized text, locale, info, inner status, inner info
      auto *d = static_cast<const UA_DiagnosticInfo *>(src);
      uint8_t mask = (d->hasSymbolicId ? 0x01 : 0) | (d->hasNamespaceUri ? 0x02 : 0) |
                     (d->hasLocalizedText ? 0x04 : 0) | (d->hasLocale ? 0x08 : 0) |
                     (d->hasAdditionalInfo ? 0x10 : 0) | (d->hasInnerStatusCode ? 0x20 : 0) |
                     (d->hasInnerDiagnosticInfo && d->innerDiagnosticInfo ? 0x40 : 0);
      put_u8(out, mask);
      if (mask & 0x01) ua_put_u32(out, static_cast<uint32_t>(d->symbolicId));
      if (mask & 0x02) ua_put_u32(out, static_cast<uint32_t>(d->namespaceUri));
      // The locale goes before the localized text although its mask bit is the higher one;
      // dec_value reads them in the same order.
      if (mask & 0x08) ua_put_u32(out, static_cast<uint32_t>(d->locale));
      if (mask & 0x04) ua_put_u32(out, static_cast<uint32_t>(d->localizedText));
      if (mask & 0x10) enc_string(&d->additionalInfo, out);
      if (mask & 0x20) ua_put_u32(out, d->innerStatusCode);
      if (mask & 0x40) enc_value(d->innerDiagnosticInfo, type, out, rv);
      return;
    }
    case 0: {
      auto *b = static_cast<const uint8_t *>(src);
      // Members are sent in table order with no tags or padding, so the order of the member table
      // is the wire format.
      for (size_t i = 0; i < type->membersSize && *rv == UA_STATUSCODE_GOOD; ++i) {
        const UA_DataTypeMember &m = type->members[i];
        const UA_DataType *mt = &UA_TYPES[m.memberTypeIndex];
        if (m.isArray) {
          // An array member is stored as a size_t count directly followed by the element pointer,
          // and the member offset points at the count. The decoder fills the same two slots.
          size_t n = *reinterpret_cast<const size_t *>(b + m.offset);
          const void *p = *reinterpret_cast<void *const *>(b + m.offset + sizeof(size_t));
          enc_array(p, n, mt, out, rv);
        } else {
          enc_value(b + m.offset, mt, out, rv);
        }
      }
      return;
    }
    default:
      *rv = UA_STATUSCODE_BADENCODINGERROR;
      return;
  }
}

[[nodiscard]] bool dec_value(ByteCursor &c, void *dst, const UA_DataType *type, int depth);

[[nodiscard]] bool dec_array(ByteCursor &c, void **p, size_t *n, const UA_DataType *type, int depth) {
  *p = nullptr;
  *n = 0;
  int32_t len = 0;
  if (!byte_cursor_i32le(c, &len)) return false;
  if (len < 0) return len == -1;
  if (len == 0) {
    *p = UA_EMPTY_ARRAY_SENTINEL;
    return true;
  }
  // Every encoded element takes at least one byte: a count beyond the bytes
  // left is a lie and must not size an allocation.
  if (static_cast<size_t>(len) > byte_cursor_left(c)) {
    c.failed = true;
    return false;
  }
  void *arr = UA_Array_new(static_cast<size_t>(len), type);
  if (!arr) return false;
  auto *b = static_cast<uint8_t *>(arr);
  for (int32_t i = 0; i < len; ++i) {
    if (!dec_value(c, b + static_cast<size_t>(i) * type->memSize, type, depth)) {
      UA_Array_delete(arr, static_cast<size_t>(i), type);
      return false;
    }
  }
  *p = arr;
  *n = static_cast<size_t>(len);
  return true;
}

[[nodiscard]] bool dec_extension(ByteCursor &c, UA_ExtensionObject *e, int depth) {
  *e = UA_ExtensionObject{};
  UA_NodeId typeId{};
  uint8_t enc = 0;
  if (!dec_nodeid(c, &typeId) || !byte_cursor_u8(c, &enc)) {
    UA_NodeId_deleteMembers(&typeId);
    return false;
  }
  if (enc == 0) {
    e->encoding = UA_EXTENSIONOBJECT_ENCODED_NOBODY;
    e->content.encoded.typeId = typeId;
    return true;
  }
  if (enc != 1 && enc != 2) {
    UA_NodeId_deleteMembers(&typeId);
    c.failed = true;
    return false;
  }
  const UA_DataType *t = enc == 1 ? UA_findDataTypeByBinaryId(&typeId) : nullptr;
  if (t) {
    int32_t len = 0;
    if (!byte_cursor_i32le(c, &len) || len < 0 || static_cast<size_t>(len) > byte_cursor_left(c)) {
      c.failed = true;
      return false;
    }
    ByteCursor body = byte_cursor_make(byte_cursor_here(c), static_cast<size_t>(len));
    void *data = UA_new(t);
    if (!data || !dec_value(body, data, t, depth + 1)) {
      UA_free(data);
      c.failed = true;
      return false;
    }
    byte_cursor_skip(c, static_cast<size_t>(len));
    e->encoding = UA_EXTENSIONOBJECT_DECODED;
    e->content.decoded.type = t;
    e->content.decoded.data = data;
    return true;
  }
  e->encoding = enc == 1 ? UA_EXTENSIONOBJECT_ENCODED_BYTESTRING : UA_EXTENSIONOBJECT_ENCODED_XML;
  e->content.encoded.typeId = typeId;
  if (!dec_string(c, &e->content.encoded.body)) {
    UA_NodeId_deleteMembers(&e->content.encoded.typeId);
    *e = UA_ExtensionObject{};
    return false;
  }
  return true;
}

[[nodiscard]] bool dec_variant(ByteCursor &c, UA_Variant *v, int depth) {
  *v = UA_Variant{};
  uint8_t mask = 0;
  if (!byte_cursor_u8(c, &mask)) return false;
  uint8_t id = mask & 0x3F;
  if (id == 0) return (mask & 0xC0) == 0 || (c.failed = true, false);
  if (id > 25) {
    c.failed = true;
    return false;
  }
  const UA_DataType *t = &UA_TYPES[id - 1];
  if (!(mask & 0x80)) {
    if (mask & 0x40) {
      c.failed = true;
      return false;
    }
    void *data = UA_new(t);
    if (!data) return false;
    if (!dec_value(c, data, t, depth + 1)) {
      UA_free(data);
      return false;
    }
    // A known structure in an extension object is handed out as itself.
    if (id == 22) {
      auto *e = static_cast<UA_ExtensionObject *>(data);
      if (e->encoding == UA_EXTENSIONOBJECT_DECODED) {
        v->type = e->content.decoded.type;
        v->data = e->content.decoded.data;
        UA_free(data);
        return true;
      }
    }
    v->type = t;
    v->data = data;
    return true;
  }
  size_t n = 0;
  if (!dec_array(c, &v->data, &n, t, depth + 1)) return false;
  if (!v->data) v->data = UA_EMPTY_ARRAY_SENTINEL;  // a null array is read as empty
  v->type = t;
  v->arrayLength = n;
  if (mask & 0x40) {
    void *dims = nullptr;
    size_t dn = 0;
    if (!dec_array(c, &dims, &dn, &UA_TYPES[UA_TYPES_INT32], depth + 1)) {
      UA_Variant_deleteMembers(v);
      return false;
    }
    v->arrayDimensions = static_cast<UA_UInt32 *>(dims == UA_EMPTY_ARRAY_SENTINEL ? nullptr : dims);
    v->arrayDimensionsSize = v->arrayDimensions ? dn : 0;
  }
  return true;
}

[[nodiscard]] bool dec_value(ByteCursor &c, void *dst, const UA_DataType *type, int depth) {
  if (depth > kUaMaxDecodeDepth) {
    c.failed = true;
    return false;
  }
  switch (type->builtin) {
    case 1: {
      uint8_t b = 0;
      bool ok = byte_cursor_u8(c, &b);
      *static_cast<UA_Boolean *>(dst) = b != 0;
      return ok;
    }
    case 2:
    case 3: {
      uint8_t b = 0;
      bool ok = byte_cursor_u8(c, &b);
      std::memcpy(dst, &b, 1);
      return ok;
    }
    case 4:
    case 5: {
      uint16_t v = 0;
      bool ok = byte_cursor_u16le(c, &v);
      std::memcpy(dst, &v, 2);
      return ok;
    }
    case 6:
    case 7:
    case 10:
    case 19: {
      uint32_t v = 0;
      bool ok = byte_cursor_u32le(c, &v);
      std::memcpy(dst, &v, 4);
      return ok;
    }
    case 8:
    case 9:
    case 11:
    case 13: {
      uint64_t v = 0;
      bool ok = get_u64(c, &v);
      std::memcpy(dst, &v, 8);
      return ok;
    }
    case 12:
    case 15:
    case 16:
      return dec_string(c, static_cast<UA_String *>(dst));
    case 14:
      return dec_guid(c, static_cast<UA_Guid *>(dst));
    case 17:
      return dec_nodeid(c, static_cast<UA_NodeId *>(dst));
    case 18: {
      auto *e = static_cast<UA_ExpandedNodeId *>(dst);
      uint8_t kind = 0;
      if (!byte_cursor_u8(c, &kind) || !dec_nodeid_body(c, kind & 0x3F, &e->nodeId)) return false;
      if ((kind & 0x80) && !dec_string(c, &e->namespaceUri)) {
        UA_NodeId_deleteMembers(&e->nodeId);
        return false;
      }
      if ((kind & 0x40) && !byte_cursor_u32le(c, &e->serverIndex)) {
        UA_ExpandedNodeId_deleteMembers(e);
        return false;
      }
      return true;
    }
    case 20: {
      auto *q = static_cast<UA_QualifiedName *>(dst);
      return byte_cursor_u16le(c, &q->namespaceIndex) && dec_string(c, &q->name);
    }
    case 21: {
      auto *l = static_cast<UA_LocalizedText *>(dst);
      uint8_t mask = 0;
      if (!byte_cursor_u8(c, &mask)) return false;
      if ((mask & 0x01) && !dec_string(c, &l->locale)) return false;
      if ((mask & 0x02) && !dec_string(c, &l->text)) {
        UA_LocalizedText_deleteMembers(l);
        return false;
      }
      return true;
    }
    case 22:
      return dec_extension(c, static_cast<UA_ExtensionObject *>(dst), depth);
    case 23: {
      auto *d = static_cast<UA_DataValue *>(dst);
      uint8_t mask = 0;
      if (!byte_cursor_u8(c, &mask)) return false;
      d->hasValue = mask & 0x01;
      d->hasStatus = mask & 0x02;
      d->hasSourceTimestamp = mask & 0x04;
      d->hasServerTimestamp = mask & 0x08;
      d->hasSourcePicoseconds = mask & 0x10;
      d->hasServerPicoseconds = mask & 0x20;
      if (d->hasValue && !dec_variant(c, &d->value, depth)) {
        *d = UA_DataValue{};
        return false;
      }
      uint64_t t = 0;
      bool ok = true;
      if (d->hasStatus) ok = ok && byte_cursor_u32le(c, &d->status);
      if (d->hasSourceTimestamp) { ok = ok && get_u64(c, &t); d->sourceTimestamp = static_cast<UA_DateTime>(t); }
      if (d->hasSourcePicoseconds) ok = ok && byte_cursor_u16le(c, &d->sourcePicoseconds);
      if (d->hasServerTimestamp) { ok = ok && get_u64(c, &t); d->serverTimestamp = static_cast<UA_DateTime>(t); }
      if (d->hasServerPicoseconds) ok = ok && byte_cursor_u16le(c, &d->serverPicoseconds);
      if (!ok) UA_DataValue_deleteMembers(d);
      return ok;
    }
    case 24:
      return dec_variant(c, static_cast<UA_Variant *>(dst), depth);
    case 25: {
      auto *d = static_cast<UA_DiagnosticInfo *>(dst);
      uint8_t mask = 0;
      if (!byte_cursor_u8(c, &mask)) return false;
      d->hasSymbolicId = mask & 0x01;
      d->hasNamespaceUri = mask & 0x02;
      d->hasLocalizedText = mask & 0x04;
      d->hasLocale = mask & 0x08;
      d->hasAdditionalInfo = mask & 0x10;
      d->hasInnerStatusCode = mask & 0x20;
      d->hasInnerDiagnosticInfo = mask & 0x40;
      bool ok = true;
      if (d->hasSymbolicId) ok = ok && byte_cursor_i32le(c, &d->symbolicId);
      if (d->hasNamespaceUri) ok = ok && byte_cursor_i32le(c, &d->namespaceUri);
      if (d->hasLocale) ok = ok && byte_cursor_i32le(c, &d->locale);
      if (d->hasLocalizedText) ok = ok && byte_cursor_i32le(c, &d->localizedText);
      if (ok && d->hasAdditionalInfo) ok = dec_string(c, &d->additionalInfo);
      if (ok && d->hasInnerStatusCode) ok = byte_cursor_u32le(c, &d->innerStatusCode);
      if (ok && d->hasInnerDiagnosticInfo) {
        d->innerDiagnosticInfo = static_cast<UA_DiagnosticInfo *>(UA_new(type));
        ok = d->innerDiagnosticInfo && dec_value(c, d->innerDiagnosticInfo, type, depth + 1);
      }
      if (!ok) UA_DiagnosticInfo_deleteMembers(d);
      return ok;
    }
    case 0: {
      auto *b = static_cast<uint8_t *>(dst);
      for (size_t i = 0; i < type->membersSize; ++i) {
        const UA_DataTypeMember &m = type->members[i];
        const UA_DataType *mt = &UA_TYPES[m.memberTypeIndex];
        bool ok;
        if (m.isArray)
          ok = dec_array(c, reinterpret_cast<void **>(b + m.offset + sizeof(size_t)),
                         reinterpret_cast<size_t *>(b + m.offset), mt, depth);
        else
          ok = dec_value(c, b + m.offset, mt, depth);
        if (!ok) {
          UA_deleteMembers(dst, type);
          return false;
        }
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void ua_put_u16(std::vector<uint8_t> *out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void ua_put_u32(std::vector<uint8_t> *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes that are already there and does not grow the vector, so at + 4 must not
// exceed its size.
void ua_set_u32(std::vector<uint8_t> *out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends to whatever the vector already holds. On an error the bytes written so far remain, so
// the caller must drop them.
UA_StatusCode UA_encodeBinary(const void *src, const UA_DataType *type, std::vector<uint8_t> *out) {
  UA_StatusCode rv = UA_STATUSCODE_GOOD;
  enc_value(src, type, out, &rv);
  return rv;
}

// On success the cursor stands just past the value, so several values can be decoded one after
// another; bytes left over are not an error. The caller owns what dst then holds.
UA_StatusCode UA_decodeBinary(ByteCursor &cur, void *dst, const UA_DataType *type) {
  UA_init(dst, type);
  if (!dec_value(cur, dst, type, 0)) {
    UA_init(dst, type);  // partial members were freed on the failing path
    // Some decoders return false without marking the cursor, so it is marked here for every
    // failure and the caller can rely on either signal.
    cur.failed = true;
    return UA_STATUSCODE_BADDECODINGERROR;
  }
  return UA_STATUSCODE_GOOD;
}

// Returns a pointer into the static type table, which must not be freed, or null when the id isn't
// known. Ids outside namespace 0 or of another kind are not looked up, and entries with encoding
// id 0 never match.
const UA_DataType *UA_findDataTypeByBinaryId(const UA_NodeId *id) {
  if (id->namespaceIndex != 0 || id->identifierType != UA_NODEIDTYPE_NUMERIC) return nullptr;
  for (const UA_DataType &t : UA_TYPES)
    if (t.binaryEncodingId != 0 && t.binaryEncodingId == id->identifier.numeric) return &t;
  return nullptr;
}
