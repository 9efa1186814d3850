// OPC UA stack: binary codec and server request handling.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "libs/uastack/ua_encoding.h"
#include "libs/uastack/uastack.h"

namespace {

UA_ReadResponse make_response(size_t n) {
  UA_ReadResponse r{};
  r.results = static_cast<UA_DataValue *>(UA_Array_new(n, &UA_TYPES[UA_TYPES_DATAVALUE]));
  r.resultsSize = n;
  for (size_t i = 0; i < n; ++i) {
    UA_Float f = static_cast<UA_Float>(i);
    (void)UA_Variant_setScalarCopy(&r.results[i].value, &f, &UA_TYPES[UA_TYPES_FLOAT]);  // only no memory fails
    r.results[i].hasValue = true;
    r.results[i].hasSourceTimestamp = true;
    r.results[i].sourceTimestamp = UA_DateTime_now();
  }
  return r;
}

void BM_EncodeReadResponse(benchmark::State &state) {
  UA_ReadResponse r = make_response(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    if (UA_encodeBinary(&r, &UA_TYPES[UA_TYPES_READRESPONSE], &out) != UA_STATUSCODE_GOOD) {
      state.SkipWithError("the response does not encode");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  UA_ReadResponse_deleteMembers(&r);
}
BENCHMARK(BM_EncodeReadResponse)->Arg(1)->Arg(100);

void BM_DecodeReadResponse(benchmark::State &state) {
  UA_ReadResponse r = make_response(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> wire;
  const UA_StatusCode encoded = UA_encodeBinary(&r, &UA_TYPES[UA_TYPES_READRESPONSE], &wire);
  UA_ReadResponse_deleteMembers(&r);
  if (encoded != UA_STATUSCODE_GOOD) return state.SkipWithError("the response does not encode");
  for (auto _ : state) {
    UA_ReadResponse d;
    ByteCursor c = byte_cursor_make(wire.data(), wire.size());
    const UA_StatusCode decoded = UA_decodeBinary(c, &d, &UA_TYPES[UA_TYPES_READRESPONSE]);
    UA_ReadResponse_deleteMembers(&d);
    if (decoded != UA_STATUSCODE_GOOD) {
      state.SkipWithError("the response does not decode");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeReadResponse)->Arg(1)->Arg(100);

UA_StatusCode get_buf(UA_Connection *, size_t n, UA_ByteString *b) { return UA_ByteString_allocBuffer(b, n); }
void release(UA_Connection *, UA_ByteString *b) { UA_ByteString_deleteMembers(b); }
// Sending consumes the buffer: the bytes are appended to the vector in handle, then the buffer
// from get_buf is freed here. release() is the other way out, for a buffer that is not sent.
UA_StatusCode sink(UA_Connection *c, UA_ByteString *b) {
  auto *out = static_cast<std::vector<uint8_t> *>(c->handle);
  out->insert(out->end(), b->data, b->data + b->length);
  UA_ByteString_deleteMembers(b);
  return UA_STATUSCODE_GOOD;
}
// There is no socket behind the connection, so closing only changes its state.
void close_conn(UA_Connection *c) { c->state = UA_CONNECTION_CLOSED; }

// The type is four characters, the message type and the chunk flag F for final. The size field
// counts the whole chunk, including the 12 bytes of type, size and channel id: 20 bytes in rest
// give 32.
std::vector<uint8_t> chunk(const char *type, uint32_t channel, const std::vector<uint8_t> &rest) {
  std::vector<uint8_t> m(type, type + 4);
  ua_put_u32(&m, static_cast<uint32_t>(rest.size() + 12));
  ua_put_u32(&m, channel);
  m.insert(m.end(), rest.begin(), rest.end());
  return m;
}

// One Read of 10 variables on an open channel, answered into memory. The
// session check fails fast, so this measures framing, decoding and the fault.
void BM_ServerReadRequest(benchmark::State &state) {
  UA_ServerConfig *config = UA_ServerConfig_new_empty();
  bool made = UA_Nodestore_default_new(&config->nodestore) == UA_STATUSCODE_GOOD;
  UA_Server *server = UA_Server_new(config);
  std::vector<uint8_t> sent;
  UA_Connection conn{};
  conn.state = UA_CONNECTION_OPENING;
  conn.localConf = UA_ConnectionConfig_default;
  conn.remoteConf = UA_ConnectionConfig_default;
  conn.handle = &sent;
  conn.getSendBuffer = get_buf;
  conn.releaseSendBuffer = release;
  conn.send = sink;
  conn.close = close_conn;
  std::vector<uint8_t> hel = {'H', 'E', 'L', 'F'};
  for (uint32_t v : {32u, 0u, 65535u, 65535u, 0u, 0u, 0u}) ua_put_u32(&hel, v);
  std::vector<uint8_t> opn;
  UA_String uri = UA_STRING(const_cast<char *>(UA_SECURITY_POLICY_NONE_URI));
  made = UA_encodeBinary(&uri, &UA_TYPES[UA_TYPES_STRING], &opn) == UA_STATUSCODE_GOOD && made;
  for (uint32_t v : {0xFFFFFFFFu, 0xFFFFFFFFu, 1u, 1u}) ua_put_u32(&opn, v);
  UA_NodeId oid = UA_NODEID_NUMERIC(0, UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST].binaryEncodingId);
  made = UA_encodeBinary(&oid, &UA_TYPES[UA_TYPES_NODEID], &opn) == UA_STATUSCODE_GOOD && made;
  UA_OpenSecureChannelRequest oreq{};
  oreq.securityMode = UA_MESSAGESECURITYMODE_NONE;
  made = UA_encodeBinary(&oreq, &UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST], &opn) == UA_STATUSCODE_GOOD && made;
  std::vector<uint8_t> setup = hel;
  std::vector<uint8_t> o = chunk("OPNF", 0, opn);
  setup.insert(setup.end(), o.begin(), o.end());
  UA_ByteString sb{setup.size(), setup.data()};
  UA_Server_processBinaryMessage(server, &conn, &sb);

  std::vector<UA_ReadValueId> ids(10);
  for (UA_ReadValueId &id : ids) {
    id.nodeId = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERSTATUS_CURRENTTIME);
    id.attributeId = UA_ATTRIBUTEID_VALUE;
  }
  UA_ReadRequest rreq{};
  rreq.nodesToRead = ids.data();
  rreq.nodesToReadSize = ids.size();
  std::vector<uint8_t> body;
  for (uint32_t v : {1u, 2u, 2u}) ua_put_u32(&body, v);  // token, sequence, request id
  UA_NodeId rid = UA_NODEID_NUMERIC(0, UA_TYPES[UA_TYPES_READREQUEST].binaryEncodingId);
  made = UA_encodeBinary(&rid, &UA_TYPES[UA_TYPES_NODEID], &body) == UA_STATUSCODE_GOOD && made;
  made = UA_encodeBinary(&rreq, &UA_TYPES[UA_TYPES_READREQUEST], &body) == UA_STATUSCODE_GOOD && made;
  std::vector<uint8_t> msg = chunk("MSGF", 1, body);
  if (!made) state.SkipWithError("the set-up did not encode");
  for (auto _ : state) {
    sent.clear();
    UA_ByteString b{msg.size(), msg.data()};
    UA_Server_processBinaryMessage(server, &conn, &b);
    benchmark::DoNotOptimize(sent.size());
  }
  UA_Server_removeConnection(server, &conn);
  UA_Connection_deleteMembers(&conn);
  UA_Server_delete(server);
  UA_ServerConfig_delete(config);
}
BENCHMARK(BM_ServerReadRequest);

}  // namespace
