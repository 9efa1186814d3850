// Records shared by the stack's own files (not for users of the stack).
#pragma once

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/uastack/ua_client.h"
#include "libs/uastack/ua_encoding.h"
#include "libs/uastack/ua_server.h"

// ---- UA TCP and secure conversation framing ---------------------------------------
// Every message: 3 bytes type ("HEL" "ACK" "ERR" "OPN" "MSG" "CLO"), 1 byte
// chunk type ('F' final, 'C' more, 'A' abort), u32 total size with the header.
constexpr size_t kUaTcpHeaderSize = 8;
// MSG/CLO chunk: header, u32 channel id, u32 token id, u32 sequence, u32 request id.
constexpr size_t kUaSymChunkOverhead = 24;
// A whole message assembled from chunks never exceeds this, whatever the peer
// says. Decoding can take some 50 times a message's size (a one-byte null
// Variant decodes into a full record), so the cap also bounds what one
// request from the wire can make the process allocate.
constexpr size_t kUaMaxAssembledMessage = 2u * 1024u * 1024u;
constexpr size_t kUaMaxEndpointUrl = 4096;
constexpr uint32_t kUaMinBufferSize = 8192;

struct UaChunkHeader {
  char type[3];
  char chunk;
  uint32_t size;
};

// Sends body as one or more chunks of type msgType ("MSG", "OPN", "CLO") on
// the connection, each no larger than the peer's receive buffer. OPN chunks
// carry the SecurityPolicy#None asymmetric header instead of the token id.
[[nodiscard]] UA_StatusCode ua_send_chunks(UA_Connection *conn, const char *msgType, uint32_t channelId,
                                           uint32_t tokenId, uint32_t *sequenceNumber, uint32_t requestId,
                                           const std::vector<uint8_t> &body);
// Encodes the type's binary encoding id and the message, then sends it.
[[nodiscard]] UA_StatusCode ua_send_service(UA_Connection *conn, const char *msgType, uint32_t channelId,
                                            uint32_t tokenId, uint32_t *sequenceNumber, uint32_t requestId,
                                            const void *msg, const UA_DataType *type);
// Sends one raw UA TCP message (Hello, Acknowledge, Error) of type/body.
[[nodiscard]] UA_StatusCode ua_send_raw(UA_Connection *conn, const char *type, const std::vector<uint8_t> &body);
void ua_send_error(UA_Connection *conn, UA_StatusCode code, const char *reason);

// Appends bytes to the connection's incomplete message and pops every complete
// message; a header that lies (size < 8 or beyond limit) answers false.
struct UaFramer {
  UA_Connection *conn;
  size_t limit;  // largest chunk accepted
};
[[nodiscard]] bool ua_framer_feed(UaFramer *f, const UA_ByteString *bytes,
                                  void (*onMessage)(void *ctx, const uint8_t *msg, size_t len), void *ctx);

// ---- address space ----------------------------------------------------------------
struct UaReference {
  UA_UInt32 referenceType;  // ns=0 numeric reference type
  bool isForward;
  UA_NodeId target;
};

enum UaDynamic : uint8_t {
  kUaDynNone = 0,
  kUaDynCurrentTime,
  kUaDynServerStatus,
  kUaDynState,
  kUaDynStartTime,
};

struct UaNode {
  UA_NodeId nodeId;
  UA_NodeClass nodeClass;
  UA_QualifiedName browseName;
  UA_LocalizedText displayName;
  UA_LocalizedText description;
  std::vector<UaReference> refs;
  // variables
  UA_DataValue value;
  UA_NodeId dataType;
  UA_Int32 valueRank;
  UA_Byte accessLevel;
  UA_Double minimumSamplingInterval;
  UaDynamic dynamic;
  // objects
  UA_Byte eventNotifier;
  // types
  bool isAbstract;
  bool symmetric;
  void *context;
};

struct UaNodestore {
  std::unordered_map<std::string, UaNode *> nodes;
  std::vector<UaNode *> order;  // creation order, for deletion
};

std::string ua_nodeid_key(const UA_NodeId *id);
UaNode *ua_node_find(UaNodestore *ns, const UA_NodeId *id);
void ua_node_delete(UaNode *n);
bool ua_is_subtype(UaNodestore *ns, UA_UInt32 candidate, UA_UInt32 ancestor);

// ---- sessions, subscriptions ------------------------------------------------------------
struct UaMonitoredItem {
  UA_UInt32 id;
  UA_UInt32 clientHandle;
  UA_NodeId nodeId;
  UA_UInt32 attributeId;
  UA_MonitoringMode mode;
  UA_TimestampsToReturn timestamps;
  UA_Double samplingInterval;
  UA_UInt32 queueSize;
  bool discardOldest;
  UA_DateTime nextSample;
  std::vector<uint8_t> lastEncoded;  // what the trigger compares, of the last reported sample
  bool sampled;
  UA_DataChangeTrigger trigger;  // StatusValue unless a filter says otherwise
  UA_UInt32 deadbandType;        // none or absolute (percent is refused)
  UA_Double deadband;
  UA_Double lastNumber;  // the last reported value, for the absolute deadband
  std::deque<UA_DataValue> queue;
};

struct UaSentMessage {
  UA_UInt32 sequenceNumber;
  UA_NotificationMessage message;
};

struct UaSubscription {
  UA_UInt32 id;
  UA_Double publishingInterval;
  UA_UInt32 lifetimeCount;
  UA_UInt32 maxKeepAliveCount;
  UA_UInt32 maxNotificationsPerPublish;
  bool publishingEnabled;
  UA_Byte priority;
  UA_UInt32 nextSequenceNumber;
  UA_DateTime nextPublish;
  UA_UInt32 keepAliveCounter;  // intervals without a message
  UA_UInt32 lifetimeCounter;   // intervals without a publish request
  bool sentFirst;
  UA_UInt32 nextItemId;
  std::vector<UaMonitoredItem *> items;
  std::deque<UaSentMessage> retransmission;
};

struct UaPendingPublish {
  UA_UInt32 requestId;
  UA_UInt32 requestHandle;
  UA_DateTime received;
};

// The rest of a browse result, handed out by BrowseNext.
struct UaContinuation {
  UA_UInt32 id;
  UA_UInt32 maxReferences;
  std::vector<UA_ReferenceDescription> rest;  // owned
};

struct UaSession {
  UA_SessionHeader header;  // first: the transport reaches it through the channel
  UA_NodeId sessionId;
  UA_String sessionName;
  bool activated;
  UA_Double timeout;  // ms
  UA_DateTime validTill;
  void *accessContext;
  std::vector<UaSubscription *> subscriptions;
  std::deque<UaPendingPublish> publishQueue;
  std::deque<UaContinuation> continuations;  // browse results still to hand out
  UA_UInt32 lastContinuation;
};

struct UA_SessionManager {
  UA_Server *server;
  std::vector<UaSession *> sessions;
};

struct UA_SecureChannel {
  UA_Connection *connection;
  UA_UInt32 channelId;
  UA_UInt32 tokenId;
  UA_UInt32 previousTokenId;  // still accepted after a renew until tokenId is used
  UA_DateTime createdAt;
  UA_UInt32 revisedLifetime;
  UA_UInt32 sendSequenceNumber;
  std::vector<uint8_t> assembling;  // body of a message in 'C' chunks
  size_t chunkCount;
  std::vector<UaSession *> sessions;
};

struct UA_Server {
  const UA_ServerConfig *config;
  UaNodestore *nodes;
  bool ownNodestore;
  UA_SessionManager sessionManager;
  std::vector<UA_SecureChannel *> channels;
  UA_UInt32 lastChannelId;
  UA_UInt32 lastTokenId;
  UA_UInt32 lastSessionId;
  UA_UInt32 lastSubscriptionId;
  UA_DateTime startTime;
  bool running;
  size_t namespaceCount;
};

// Session and channel helpers.
UaSession *ua_session_by_token(UA_Server *server, const UA_NodeId *token);
void ua_session_delete(UA_Server *server, UaSession *s);
void ua_channel_detach_sessions(UA_SecureChannel *ch);
void ua_subscription_delete(UaSubscription *sub);
void ua_server_publish_pass(UA_Server *server);

// Services: decoded request in, response out (both initialised by the caller).
struct UaServiceCall {
  UA_Server *server;
  UA_SecureChannel *channel;
  UaSession *session;  // null for the session-less services
  UA_UInt32 requestId;
  bool deferred;  // response held back (Publish)
};

using UaServiceHandler = void (*)(UaServiceCall *call, const void *request, void *response);

struct UaService {
  UA_UInt16 requestType;
  UA_UInt16 responseType;
  UaServiceHandler handler;
  bool needsSession;  // activated session required
};

const UaService *ua_service_find(UA_UInt16 requestType);

// Attribute access used by services and the server API.
void ua_read_attribute(UA_Server *server, const UA_ReadValueId *item, UA_TimestampsToReturn ts,
                       UA_DataValue *out);
[[nodiscard]] UA_StatusCode ua_write_attribute(UA_Server *server, const UA_WriteValue *wv, bool checkAccess);

[[nodiscard]] UA_StatusCode ua_random_bytes(UA_ByteString *out, size_t n);
void ua_logf(UA_Logger logger, UA_LogLevel level, UA_LogCategory cat, const char *fmt, ...);
