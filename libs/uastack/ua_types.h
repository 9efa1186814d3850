// OPC UA data types, the type table and the generic value functions.
// Every value is a plain record described by one row of UA_TYPES; the
// generic functions (copy, delete, encode, decode) walk that row.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

using UA_Boolean = bool;
using UA_SByte = int8_t;
using UA_Byte = uint8_t;
using UA_Int16 = int16_t;
using UA_UInt16 = uint16_t;
using UA_Int32 = int32_t;
using UA_UInt32 = uint32_t;
using UA_Int64 = int64_t;
using UA_UInt64 = uint64_t;
using UA_Float = float;
using UA_Double = double;
using UA_StatusCode = uint32_t;
using UA_DateTime = int64_t;  // 100 ns since 1601-01-01 UTC
using UA_Duration = double;   // ms
using UA_IntegerId = uint32_t;
using UA_Counter = uint32_t;

// ---- status codes -----------------------------------------------------------
constexpr UA_StatusCode UA_STATUSCODE_GOOD = 0x00000000;
constexpr UA_StatusCode UA_STATUSCODE_BADUNEXPECTEDERROR = 0x80010000;
constexpr UA_StatusCode UA_STATUSCODE_BADINTERNALERROR = 0x80020000;
constexpr UA_StatusCode UA_STATUSCODE_BADOUTOFMEMORY = 0x80030000;
constexpr UA_StatusCode UA_STATUSCODE_BADRESOURCEUNAVAILABLE = 0x80040000;
constexpr UA_StatusCode UA_STATUSCODE_BADCOMMUNICATIONERROR = 0x80050000;
constexpr UA_StatusCode UA_STATUSCODE_BADENCODINGERROR = 0x80060000;
constexpr UA_StatusCode UA_STATUSCODE_BADDECODINGERROR = 0x80070000;
constexpr UA_StatusCode UA_STATUSCODE_BADENCODINGLIMITSEXCEEDED = 0x80080000;
constexpr UA_StatusCode UA_STATUSCODE_BADTIMEOUT = 0x800A0000;
constexpr UA_StatusCode UA_STATUSCODE_BADSERVICEUNSUPPORTED = 0x800B0000;
constexpr UA_StatusCode UA_STATUSCODE_BADSHUTDOWN = 0x800C0000;
constexpr UA_StatusCode UA_STATUSCODE_BADSERVERNOTCONNECTED = 0x800D0000;
constexpr UA_StatusCode UA_STATUSCODE_BADNOTHINGTODO = 0x800F0000;
constexpr UA_StatusCode UA_STATUSCODE_BADTOOMANYOPERATIONS = 0x80100000;
constexpr UA_StatusCode UA_STATUSCODE_BADSECURECHANNELIDINVALID = 0x80220000;
constexpr UA_StatusCode UA_STATUSCODE_BADNONCEINVALID = 0x80240000;
constexpr UA_StatusCode UA_STATUSCODE_BADSESSIONIDINVALID = 0x80250000;
constexpr UA_StatusCode UA_STATUSCODE_BADSESSIONCLOSED = 0x80260000;
constexpr UA_StatusCode UA_STATUSCODE_BADSESSIONNOTACTIVATED = 0x80270000;
constexpr UA_StatusCode UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID = 0x80280000;
constexpr UA_StatusCode UA_STATUSCODE_BADREQUESTHEADERINVALID = 0x802A0000;
constexpr UA_StatusCode UA_STATUSCODE_BADTIMESTAMPSTORETURNINVALID = 0x802B0000;
constexpr UA_StatusCode UA_STATUSCODE_BADNODEIDINVALID = 0x80330000;
constexpr UA_StatusCode UA_STATUSCODE_BADNODEIDUNKNOWN = 0x80340000;
constexpr UA_StatusCode UA_STATUSCODE_BADATTRIBUTEIDINVALID = 0x80350000;
constexpr UA_StatusCode UA_STATUSCODE_BADINDEXRANGEINVALID = 0x80360000;
constexpr UA_StatusCode UA_STATUSCODE_BADNOTREADABLE = 0x803A0000;
constexpr UA_StatusCode UA_STATUSCODE_BADNOTWRITABLE = 0x803B0000;
constexpr UA_StatusCode UA_STATUSCODE_BADOUTOFRANGE = 0x803C0000;
constexpr UA_StatusCode UA_STATUSCODE_BADNOTSUPPORTED = 0x803D0000;
constexpr UA_StatusCode UA_STATUSCODE_BADMONITOREDITEMIDINVALID = 0x80420000;
constexpr UA_StatusCode UA_STATUSCODE_BADSTRUCTUREMISSING = 0x80460000;
constexpr UA_StatusCode UA_STATUSCODE_BADIDENTITYTOKENINVALID = 0x80200000;
constexpr UA_StatusCode UA_STATUSCODE_BADIDENTITYTOKENREJECTED = 0x80210000;
constexpr UA_StatusCode UA_STATUSCODE_BADUSERACCESSDENIED = 0x801F0000;
constexpr UA_StatusCode UA_STATUSCODE_BADSECURITYPOLICYREJECTED = 0x80550000;
constexpr UA_StatusCode UA_STATUSCODE_BADTOOMANYSESSIONS = 0x80560000;
constexpr UA_StatusCode UA_STATUSCODE_BADNODECLASSINVALID = 0x805F0000;
constexpr UA_StatusCode UA_STATUSCODE_BADBROWSENAMEINVALID = 0x80600000;
constexpr UA_StatusCode UA_STATUSCODE_BADBROWSENAMEDUPLICATED = 0x80610000;
constexpr UA_StatusCode UA_STATUSCODE_BADPARENTNODEIDINVALID = 0x805B0000;
constexpr UA_StatusCode UA_STATUSCODE_BADREFERENCETYPEIDINVALID = 0x804C0000;
constexpr UA_StatusCode UA_STATUSCODE_BADNODEIDEXISTS = 0x805E0000;
constexpr UA_StatusCode UA_STATUSCODE_BADTYPEDEFINITIONINVALID = 0x80630000;
constexpr UA_StatusCode UA_STATUSCODE_BADTOOMANYSUBSCRIPTIONS = 0x80770000;
constexpr UA_StatusCode UA_STATUSCODE_BADTOOMANYPUBLISHREQUESTS = 0x80780000;
constexpr UA_StatusCode UA_STATUSCODE_BADNOSUBSCRIPTION = 0x80790000;
constexpr UA_StatusCode UA_STATUSCODE_BADMESSAGENOTAVAILABLE = 0x807B0000;
constexpr UA_StatusCode UA_STATUSCODE_BADTCPMESSAGETYPEINVALID = 0x807E0000;
constexpr UA_StatusCode UA_STATUSCODE_BADTCPMESSAGETOOLARGE = 0x80800000;
constexpr UA_StatusCode UA_STATUSCODE_BADTCPINTERNALERROR = 0x80820000;
constexpr UA_StatusCode UA_STATUSCODE_BADTCPENDPOINTURLINVALID = 0x80830000;
constexpr UA_StatusCode UA_STATUSCODE_BADREQUESTTIMEOUT = 0x80850000;
constexpr UA_StatusCode UA_STATUSCODE_BADSECURECHANNELCLOSED = 0x80860000;
constexpr UA_StatusCode UA_STATUSCODE_BADSECURECHANNELTOKENUNKNOWN = 0x80870000;
constexpr UA_StatusCode UA_STATUSCODE_BADNOTCONNECTED = 0x808A0000;
constexpr UA_StatusCode UA_STATUSCODE_BADINVALIDARGUMENT = 0x80AB0000;
constexpr UA_StatusCode UA_STATUSCODE_BADCONNECTIONCLOSED = 0x80AE0000;
constexpr UA_StatusCode UA_STATUSCODE_BADINVALIDSTATE = 0x80AF0000;
constexpr UA_StatusCode UA_STATUSCODE_BADTYPEMISMATCH = 0x80740000;
constexpr UA_StatusCode UA_STATUSCODE_BADPROTOCOLVERSIONUNSUPPORTED = 0x80BE0000;
constexpr UA_StatusCode UA_STATUSCODE_BADSEQUENCENUMBERUNKNOWN = 0x807A0000;
constexpr UA_StatusCode UA_STATUSCODE_BADWAITINGFORINITIALDATA = 0x80320000;
constexpr UA_StatusCode UA_STATUSCODE_BADMONITORINGMODEINVALID = 0x80410000;
constexpr UA_StatusCode UA_STATUSCODE_BADFILTERNOTALLOWED = 0x80450000;
constexpr UA_StatusCode UA_STATUSCODE_BADNOMATCH = 0x806F0000;
constexpr UA_StatusCode UA_STATUSCODE_BADVIEWIDUNKNOWN = 0x806B0000;
constexpr UA_StatusCode UA_STATUSCODE_BADCONTINUATIONPOINTINVALID = 0x804A0000;
constexpr UA_StatusCode UA_STATUSCODE_BADBROWSEDIRECTIONINVALID = 0x804D0000;
constexpr UA_StatusCode UA_STATUSCODE_BADDATAENCODINGUNSUPPORTED = 0x80390000;
constexpr UA_StatusCode UA_STATUSCODE_BADDATAENCODINGINVALID = 0x80380000;
constexpr UA_StatusCode UA_STATUSCODE_GOODSUBSCRIPTIONTRANSFERRED = 0x002D0000;
constexpr UA_StatusCode UA_STATUSCODE_BADREQUESTTOOLARGE = 0x80B80000;
constexpr UA_StatusCode UA_STATUSCODE_BADRESPONSETOOLARGE = 0x80B90000;
constexpr UA_StatusCode UA_STATUSCODE_BADWRITENOTSUPPORTED = 0x80730000;
constexpr UA_StatusCode UA_STATUSCODE_BADCONNECTIONREJECTED = 0x80AC0000;
constexpr UA_StatusCode UA_STATUSCODE_BADDISCONNECT = 0x80AD0000;
constexpr UA_StatusCode UA_STATUSCODE_BADMONITOREDITEMFILTERINVALID = 0x80430000;
constexpr UA_StatusCode UA_STATUSCODE_BADMONITOREDITEMFILTERUNSUPPORTED = 0x80440000;
constexpr UA_StatusCode UA_STATUSCODE_BADDEADBANDFILTERINVALID = 0x808E0000;

// ---- built-in records -------------------------------------------------------
struct UA_String {
  // Counts bytes, not characters, and no terminator is implied, so the data can't be handed to C
  // string functions as it stands. A UTF-8 letter that takes two bytes adds 2 here.
  size_t length;  // bytes
  // Null and empty are different values: length 0 with a non-null pointer is an empty string that
  // is present. Code that looks only at length merges the two.
  UA_Byte *data;  // null with length 0: the null string
};
using UA_ByteString = UA_String;
using UA_XmlElement = UA_String;

// The fields add up to 16 bytes (4 + 2 + 2 + 8) with no pointers, so an assignment copies the
// whole value. The first three are integers in host byte order, while data4 is a plain byte
// sequence.
struct UA_Guid {
  UA_UInt32 data1;
  UA_UInt16 data2;
  UA_UInt16 data3;
  UA_Byte data4[8];
};

// The gap between 0 and 3 is deliberate in effect: the three numeric wire forms differ only in
// size and share the one in-memory value 0, so 1 and 2 never name a kind of identifier here.
enum UA_NodeIdType : UA_Int32 {
  UA_NODEIDTYPE_NUMERIC = 0,  // encoded as two-byte, four-byte or numeric
  UA_NODEIDTYPE_STRING = 3,
  UA_NODEIDTYPE_GUID = 4,
  UA_NODEIDTYPE_BYTESTRING = 5,
};

// A tagged union: identifierType says which member of identifier is live, and it has to be set
// together with that member. Numeric and GUID ids carry no pointers, but string and byte string
// ids point at memory, so a plain struct assignment leaves two ids sharing one buffer.
struct UA_NodeId {
  UA_UInt16 namespaceIndex;
  UA_NodeIdType identifierType;
  // Reading a member other than the one named by identifierType reinterprets unrelated bytes; for
  // a numeric id, the string view would yield a meaningless length and pointer.
  union {
    UA_UInt32 numeric;
    UA_String string;
    UA_Guid guid;
    UA_ByteString byteString;
  } identifier;
};

// Extends a node id so that it can refer to another server. When namespaceUri is set it identifies
// the namespace in place of the index inside nodeId, and serverIndex 0 means the local server.
struct UA_ExpandedNodeId {
  UA_NodeId nodeId;
  UA_String namespaceUri;
  UA_UInt32 serverIndex;
};

struct UA_QualifiedName {
  UA_UInt16 namespaceIndex;
  UA_String name;
};

struct UA_LocalizedText {
  UA_String locale;
  UA_String text;
};

// Declared ahead of its definition because extension objects and variants point at rows of this
// type, while the row itself contains a UA_NodeId and so can only be defined after the built-in
// records.
struct UA_DataType;

// Values 0 to 2 are the body kinds that exist on the wire; 3 and 4 exist only in memory. The value
// also selects the live half of the union in UA_ExtensionObject: encoded up to 2, decoded from 3
// on.
enum UA_ExtensionObjectEncoding : UA_Int32 {
  UA_EXTENSIONOBJECT_ENCODED_NOBODY = 0,
  UA_EXTENSIONOBJECT_ENCODED_BYTESTRING = 1,
  UA_EXTENSIONOBJECT_ENCODED_XML = 2,
  UA_EXTENSIONOBJECT_DECODED = 3,
  UA_EXTENSIONOBJECT_DECODED_NODELETE = 4,  // data is not freed with the object
};

// Carries a structure whose type isn't fixed by the enclosing record, either still as raw bytes
// with an id or as a decoded record with its table row. A zeroed object has encoding 0 and
// therefore no body.
struct UA_ExtensionObject {
  UA_ExtensionObjectEncoding encoding;
  union {
    // Live for encodings 0 to 2. Keeping the id beside the undecoded body lets a value of an
    // unknown type be passed on without being understood.
    struct {
      UA_NodeId typeId;
      UA_ByteString body;
    } encoded;
    // Live for encodings 3 and 4. The pointer is untyped, so type must name the row that matches
    // the record behind data; a wrong row makes the generic functions walk the wrong offsets.
    struct {
      const UA_DataType *type;
      void *data;
    } decoded;
  } content;
};

// Owned is the zero value, so a variant that borrows its data must say so explicitly; otherwise
// deleting the variant would also free memory that belongs to someone else.
enum UA_VariantStorageType : UA_Int32 {
  UA_VARIANT_DATA = 0,          // data owned by the variant
  UA_VARIANT_DATA_NODELETE = 1, // data borrowed: never freed with the variant
};

// Holds a scalar or an array of one table type. No flag tells the two apart: a length of 0 is not
// enough, and the data pointer has to be examined as well, since the empty array is marked by a
// sentinel there.
struct UA_Variant {
  const UA_DataType *type;  // null: empty variant
  UA_VariantStorageType storageType;
  size_t arrayLength;  // 0 with data == UA_EMPTY_ARRAY_SENTINEL: empty array
  // Refers to one record, or to arrayLength records lying one after another, each type->memSize
  // bytes long. It must not be read while it equals UA_EMPTY_ARRAY_SENTINEL, which is a marker and
  // not an address of storage.
  void *data;
  // Gives a shape to data that is stored flat: a 2 by 3 matrix has two dimensions {2, 3} and
  // arrayLength 6. The product of the dimensions has to agree with arrayLength. With no dimensions
  // the array is one-dimensional.
  size_t arrayDimensionsSize;
  UA_UInt32 *arrayDimensions;
};

// The flags decide which of the later fields carry meaning. Setting status or a timestamp without
// raising its flag leaves the field absent for a reader that follows the flags, and an absent
// status counts as good.
struct UA_DataValue {
  UA_Boolean hasValue;
  UA_Boolean hasStatus;
  UA_Boolean hasSourceTimestamp;
  UA_Boolean hasServerTimestamp;
  UA_Boolean hasSourcePicoseconds;
  UA_Boolean hasServerPicoseconds;
  UA_Variant value;
  UA_StatusCode status;
  UA_DateTime sourceTimestamp;
  // Refines the timestamp in steps of 10 ps below its 100 ns resolution, so the useful range is 0
  // to 9999: 2500 stands for 25 ns.
  UA_UInt16 sourcePicoseconds;
  UA_DateTime serverTimestamp;
  UA_UInt16 serverPicoseconds;
};

// The four Int32 fields are not texts but indexes into the stringTable of the response header,
// which lets many results share one string. They mean something only while that table is at hand
// and their own flag is set.
struct UA_DiagnosticInfo {
  UA_Boolean hasSymbolicId;
  UA_Boolean hasNamespaceUri;
  UA_Boolean hasLocalizedText;
  UA_Boolean hasLocale;
  UA_Boolean hasAdditionalInfo;
  UA_Boolean hasInnerStatusCode;
  UA_Boolean hasInnerDiagnosticInfo;
  UA_Int32 symbolicId;
  UA_Int32 namespaceUri;
  UA_Int32 localizedText;
  UA_Int32 locale;
  UA_String additionalInfo;
  UA_StatusCode innerStatusCode;
  // A pointer because a struct can't contain itself. The records form a chain of a length the type
  // doesn't limit, so code that follows it by recursion uses stack for each level.
  UA_DiagnosticInfo *innerDiagnosticInfo;
};

// ---- the type table ---------------------------------------------------------
struct UA_DataTypeMember {
  // An index instead of a pointer keeps the member rows small and lets the rows of UA_TYPES refer
  // to one another freely. It depends on the enumeration below and the table having the same
  // order.
  UA_UInt16 memberTypeIndex;  // row of UA_TYPES
  // For an array the offset names the count, and the pointer is found sizeof(size_t) bytes further
  // on. That is why the structures below declare each Size field directly before its pointer;
  // putting anything between them would break the walk.
  UA_UInt16 offset;           // of the member, or of its size_t count for arrays
  UA_Boolean isArray;         // a size_t count followed by a pointer
  const char *memberName;
};

// One row of the table, enough to handle a record through a void pointer: how large it is, whether
// it is built in, and where its members are. A changed structure needs its row changed with it, as
// the compiler doesn't link the two.
struct UA_DataType {
  const char *typeName;
  // Identifies the data type itself. It is distinct from binaryEncodingId, which identifies the
  // binary form of the type and is the id that accompanies an encoded body.
  UA_NodeId typeId;
  // The in-memory size with padding, and so also the distance between array elements. It says
  // nothing about the encoded size: a string record has a fixed size here but a varying length on
  // the wire.
  UA_UInt16 memSize;
  // The row's own position in UA_TYPES, so that an index can be had from a row pointer. It must
  // equal the position at which the row is placed.
  UA_UInt16 typeIndex;
  UA_Byte builtin;       // 1..25: the built-in type id on the wire; 0: structure
  // True only for records with no pointers at any depth, for which a byte copy is a complete copy.
  // Adding a string or array member to such a structure means this has to become false, or copies
  // would share memory.
  UA_Boolean pointerFree;
  UA_UInt16 binaryEncodingId;  // ns=0 numeric id of the Default Binary encoding
  // One byte, so a structure can have at most 255 rows. An array's count and pointer share one
  // member row, so this can be smaller than the number of C++ fields.
  UA_Byte membersSize;
  const UA_DataTypeMember *members;
};

// Indexes of UA_TYPES; 0..24 are the built-in types in their wire order - 1.
enum : UA_UInt16 {
  UA_TYPES_BOOLEAN = 0,
  UA_TYPES_SBYTE = 1,
  UA_TYPES_BYTE = 2,
  UA_TYPES_INT16 = 3,
  UA_TYPES_UINT16 = 4,
  UA_TYPES_INT32 = 5,
  UA_TYPES_UINT32 = 6,
  UA_TYPES_INT64 = 7,
  UA_TYPES_UINT64 = 8,
  UA_TYPES_FLOAT = 9,
  UA_TYPES_DOUBLE = 10,
  UA_TYPES_STRING = 11,
  UA_TYPES_DATETIME = 12,
  UA_TYPES_GUID = 13,
  UA_TYPES_BYTESTRING = 14,
  UA_TYPES_XMLELEMENT = 15,
  UA_TYPES_NODEID = 16,
  UA_TYPES_EXPANDEDNODEID = 17,
  UA_TYPES_STATUSCODE = 18,
  UA_TYPES_QUALIFIEDNAME = 19,
  UA_TYPES_LOCALIZEDTEXT = 20,
  UA_TYPES_EXTENSIONOBJECT = 21,
  UA_TYPES_DATAVALUE = 22,
  UA_TYPES_VARIANT = 23,
  UA_TYPES_DIAGNOSTICINFO = 24,
  // enumerations (Int32 on the wire)
  UA_TYPES_NODECLASS,
  UA_TYPES_MESSAGESECURITYMODE,
  UA_TYPES_USERTOKENTYPE,
  UA_TYPES_APPLICATIONTYPE,
  UA_TYPES_SECURITYTOKENREQUESTTYPE,
  UA_TYPES_TIMESTAMPSTORETURN,
  UA_TYPES_BROWSEDIRECTION,
  UA_TYPES_MONITORINGMODE,
  UA_TYPES_SERVERSTATE,
  UA_TYPES_DURATION,
  // structures
  UA_TYPES_REQUESTHEADER,
  UA_TYPES_RESPONSEHEADER,
  UA_TYPES_SERVICEFAULT,
  UA_TYPES_APPLICATIONDESCRIPTION,
  UA_TYPES_USERTOKENPOLICY,
  UA_TYPES_ENDPOINTDESCRIPTION,
  UA_TYPES_GETENDPOINTSREQUEST,
  UA_TYPES_GETENDPOINTSRESPONSE,
  UA_TYPES_FINDSERVERSREQUEST,
  UA_TYPES_FINDSERVERSRESPONSE,
  UA_TYPES_CHANNELSECURITYTOKEN,
  UA_TYPES_OPENSECURECHANNELREQUEST,
  UA_TYPES_OPENSECURECHANNELRESPONSE,
  UA_TYPES_CLOSESECURECHANNELREQUEST,
  UA_TYPES_SIGNEDSOFTWARECERTIFICATE,
  UA_TYPES_SIGNATUREDATA,
  UA_TYPES_CREATESESSIONREQUEST,
  UA_TYPES_CREATESESSIONRESPONSE,
  UA_TYPES_ANONYMOUSIDENTITYTOKEN,
  UA_TYPES_USERNAMEIDENTITYTOKEN,
  UA_TYPES_ACTIVATESESSIONREQUEST,
  UA_TYPES_ACTIVATESESSIONRESPONSE,
  UA_TYPES_CLOSESESSIONREQUEST,
  UA_TYPES_CLOSESESSIONRESPONSE,
  UA_TYPES_READVALUEID,
  UA_TYPES_READREQUEST,
  UA_TYPES_READRESPONSE,
  UA_TYPES_WRITEVALUE,
  UA_TYPES_WRITEREQUEST,
  UA_TYPES_WRITERESPONSE,
  UA_TYPES_VIEWDESCRIPTION,
  UA_TYPES_BROWSEDESCRIPTION,
  UA_TYPES_REFERENCEDESCRIPTION,
  UA_TYPES_BROWSERESULT,
  UA_TYPES_BROWSEREQUEST,
  UA_TYPES_BROWSERESPONSE,
  UA_TYPES_BROWSENEXTREQUEST,
  UA_TYPES_BROWSENEXTRESPONSE,
  UA_TYPES_CREATESUBSCRIPTIONREQUEST,
  UA_TYPES_CREATESUBSCRIPTIONRESPONSE,
  UA_TYPES_MODIFYSUBSCRIPTIONREQUEST,
  UA_TYPES_MODIFYSUBSCRIPTIONRESPONSE,
  UA_TYPES_DELETESUBSCRIPTIONSREQUEST,
  UA_TYPES_DELETESUBSCRIPTIONSRESPONSE,
  UA_TYPES_SETPUBLISHINGMODEREQUEST,
  UA_TYPES_SETPUBLISHINGMODERESPONSE,
  UA_TYPES_MONITORINGPARAMETERS,
  UA_TYPES_MONITOREDITEMCREATEREQUEST,
  UA_TYPES_MONITOREDITEMCREATERESULT,
  UA_TYPES_CREATEMONITOREDITEMSREQUEST,
  UA_TYPES_CREATEMONITOREDITEMSRESPONSE,
  UA_TYPES_DELETEMONITOREDITEMSREQUEST,
  UA_TYPES_DELETEMONITOREDITEMSRESPONSE,
  UA_TYPES_SUBSCRIPTIONACKNOWLEDGEMENT,
  UA_TYPES_PUBLISHREQUEST,
  UA_TYPES_NOTIFICATIONMESSAGE,
  UA_TYPES_PUBLISHRESPONSE,
  UA_TYPES_REPUBLISHREQUEST,
  UA_TYPES_REPUBLISHRESPONSE,
  UA_TYPES_MONITOREDITEMNOTIFICATION,
  UA_TYPES_DATACHANGENOTIFICATION,
  UA_TYPES_STATUSCHANGENOTIFICATION,
  UA_TYPES_BUILDINFO,
  UA_TYPES_SERVERSTATUSDATATYPE,
  UA_TYPES_OBJECTATTRIBUTES,
  UA_TYPES_VARIABLEATTRIBUTES,
  UA_TYPES_DATACHANGEFILTER,
  UA_TYPES_RELATIVEPATHELEMENT,
  UA_TYPES_RELATIVEPATH,
  UA_TYPES_BROWSEPATH,
  UA_TYPES_BROWSEPATHTARGET,
  UA_TYPES_BROWSEPATHRESULT,
  UA_TYPES_TRANSLATEBROWSEPATHSTONODEIDSREQUEST,
  UA_TYPES_TRANSLATEBROWSEPATHSTONODEIDSRESPONSE,
  // Follows the last row and so equals the number of rows, 101 with the present list. It sizes
  // UA_TYPES and isn't a valid index itself; new types go before it.
  UA_TYPES_COUNT
};

// A row's address serves as the identity of its type: UA_Variant_hasScalarType compares pointers.
// Callers should therefore pass &UA_TYPES[i] and not a copy of the row, which would describe the
// same type but compare as different.
extern const UA_DataType UA_TYPES[UA_TYPES_COUNT];

// ---- enumerations -----------------------------------------------------------
enum UA_NodeClass : UA_Int32 {
  // Each class is a separate bit so that several fit into one nodeClassMask: objects and variables
  // together are 1 | 2 = 3. A node itself has just one of the values.
  UA_NODECLASS_UNSPECIFIED = 0,
  UA_NODECLASS_OBJECT = 1,
  UA_NODECLASS_VARIABLE = 2,
  UA_NODECLASS_METHOD = 4,
  UA_NODECLASS_OBJECTTYPE = 8,
  UA_NODECLASS_VARIABLETYPE = 16,
  UA_NODECLASS_REFERENCETYPE = 32,
  UA_NODECLASS_DATATYPE = 64,
  UA_NODECLASS_VIEW = 128,
};
// Zero is the invalid mode, so a zeroed structure doesn't silently ask for an unprotected channel;
// the mode without security has to be chosen as 1.
enum UA_MessageSecurityMode : UA_Int32 {
  UA_MESSAGESECURITYMODE_INVALID = 0,
  UA_MESSAGESECURITYMODE_NONE = 1,
  UA_MESSAGESECURITYMODE_SIGN = 2,
  UA_MESSAGESECURITYMODE_SIGNANDENCRYPT = 3,
};
enum UA_UserTokenType : UA_Int32 {
  UA_USERTOKENTYPE_ANONYMOUS = 0,
  UA_USERTOKENTYPE_USERNAME = 1,
  UA_USERTOKENTYPE_CERTIFICATE = 2,
  UA_USERTOKENTYPE_ISSUEDTOKEN = 3,
};
enum UA_ApplicationType : UA_Int32 {
  UA_APPLICATIONTYPE_SERVER = 0,
  UA_APPLICATIONTYPE_CLIENT = 1,
  UA_APPLICATIONTYPE_CLIENTANDSERVER = 2,
  UA_APPLICATIONTYPE_DISCOVERYSERVER = 3,
};
// Issue asks for a new channel, renew for a new token on the channel that already exists. Zeroed
// requests mean issue.
enum UA_SecurityTokenRequestType : UA_Int32 {
  UA_SECURITYTOKENREQUESTTYPE_ISSUE = 0,
  UA_SECURITYTOKENREQUESTTYPE_RENEW = 1,
};
// These are plain choices and not bits: BOTH is 2, not SOURCE | SERVER, which would give 1. A
// zeroed request asks for source timestamps; leaving them out takes the explicit value 3.
enum UA_TimestampsToReturn : UA_Int32 {
  UA_TIMESTAMPSTORETURN_SOURCE = 0,
  UA_TIMESTAMPSTORETURN_SERVER = 1,
  UA_TIMESTAMPSTORETURN_BOTH = 2,
  UA_TIMESTAMPSTORETURN_NEITHER = 3,
  UA_TIMESTAMPSTORETURN_INVALID = 4,
};
// Consecutive values and not a mask, so a test for inverse references has to accept both INVERSE
// and BOTH. A zeroed description browses forward.
enum UA_BrowseDirection : UA_Int32 {
  UA_BROWSEDIRECTION_FORWARD = 0,
  UA_BROWSEDIRECTION_INVERSE = 1,
  UA_BROWSEDIRECTION_BOTH = 2,
  UA_BROWSEDIRECTION_INVALID = 3,
};
// Sampling fills the item's queue without reporting it, reporting does both, and disabled does
// neither. Zero is disabled, so an item built from a zeroed request delivers nothing until the
// mode is set.
enum UA_MonitoringMode : UA_Int32 {
  UA_MONITORINGMODE_DISABLED = 0,
  UA_MONITORINGMODE_SAMPLING = 1,
  UA_MONITORINGMODE_REPORTING = 2,
};
enum UA_ServerState : UA_Int32 {
  UA_SERVERSTATE_RUNNING = 0,
  UA_SERVERSTATE_FAILED = 1,
  UA_SERVERSTATE_NOCONFIGURATION = 2,
  UA_SERVERSTATE_SUSPENDED = 3,
  UA_SERVERSTATE_SHUTDOWN = 4,
  UA_SERVERSTATE_TEST = 5,
  UA_SERVERSTATE_COMMUNICATIONFAULT = 6,
  UA_SERVERSTATE_UNKNOWN = 7,
};

// Numbering starts at 1, so a zeroed attributeId names no attribute and has to be filled in,
// usually with 13 for the value. Requests carry the id as UA_UInt32, so a received number may lie
// outside this enumeration.
enum UA_AttributeId : UA_Int32 {
  UA_ATTRIBUTEID_NODEID = 1,
  UA_ATTRIBUTEID_NODECLASS = 2,
  UA_ATTRIBUTEID_BROWSENAME = 3,
  UA_ATTRIBUTEID_DISPLAYNAME = 4,
  UA_ATTRIBUTEID_DESCRIPTION = 5,
  UA_ATTRIBUTEID_WRITEMASK = 6,
  UA_ATTRIBUTEID_USERWRITEMASK = 7,
  UA_ATTRIBUTEID_ISABSTRACT = 8,
  UA_ATTRIBUTEID_SYMMETRIC = 9,
  UA_ATTRIBUTEID_INVERSENAME = 10,
  UA_ATTRIBUTEID_CONTAINSNOLOOPS = 11,
  UA_ATTRIBUTEID_EVENTNOTIFIER = 12,
  UA_ATTRIBUTEID_VALUE = 13,
  UA_ATTRIBUTEID_DATATYPE = 14,
  UA_ATTRIBUTEID_VALUERANK = 15,
  UA_ATTRIBUTEID_ARRAYDIMENSIONS = 16,
  UA_ATTRIBUTEID_ACCESSLEVEL = 17,
  UA_ATTRIBUTEID_USERACCESSLEVEL = 18,
  UA_ATTRIBUTEID_MINIMUMSAMPLINGINTERVAL = 19,
  UA_ATTRIBUTEID_HISTORIZING = 20,
  UA_ATTRIBUTEID_EXECUTABLE = 21,
  UA_ATTRIBUTEID_USEREXECUTABLE = 22,
};

// Bits for the accessLevel and userAccessLevel bytes. They combine with OR: 0x01 | 0x02 = 0x03 is
// readable and writable. Test single bits and not equality, since the byte can hold further ones.
constexpr UA_Byte UA_ACCESSLEVELMASK_READ = 0x01;
constexpr UA_Byte UA_ACCESSLEVELMASK_WRITE = 0x02;

// ---- structures -------------------------------------------------------------
struct UA_RequestHeader {
  // Ties the request to a session. It takes the authenticationToken of the create session
  // response, not the sessionId; it is null for requests made outside a session.
  UA_NodeId authenticationToken;
  UA_DateTime timestamp;
  // Chosen by the client and returned in the response header, which allows a response to be
  // matched to its request.
  UA_UInt32 requestHandle;
  UA_UInt32 returnDiagnostics;
  UA_String auditEntryId;
  // In milliseconds, with 0 for no hint. Being unsigned and 32 bits wide, it can't be mixed with
  // UA_DateTime arithmetic without scaling by UA_DATETIME_MSEC.
  UA_UInt32 timeoutHint;
  UA_ExtensionObject additionalHeader;
};

struct UA_ResponseHeader {
  UA_DateTime timestamp;
  UA_UInt32 requestHandle;
  // The outcome of the call as a whole. A good value doesn't mean that the single operations
  // succeeded; services that work on lists report those in a results array of their own.
  UA_StatusCode serviceResult;
  UA_DiagnosticInfo serviceDiagnostics;
  // The strings that the indexes in serviceDiagnostics and in the diagnosticInfos of the same
  // response refer to. Freeing or reordering the table invalidates those indexes.
  size_t stringTableSize;
  UA_String *stringTable;
  UA_ExtensionObject additionalHeader;
};

// Stands in for the expected response when a service fails as a whole. Since the service responses
// below all begin with a UA_ResponseHeader, a receiver finds serviceResult in the same place in
// either case.
struct UA_ServiceFault {
  UA_ResponseHeader responseHeader;
};

struct UA_ApplicationDescription {
  UA_String applicationUri;
  UA_String productUri;
  UA_LocalizedText applicationName;
  UA_ApplicationType applicationType;
  UA_String gatewayServerUri;
  UA_String discoveryProfileUri;
  // The count and the pointer belong together as one array for the type table and have to be
  // changed together: a count larger than the allocation makes copy and delete run past its end.
  size_t discoveryUrlsSize;
  UA_String *discoveryUrls;
};

// One way to log in that an endpoint offers. The client picks a policy and repeats its policyId in
// the identity token, which is how the server knows which one was meant. An empty
// securityPolicyUri means that the endpoint's own policy applies.
struct UA_UserTokenPolicy {
  UA_String policyId;
  UA_UserTokenType tokenType;
  UA_String issuedTokenType;
  UA_String issuerEndpointUrl;
  UA_String securityPolicyUri;
};

// Everything a client needs to choose and open a connection. A server commonly lists the same URL
// several times with different security modes or policies, so endpointUrl alone doesn't identify
// an entry.
struct UA_EndpointDescription {
  UA_String endpointUrl;
  UA_ApplicationDescription server;
  UA_ByteString serverCertificate;
  UA_MessageSecurityMode securityMode;
  UA_String securityPolicyUri;
  size_t userIdentityTokensSize;
  UA_UserTokenPolicy *userIdentityTokens;
  UA_String transportProfileUri;
  // A rank relative to the other endpoints of the same server, higher being preferred; values from
  // different servers can't be compared.
  UA_Byte securityLevel;
};

struct UA_GetEndpointsRequest {
  UA_RequestHeader requestHeader;
  UA_String endpointUrl;
  size_t localeIdsSize;
  UA_String *localeIds;
  // Narrows the answer to endpoints with one of these transport profiles. With no entries there is
  // no such restriction.
  size_t profileUrisSize;
  UA_String *profileUris;
};

struct UA_GetEndpointsResponse {
  UA_ResponseHeader responseHeader;
  size_t endpointsSize;
  UA_EndpointDescription *endpoints;
};

struct UA_FindServersRequest {
  UA_RequestHeader requestHeader;
  UA_String endpointUrl;
  size_t localeIdsSize;
  UA_String *localeIds;
  size_t serverUrisSize;
  UA_String *serverUris;
};

struct UA_FindServersResponse {
  UA_ResponseHeader responseHeader;
  size_t serversSize;
  UA_ApplicationDescription *servers;
};

// Names the channel and the token currently protecting it. A renewal keeps channelId and brings a
// new tokenId, so code must not treat a changed token as a changed channel.
struct UA_ChannelSecurityToken {
  UA_UInt32 channelId;
  UA_UInt32 tokenId;
  UA_DateTime createdAt;
  // In milliseconds, while createdAt counts 100 ns steps. An hour is 3,600,000 ms or
  // 36,000,000,000 steps, which no longer fits 32 bits, so the product has to be formed in 64
  // bits; multiplying by UA_DATETIME_MSEC does that.
  UA_UInt32 revisedLifetime;
};

// Used both to open a channel and to renew its token, told apart by requestType. The lifetime is
// only a wish; the value that counts is revisedLifetime in the response.
struct UA_OpenSecureChannelRequest {
  UA_RequestHeader requestHeader;
  UA_UInt32 clientProtocolVersion;
  UA_SecurityTokenRequestType requestType;
  UA_MessageSecurityMode securityMode;
  // Random bytes from the client that, with serverNonce from the response, feed the derivation of
  // the channel keys. It has to be fresh for each request when the channel is secured.
  UA_ByteString clientNonce;
  UA_UInt32 requestedLifetime;
};

struct UA_OpenSecureChannelResponse {
  UA_ResponseHeader responseHeader;
  UA_UInt32 serverProtocolVersion;
  UA_ChannelSecurityToken securityToken;
  UA_ByteString serverNonce;
};

// There is no matching response type, as the channel is simply gone afterwards; a client must not
// wait for an answer.
struct UA_CloseSecureChannelRequest {
  UA_RequestHeader requestHeader;
};

struct UA_SignedSoftwareCertificate {
  UA_ByteString certificateData;
  UA_ByteString signature;
};

struct UA_SignatureData {
  UA_String algorithm;
  UA_ByteString signature;
};

// Creates the session but doesn't make it usable: an activate session request has to follow before
// other services accept it.
struct UA_CreateSessionRequest {
  UA_RequestHeader requestHeader;
  UA_ApplicationDescription clientDescription;
  UA_String serverUri;
  UA_String endpointUrl;
  UA_String sessionName;
  UA_ByteString clientNonce;
  UA_ByteString clientCertificate;
  // A wish in milliseconds; the session really expires after revisedSessionTimeout without
  // activity, so keep-alive timing has to start from the revised value.
  UA_Double requestedSessionTimeout;
  UA_UInt32 maxResponseMessageSize;
};

struct UA_CreateSessionResponse {
  UA_ResponseHeader responseHeader;
  // The public name of the session, which may appear in logs or diagnostics. It can't be used in
  // place of the next field.
  UA_NodeId sessionId;
  // Goes into the header of each later request of this session. It works like a credential, so it
  // should be kept out of logs and diagnostics.
  UA_NodeId authenticationToken;
  UA_Double revisedSessionTimeout;
  // The client signs this together with the server certificate when it activates the session, so
  // it must be kept until then.
  UA_ByteString serverNonce;
  UA_ByteString serverCertificate;
  size_t serverEndpointsSize;
  UA_EndpointDescription *serverEndpoints;
  size_t serverSoftwareCertificatesSize;
  UA_SignedSoftwareCertificate *serverSoftwareCertificates;
  UA_SignatureData serverSignature;
  UA_UInt32 maxRequestMessageSize;
};

struct UA_AnonymousIdentityToken {
  UA_String policyId;
};

// Travels inside the userIdentityToken extension object of an activate session request, where its
// table row tells it from the anonymous token.
struct UA_UserNameIdentityToken {
  UA_String policyId;
  UA_String userName;
  // A byte string and not text, because it may hold encrypted data; encryptionAlgorithm says how,
  // and is empty when the password isn't encrypted at this level.
  UA_ByteString password;
  UA_String encryptionAlgorithm;
};

struct UA_ActivateSessionRequest {
  UA_RequestHeader requestHeader;
  UA_SignatureData clientSignature;
  size_t clientSoftwareCertificatesSize;
  UA_SignedSoftwareCertificate *clientSoftwareCertificates;
  size_t localeIdsSize;
  UA_String *localeIds;
  // An extension object because the kind of token depends on the chosen policy. A receiver has to
  // check that it was decoded, and to which row, before it casts the data pointer.
  UA_ExtensionObject userIdentityToken;
  UA_SignatureData userTokenSignature;
};

struct UA_ActivateSessionResponse {
  UA_ResponseHeader responseHeader;
  // Replaces the nonce from the earlier response; the next activation has to sign this one, so the
  // stored value must be updated after each success.
  UA_ByteString serverNonce;
  size_t resultsSize;
  UA_StatusCode *results;
  size_t diagnosticInfosSize;
  UA_DiagnosticInfo *diagnosticInfos;
};

struct UA_CloseSessionRequest {
  UA_RequestHeader requestHeader;
  // When false, subscriptions may outlive the session and be taken over by another; when true,
  // they end together with it.
  UA_Boolean deleteSubscriptions;
};

struct UA_CloseSessionResponse {
  UA_ResponseHeader responseHeader;
};

struct UA_ReadValueId {
  UA_NodeId nodeId;
  UA_UInt32 attributeId;
  // Selects part of an array value as text, with bounds included: "1:3" picks the three elements
  // 1, 2 and 3. A null string asks for the whole value.
  UA_String indexRange;
  UA_QualifiedName dataEncoding;
};

struct UA_ReadRequest {
  UA_RequestHeader requestHeader;
  // In milliseconds: how old a cached value may be. With 0 the server should try to obtain a new
  // one.
  UA_Double maxAge;
  UA_TimestampsToReturn timestampsToReturn;
  size_t nodesToReadSize;
  UA_ReadValueId *nodesToRead;
};

struct UA_ReadResponse {
  UA_ResponseHeader responseHeader;
  // One result for each entry of nodesToRead, in the same order. The position is the only link, as
  // the results don't repeat the node id; a client should check the two counts before pairing
  // them.
  size_t resultsSize;
  UA_DataValue *results;
  size_t diagnosticInfosSize;
  UA_DiagnosticInfo *diagnosticInfos;
};

// Contains a full UA_DataValue, so the has flags matter here too: without hasValue there is no
// value to write, even if the variant is filled.
struct UA_WriteValue {
  UA_NodeId nodeId;
  UA_UInt32 attributeId;
  UA_String indexRange;
  UA_DataValue value;
};

struct UA_WriteRequest {
  UA_RequestHeader requestHeader;
  size_t nodesToWriteSize;
  UA_WriteValue *nodesToWrite;
};

struct UA_WriteResponse {
  UA_ResponseHeader responseHeader;
  size_t resultsSize;
  UA_StatusCode *results;
  size_t diagnosticInfosSize;
  UA_DiagnosticInfo *diagnosticInfos;
};

struct UA_ViewDescription {
  UA_NodeId viewId;
  UA_DateTime timestamp;
  UA_UInt32 viewVersion;
};

// Describes the browsing of one node. A null referenceTypeId follows references of every type, and
// includeSubtypes matters only when a type is given.
struct UA_BrowseDescription {
  UA_NodeId nodeId;
  UA_BrowseDirection browseDirection;
  UA_NodeId referenceTypeId;
  UA_Boolean includeSubtypes;
  // An OR of UA_NodeClass values that limits the target nodes; 0 applies no limit, so it doesn't
  // mean that nothing matches.
  UA_UInt32 nodeClassMask;
  UA_UInt32 resultMask;
};

// Which of these fields are filled depends on resultMask of the request, so an empty displayName
// or a null typeDefinition may mean that it wasn't asked for.
struct UA_ReferenceDescription {
  UA_NodeId referenceTypeId;
  UA_Boolean isForward;
  UA_ExpandedNodeId nodeId;
  UA_QualifiedName browseName;
  UA_LocalizedText displayName;
  UA_NodeClass nodeClass;
  UA_ExpandedNodeId typeDefinition;
};

struct UA_BrowseResult {
  UA_StatusCode statusCode;
  // Not empty when more references remain than were returned. It is opaque to the client and has
  // to be passed unchanged to a browse next request, either to go on or to release it.
  UA_ByteString continuationPoint;
  size_t referencesSize;
  UA_ReferenceDescription *references;
};

struct UA_BrowseRequest {
  UA_RequestHeader requestHeader;
  UA_ViewDescription view;
  // Applies to each node separately, with 0 for no limit set by the client. The server may still
  // return fewer and hand out a continuation point.
  UA_UInt32 requestedMaxReferencesPerNode;
  size_t nodesToBrowseSize;
  UA_BrowseDescription *nodesToBrowse;
};

struct UA_BrowseResponse {
  UA_ResponseHeader responseHeader;
  size_t resultsSize;
  UA_BrowseResult *results;
  size_t diagnosticInfosSize;
  UA_DiagnosticInfo *diagnosticInfos;
};

struct UA_BrowseNextRequest {
  UA_RequestHeader requestHeader;
  // When true the server drops the given points and returns no further references; when false it
  // continues from them. A client that stops early should release them, since they occupy server
  // resources.
  UA_Boolean releaseContinuationPoints;
  size_t continuationPointsSize;
  UA_ByteString *continuationPoints;
};

struct UA_BrowseNextResponse {
  UA_ResponseHeader responseHeader;
  size_t resultsSize;
  UA_BrowseResult *results;
  size_t diagnosticInfosSize;
  UA_DiagnosticInfo *diagnosticInfos;
};

struct UA_RelativePathElement {
  UA_NodeId referenceTypeId;
  UA_Boolean isInverse;
  UA_Boolean includeSubtypes;
  UA_QualifiedName targetName;
};

struct UA_RelativePath {
  size_t elementsSize;
  UA_RelativePathElement *elements;
};

struct UA_BrowsePath {
  UA_NodeId startingNode;
  UA_RelativePath relativePath;
};

struct UA_BrowsePathTarget {
  UA_ExpandedNodeId targetId;
  UA_UInt32 remainingPathIndex;
};

struct UA_BrowsePathResult {
  UA_StatusCode statusCode;
  size_t targetsSize;
  UA_BrowsePathTarget *targets;
};

struct UA_TranslateBrowsePathsToNodeIdsRequest {
  UA_RequestHeader requestHeader;
  size_t browsePathsSize;
  UA_BrowsePath *browsePaths;
};

struct UA_TranslateBrowsePathsToNodeIdsResponse {
  UA_ResponseHeader responseHeader;
  size_t resultsSize;
  UA_BrowsePathResult *results;
  size_t diagnosticInfosSize;
  UA_DiagnosticInfo *diagnosticInfos;
};

// Timing is set by an interval in milliseconds and two counts of such intervals. With an interval
// of 500, a keep-alive count of 10 gives a message at least every 5 s, and a lifetime count of 30
// lets the subscription expire after 15 s without a publish request.
struct UA_CreateSubscriptionRequest {
  UA_RequestHeader requestHeader;
  UA_Double requestedPublishingInterval;
  // Has to be at least three times the keep-alive count; the server adjusts the numbers if needed,
  // so the revised ones in the response are those to calculate with.
  UA_UInt32 requestedLifetimeCount;
  UA_UInt32 requestedMaxKeepAliveCount;
  UA_UInt32 maxNotificationsPerPublish;
  UA_Boolean publishingEnabled;
  UA_Byte priority;
};

struct UA_CreateSubscriptionResponse {
  UA_ResponseHeader responseHeader;
  UA_UInt32 subscriptionId;
  UA_Double revisedPublishingInterval;
  UA_UInt32 revisedLifetimeCount;
  UA_UInt32 revisedMaxKeepAliveCount;
};

// Sets all timing values anew and not just those that differ, so unchanged ones have to be
// repeated. Publishing is not among them; UA_SetPublishingModeRequest turns it on and off.
struct UA_ModifySubscriptionRequest {
  UA_RequestHeader requestHeader;
  UA_UInt32 subscriptionId;
  UA_Double requestedPublishingInterval;
  UA_UInt32 requestedLifetimeCount;
  UA_UInt32 requestedMaxKeepAliveCount;
  UA_UInt32 maxNotificationsPerPublish;
  UA_Byte priority;
};

struct UA_ModifySubscriptionResponse {
  UA_ResponseHeader responseHeader;
  UA_Double revisedPublishingInterval;
  UA_UInt32 revisedLifetimeCount;
  UA_UInt32 revisedMaxKeepAliveCount;
};

struct UA_DeleteSubscriptionsRequest {
  UA_RequestHeader requestHeader;
  size_t subscriptionIdsSize;
  UA_UInt32 *subscriptionIds;
};

struct UA_DeleteSubscriptionsResponse {
  UA_ResponseHeader responseHeader;
  size_t resultsSize;
  UA_StatusCode *results;
  size_t diagnosticInfosSize;
  UA_DiagnosticInfo *diagnosticInfos;
};

struct UA_SetPublishingModeRequest {
  UA_RequestHeader requestHeader;
  UA_Boolean publishingEnabled;
  size_t subscriptionIdsSize;
  UA_UInt32 *subscriptionIds;
};

struct UA_SetPublishingModeResponse {
  UA_ResponseHeader responseHeader;
  size_t resultsSize;
  UA_StatusCode *results;
  size_t diagnosticInfosSize;
  UA_DiagnosticInfo *diagnosticInfos;
};

struct UA_MonitoringParameters {
  // A number chosen by the client that comes back in UA_MonitoredItemNotification. It should be
  // unique within the subscription, or the values can't be told apart.
  UA_UInt32 clientHandle;
  // In milliseconds. 0 asks for the fastest rate the server has, and a negative value for the
  // publishing interval of the subscription.
  UA_Double samplingInterval;
  UA_ExtensionObject filter;
  UA_UInt32 queueSize;
  // Decides what is lost when the queue is full. With queueSize 2 and samples 1, 2, 3, true keeps
  // 2 and 3, while false replaces the newest entry and keeps 1 and 3.
  UA_Boolean discardOldest;
};

enum UA_DataChangeTrigger : UA_Int32 {
  UA_DATACHANGETRIGGER_STATUS = 0,
  UA_DATACHANGETRIGGER_STATUSVALUE = 1,
  UA_DATACHANGETRIGGER_STATUSVALUETIMESTAMP = 2,
};

constexpr UA_UInt32 UA_DEADBANDTYPE_NONE = 0;
constexpr UA_UInt32 UA_DEADBANDTYPE_ABSOLUTE = 1;
constexpr UA_UInt32 UA_DEADBANDTYPE_PERCENT = 2;

// The filter of a data-change monitored item (in MonitoringParameters.filter).
struct UA_DataChangeFilter {
  UA_DataChangeTrigger trigger;
  UA_UInt32 deadbandType;
  UA_Double deadbandValue;
};

// One item within a UA_CreateMonitoredItemsRequest and not a service request itself, which is why
// it has no request header.
struct UA_MonitoredItemCreateRequest {
  UA_ReadValueId itemToMonitor;
  UA_MonitoringMode monitoringMode;
  UA_MonitoringParameters requestedParameters;
};

// Answers the item at the same position in the request. monitoredItemId is meaningful only when
// statusCode is good, and it differs from the clientHandle: deletion uses the former,
// notifications the latter.
struct UA_MonitoredItemCreateResult {
  UA_StatusCode statusCode;
  UA_UInt32 monitoredItemId;
  UA_Double revisedSamplingInterval;
  UA_UInt32 revisedQueueSize;
  UA_ExtensionObject filterResult;
};

struct UA_CreateMonitoredItemsRequest {
  UA_RequestHeader requestHeader;
  UA_UInt32 subscriptionId;
  // Applies to all items of the request, since it can't be chosen for a single one.
  UA_TimestampsToReturn timestampsToReturn;
  size_t itemsToCreateSize;
  UA_MonitoredItemCreateRequest *itemsToCreate;
};

struct UA_CreateMonitoredItemsResponse {
  UA_ResponseHeader responseHeader;
  size_t resultsSize;
  UA_MonitoredItemCreateResult *results;
  size_t diagnosticInfosSize;
  UA_DiagnosticInfo *diagnosticInfos;
};

struct UA_DeleteMonitoredItemsRequest {
  UA_RequestHeader requestHeader;
  UA_UInt32 subscriptionId;
  size_t monitoredItemIdsSize;
  UA_UInt32 *monitoredItemIds;
};

struct UA_DeleteMonitoredItemsResponse {
  UA_ResponseHeader responseHeader;
  size_t resultsSize;
  UA_StatusCode *results;
  size_t diagnosticInfosSize;
  UA_DiagnosticInfo *diagnosticInfos;
};

// Tells the server that a message has arrived, so that it needn't be kept for a republish.
// Sequence numbers count per subscription, hence the pair.
struct UA_SubscriptionAcknowledgement {
  UA_UInt32 subscriptionId;
  UA_UInt32 sequenceNumber;
};

// Carries no subscription id: the server answers it for whichever subscription of the session has
// something to send. Clients keep several outstanding so that an answer is possible at any time.
struct UA_PublishRequest {
  UA_RequestHeader requestHeader;
  size_t subscriptionAcknowledgementsSize;
  UA_SubscriptionAcknowledgement *subscriptionAcknowledgements;
};

struct UA_NotificationMessage {
  // Lets the client detect gaps: after 7 and 9, message 8 can be asked for with a republish
  // request as long as the server still holds it.
  UA_UInt32 sequenceNumber;
  UA_DateTime publishTime;
  // Zero in a keep-alive message, which must not be treated as an error and whose sequence number
  // isn't to be acknowledged.
  size_t notificationDataSize;
  // Extension objects because the kinds can be mixed; a reader looks at the row of each to tell a
  // data change from a status change and skips those it doesn't know.
  UA_ExtensionObject *notificationData;
};

struct UA_PublishResponse {
  UA_ResponseHeader responseHeader;
  UA_UInt32 subscriptionId;
  // The messages still held for republishing, which shows whether a missing one can be recovered.
  size_t availableSequenceNumbersSize;
  UA_UInt32 *availableSequenceNumbers;
  // True when the notifications didn't fit into this message, so another publish request brings
  // the rest without waiting for the next interval.
  UA_Boolean moreNotifications;
  UA_NotificationMessage notificationMessage;
  size_t resultsSize;
  UA_StatusCode *results;
  size_t diagnosticInfosSize;
  UA_DiagnosticInfo *diagnosticInfos;
};

struct UA_RepublishRequest {
  UA_RequestHeader requestHeader;
  UA_UInt32 subscriptionId;
  UA_UInt32 retransmitSequenceNumber;
};

struct UA_RepublishResponse {
  UA_ResponseHeader responseHeader;
  UA_NotificationMessage notificationMessage;
};

struct UA_MonitoredItemNotification {
  // The number given in UA_MonitoringParameters, not the server's monitoredItemId. The same handle
  // may occur several times in one notification when several samples were queued.
  UA_UInt32 clientHandle;
  UA_DataValue value;
};

struct UA_DataChangeNotification {
  size_t monitoredItemsSize;
  UA_MonitoredItemNotification *monitoredItems;
  size_t diagnosticInfosSize;
  UA_DiagnosticInfo *diagnosticInfos;
};

// Concerns the subscription as a whole, for example its expiry with UA_STATUSCODE_BADTIMEOUT, and
// not a single monitored item.
struct UA_StatusChangeNotification {
  UA_StatusCode status;
  UA_DiagnosticInfo diagnosticInfo;
};

struct UA_BuildInfo {
  UA_String productUri;
  UA_String manufacturerName;
  UA_String productName;
  UA_String softwareVersion;
  UA_String buildNumber;
  UA_DateTime buildDate;
};

struct UA_ServerStatusDataType {
  UA_DateTime startTime;
  UA_DateTime currentTime;
  UA_ServerState state;
  UA_BuildInfo buildInfo;
  // Meaningful only while the server is shutting down, as is shutdownReason.
  UA_UInt32 secondsTillShutdown;
  UA_LocalizedText shutdownReason;
};

struct UA_ObjectAttributes {
  // A bit mask of the attributes that were really supplied. Fields whose bit is clear are ignored
  // in favour of defaults, so filling in a field alone isn't enough when nodes are added by a
  // request.
  UA_UInt32 specifiedAttributes;
  UA_LocalizedText displayName;
  UA_LocalizedText description;
  UA_UInt32 writeMask;
  UA_UInt32 userWriteMask;
  UA_Byte eventNotifier;
};

struct UA_VariableAttributes {
  UA_UInt32 specifiedAttributes;
  UA_LocalizedText displayName;
  UA_LocalizedText description;
  UA_UInt32 writeMask;
  UA_UInt32 userWriteMask;
  UA_Variant value;
  UA_NodeId dataType;
  // Negative for special cases: -1 is a scalar and -2 accepts any shape. 0 is an array with one or
  // more dimensions, and a positive number is the exact count of dimensions, so 2 is a matrix. A
  // zeroed structure therefore doesn't describe a scalar.
  UA_Int32 valueRank;
  // Describes the shape the node allows, apart from the shape stored in the value itself. With a
  // positive valueRank there is one entry per dimension, where 0 leaves that length open.
  size_t arrayDimensionsSize;
  UA_UInt32 *arrayDimensions;
  UA_Byte accessLevel;
  UA_Byte userAccessLevel;
  UA_Double minimumSamplingInterval;
  UA_Boolean historizing;
};

// Starting points to be copied into a local variable before changes, so that fields the caller
// doesn't touch have sensible values. Both are constants shared by all users.
extern const UA_ObjectAttributes UA_ObjectAttributes_default;
extern const UA_VariableAttributes UA_VariableAttributes_default;

// ---- generic value functions -----------------------------------------------
// Arrays of length 0 that are not null point here (an empty, not absent, array).
#define UA_EMPTY_ARRAY_SENTINEL ((void *)0x01)

[[nodiscard]] void *UA_malloc(size_t size);
[[nodiscard]] void *UA_calloc(size_t count, size_t size);
[[nodiscard]] void *UA_realloc(void *p, size_t size);
void UA_free(void *p);

void UA_init(void *p, const UA_DataType *type);
[[nodiscard]] void *UA_new(const UA_DataType *type);
[[nodiscard]] UA_StatusCode UA_copy(const void *src, void *dst, const UA_DataType *type);
void UA_deleteMembers(void *p, const UA_DataType *type);
void UA_delete(void *p, const UA_DataType *type);

[[nodiscard]] void *UA_Array_new(size_t size, const UA_DataType *type);
[[nodiscard]] UA_StatusCode UA_Array_copy(const void *src, size_t size, void **dst, const UA_DataType *type);
void UA_Array_delete(void *p, size_t size, const UA_DataType *type);

void UA_Variant_setScalar(UA_Variant *v, void *p, const UA_DataType *type);
[[nodiscard]] UA_StatusCode UA_Variant_setScalarCopy(UA_Variant *v, const void *p, const UA_DataType *type);
void UA_Variant_setArray(UA_Variant *v, void *array, size_t arraySize, const UA_DataType *type);
[[nodiscard]] UA_StatusCode UA_Variant_setArrayCopy(UA_Variant *v, const void *array, size_t arraySize,
                                                    const UA_DataType *type);
UA_Boolean UA_Variant_isScalar(const UA_Variant *v);
inline UA_Boolean UA_Variant_isEmpty(const UA_Variant *v) { return v->type == nullptr; }
inline UA_Boolean UA_Variant_hasScalarType(const UA_Variant *v, const UA_DataType *type) {
  return UA_Variant_isScalar(v) && v->type == type;
}

UA_String UA_String_fromChars(const char *src);  // a copy; empty on no memory
[[nodiscard]] UA_StatusCode UA_String_copy(const UA_String *src, UA_String *dst);
UA_Boolean UA_String_equal(const UA_String *a, const UA_String *b);
UA_Boolean UA_NodeId_equal(const UA_NodeId *a, const UA_NodeId *b);
UA_Boolean UA_NodeId_isNull(const UA_NodeId *n);
[[nodiscard]] UA_StatusCode UA_NodeId_copy(const UA_NodeId *src, UA_NodeId *dst);

// Wall-clock time, which can jump when the system clock is set. Timeouts and intervals should use
// the monotonic form, whose values are useful only for differences and not as dates.
UA_DateTime UA_DateTime_now(void);
UA_DateTime UA_DateTime_nowMonotonic(void);

// One tick is 100 ns, so a millisecond is 10,000 of them. Converting a difference of 25,000,000
// ticks gives 2500 ms.
constexpr UA_DateTime UA_DATETIME_MSEC = 10000;
constexpr UA_DateTime UA_DATETIME_SEC = 10000000;
// The ticks from 1601 to 1970: 11,644,473,600 seconds times 10,000,000. Unix time 1 becomes
// 10,000,000 + this offset = 116444736010000000; subtract the offset first to go the other way.
constexpr UA_DateTime UA_DATETIME_UNIX_EPOCH = 116444736000000000LL;

const char *UA_StatusCode_name(UA_StatusCode code);

// Borrowing constructors (no copy: the text must outlive the value).
inline UA_String UA_STRING(char *chars) {
  UA_String s{0, nullptr};
  if (chars) {
    size_t n = 0;
    while (chars[n]) ++n;
    s.length = n;
    s.data = reinterpret_cast<UA_Byte *>(chars);
  }
  return s;
}
inline UA_String UA_STRING_ALLOC(const char *chars) { return UA_String_fromChars(chars); }
constexpr UA_String UA_STRING_NULL{0, nullptr};
inline UA_NodeId UA_NODEID_NUMERIC(UA_UInt16 ns, UA_UInt32 id) {
  UA_NodeId n{};
  n.namespaceIndex = ns;
  n.identifierType = UA_NODEIDTYPE_NUMERIC;
  n.identifier.numeric = id;
  return n;
}
inline UA_NodeId UA_NODEID_STRING(UA_UInt16 ns, char *chars) {
  UA_NodeId n{};
  n.namespaceIndex = ns;
  n.identifierType = UA_NODEIDTYPE_STRING;
  n.identifier.string = UA_STRING(chars);
  return n;
}
inline UA_NodeId UA_NODEID_STRING_ALLOC(UA_UInt16 ns, const char *chars) {
  UA_NodeId n{};
  n.namespaceIndex = ns;
  n.identifierType = UA_NODEIDTYPE_STRING;
  n.identifier.string = UA_String_fromChars(chars);
  return n;
}
inline UA_QualifiedName UA_QUALIFIEDNAME(UA_UInt16 ns, char *chars) {
  return UA_QualifiedName{ns, UA_STRING(chars)};
}
inline UA_LocalizedText UA_LOCALIZEDTEXT(char *locale, char *text) {
  return UA_LocalizedText{UA_STRING(locale), UA_STRING(text)};
}
inline UA_LocalizedText UA_LOCALIZEDTEXT_ALLOC(const char *locale, const char *text) {
  return UA_LocalizedText{UA_String_fromChars(locale), UA_String_fromChars(text)};
}
constexpr UA_NodeId UA_NODEID_NULL{};

// Typed shorthands for every row: UA_X_init, UA_X_new, UA_X_copy,
// UA_X_deleteMembers, UA_X_delete.
#define UA_TYPE_SHORTHANDS(NAME, INDEX)                                                   \
  inline void UA_##NAME##_init(UA_##NAME *p) { UA_init(p, &UA_TYPES[INDEX]); }             \
  [[nodiscard]] inline UA_##NAME *UA_##NAME##_new() {                                      \
    return static_cast<UA_##NAME *>(UA_new(&UA_TYPES[INDEX]));                             \
  }                                                                                        \
  [[nodiscard]] inline UA_StatusCode UA_##NAME##_copy(const UA_##NAME *s, UA_##NAME *d) {  \
    return UA_copy(s, d, &UA_TYPES[INDEX]);                                                \
  }                                                                                        \
  inline void UA_##NAME##_deleteMembers(UA_##NAME *p) { UA_deleteMembers(p, &UA_TYPES[INDEX]); } \
  inline void UA_##NAME##_delete(UA_##NAME *p) { UA_delete(p, &UA_TYPES[INDEX]); }

UA_TYPE_SHORTHANDS(Variant, UA_TYPES_VARIANT)
UA_TYPE_SHORTHANDS(DataValue, UA_TYPES_DATAVALUE)
UA_TYPE_SHORTHANDS(ExtensionObject, UA_TYPES_EXTENSIONOBJECT)
UA_TYPE_SHORTHANDS(LocalizedText, UA_TYPES_LOCALIZEDTEXT)
UA_TYPE_SHORTHANDS(QualifiedName, UA_TYPES_QUALIFIEDNAME)
UA_TYPE_SHORTHANDS(ExpandedNodeId, UA_TYPES_EXPANDEDNODEID)
UA_TYPE_SHORTHANDS(DiagnosticInfo, UA_TYPES_DIAGNOSTICINFO)
UA_TYPE_SHORTHANDS(RequestHeader, UA_TYPES_REQUESTHEADER)
UA_TYPE_SHORTHANDS(ResponseHeader, UA_TYPES_RESPONSEHEADER)
UA_TYPE_SHORTHANDS(ApplicationDescription, UA_TYPES_APPLICATIONDESCRIPTION)
UA_TYPE_SHORTHANDS(UserTokenPolicy, UA_TYPES_USERTOKENPOLICY)
UA_TYPE_SHORTHANDS(EndpointDescription, UA_TYPES_ENDPOINTDESCRIPTION)
UA_TYPE_SHORTHANDS(BuildInfo, UA_TYPES_BUILDINFO)
UA_TYPE_SHORTHANDS(ReadValueId, UA_TYPES_READVALUEID)
UA_TYPE_SHORTHANDS(ReadRequest, UA_TYPES_READREQUEST)
UA_TYPE_SHORTHANDS(ReadResponse, UA_TYPES_READRESPONSE)
UA_TYPE_SHORTHANDS(WriteValue, UA_TYPES_WRITEVALUE)
UA_TYPE_SHORTHANDS(WriteRequest, UA_TYPES_WRITEREQUEST)
UA_TYPE_SHORTHANDS(WriteResponse, UA_TYPES_WRITERESPONSE)
UA_TYPE_SHORTHANDS(BrowseRequest, UA_TYPES_BROWSEREQUEST)
UA_TYPE_SHORTHANDS(BrowseResponse, UA_TYPES_BROWSERESPONSE)
UA_TYPE_SHORTHANDS(CreateSubscriptionRequest, UA_TYPES_CREATESUBSCRIPTIONREQUEST)
UA_TYPE_SHORTHANDS(CreateSubscriptionResponse, UA_TYPES_CREATESUBSCRIPTIONRESPONSE)
UA_TYPE_SHORTHANDS(MonitoredItemCreateRequest, UA_TYPES_MONITOREDITEMCREATEREQUEST)
UA_TYPE_SHORTHANDS(MonitoredItemCreateResult, UA_TYPES_MONITOREDITEMCREATERESULT)
UA_TYPE_SHORTHANDS(ObjectAttributes, UA_TYPES_OBJECTATTRIBUTES)
UA_TYPE_SHORTHANDS(VariableAttributes, UA_TYPES_VARIABLEATTRIBUTES)
UA_TYPE_SHORTHANDS(ServiceFault, UA_TYPES_SERVICEFAULT)
UA_TYPE_SHORTHANDS(GetEndpointsRequest, UA_TYPES_GETENDPOINTSREQUEST)
UA_TYPE_SHORTHANDS(GetEndpointsResponse, UA_TYPES_GETENDPOINTSRESPONSE)
UA_TYPE_SHORTHANDS(FindServersRequest, UA_TYPES_FINDSERVERSREQUEST)
UA_TYPE_SHORTHANDS(FindServersResponse, UA_TYPES_FINDSERVERSRESPONSE)
UA_TYPE_SHORTHANDS(ChannelSecurityToken, UA_TYPES_CHANNELSECURITYTOKEN)
UA_TYPE_SHORTHANDS(OpenSecureChannelRequest, UA_TYPES_OPENSECURECHANNELREQUEST)
UA_TYPE_SHORTHANDS(OpenSecureChannelResponse, UA_TYPES_OPENSECURECHANNELRESPONSE)
UA_TYPE_SHORTHANDS(CloseSecureChannelRequest, UA_TYPES_CLOSESECURECHANNELREQUEST)
UA_TYPE_SHORTHANDS(SignedSoftwareCertificate, UA_TYPES_SIGNEDSOFTWARECERTIFICATE)
UA_TYPE_SHORTHANDS(SignatureData, UA_TYPES_SIGNATUREDATA)
UA_TYPE_SHORTHANDS(CreateSessionRequest, UA_TYPES_CREATESESSIONREQUEST)
UA_TYPE_SHORTHANDS(CreateSessionResponse, UA_TYPES_CREATESESSIONRESPONSE)
UA_TYPE_SHORTHANDS(AnonymousIdentityToken, UA_TYPES_ANONYMOUSIDENTITYTOKEN)
UA_TYPE_SHORTHANDS(UserNameIdentityToken, UA_TYPES_USERNAMEIDENTITYTOKEN)
UA_TYPE_SHORTHANDS(ActivateSessionRequest, UA_TYPES_ACTIVATESESSIONREQUEST)
UA_TYPE_SHORTHANDS(ActivateSessionResponse, UA_TYPES_ACTIVATESESSIONRESPONSE)
UA_TYPE_SHORTHANDS(CloseSessionRequest, UA_TYPES_CLOSESESSIONREQUEST)
UA_TYPE_SHORTHANDS(CloseSessionResponse, UA_TYPES_CLOSESESSIONRESPONSE)
UA_TYPE_SHORTHANDS(ViewDescription, UA_TYPES_VIEWDESCRIPTION)
UA_TYPE_SHORTHANDS(BrowseDescription, UA_TYPES_BROWSEDESCRIPTION)
UA_TYPE_SHORTHANDS(ReferenceDescription, UA_TYPES_REFERENCEDESCRIPTION)
UA_TYPE_SHORTHANDS(BrowseResult, UA_TYPES_BROWSERESULT)
UA_TYPE_SHORTHANDS(BrowseNextRequest, UA_TYPES_BROWSENEXTREQUEST)
UA_TYPE_SHORTHANDS(BrowseNextResponse, UA_TYPES_BROWSENEXTRESPONSE)
UA_TYPE_SHORTHANDS(ModifySubscriptionRequest, UA_TYPES_MODIFYSUBSCRIPTIONREQUEST)
UA_TYPE_SHORTHANDS(ModifySubscriptionResponse, UA_TYPES_MODIFYSUBSCRIPTIONRESPONSE)
UA_TYPE_SHORTHANDS(DeleteSubscriptionsRequest, UA_TYPES_DELETESUBSCRIPTIONSREQUEST)
UA_TYPE_SHORTHANDS(DeleteSubscriptionsResponse, UA_TYPES_DELETESUBSCRIPTIONSRESPONSE)
UA_TYPE_SHORTHANDS(SetPublishingModeRequest, UA_TYPES_SETPUBLISHINGMODEREQUEST)
UA_TYPE_SHORTHANDS(SetPublishingModeResponse, UA_TYPES_SETPUBLISHINGMODERESPONSE)
UA_TYPE_SHORTHANDS(MonitoringParameters, UA_TYPES_MONITORINGPARAMETERS)
UA_TYPE_SHORTHANDS(CreateMonitoredItemsRequest, UA_TYPES_CREATEMONITOREDITEMSREQUEST)
UA_TYPE_SHORTHANDS(CreateMonitoredItemsResponse, UA_TYPES_CREATEMONITOREDITEMSRESPONSE)
UA_TYPE_SHORTHANDS(DeleteMonitoredItemsRequest, UA_TYPES_DELETEMONITOREDITEMSREQUEST)
UA_TYPE_SHORTHANDS(DeleteMonitoredItemsResponse, UA_TYPES_DELETEMONITOREDITEMSRESPONSE)
UA_TYPE_SHORTHANDS(SubscriptionAcknowledgement, UA_TYPES_SUBSCRIPTIONACKNOWLEDGEMENT)
UA_TYPE_SHORTHANDS(PublishRequest, UA_TYPES_PUBLISHREQUEST)
UA_TYPE_SHORTHANDS(NotificationMessage, UA_TYPES_NOTIFICATIONMESSAGE)
UA_TYPE_SHORTHANDS(PublishResponse, UA_TYPES_PUBLISHRESPONSE)
UA_TYPE_SHORTHANDS(RepublishRequest, UA_TYPES_REPUBLISHREQUEST)
UA_TYPE_SHORTHANDS(RepublishResponse, UA_TYPES_REPUBLISHRESPONSE)
UA_TYPE_SHORTHANDS(MonitoredItemNotification, UA_TYPES_MONITOREDITEMNOTIFICATION)
UA_TYPE_SHORTHANDS(DataChangeNotification, UA_TYPES_DATACHANGENOTIFICATION)
UA_TYPE_SHORTHANDS(StatusChangeNotification, UA_TYPES_STATUSCHANGENOTIFICATION)
UA_TYPE_SHORTHANDS(ServerStatusDataType, UA_TYPES_SERVERSTATUSDATATYPE)
UA_TYPE_SHORTHANDS(DataChangeFilter, UA_TYPES_DATACHANGEFILTER)
UA_TYPE_SHORTHANDS(BrowsePath, UA_TYPES_BROWSEPATH)
UA_TYPE_SHORTHANDS(BrowsePathResult, UA_TYPES_BROWSEPATHRESULT)
UA_TYPE_SHORTHANDS(TranslateBrowsePathsToNodeIdsRequest, UA_TYPES_TRANSLATEBROWSEPATHSTONODEIDSREQUEST)
UA_TYPE_SHORTHANDS(TranslateBrowsePathsToNodeIdsResponse, UA_TYPES_TRANSLATEBROWSEPATHSTONODEIDSRESPONSE)

inline void UA_String_deleteMembers(UA_String *s) { UA_deleteMembers(s, &UA_TYPES[UA_TYPES_STRING]); }
inline void UA_ByteString_deleteMembers(UA_ByteString *s) { UA_String_deleteMembers(s); }
[[nodiscard]] inline UA_StatusCode UA_ByteString_copy(const UA_ByteString *s, UA_ByteString *d) {
  return UA_String_copy(s, d);
}
inline void UA_NodeId_deleteMembers(UA_NodeId *n) { UA_deleteMembers(n, &UA_TYPES[UA_TYPES_NODEID]); }
inline void UA_NodeId_init(UA_NodeId *n) { *n = UA_NodeId{}; }
inline void UA_String_init(UA_String *s) { *s = UA_String{0, nullptr}; }
inline void UA_ByteString_init(UA_ByteString *s) { UA_String_init(s); }
[[nodiscard]] UA_StatusCode UA_ByteString_allocBuffer(UA_ByteString *bs, size_t length);

// ---- logging ----------------------------------------------------------------
enum UA_LogLevel : int {
  // Values rise with severity, from 0 here to 5 for fatal, so a logger can filter with one
  // comparison: level >= UA_LOGLEVEL_WARNING lets 3, 4 and 5 through. A new level has to be placed
  // by its severity.
  UA_LOGLEVEL_TRACE = 0,
  UA_LOGLEVEL_DEBUG,
  UA_LOGLEVEL_INFO,
  UA_LOGLEVEL_WARNING,
  UA_LOGLEVEL_ERROR,
  UA_LOGLEVEL_FATAL,
};
enum UA_LogCategory : int {
  // Names the part of the stack a message comes from. The values are consecutive from 0, so they
  // can index a table of names, which then has to keep this order.
  UA_LOGCATEGORY_NETWORK = 0,
  UA_LOGCATEGORY_SECURECHANNEL,
  UA_LOGCATEGORY_SESSION,
  UA_LOGCATEGORY_SERVER,
  UA_LOGCATEGORY_CLIENT,
  UA_LOGCATEGORY_USERLAND,
  UA_LOGCATEGORY_SECURITYPOLICY,
};
using UA_Logger = void (*)(UA_LogLevel level, UA_LogCategory category, const char *msg,
                           va_list args);
// Writes warnings and worse to standard output.
void UA_Log_Stdout(UA_LogLevel level, UA_LogCategory category, const char *msg, va_list args);
