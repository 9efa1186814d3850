/*
 * Pins the binary format to hand-written wire bytes, then feeds the decoder malformed and cut-off
 * input. encode turns a value into bytes through its entry in UA_TYPES, and expect_round_trip
 * decodes bytes and encodes them again, so one table row tests both directions. Larger messages
 * have no expected bytes; their own encoding serves as the reference for decoding, copying and
 * truncating. The last test covers who owns the data after the copy helpers, and a few fixed
 * positions in the type table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libs/uastack/ua_encoding.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const void *v, UA_UInt16 type) {
  Bytes out;
  // ASSERT macros need a void function, so a failed encode is only recorded here and whatever
  // bytes were written still go back to the caller.
  EXPECT_EQ(UA_encodeBinary(v, &UA_TYPES[type], &out), UA_STATUSCODE_GOOD);
  return out;
}

// Decodes, checks every byte was used, and re-encodes to the same bytes.
void expect_round_trip(const Bytes &wire, UA_UInt16 type) {
  void *v = UA_new(&UA_TYPES[type]);
  ByteCursor c = byte_cursor_make(wire.data(), wire.size());
  // A fatal failure leaves only this helper; a caller looping over cases goes on with the next
  // one.
  ASSERT_EQ(UA_decodeBinary(c, v, &UA_TYPES[type]), UA_STATUSCODE_GOOD);
  EXPECT_TRUE(byte_cursor_at_end(c));
  EXPECT_EQ(encode(v, type), wire);
  UA_delete(v, &UA_TYPES[type]);
}

TEST(UaEncoding, BuiltInsAreByteExact) {
  UA_Boolean t = true;
  UA_Int32 minus2 = -2;
  UA_Double one = 1.0;
  UA_String abc = UA_STRING(const_cast<char *>("abc"));
  UA_String null_string = UA_STRING_NULL;
  // Null and empty strings both have length 0 and differ only in the data pointer. The sentinel
  // makes this one empty, so it encodes as length 0, while the null string encodes as length -1,
  // four 0xFF bytes.
  UA_String empty{0, static_cast<UA_Byte *>(UA_EMPTY_ARRAY_SENTINEL)};
  // The encoder must pick the shortest numeric form that fits. 13 in namespace 0 needs one byte
  // (00 0D); 300 is 0x012C in namespace 1 and takes the four-byte form (01 01 2C 01); 70000 is
  // 0x11170, too big for 16 bits, and takes the full form.
  UA_NodeId two_byte = UA_NODEID_NUMERIC(0, 13);
  UA_NodeId four_byte = UA_NODEID_NUMERIC(1, 300);
  UA_NodeId numeric = UA_NODEID_NUMERIC(0, 70000);
  UA_NodeId string_id = UA_NODEID_STRING(1, const_cast<char *>("ab"));
  // The first three fields go out little-endian, so 0x72962B91 becomes 91 2B 96 72, while the last
  // eight bytes keep their order.
  UA_Guid guid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
  UA_LocalizedText lt = UA_LOCALIZEDTEXT(const_cast<char *>("en"), const_cast<char *>("x"));
  UA_QualifiedName qn = UA_QUALIFIEDNAME(1, const_cast<char *>("n"));
  UA_Int32 five = 5;
  UA_Variant scalar;
  UA_Variant_setScalar(&scalar, &five, &UA_TYPES[UA_TYPES_INT32]);
  UA_UInt16 pair[2] = {1, 2};
  // The first byte of a variant holds the type id, with 0x80 added for an array. UInt16 is 5,
  // giving 0x85 followed by the count; the Int32 scalar is plain 0x06 with no count.
  UA_Variant array;
  UA_Variant_setArray(&array, pair, 2, &UA_TYPES[UA_TYPES_UINT16]);
  UA_Float f = 1.0f;
  // The leading mask is 0x01 for the value plus 0x02 for the status, so 0x03. The float variant
  // follows as type 0x0A, then the status 0x80340000 with its low byte first.
  UA_DataValue dv{};
  dv.hasValue = true;
  UA_Variant_setScalar(&dv.value, &f, &UA_TYPES[UA_TYPES_FLOAT]);
  dv.hasStatus = true;
  dv.status = UA_STATUSCODE_BADNODEIDUNKNOWN;
  UA_AnonymousIdentityToken anon{UA_STRING(const_cast<char *>("a"))};
  UA_ExtensionObject eo{};
  // NODELETE because anon lives on the stack and must not be freed through the extension object.
  // On the wire its type is node id 0x0141, and the body length 5 covers the string's four length
  // bytes plus one character.
  eo.encoding = UA_EXTENSIONOBJECT_DECODED_NODELETE;
  eo.content.decoded.type = &UA_TYPES[UA_TYPES_ANONYMOUSIDENTITYTOKEN];
  eo.content.decoded.data = &anon;

  struct Case {
    const char *name;
    const void *value;
    UA_UInt16 type;
    Bytes wire;
  };
  const Case cases[] = {
      {"boolean", &t, UA_TYPES_BOOLEAN, {0x01}},
      {"int32", &minus2, UA_TYPES_INT32, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"double", &one, UA_TYPES_DOUBLE, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"string", &abc, UA_TYPES_STRING, {3, 0, 0, 0, 'a', 'b', 'c'}},
      {"null string", &null_string, UA_TYPES_STRING, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"empty string", &empty, UA_TYPES_STRING, {0, 0, 0, 0}},
      {"two-byte node id", &two_byte, UA_TYPES_NODEID, {0x00, 0x0D}},
      {"four-byte node id", &four_byte, UA_TYPES_NODEID, {0x01, 0x01, 0x2C, 0x01}},
      {"numeric node id", &numeric, UA_TYPES_NODEID, {0x02, 0x00, 0x00, 0x70, 0x11, 0x01, 0x00}},
      {"string node id", &string_id, UA_TYPES_NODEID, {0x03, 0x01, 0x00, 0x02, 0, 0, 0, 'a', 'b'}},
      {"guid", &guid, UA_TYPES_GUID,
       {0x91, 0x2B, 0x96, 0x72, 0x75, 0xFA, 0xE6, 0x4A, 0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}},
      {"localized text", &lt, UA_TYPES_LOCALIZEDTEXT, {0x03, 2, 0, 0, 0, 'e', 'n', 1, 0, 0, 0, 'x'}},
      {"qualified name", &qn, UA_TYPES_QUALIFIEDNAME, {0x01, 0x00, 1, 0, 0, 0, 'n'}},
      {"scalar variant", &scalar, UA_TYPES_VARIANT, {0x06, 5, 0, 0, 0}},
      {"array variant", &array, UA_TYPES_VARIANT, {0x85, 2, 0, 0, 0, 1, 0, 2, 0}},
      {"data value", &dv, UA_TYPES_DATAVALUE, {0x03, 0x0A, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x34, 0x80}},
      {"extension object", &eo, UA_TYPES_EXTENSIONOBJECT,
       {0x01, 0x00, 0x41, 0x01, 0x01, 5, 0, 0, 0, 1, 0, 0, 0, 'a'}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.value, c.type), c.wire);
    expect_round_trip(c.wire, c.type);
  }
}

TEST(UaEncoding, StructureRoundTripsThroughArraysAndNesting) {
  UA_GetEndpointsResponse r{};
  r.responseHeader.requestHandle = 7;
  r.responseHeader.serviceResult = UA_STATUSCODE_GOOD;
  // The arrays and strings are heap-allocated because UA_deleteMembers frees them at the end. The
  // second endpoint keeps the state UA_Array_new gave it, so unset members are encoded too.
  r.endpoints = static_cast<UA_EndpointDescription *>(UA_Array_new(2, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]));
  r.endpointsSize = 2;
  r.endpoints[0].endpointUrl = UA_String_fromChars("opc.tcp://h:4840/");
  r.endpoints[0].securityMode = UA_MESSAGESECURITYMODE_NONE;
  r.endpoints[0].userIdentityTokens =
      static_cast<UA_UserTokenPolicy *>(UA_Array_new(1, &UA_TYPES[UA_TYPES_USERTOKENPOLICY]));
  r.endpoints[0].userIdentityTokensSize = 1;
  r.endpoints[0].userIdentityTokens[0].policyId = UA_String_fromChars("anonymous");
  Bytes wire = encode(&r, UA_TYPES_GETENDPOINTSRESPONSE);
  expect_round_trip(wire, UA_TYPES_GETENDPOINTSRESPONSE);

  UA_GetEndpointsResponse copy;
  ASSERT_EQ(UA_copy(&r, &copy, &UA_TYPES[UA_TYPES_GETENDPOINTSRESPONSE]), UA_STATUSCODE_GOOD);
  // Equal bytes show equal content at each nesting level. Both values are then deleted, so a
  // pointer shared between them would be freed twice.
  EXPECT_EQ(encode(&copy, UA_TYPES_GETENDPOINTSRESPONSE), wire);
  UA_deleteMembers(&copy, &UA_TYPES[UA_TYPES_GETENDPOINTSRESPONSE]);
  UA_deleteMembers(&r, &UA_TYPES[UA_TYPES_GETENDPOINTSRESPONSE]);
}

// A decoder must answer an error for every lie, without reading past the
// buffer or allocating what a length claims.
TEST(UaEncoding, LyingInputIsAnErrorNotARead) {
  struct Case {
    const char *name;
    UA_UInt16 type;
    Bytes wire;
  };
  // Each level is five bytes: an array of one variant (type 24), whose single element is the next
  // level. The final 0 is an empty variant, so the input is well formed and depth is the sole
  // reason to refuse it.
  Bytes deep_variant;
  for (int i = 0; i < 100; ++i) {
    // Variant arrays of variants, 100 levels deep.
    const uint8_t level[] = {0x80 | 24, 1, 0, 0, 0};
    deep_variant.insert(deep_variant.end(), level, level + 5);
  }
  deep_variant.push_back(0);
  // 0x40 announces an inner diagnostic info, so each byte opens one more level, 200 in all, and
  // the closing 0 is an empty one.
  Bytes deep_diag(200, 0x40);
  deep_diag.push_back(0);
  // Some rows turn on one value: 0xFB 0xFF 0xFF 0xFF is -5, where -1 is the only negative length
  // with a meaning; 0x1F is type 31, past the last built-in, 25; 0x46 sets the dimensions flag on
  // an Int32 without the array flag.
  const Case cases[] = {
      {"string longer than the bytes", UA_TYPES_STRING, {10, 0, 0, 0, 'a', 'b'}},
      {"negative string length", UA_TYPES_STRING, {0xFB, 0xFF, 0xFF, 0xFF}},
      {"array count beyond the bytes", UA_TYPES_READREQUEST,
       {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0x00,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"unknown node id encoding", UA_TYPES_NODEID, {0x07, 0x00}},
      {"variant type beyond the built-ins", UA_TYPES_VARIANT, {0x1F}},
      {"variant dimensions on a scalar", UA_TYPES_VARIANT, {0x46, 0, 0, 0, 0}},
      {"extension object body past the end", UA_TYPES_EXTENSIONOBJECT, {0x01, 0x00, 0x41, 0x01, 0x01, 50, 0, 0, 0, 1}},
      {"extension object unknown encoding", UA_TYPES_EXTENSIONOBJECT, {0x00, 0x00, 0x07}},
      {"variants nested too deep", UA_TYPES_VARIANT, deep_variant},
      {"diagnostic infos nested too deep", UA_TYPES_DIAGNOSTICINFO, deep_diag},
      {"truncated data value", UA_TYPES_DATAVALUE, {0x02, 0x00, 0x00}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    void *v = UA_new(&UA_TYPES[c.type]);
    ByteCursor cur = byte_cursor_make(c.wire.data(), c.wire.size());
    // The exact code matters: an out-of-memory error, for instance, fails the case as well.
    EXPECT_EQ(UA_decodeBinary(cur, v, &UA_TYPES[c.type]), UA_STATUSCODE_BADDECODINGERROR);
    UA_delete(v, &UA_TYPES[c.type]);  // nothing left behind to free
  }
}

TEST(UaEncoding, EveryTruncationOfAMessageFailsCleanly) {
  UA_WriteRequest w{};
  w.nodesToWrite = static_cast<UA_WriteValue *>(UA_Array_new(1, &UA_TYPES[UA_TYPES_WRITEVALUE]));
  w.nodesToWriteSize = 1;
  w.nodesToWrite[0].nodeId = UA_NODEID_STRING_ALLOC(1, "temperature");
  w.nodesToWrite[0].attributeId = UA_ATTRIBUTEID_VALUE;
  w.nodesToWrite[0].value.hasValue = true;
  UA_String text = UA_STRING(const_cast<char *>("hello"));
  // The variant needs its own copy, since text is on the stack and points at a literal, and the
  // deleteMembers call below frees what the variant holds.
  ASSERT_EQ(UA_Variant_setScalarCopy(&w.nodesToWrite[0].value.value, &text, &UA_TYPES[UA_TYPES_STRING]),
            UA_STATUSCODE_GOOD);
  Bytes wire = encode(&w, UA_TYPES_WRITEREQUEST);
  UA_WriteRequest_deleteMembers(&w);
  // n stops one short of the full size, so each pass lacks at least the last byte. d is neither
  // initialized nor deleted here: the decoder has to set it up and release whatever it had built
  // before failing.
  for (size_t n = 0; n < wire.size(); ++n) {
    UA_WriteRequest d;
    ByteCursor c = byte_cursor_make(wire.data(), n);
    EXPECT_EQ(UA_decodeBinary(c, &d, &UA_TYPES[UA_TYPES_WRITEREQUEST]), UA_STATUSCODE_BADDECODINGERROR) << n;
  }
  // The uncut message decodes, which shows that the errors above came from the cuts.
  expect_round_trip(wire, UA_TYPES_WRITEREQUEST);
}

TEST(UaTypes, CopyAndVariantHelpersOwnTheirData) {
  UA_String s = UA_String_fromChars("value");
  UA_Variant v;
  ASSERT_EQ(UA_Variant_setScalarCopy(&v, &s, &UA_TYPES[UA_TYPES_STRING]), UA_STATUSCODE_GOOD);
  UA_String_deleteMembers(&s);  // the variant holds its own copy
  auto *held = static_cast<UA_String *>(v.data);
  ASSERT_EQ(held->length, 5u);
  EXPECT_EQ(std::memcmp(held->data, "value", 5), 0);
  EXPECT_TRUE(UA_Variant_isScalar(&v));

  UA_String arr[2] = {UA_STRING(const_cast<char *>("a")), UA_STRING(const_cast<char *>("bc"))};
  void *copy = nullptr;
  ASSERT_EQ(UA_Array_copy(arr, 2, &copy, &UA_TYPES[UA_TYPES_STRING]), UA_STATUSCODE_GOOD);
  EXPECT_TRUE(UA_String_equal(&static_cast<UA_String *>(copy)[1], &arr[1]));
  UA_Array_delete(copy, 2, &UA_TYPES[UA_TYPES_STRING]);
  UA_Variant_deleteMembers(&v);
  // Deleting the members also resets the variant, so it reads as empty instead of pointing at
  // freed data.
  EXPECT_EQ(v.type, nullptr);

  // The type table keeps the indexes the project files name.
  EXPECT_EQ(UA_TYPES[UA_TYPES_FLOAT].memSize, 4);
  // Table indexes start at 0 but built-in ids on the wire start at 1: Variant sits at 23 here and
  // is type 24 in the nested input above.
  EXPECT_EQ(UA_TYPES[11].typeIndex, UA_TYPES_STRING);
  EXPECT_EQ(UA_TYPES[UA_TYPES_VARIANT].typeIndex, 23);
}

}  // namespace
