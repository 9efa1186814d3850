// Fuzzes the OPC UA server's binary message processing and the decoders.
// First byte: mode (low 3 bits) and split size (upper bits).
//   0: the rest is a raw byte stream on a fresh connection;
//   1: a valid Hello and OpenSecureChannel go first, then the raw rest;
//   2: after Hello and OpenSecureChannel, the rest is the body of one MSG
//      chunk on the open channel (reaches every service decoder);
//   3: the rest is decoded as the UA_TYPES row its second byte names;
//   4: a stack client opens an activated session over memory; the second
//      byte names a service, the rest is its request, which the client sends
//      with the session's token (reaches the service handlers).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libs/uastack/ua_encoding.h"
#include "libs/uastack/ua_internal.h"
#include "libs/uastack/uastack.h"

namespace {

UA_StatusCode get_buf(UA_Connection *, size_t n, UA_ByteString *b) { return UA_ByteString_allocBuffer(b, n); }
void release(UA_Connection *, UA_ByteString *b) { UA_ByteString_deleteMembers(b); }
// The send callback owns the buffer it is given and has to free it, even though the reply goes
// nowhere.
UA_StatusCode send_drop(UA_Connection *, UA_ByteString *b) {
  UA_ByteString_deleteMembers(b);
  return UA_STATUSCODE_GOOD;
}
// Only marks the state. The feeding loop of modes 0 to 2 stops on it, and client_recv turns it
// into an error for the client.
void close_conn(UA_Connection *c) { c->state = UA_CONNECTION_CLOSED; }

// The caller owns the result and deletes it after the server that was made from it.
UA_ServerConfig *make_config() {
  UA_ServerConfig *c = UA_ServerConfig_new_empty();
  c->maxSecureChannels = 40;
  c->maxSessions = 100;
  c->maxSessionTimeout = 3600000;
  c->publishingIntervalLimits = {100, 3600000};
  c->lifeTimeCountLimits = {3, 15000};
  c->keepAliveCountLimits = {1, 100};
  c->maxNotificationsPerPublish = 1000;
  c->samplingIntervalLimits = {50, 86400000};
  c->queueSizeLimits = {1, 100};
  // A fixed set-up, as the unit tests make and check it.
  (void)UA_Nodestore_default_new(&c->nodestore);
  UA_UsernamePasswordLogin l{UA_STRING(const_cast<char *>("user")), UA_STRING(const_cast<char *>("pw"))};
  (void)UA_AccessControl_default(&c->accessControl, true, 1, &l);
  c->endpoints = static_cast<UA_EndpointDescription *>(UA_Array_new(1, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]));
  c->endpointsSize = 1;
  c->endpoints[0].securityMode = UA_MESSAGESECURITYMODE_NONE;
  // A heap copy rather than UA_STRING, which would only point at the literal: the endpoint's
  // strings are freed along with it.
  c->endpoints[0].securityPolicyUri = UA_String_fromChars(UA_SECURITY_POLICY_NONE_URI);
  return c;
}

// Takes the three-letter message type with its chunk letter, then a size that counts the 8 header
// bytes too: the Hello body of six words is 24 bytes, so its size field says 32.
std::vector<uint8_t> frame(const char *type, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> m(type, type + 4);
  ua_put_u32(&m, static_cast<uint32_t>(body.size() + 8));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

std::vector<uint8_t> opening() {
  std::vector<uint8_t> hel;
  // Protocol version 0, receive and send buffers of 65535, no limit on message size or chunk
  // count, and an endpoint URL of length 0.
  for (uint32_t v : {0u, 65535u, 65535u, 0u, 0u, 0u}) ua_put_u32(&hel, v);
  std::vector<uint8_t> opn;
  // Channel id 0 asks for a new channel.
  ua_put_u32(&opn, 0);
  UA_String uri = UA_STRING(const_cast<char *>(UA_SECURITY_POLICY_NONE_URI));
  (void)UA_encodeBinary(&uri, &UA_TYPES[UA_TYPES_STRING], &opn);  // fixed values always encode
  // Length -1 encodes a null byte string: neither a sender certificate nor a receiver thumbprint
  // goes with policy None.
  ua_put_u32(&opn, 0xFFFFFFFF);
  ua_put_u32(&opn, 0xFFFFFFFF);
  // Sequence number and request id, both 1. The MSG chunk of mode 2 carries on with 2 and 2.
  ua_put_u32(&opn, 1);
  ua_put_u32(&opn, 1);
  UA_NodeId id = UA_NODEID_NUMERIC(0, UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST].binaryEncodingId);
  (void)UA_encodeBinary(&id, &UA_TYPES[UA_TYPES_NODEID], &opn);
  UA_OpenSecureChannelRequest req{};
  req.securityMode = UA_MESSAGESECURITYMODE_NONE;
  req.requestedLifetime = 60000;
  (void)UA_encodeBinary(&req, &UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST], &opn);
  std::vector<uint8_t> out = frame("HELF", hel);
  std::vector<uint8_t> o = frame("OPNF", opn);
  out.insert(out.end(), o.begin(), o.end());
  return out;
}


// The node that run_session monitors by the same string id. The variant only points at the local
// value, so the attributes must not be deleted here.
void add_variable(UA_Server *server) {
  UA_Int32 value = 5;
  UA_VariableAttributes a = UA_VariableAttributes_default;
  UA_Variant_setScalar(&a.value, &value, &UA_TYPES[UA_TYPES_INT32]);
  a.accessLevel = 3;
  a.valueRank = -1;
  (void)UA_Server_addVariableNode(
      server, UA_NODEID_STRING(1, const_cast<char *>("v")), UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
      UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), UA_QUALIFIEDNAME(1, const_cast<char *>("v")),
      UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), a, nullptr, nullptr);
}

// In-memory pipe: the client's receive runs the server on what it sent.
struct Pipe {
  UA_Server *server;
  // The server's end. The client's end belongs to the UA_Client, and both reach this struct
  // through their handle, so it must stay where it is while they are in use.
  UA_Connection sconn;
  std::vector<uint8_t> to_server, to_client;
};

UA_StatusCode to_client(UA_Connection *c, UA_ByteString *b) {
  auto *p = static_cast<Pipe *>(c->handle);
  p->to_client.insert(p->to_client.end(), b->data, b->data + b->length);
  UA_ByteString_deleteMembers(b);
  return UA_STATUSCODE_GOOD;
}
UA_StatusCode to_server(UA_Connection *c, UA_ByteString *b) {
  auto *p = static_cast<Pipe *>(c->handle);
  p->to_server.insert(p->to_server.end(), b->data, b->data + b->length);
  UA_ByteString_deleteMembers(b);
  return UA_STATUSCODE_GOOD;
}
// Never waits: it hands the server what the client has queued, lets it run once and returns what
// it answered. An empty buffer with a good status means nothing has arrived yet.
UA_StatusCode client_recv(UA_Connection *c, UA_ByteString *out, UA_UInt32) {
  auto *p = static_cast<Pipe *>(c->handle);
  *out = UA_ByteString{0, nullptr};
  if (!p->to_server.empty()) {
    std::vector<uint8_t> in;
    // Empties the queue, so the next receive does not deliver the same bytes again. The vector
    // keeps owning them; the byte string only borrows.
    in.swap(p->to_server);
    UA_ByteString b{in.size(), in.data()};
    UA_Server_processBinaryMessage(p->server, &p->sconn, &b);
  }
  // Runs even when the client sent nothing, so that the server's timed work can produce messages.
  UA_Server_run_iterate(p->server, false);
  // A closed connection is reported only once the queue is empty, so the server's last answer
  // still gets through.
  if (p->to_client.empty())
    return p->sconn.state == UA_CONNECTION_CLOSED ? UA_STATUSCODE_BADCONNECTIONCLOSED : UA_STATUSCODE_GOOD;
  if (UA_ByteString_allocBuffer(out, p->to_client.size()) != UA_STATUSCODE_GOOD) return UA_STATUSCODE_BADOUTOFMEMORY;
  std::memcpy(out->data, p->to_client.data(), p->to_client.size());
  p->to_client.clear();
  return UA_STATUSCODE_GOOD;
}

// Sets up either end of the pipe; the ends differ in their send function, and the client's also
// gets a receive function.
void wire(UA_Connection *c, Pipe *p, UA_StatusCode (*send)(UA_Connection *, UA_ByteString *)) {
  c->state = UA_CONNECTION_OPENING;
  c->localConf = UA_ConnectionConfig_default;
  c->remoteConf = UA_ConnectionConfig_default;
  c->handle = p;
  c->getSendBuffer = get_buf;
  c->releaseSendBuffer = release;
  c->releaseRecvBuffer = release;
  c->send = send;
  c->close = close_conn;
}

int run_session(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  constexpr UA_UInt16 kRequests[] = {
      UA_TYPES_READREQUEST, UA_TYPES_WRITEREQUEST, UA_TYPES_BROWSEREQUEST, UA_TYPES_BROWSENEXTREQUEST,
      UA_TYPES_CREATESUBSCRIPTIONREQUEST, UA_TYPES_MODIFYSUBSCRIPTIONREQUEST, UA_TYPES_DELETESUBSCRIPTIONSREQUEST,
      UA_TYPES_SETPUBLISHINGMODEREQUEST, UA_TYPES_CREATEMONITOREDITEMSREQUEST, UA_TYPES_DELETEMONITOREDITEMSREQUEST,
      UA_TYPES_PUBLISHREQUEST, UA_TYPES_REPUBLISHREQUEST, UA_TYPES_GETENDPOINTSREQUEST, UA_TYPES_FINDSERVERSREQUEST,
      UA_TYPES_CREATESESSIONREQUEST, UA_TYPES_ACTIVATESESSIONREQUEST, UA_TYPES_CLOSESESSIONREQUEST,
  };
  // There are 17 request types, so a byte of 18 picks entry 1, the write request.
  const UA_DataType *reqType = &UA_TYPES[kRequests[data[0] % (sizeof kRequests / sizeof kRequests[0])]];
  void *req = UA_new(reqType);
  ByteCursor c = byte_cursor_make(data + 1, size - 1);
  // Decoding comes before any server is made, so bytes that are no request end the run cheaply.
  // After a failure only the outer block is freed, which counts on the decoder having released the
  // members.
  if (UA_decodeBinary(c, req, reqType) != UA_STATUSCODE_GOOD) {
    UA_free(req);
    return 0;
  }
  UA_ServerConfig *config = make_config();
  Pipe p{};
  p.server = UA_Server_new(config);
  add_variable(p.server);
  (void)UA_Server_run_startup(p.server);  // fails only without a server
  wire(&p.sconn, &p, to_client);
  UA_ClientConfig cc = UA_ClientConfig_default;
  cc.logger = nullptr;
  // In milliseconds. The receive never blocks, so a short limit is enough and keeps an unanswered
  // request from holding up the run.
  cc.timeout = 1;
  UA_Client *client = UA_Client_new(cc);
  UA_Connection *cconn = UA_Client_getConnection(client);
  // The client's own connection is wired to the pipe before the connect, which then needs no URL
  // and opens no socket.
  wire(cconn, &p, to_server);
  cconn->recv = client_recv;
  if (UA_Client_connect(client, nullptr) == UA_STATUSCODE_GOOD) {
    // A subscription with an item gives the subscription services something to act on.
    UA_CreateSubscriptionResponse s =
        UA_Client_Subscriptions_create(client, UA_CreateSubscriptionRequest_default(), nullptr, nullptr, nullptr);
    UA_MonitoredItemCreateResult m = UA_Client_MonitoredItems_createDataChange(
        client, s.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH,
        UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char *>("v"))), nullptr, nullptr,
        nullptr);
    UA_MonitoredItemCreateResult_deleteMembers(&m);
    UA_CreateSubscriptionResponse_deleteMembers(&s);
    // The result is used without a check, so a type added to kRequests must have a row in the
    // service table.
    const UaService *svc = ua_service_find(reqType->typeIndex);
    const UA_DataType *respType = &UA_TYPES[svc->responseType];
    void *resp = UA_new(respType);
    __UA_Client_Service(client, req, reqType, resp, respType);
    UA_delete(resp, respType);
    (void)UA_Client_runAsync(client, 0);  // any answer will do: the fuzz looks for faults
  }
  UA_delete(req, reqType);
  // The client goes first, while the pipe and the server still exist, because closing its session
  // may send and receive through them.
  UA_Client_delete(client);
  // Detaches the connection from its channel before its members are freed.
  UA_Server_removeConnection(p.server, &p.sconn);
  UA_Connection_deleteMembers(&p.sconn);
  (void)UA_Server_run_shutdown(p.server);  // fails only without a server
  UA_Server_delete(p.server);
  UA_ServerConfig_delete(config);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Every mode needs a byte after the first; mode 3 reads it as the type index.
  if (size < 2) return 0;
  uint8_t mode = data[0] & 7;
  // The split runs from 1 to 32: a first byte of 0xFA gives mode 2 and pieces of 32 bytes.
  size_t split = (data[0] >> 3) + 1;
  data++;
  size--;
  if (mode == 3) {
    UA_UInt16 idx = static_cast<UA_UInt16>(data[0] % UA_TYPES_COUNT);
    const UA_DataType *t = &UA_TYPES[idx];
    void *v = UA_new(t);
    ByteCursor c = byte_cursor_make(data + 1, size - 1);
    if (UA_decodeBinary(c, v, t) == UA_STATUSCODE_GOOD) {
      std::vector<uint8_t> out;
      (void)UA_encodeBinary(v, t, &out);  // any answer will do: the fuzz looks for faults
      void *copy = UA_new(t);
      // A failed copy is taken to have cleaned up its members, so only the block itself is left to
      // free.
      if (UA_copy(v, copy, t) == UA_STATUSCODE_GOOD) UA_delete(copy, t);
      else UA_free(copy);
    }
    UA_delete(v, t);
    return 0;
  }
  if (mode == 4) return run_session(data, size);
  if (mode > 4) return 0;
  UA_ServerConfig *config = make_config();
  UA_Server *server = UA_Server_new(config);
  add_variable(server);
  (void)UA_Server_run_startup(server);  // fails only without a server
  // No handle and no receive function: the callbacks set here use neither, and the loop below
  // pushes the bytes in.
  UA_Connection conn{};
  conn.state = UA_CONNECTION_OPENING;
  conn.localConf = UA_ConnectionConfig_default;
  conn.remoteConf = UA_ConnectionConfig_default;
  conn.getSendBuffer = get_buf;
  conn.releaseSendBuffer = release;
  conn.releaseRecvBuffer = release;
  conn.send = send_drop;
  conn.close = close_conn;

  std::vector<uint8_t> stream;
  if (mode >= 1) stream = opening();
  if (mode == 2) {
    std::vector<uint8_t> body;
    // Channel and token 1 can only fit the first channel of a server, which is why each input gets
    // a new one.
    for (uint32_t v : {1u, 1u, 2u, 2u}) ua_put_u32(&body, v);  // channel, token, sequence, request
    body.insert(body.end(), data, data + size);
    std::vector<uint8_t> m = frame("MSGF", body);
    stream.insert(stream.end(), m.begin(), m.end());
  } else {
    stream.insert(stream.end(), data, data + size);
  }
  // Cuts the stream without regard to message borders, so headers and bodies arrive in parts: 70
  // bytes with a split of 32 go in as 32, 32 and 6. Feeding stops once the server closes the
  // connection.
  for (size_t at = 0; at < stream.size() && conn.state != UA_CONNECTION_CLOSED; at += split) {
    size_t n = std::min(split, stream.size() - at);
    UA_ByteString b{n, stream.data() + at};
    UA_Server_processBinaryMessage(server, &conn, &b);
    UA_Server_run_iterate(server, false);
  }
  UA_Server_removeConnection(server, &conn);
  UA_Connection_deleteMembers(&conn);
  (void)UA_Server_run_shutdown(server);  // fails only without a server
  UA_Server_delete(server);
  UA_ServerConfig_delete(config);
  return 0;
}
