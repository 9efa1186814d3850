// The type table and the generic functions that walk it.
#include "libs/uastack/ua_types.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

#include "libs/uastack/ua_type_members.inc"

// Builds a namespace 0 numeric id at compile time. Everything except the number stays zero from
// the value initialisation, and being constexpr lets the macros below use it inside the constant
// table.
constexpr UA_NodeId ns0(UA_UInt32 id) {
  UA_NodeId n{};
  n.identifier.numeric = id;
  return n;
}

}  // namespace

// KIND does three jobs: type id number, builtin code and, minus one, table index. Boolean has KIND
// 1 and lands at index 0; DiagnosticInfo has 25 and lands at 24. FREE says the value holds no
// pointers, so it may be copied and cleared bytewise.
#define BUILTIN_ROW(NAME, CTYPE, KIND, FREE) \
  {#NAME, ns0(KIND), static_cast<UA_UInt16>(sizeof(CTYPE)), static_cast<UA_UInt16>(KIND - 1), KIND, FREE, 0, 0, nullptr},
// Enums carry builtin code 6, the same as Int32, and take their memory size from UA_Int32. They
// hold no pointers and need no member list.
#define ENUM_ROW(NAME, INDEX, ID) \
  {#NAME, ns0(ID), sizeof(UA_Int32), INDEX, 6, true, 0, 0, nullptr},
// Builtin code 0 sends UA_copy and UA_deleteMembers into their member walk. The member count is
// derived from the k...Members array, so adding an entry there needs no change here, but the cast
// to UA_Byte limits a type to 255 members and the size cast limits a struct to 65535 bytes.
#define STRUCT_ROW(NAME, UPPER, ID, ENC)                                                    \
  {#NAME, ns0(ID), static_cast<UA_UInt16>(sizeof(UA_##NAME)), UA_TYPES_##UPPER, 0, false, ENC, \
   static_cast<UA_Byte>(sizeof(k##NAME##Members) / sizeof(UA_DataTypeMember)), k##NAME##Members},

// Rows are looked up by position, as in &UA_TYPES[m.memberTypeIndex], so a row's place must match
// its typeIndex. Inserting or moving a row means updating the UA_TYPES_ indexes too.
constexpr UA_DataType UA_TYPES[UA_TYPES_COUNT] = {
    BUILTIN_ROW(Boolean, UA_Boolean, 1, true)
    BUILTIN_ROW(SByte, UA_SByte, 2, true)
    BUILTIN_ROW(Byte, UA_Byte, 3, true)
    BUILTIN_ROW(Int16, UA_Int16, 4, true)
    BUILTIN_ROW(UInt16, UA_UInt16, 5, true)
    BUILTIN_ROW(Int32, UA_Int32, 6, true)
    BUILTIN_ROW(UInt32, UA_UInt32, 7, true)
    BUILTIN_ROW(Int64, UA_Int64, 8, true)
    BUILTIN_ROW(UInt64, UA_UInt64, 9, true)
    BUILTIN_ROW(Float, UA_Float, 10, true)
    BUILTIN_ROW(Double, UA_Double, 11, true)
    BUILTIN_ROW(String, UA_String, 12, false)
    BUILTIN_ROW(DateTime, UA_DateTime, 13, true)
    BUILTIN_ROW(Guid, UA_Guid, 14, true)
    BUILTIN_ROW(ByteString, UA_ByteString, 15, false)
    BUILTIN_ROW(XmlElement, UA_XmlElement, 16, false)
    BUILTIN_ROW(NodeId, UA_NodeId, 17, false)
    BUILTIN_ROW(ExpandedNodeId, UA_ExpandedNodeId, 18, false)
    BUILTIN_ROW(StatusCode, UA_StatusCode, 19, true)
    BUILTIN_ROW(QualifiedName, UA_QualifiedName, 20, false)
    BUILTIN_ROW(LocalizedText, UA_LocalizedText, 21, false)
    BUILTIN_ROW(ExtensionObject, UA_ExtensionObject, 22, false)
    BUILTIN_ROW(DataValue, UA_DataValue, 23, false)
    BUILTIN_ROW(Variant, UA_Variant, 24, false)
    BUILTIN_ROW(DiagnosticInfo, UA_DiagnosticInfo, 25, false)
    ENUM_ROW(NodeClass, UA_TYPES_NODECLASS, 257)
    ENUM_ROW(MessageSecurityMode, UA_TYPES_MESSAGESECURITYMODE, 302)
    ENUM_ROW(UserTokenType, UA_TYPES_USERTOKENTYPE, 303)
    ENUM_ROW(ApplicationType, UA_TYPES_APPLICATIONTYPE, 307)
    ENUM_ROW(SecurityTokenRequestType, UA_TYPES_SECURITYTOKENREQUESTTYPE, 315)
    ENUM_ROW(TimestampsToReturn, UA_TYPES_TIMESTAMPSTORETURN, 625)
    ENUM_ROW(BrowseDirection, UA_TYPES_BROWSEDIRECTION, 510)
    ENUM_ROW(MonitoringMode, UA_TYPES_MONITORINGMODE, 716)
    ENUM_ROW(ServerState, UA_TYPES_SERVERSTATE, 852)
    {"Duration", ns0(290), sizeof(UA_Double), UA_TYPES_DURATION, 11, true, 0, 0, nullptr},
    UA_STRUCT_ROWS
};

namespace {
// Compares each row's stored typeIndex with its real position. A struct row placed at position 40
// but carrying index 41 makes this return false and stops the build at the assertion below.
constexpr bool rows_in_index_order() {
  for (UA_UInt16 i = 0; i < UA_TYPES_COUNT; ++i)
    if (UA_TYPES[i].typeIndex != i) return false;
  return true;
}
}  // namespace
static_assert(rows_in_index_order(), "UA_TYPES rows must follow the UA_TYPES_ index order");
// The enum size matters because ENUM_ROW describes enums as UA_Int32, and the Guid size because
// ids are compared with memcmp over the whole struct, which padding bytes would upset.
static_assert(sizeof(UA_Boolean) == 1 && sizeof(UA_NodeClass) == 4 && sizeof(UA_Guid) == 16);

const UA_ObjectAttributes UA_ObjectAttributes_default = {};
// Starts from all zeros and sets only the fields whose useful default is not zero; the lambda runs
// once, during initialisation of the constant.
const UA_VariableAttributes UA_VariableAttributes_default = [] {
  UA_VariableAttributes a{};
  a.valueRank = -2;  // any
  a.accessLevel = UA_ACCESSLEVELMASK_READ;
  a.userAccessLevel = UA_ACCESSLEVELMASK_READ;
  a.dataType.identifier.numeric = 24;  // BaseDataType
  return a;
}();

// ---- memory -------------------------------------------------------------------
void *UA_malloc(size_t size) { return std::malloc(size); }
// The zero fill is relied on by UA_new and UA_Array_new: a fresh value has null pointers and zero
// lengths, so it can be passed to UA_deleteMembers before it is filled in.
void *UA_calloc(size_t count, size_t size) { return std::calloc(count, size); }
void *UA_realloc(void *p, size_t size) { return std::realloc(p, size); }
// Releases in this file go through here, so memory handed over to a value must come from the
// matching allocators above. Null is accepted.
void UA_free(void *p) { std::free(p); }

// ---- init / copy / delete ------------------------------------------------------
void UA_init(void *p, const UA_DataType *type) { std::memset(p, 0, type->memSize); }

// Returns one zeroed value on the heap, or null when memory runs out. Pair it with UA_delete,
// which releases the contents and then the block.
void *UA_new(const UA_DataType *type) { return UA_calloc(1, type->memSize); }

namespace {

[[nodiscard]] UA_StatusCode copy_bytes(const UA_String *src, UA_String *dst) {
  *dst = UA_String{0, nullptr};
  if (src->data == nullptr) return UA_STATUSCODE_GOOD;
  if (src->length == 0) {
    dst->data = static_cast<UA_Byte *>(UA_EMPTY_ARRAY_SENTINEL);
    return UA_STATUSCODE_GOOD;
  }
  dst->data = static_cast<UA_Byte *>(UA_malloc(src->length));
  if (!dst->data) return UA_STATUSCODE_BADOUTOFMEMORY;
  std::memcpy(dst->data, src->data, src->length);
  dst->length = src->length;
  return UA_STATUSCODE_GOOD;
}

// Skips the sentinel, which was never allocated, then resets the string. Because of the reset,
// calling it again on the same string does nothing.
void free_bytes(UA_String *s) {
  if (s->data != static_cast<UA_Byte *>(UA_EMPTY_ARRAY_SENTINEL)) UA_free(s->data);
  *s = UA_String{0, nullptr};
}

[[nodiscard]] UA_StatusCode copy_nodeid(const UA_NodeId *src, UA_NodeId *dst) {
  *dst = *src;
  switch (src->identifierType) {
    case UA_NODEIDTYPE_STRING:
    case UA_NODEIDTYPE_BYTESTRING:
      return copy_bytes(&src->identifier.string, &dst->identifier.string);
    case UA_NODEIDTYPE_NUMERIC:
    case UA_NODEIDTYPE_GUID:
      return UA_STATUSCODE_GOOD;
  }
  return UA_STATUSCODE_GOOD;
}

// Only string and byte string ids own memory. The identifier is a union, so the type must be
// checked before the string member is touched; the final reset leaves a zeroed id.
void free_nodeid(UA_NodeId *n) {
  switch (n->identifierType) {
    case UA_NODEIDTYPE_STRING:
    case UA_NODEIDTYPE_BYTESTRING:
      free_bytes(&n->identifier.string);
      break;
    case UA_NODEIDTYPE_NUMERIC:
    case UA_NODEIDTYPE_GUID:
      break;
  }
  *n = UA_NodeId{};
}

[[nodiscard]] UA_StatusCode copy_variant(const UA_Variant *src, UA_Variant *dst) {
  *dst = UA_Variant{};
  if (!src->type) return UA_STATUSCODE_GOOD;
  dst->type = src->type;
  dst->storageType = UA_VARIANT_DATA;
  UA_StatusCode rv = UA_STATUSCODE_GOOD;
  if (UA_Variant_isScalar(src)) {
    dst->data = UA_new(src->type);
    if (!dst->data) rv = UA_STATUSCODE_BADOUTOFMEMORY;
    else rv = UA_copy(src->data, dst->data, src->type);
  } else {
    rv = UA_Array_copy(src->data, src->arrayLength, &dst->data, src->type);
    if (rv == UA_STATUSCODE_GOOD) dst->arrayLength = src->arrayLength;
  }
  if (rv == UA_STATUSCODE_GOOD && src->arrayDimensionsSize > 0) {
    rv = UA_Array_copy(src->arrayDimensions, src->arrayDimensionsSize,
                       reinterpret_cast<void **>(&dst->arrayDimensions), &UA_TYPES[UA_TYPES_UINT32]);
    if (rv == UA_STATUSCODE_GOOD) dst->arrayDimensionsSize = src->arrayDimensionsSize;
  }
  return rv;
}

// Frees data and dimensions only when the variant owns them, that is when storageType is
// UA_VARIANT_DATA. Borrowed variants are just reset, leaving the memory to its owner.
void free_variant(UA_Variant *v) {
  if (v->type && v->storageType == UA_VARIANT_DATA) {
    // A scalar has arrayLength 0, so passing it to UA_Array_delete would free the block without
    // releasing what the value itself owns. UA_delete handles both.
    if (UA_Variant_isScalar(v)) UA_delete(v->data, v->type);
    else UA_Array_delete(v->data, v->arrayLength, v->type);
  }
  if (v->storageType == UA_VARIANT_DATA)
    UA_Array_delete(v->arrayDimensions, v->arrayDimensionsSize, &UA_TYPES[UA_TYPES_UINT32]);
  *v = UA_Variant{};
}

[[nodiscard]] UA_StatusCode copy_extension(const UA_ExtensionObject *src, UA_ExtensionObject *dst) {
  *dst = UA_ExtensionObject{};
  switch (src->encoding) {
    case UA_EXTENSIONOBJECT_ENCODED_NOBODY:
    case UA_EXTENSIONOBJECT_ENCODED_BYTESTRING:
    case UA_EXTENSIONOBJECT_ENCODED_XML: {
      dst->encoding = src->encoding;
      UA_StatusCode rv = copy_nodeid(&src->content.encoded.typeId, &dst->content.encoded.typeId);
      if (rv == UA_STATUSCODE_GOOD) rv = copy_bytes(&src->content.encoded.body, &dst->content.encoded.body);
      return rv;
    }
    case UA_EXTENSIONOBJECT_DECODED:
    case UA_EXTENSIONOBJECT_DECODED_NODELETE: {
      if (!src->content.decoded.type || !src->content.decoded.data) return UA_STATUSCODE_GOOD;
      dst->encoding = UA_EXTENSIONOBJECT_DECODED;
      dst->content.decoded.type = src->content.decoded.type;
      void *data = UA_new(src->content.decoded.type);
      if (!data) return UA_STATUSCODE_BADOUTOFMEMORY;
      dst->content.decoded.data = data;
      return UA_copy(src->content.decoded.data, data, src->content.decoded.type);
    }
  }
  return UA_STATUSCODE_GOOD;
}

// The encoding decides which union member is live, so it has to be read before anything is freed.
// NODELETE data belongs to someone else and is only forgotten.
void free_extension(UA_ExtensionObject *e) {
  switch (e->encoding) {
    case UA_EXTENSIONOBJECT_ENCODED_NOBODY:
    case UA_EXTENSIONOBJECT_ENCODED_BYTESTRING:
    case UA_EXTENSIONOBJECT_ENCODED_XML:
      free_nodeid(&e->content.encoded.typeId);
      free_bytes(&e->content.encoded.body);
      break;
    case UA_EXTENSIONOBJECT_DECODED:
      if (e->content.decoded.type && e->content.decoded.data)
        UA_delete(e->content.decoded.data, e->content.decoded.type);
      break;
    case UA_EXTENSIONOBJECT_DECODED_NODELETE:
      break;
  }
  *e = UA_ExtensionObject{};
}

[[nodiscard]] UA_StatusCode copy_diagnostic(const UA_DiagnosticInfo *src, UA_DiagnosticInfo *dst) {
  *dst = *src;
  dst->additionalInfo = UA_String{0, nullptr};
  dst->innerDiagnosticInfo = nullptr;
  UA_StatusCode rv = copy_bytes(&src->additionalInfo, &dst->additionalInfo);
  if (rv == UA_STATUSCODE_GOOD && src->innerDiagnosticInfo) {
    auto *inner = static_cast<UA_DiagnosticInfo *>(UA_new(&UA_TYPES[UA_TYPES_DIAGNOSTICINFO]));
    if (!inner) return UA_STATUSCODE_BADOUTOFMEMORY;
    dst->innerDiagnosticInfo = inner;
    rv = copy_diagnostic(src->innerDiagnosticInfo, inner);
  }
  return rv;
}

void free_diagnostic(UA_DiagnosticInfo *d) {
  free_bytes(&d->additionalInfo);
  // UA_delete comes back here through builtin code 25, so the chain is released from the innermost
  // level outwards.
  if (d->innerDiagnosticInfo) UA_delete(d->innerDiagnosticInfo, &UA_TYPES[UA_TYPES_DIAGNOSTICINFO]);
  *d = UA_DiagnosticInfo{};
}

}  // namespace

// Deep copy driven by the type descriptor. dst is overwritten without being released, so it must
// be fresh or already cleared, and it must not be src. On failure dst is emptied again and the
// caller has nothing to free.
UA_StatusCode UA_copy(const void *src, void *dst, const UA_DataType *type) {
  if (type->pointerFree) {
    std::memcpy(dst, src, type->memSize);
    return UA_STATUSCODE_GOOD;
  }
  UA_StatusCode rv = UA_STATUSCODE_GOOD;
  switch (type->builtin) {
    case 12: case 15: case 16:
      rv = copy_bytes(static_cast<const UA_String *>(src), static_cast<UA_String *>(dst));
      break;
    case 17:
      rv = copy_nodeid(static_cast<const UA_NodeId *>(src), static_cast<UA_NodeId *>(dst));
      break;
    // Resetting d first matters: if the node id copy fails, namespaceUri is still null when the
    // cleanup at the end frees it.
    case 18: {
      auto *s = static_cast<const UA_ExpandedNodeId *>(src);
      auto *d = static_cast<UA_ExpandedNodeId *>(dst);
      *d = UA_ExpandedNodeId{};
      d->serverIndex = s->serverIndex;
      rv = copy_nodeid(&s->nodeId, &d->nodeId);
      if (rv == UA_STATUSCODE_GOOD) rv = copy_bytes(&s->namespaceUri, &d->namespaceUri);
      break;
    }
    case 20: {
      auto *s = static_cast<const UA_QualifiedName *>(src);
      auto *d = static_cast<UA_QualifiedName *>(dst);
      d->namespaceIndex = s->namespaceIndex;
      rv = copy_bytes(&s->name, &d->name);
      break;
    }
    case 21: {
      auto *s = static_cast<const UA_LocalizedText *>(src);
      auto *d = static_cast<UA_LocalizedText *>(dst);
      *d = UA_LocalizedText{};
      rv = copy_bytes(&s->locale, &d->locale);
      if (rv == UA_STATUSCODE_GOOD) rv = copy_bytes(&s->text, &d->text);
      break;
    }
    case 22:
      rv = copy_extension(static_cast<const UA_ExtensionObject *>(src), static_cast<UA_ExtensionObject *>(dst));
      break;
    // The assignment brings over the fields beside the value, and for a moment shares the source's
    // variant pointers. copy_variant resets its destination before it can fail, so the sharing
    // never reaches the cleanup.
    case 23: {
      auto *s = static_cast<const UA_DataValue *>(src);
      auto *d = static_cast<UA_DataValue *>(dst);
      *d = *s;
      rv = copy_variant(&s->value, &d->value);
      break;
    }
    case 24:
      rv = copy_variant(static_cast<const UA_Variant *>(src), static_cast<UA_Variant *>(dst));
      break;
    case 25:
      rv = copy_diagnostic(static_cast<const UA_DiagnosticInfo *>(src), static_cast<UA_DiagnosticInfo *>(dst));
      break;
    case 0: {
      // Members not yet reached must be zero, because a failure part way makes UA_deleteMembers
      // walk all of them, not only those already copied.
      std::memset(dst, 0, type->memSize);
      auto *s = static_cast<const UA_Byte *>(src);
      auto *d = static_cast<UA_Byte *>(dst);
      for (size_t i = 0; i < type->membersSize && rv == UA_STATUSCODE_GOOD; ++i) {
        const UA_DataTypeMember &m = type->members[i];
        const UA_DataType *mt = &UA_TYPES[m.memberTypeIndex];
        // An array member is a size_t count directly followed by the pointer, and offset refers to
        // the count. With 8-byte size_t and offset 16, the count sits at bytes 16 to 23 and the
        // pointer starts at 24.
        if (m.isArray) {
          size_t n = *reinterpret_cast<const size_t *>(s + m.offset);
          void *const *sp = reinterpret_cast<void *const *>(s + m.offset + sizeof(size_t));
          void **dp = reinterpret_cast<void **>(d + m.offset + sizeof(size_t));
          rv = UA_Array_copy(*sp, n, dp, mt);
          // On failure UA_Array_copy has already set the pointer to null and the count is still 0,
          // so the pair stays consistent.
          if (rv == UA_STATUSCODE_GOOD) *reinterpret_cast<size_t *>(d + m.offset) = n;
        } else {
          rv = UA_copy(s + m.offset, d + m.offset, mt);
        }
      }
      break;
    }
    default:
      std::memcpy(dst, src, type->memSize);
      break;
  }
  // Nested calls may have cleaned their own part already. Running over it again is harmless
  // because released members are left zeroed.
  if (rv != UA_STATUSCODE_GOOD) UA_deleteMembers(dst, type);
  return rv;
}

// Releases what the value owns and clears it, but keeps the value's own block, so it suits stack
// objects and embedded members. A cleared value can be reused or cleared again.
void UA_deleteMembers(void *p, const UA_DataType *type) {
  if (!p) return;
  if (type->pointerFree) {
    std::memset(p, 0, type->memSize);
    return;
  }
  switch (type->builtin) {
    case 12: case 15: case 16:
      free_bytes(static_cast<UA_String *>(p));
      return;
    case 17:
      free_nodeid(static_cast<UA_NodeId *>(p));
      return;
    case 18: {
      auto *e = static_cast<UA_ExpandedNodeId *>(p);
      free_nodeid(&e->nodeId);
      free_bytes(&e->namespaceUri);
      e->serverIndex = 0;
      return;
    }
    case 20:
      free_bytes(&static_cast<UA_QualifiedName *>(p)->name);
      static_cast<UA_QualifiedName *>(p)->namespaceIndex = 0;
      return;
    case 21:
      free_bytes(&static_cast<UA_LocalizedText *>(p)->locale);
      free_bytes(&static_cast<UA_LocalizedText *>(p)->text);
      return;
    case 22:
      free_extension(static_cast<UA_ExtensionObject *>(p));
      return;
    case 23: {
      auto *dv = static_cast<UA_DataValue *>(p);
      free_variant(&dv->value);
      *dv = UA_DataValue{};
      return;
    }
    case 24:
      free_variant(static_cast<UA_Variant *>(p));
      return;
    case 25:
      free_diagnostic(static_cast<UA_DiagnosticInfo *>(p));
      return;
    case 0: {
      auto *b = static_cast<UA_Byte *>(p);
      for (size_t i = 0; i < type->membersSize; ++i) {
        const UA_DataTypeMember &m = type->members[i];
        const UA_DataType *mt = &UA_TYPES[m.memberTypeIndex];
        // Mirrors the layout used in UA_copy: count first, pointer right behind it. Both are reset
        // once the elements are gone.
        if (m.isArray) {
          size_t *n = reinterpret_cast<size_t *>(b + m.offset);
          void **ap = reinterpret_cast<void **>(b + m.offset + sizeof(size_t));
          UA_Array_delete(*ap, *n, mt);
          *n = 0;
          *ap = nullptr;
        } else {
          UA_deleteMembers(b + m.offset, mt);
        }
      }
      std::memset(p, 0, type->memSize);
      return;
    }
    default:
      std::memset(p, 0, type->memSize);
      return;
  }
}

// For values allocated on their own, such as those from UA_new. Calling it on an embedded member
// or array element would free a pointer that was never returned by the allocator.
void UA_delete(void *p, const UA_DataType *type) {
  if (!p) return;
  UA_deleteMembers(p, type);
  UA_free(p);
}

// ---- arrays -------------------------------------------------------------------
void *UA_Array_new(size_t size, const UA_DataType *type) {
  if (size == 0) return UA_EMPTY_ARRAY_SENTINEL;
  // Rejects counts whose byte size would not fit in size_t. With 64-bit sizes and a 16-byte
  // element, the largest count let through is 2^60 - 1.
  if (size > SIZE_MAX / type->memSize) return nullptr;
  return UA_calloc(size, type->memSize);
}

// Sets *dst on every path: a new array on success, the sentinel or null for an empty source, null
// on error. A count above zero with a null source is an error, not an empty array.
UA_StatusCode UA_Array_copy(const void *src, size_t size, void **dst, const UA_DataType *type) {
  if (size == 0) {
    *dst = src ? UA_EMPTY_ARRAY_SENTINEL : nullptr;
    return UA_STATUSCODE_GOOD;
  }
  if (!src) {
    *dst = nullptr;
    return UA_STATUSCODE_BADINTERNALERROR;
  }
  void *out = UA_Array_new(size, type);
  if (!out) {
    *dst = nullptr;
    return UA_STATUSCODE_BADOUTOFMEMORY;
  }
  // Elements without pointers go over in one block. The multiplication cannot overflow here
  // because UA_Array_new has already checked the same product.
  if (type->pointerFree) {
    std::memcpy(out, src, size * type->memSize);
    *dst = out;
    return UA_STATUSCODE_GOOD;
  }
  auto *s = static_cast<const UA_Byte *>(src);
  auto *d = static_cast<UA_Byte *>(out);
  for (size_t i = 0; i < size; ++i) {
    UA_StatusCode rv = UA_copy(s + i * type->memSize, d + i * type->memSize, type);
    if (rv != UA_STATUSCODE_GOOD) {
      // Passes i, not size: if element 3 of 5 fails, elements 0 to 2 are released, element 3 was
      // already emptied by UA_copy and element 4 was never filled. The block itself is freed too.
      UA_Array_delete(out, i, type);
      *dst = nullptr;
      return rv;
    }
  }
  *dst = out;
  return UA_STATUSCODE_GOOD;
}

// size must be the real element count, since it decides how many elements have their contents
// released. Null and the sentinel are accepted and ignored.
void UA_Array_delete(void *p, size_t size, const UA_DataType *type) {
  if (p == nullptr || p == UA_EMPTY_ARRAY_SENTINEL) return;
  if (!type->pointerFree) {
    auto *b = static_cast<UA_Byte *>(p);
    for (size_t i = 0; i < size; ++i) UA_deleteMembers(b + i * type->memSize, type);
  }
  UA_free(p);
}

// ---- variants -----------------------------------------------------------------
UA_Boolean UA_Variant_isScalar(const UA_Variant *v) {
  // Length 0 alone is ambiguous, so the pointer settles it. A real address means one value; the
  // sentinel means an empty array and null means no data, and neither is above the sentinel.
  return v->arrayLength == 0 && v->data > UA_EMPTY_ARRAY_SENTINEL;
}

// Stores p itself, without copying. Anything v held before is overwritten, not released, so clear
// it first. If the variant is later released as UA_VARIANT_DATA, p is freed with it and must be a
// heap block.
void UA_Variant_setScalar(UA_Variant *v, void *p, const UA_DataType *type) {
  *v = UA_Variant{};
  v->type = type;
  v->data = p;
}

UA_StatusCode UA_Variant_setScalarCopy(UA_Variant *v, const void *p, const UA_DataType *type) {
  void *copy = UA_new(type);
  if (!copy) return UA_STATUSCODE_BADOUTOFMEMORY;
  UA_StatusCode rv = UA_copy(p, copy, type);
  if (rv != UA_STATUSCODE_GOOD) {
    // A plain free is enough, since UA_copy has already released the contents. v has not been
    // touched at this point and keeps its earlier value.
    UA_free(copy);
    return rv;
  }
  UA_Variant_setScalar(v, copy, type);
  return UA_STATUSCODE_GOOD;
}

// Stores the array pointer without copying, under the same ownership terms as
// UA_Variant_setScalar. For an empty array pass the sentinel, so that it differs from a variant
// without data.
void UA_Variant_setArray(UA_Variant *v, void *array, size_t arraySize, const UA_DataType *type) {
  *v = UA_Variant{};
  v->type = type;
  v->data = array;
  v->arrayLength = arraySize;
}

UA_StatusCode UA_Variant_setArrayCopy(UA_Variant *v, const void *array, size_t arraySize,
                                      const UA_DataType *type) {
  *v = UA_Variant{};
  UA_StatusCode rv = UA_Array_copy(array, arraySize, &v->data, type);
  if (rv != UA_STATUSCODE_GOOD) return rv;
  // A null array of size 0 comes back from UA_Array_copy as null. Swapping in the sentinel makes
  // the variant a typed empty array.
  if (!v->data) v->data = UA_EMPTY_ARRAY_SENTINEL;
  v->type = type;
  v->arrayLength = arraySize;
  return UA_STATUSCODE_GOOD;
}

// ---- strings and node ids ------------------------------------------------------
UA_String UA_String_fromChars(const char *src) {
  UA_String s{0, nullptr};
  if (!src) return s;
  size_t n = std::strlen(src);
  if (n == 0) {
    s.data = static_cast<UA_Byte *>(UA_EMPTY_ARRAY_SENTINEL);
    return s;
  }
  s.data = static_cast<UA_Byte *>(UA_malloc(n));
  if (!s.data) return UA_String{0, nullptr};
  std::memcpy(s.data, src, n);
  s.length = n;
  return s;
}

UA_StatusCode UA_String_copy(const UA_String *src, UA_String *dst) { return copy_bytes(src, dst); }

// Lengths are compared first, so memcmp never reads past either buffer. Null and empty strings
// count as equal, and returning early for length 0 keeps the sentinel from being read.
UA_Boolean UA_String_equal(const UA_String *a, const UA_String *b) {
  if (a->length != b->length) return false;
  if (a->length == 0) return true;
  return std::memcmp(a->data, b->data, a->length) == 0;
}

// Types must match before the union is read, so numeric id 5 never equals string id "5" in the
// same namespace.
UA_Boolean UA_NodeId_equal(const UA_NodeId *a, const UA_NodeId *b) {
  if (a->namespaceIndex != b->namespaceIndex || a->identifierType != b->identifierType) return false;
  switch (a->identifierType) {
    case UA_NODEIDTYPE_NUMERIC:
      return a->identifier.numeric == b->identifier.numeric;
    case UA_NODEIDTYPE_GUID:
      return std::memcmp(&a->identifier.guid, &b->identifier.guid, sizeof(UA_Guid)) == 0;
    case UA_NODEIDTYPE_STRING:
    case UA_NODEIDTYPE_BYTESTRING:
      return UA_String_equal(&a->identifier.string, &b->identifier.string);
  }
  return false;
}

// Null means namespace 0 with a zero number, an all-zero guid or an empty string. The same
// identifiers in any other namespace are not null.
UA_Boolean UA_NodeId_isNull(const UA_NodeId *n) {
  if (n->namespaceIndex != 0) return false;
  switch (n->identifierType) {
    case UA_NODEIDTYPE_NUMERIC:
      return n->identifier.numeric == 0;
    case UA_NODEIDTYPE_GUID: {
      static const UA_Guid zero{};
      return std::memcmp(&n->identifier.guid, &zero, sizeof(UA_Guid)) == 0;
    }
    case UA_NODEIDTYPE_STRING:
    case UA_NODEIDTYPE_BYTESTRING:
      return n->identifier.string.length == 0;
  }
  return false;
}

UA_StatusCode UA_NodeId_copy(const UA_NodeId *src, UA_NodeId *dst) { return copy_nodeid(src, dst); }

// Gives an uninitialised buffer for the caller to fill. Length 0 succeeds with null data rather
// than the sentinel, and a failed allocation leaves bs null.
UA_StatusCode UA_ByteString_allocBuffer(UA_ByteString *bs, size_t length) {
  *bs = UA_String{0, nullptr};
  if (length == 0) return UA_STATUSCODE_GOOD;
  bs->data = static_cast<UA_Byte *>(UA_malloc(length));
  if (!bs->data) return UA_STATUSCODE_BADOUTOFMEMORY;
  bs->length = length;
  return UA_STATUSCODE_GOOD;
}

// ---- time ---------------------------------------------------------------------
UA_DateTime UA_DateTime_now(void) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Counts in 100-nanosecond ticks, so half a second (500,000,000 ns) adds 5,000,000. The epoch
  // constant shifts the result from the Unix epoch to the one UA_DateTime uses.
  return static_cast<UA_DateTime>(ts.tv_sec) * UA_DATETIME_SEC + ts.tv_nsec / 100 + UA_DATETIME_UNIX_EPOCH;
}

// Same tick size as UA_DateTime_now but without the epoch shift, since this clock has no calendar
// meaning. Use it for intervals and deadlines, as wall clock changes do not make it jump.
UA_DateTime UA_DateTime_nowMonotonic(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<UA_DateTime>(ts.tv_sec) * UA_DATETIME_SEC + ts.tv_nsec / 100;
}

// ---- names and logging ---------------------------------------------------------
const char *UA_StatusCode_name(UA_StatusCode code) {
  struct Name {
    UA_StatusCode code;
    const char *name;
  };
  static constexpr Name kNames[] = {
      {UA_STATUSCODE_GOOD, "Good"},
      {UA_STATUSCODE_BADUNEXPECTEDERROR, "BadUnexpectedError"},
      {UA_STATUSCODE_BADINTERNALERROR, "BadInternalError"},
      {UA_STATUSCODE_BADOUTOFMEMORY, "BadOutOfMemory"},
      {UA_STATUSCODE_BADCOMMUNICATIONERROR, "BadCommunicationError"},
      {UA_STATUSCODE_BADDECODINGERROR, "BadDecodingError"},
      {UA_STATUSCODE_BADENCODINGERROR, "BadEncodingError"},
      {UA_STATUSCODE_BADTIMEOUT, "BadTimeout"},
      {UA_STATUSCODE_BADSERVICEUNSUPPORTED, "BadServiceUnsupported"},
      {UA_STATUSCODE_BADNODEIDUNKNOWN, "BadNodeIdUnknown"},
      {UA_STATUSCODE_BADTYPEMISMATCH, "BadTypeMismatch"},
      {UA_STATUSCODE_BADCONNECTIONCLOSED, "BadConnectionClosed"},
      {UA_STATUSCODE_BADNOTCONNECTED, "BadNotConnected"},
      {UA_STATUSCODE_BADUSERACCESSDENIED, "BadUserAccessDenied"},
      {UA_STATUSCODE_BADIDENTITYTOKENINVALID, "BadIdentityTokenInvalid"},
      {UA_STATUSCODE_BADSESSIONIDINVALID, "BadSessionIdInvalid"},
      {UA_STATUSCODE_BADNOTWRITABLE, "BadNotWritable"},
  };
  // A linear search over a short static table. The returned text is a literal that must not be
  // freed, and codes missing from the table yield a fixed fallback, never null.
  for (const Name &n : kNames)
    if (n.code == code) return n.name;
  return "Unknown StatusCode";
}

void UA_Log_Stdout(UA_LogLevel level, UA_LogCategory category, const char *msg, va_list args) {
  // Levels below warning are dropped before any formatting is done.
  if (level < UA_LOGLEVEL_WARNING) return;
  static constexpr const char *kCategories[] = {"network", "channel", "session", "server",
                                                "client", "userland", "securitypolicy"};
  // The range check guards the array index, so kCategories must stay in the order of the category
  // values and end with the security policy entry.
  std::printf("[opcua %s] ", (category >= 0 && category <= UA_LOGCATEGORY_SECURITYPOLICY)
                                 ? kCategories[category] : "?");
  // This uses up args; a caller that needs them again must make a va_copy beforehand.
  std::vprintf(msg, args);
  std::printf("\n");
}
