// Fuzzes the OPC UA server's binary message processing and the decoders.
// First byte: mode (low 2 bits) and split size (upper bits).
//   0: the rest is a raw byte stream on a fresh connection;
//   1: a valid Hello and OpenSecureChannel go first, then the raw rest;
//   2: after Hello and OpenSecureChannel, the rest is the body of one MSG
//      chunk on the open channel (reaches every service decoder);
//   3: the rest is decoded as the UA_TYPES row its second byte names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libs/uastack/ua_encoding.h"
#include "libs/uastack/uastack.h"

namespace {

UA_StatusCode get_buf(UA_Connection *, size_t n, UA_ByteString *b) { return UA_ByteString_allocBuffer(b, n); }
void release(UA_Connection *, UA_ByteString *b) { UA_ByteString_deleteMembers(b); }
UA_StatusCode send_drop(UA_Connection *, UA_ByteString *b) {
  UA_ByteString_deleteMembers(b);
  return UA_STATUSCODE_GOOD;
}
void close_conn(UA_Connection *c) { c->state = UA_CONNECTION_CLOSED; }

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
  UA_Nodestore_default_new(&c->nodestore);
  UA_UsernamePasswordLogin l{UA_STRING(const_cast<char *>("user")), UA_STRING(const_cast<char *>("pw"))};
  UA_AccessControl_default(&c->accessControl, true, 1, &l);
  c->endpoints = static_cast<UA_EndpointDescription *>(UA_Array_new(1, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]));
  c->endpointsSize = 1;
  c->endpoints[0].securityMode = UA_MESSAGESECURITYMODE_NONE;
  c->endpoints[0].securityPolicyUri = UA_String_fromChars(UA_SECURITY_POLICY_NONE_URI);
  return c;
}

std::vector<uint8_t> frame(const char *type, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> m(type, type + 4);
  ua_put_u32(&m, static_cast<uint32_t>(body.size() + 8));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

std::vector<uint8_t> opening() {
  std::vector<uint8_t> hel;
  for (uint32_t v : {0u, 65535u, 65535u, 0u, 0u, 0u}) ua_put_u32(&hel, v);
  std::vector<uint8_t> opn;
  ua_put_u32(&opn, 0);
  UA_String uri = UA_STRING(const_cast<char *>(UA_SECURITY_POLICY_NONE_URI));
  UA_encodeBinary(&uri, &UA_TYPES[UA_TYPES_STRING], &opn);
  ua_put_u32(&opn, 0xFFFFFFFF);
  ua_put_u32(&opn, 0xFFFFFFFF);
  ua_put_u32(&opn, 1);
  ua_put_u32(&opn, 1);
  UA_NodeId id = UA_NODEID_NUMERIC(0, UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST].binaryEncodingId);
  UA_encodeBinary(&id, &UA_TYPES[UA_TYPES_NODEID], &opn);
  UA_OpenSecureChannelRequest req{};
  req.securityMode = UA_MESSAGESECURITYMODE_NONE;
  req.requestedLifetime = 60000;
  UA_encodeBinary(&req, &UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST], &opn);
  std::vector<uint8_t> out = frame("HELF", hel);
  std::vector<uint8_t> o = frame("OPNF", opn);
  out.insert(out.end(), o.begin(), o.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  uint8_t mode = data[0] & 3;
  size_t split = (data[0] >> 2) + 1;
  data++;
  size--;
  if (mode == 3) {
    UA_UInt16 idx = static_cast<UA_UInt16>(data[0] % UA_TYPES_COUNT);
    const UA_DataType *t = &UA_TYPES[idx];
    void *v = UA_new(t);
    ByteCursor c = byte_cursor_make(data + 1, size - 1);
    if (UA_decodeBinary(c, v, t) == UA_STATUSCODE_GOOD) {
      std::vector<uint8_t> out;
      UA_encodeBinary(v, t, &out);
      void *copy = UA_new(t);
      if (UA_copy(v, copy, t) == UA_STATUSCODE_GOOD) UA_delete(copy, t);
      else UA_free(copy);
    }
    UA_delete(v, t);
    return 0;
  }
  UA_ServerConfig *config = make_config();
  UA_Server *server = UA_Server_new(config);
  UA_Int32 value = 5;
  UA_VariableAttributes a = UA_VariableAttributes_default;
  UA_Variant_setScalar(&a.value, &value, &UA_TYPES[UA_TYPES_INT32]);
  a.accessLevel = 3;
  a.valueRank = -1;
  UA_Server_addVariableNode(server, UA_NODEID_STRING(1, const_cast<char *>("v")),
                            UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                            UA_QUALIFIEDNAME(1, const_cast<char *>("v")),
                            UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), a, nullptr, nullptr);
  UA_Server_run_startup(server);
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
    for (uint32_t v : {1u, 1u, 2u, 2u}) ua_put_u32(&body, v);  // channel, token, sequence, request
    body.insert(body.end(), data, data + size);
    std::vector<uint8_t> m = frame("MSGF", body);
    stream.insert(stream.end(), m.begin(), m.end());
  } else {
    stream.insert(stream.end(), data, data + size);
  }
  for (size_t at = 0; at < stream.size() && conn.state != UA_CONNECTION_CLOSED; at += split) {
    size_t n = std::min(split, stream.size() - at);
    UA_ByteString b{n, stream.data() + at};
    UA_Server_processBinaryMessage(server, &conn, &b);
    UA_Server_run_iterate(server, false);
  }
  UA_Server_removeConnection(server, &conn);
  UA_Connection_deleteMembers(&conn);
  UA_Server_run_shutdown(server);
  UA_Server_delete(server);
  UA_ServerConfig_delete(config);
  return 0;
}
