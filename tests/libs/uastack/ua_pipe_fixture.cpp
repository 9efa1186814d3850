/*
 * Joins a client and a server through two byte queues in a UaPipe instead of a socket. Each side's
 * send callback appends to the queue the other side reads, and the client's receive callback keeps
 * calling ua_pipe_pump, which hands queued bytes to the server and runs one iteration, until a
 * reply appears or time runs out. Both connections store the UaPipe's address in handle, so it
 * must not move between ua_pipe_open and ua_pipe_close.
 */
#include "libs/uastack/ua_pipe_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

UA_StatusCode get_send_buffer(UA_Connection *, size_t length, UA_ByteString *buf) {
  return UA_ByteString_allocBuffer(buf, length);
}
void release_buffer(UA_Connection *, UA_ByteString *buf) { UA_ByteString_deleteMembers(buf); }

// Takes over buf and frees it whether or not the bytes could be queued, so the caller must not
// release it after a send.
UA_StatusCode server_send(UA_Connection *c, UA_ByteString *buf) {
  auto *p = static_cast<UaPipe *>(c->handle);
  if (c->state == UA_CONNECTION_CLOSED) {
    UA_ByteString_deleteMembers(buf);
    return UA_STATUSCODE_BADCONNECTIONCLOSED;
  }
  p->to_client.insert(p->to_client.end(), buf->data, buf->data + buf->length);
  UA_ByteString_deleteMembers(buf);
  return UA_STATUSCODE_GOOD;
}
// Only marks the state. Bytes already in to_client stay there, and client_recv delivers them
// before it reports the close.
void server_close(UA_Connection *c) { c->state = UA_CONNECTION_CLOSED; }
// The connection is a member of UaPipe, so its own memory is not freed; the counter lets a test
// see how often the server let go of it.
void server_free(UA_Connection *c) {
  UA_Connection_deleteMembers(c);
  static_cast<UaPipe *>(c->handle)->sconn_freed++;
}

UA_StatusCode client_send(UA_Connection *c, UA_ByteString *buf) {
  auto *p = static_cast<UaPipe *>(c->handle);
  if (c->state == UA_CONNECTION_CLOSED) {
    UA_ByteString_deleteMembers(buf);
    return UA_STATUSCODE_BADCONNECTIONCLOSED;
  }
  p->to_server.insert(p->to_server.end(), buf->data, buf->data + buf->length);
  UA_ByteString_deleteMembers(buf);
  return UA_STATUSCODE_GOOD;
}

// Returns good with an empty buffer when the time runs out, so the caller has to check the length.
// On data it hands over the whole queue in one newly allocated buffer, which may hold several
// messages.
UA_StatusCode client_recv(UA_Connection *c, UA_ByteString *out, UA_UInt32 timeout) {
  auto *p = static_cast<UaPipe *>(c->handle);
  *out = UA_ByteString{0, nullptr};
  // UA_DateTime counts 100 ns steps, so a timeout of 2000 ms adds 20,000,000. The monotonic clock
  // keeps the limit right if the system time changes.
  UA_DateTime end = UA_DateTime_nowMonotonic() + timeout * UA_DATETIME_MSEC;
  for (;;) {
    // The server makes progress only when it is pumped, so this comes before the checks; even a
    // timeout of 0 gives it one turn.
    ua_pipe_pump(p);
    if (!p->to_client.empty()) {
      if (UA_ByteString_allocBuffer(out, p->to_client.size()) != UA_STATUSCODE_GOOD)
        return UA_STATUSCODE_BADOUTOFMEMORY;
      std::memcpy(out->data, p->to_client.data(), p->to_client.size());
      p->to_client.clear();
      return UA_STATUSCODE_GOOD;
    }
    // A mute server is meant to look silent, not gone, so its closed state is hidden and the wait
    // runs to the timeout.
    if (p->sconn.state == UA_CONNECTION_CLOSED && !p->server_mute) return UA_STATUSCODE_BADCONNECTIONCLOSED;
    if (UA_DateTime_nowMonotonic() >= end) return UA_STATUSCODE_GOOD;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
void client_close(UA_Connection *c) { c->state = UA_CONNECTION_CLOSED; }

}  // namespace

UA_ServerConfig *ua_test_config(const UaLoginSpec &login) {
  UA_ServerConfig *c = UA_ServerConfig_new_empty();
  c->maxSecureChannels = 40;
  c->maxSecurityTokenLifetime = 600000;
  c->maxSessions = 100;
  c->maxSessionTimeout = 3600000;
  c->publishingIntervalLimits = {100, 3600000};
  c->lifeTimeCountLimits = {3, 15000};
  c->keepAliveCountLimits = {1, 100};
  c->maxNotificationsPerPublish = 1000;
  c->samplingIntervalLimits = {50, 86400000};
  c->queueSizeLimits = {1, 100};
  EXPECT_EQ(UA_Nodestore_default_new(&c->nodestore), UA_STATUSCODE_GOOD);
  // Borrows the strings in login. With an empty user the count passed below is 0 and this entry is
  // not used.
  UA_UsernamePasswordLogin l{UA_STRING(const_cast<char *>(login.user.c_str())),
                             UA_STRING(const_cast<char *>(login.password.c_str()))};
  EXPECT_EQ(UA_AccessControl_default(&c->accessControl, login.anonymous, login.user.empty() ? 0 : 1, &l),
            UA_STATUSCODE_GOOD);
  UA_CertificateVerification_AcceptAll(&c->certificateVerification);
  // Allocated on the heap and zeroed because it becomes part of the configuration that
  // UA_ServerConfig_delete releases.
  c->securityPolicies = static_cast<UA_SecurityPolicy *>(UA_calloc(1, sizeof(UA_SecurityPolicy)));
  c->securityPoliciesSize = 1;
  EXPECT_EQ(UA_SecurityPolicy_None(c->securityPolicies, &c->certificateVerification, UA_STRING_NULL, c->logger),
            UA_STATUSCODE_GOOD);
  c->endpoints = static_cast<UA_EndpointDescription *>(UA_Array_new(1, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]));
  c->endpointsSize = 1;
  UA_EndpointDescription *e = c->endpoints;
  e->securityMode = UA_MESSAGESECURITYMODE_NONE;
  e->securityPolicyUri = UA_String_fromChars(UA_SECURITY_POLICY_NONE_URI);
  e->transportProfileUri = UA_String_fromChars(UA_TRANSPORT_PROFILE_UATCP);
  // The access control must be set up by now, as it supplies the token policies. The endpoint gets
  // its own copy because the configuration cleans up both.
  EXPECT_EQ(UA_Array_copy(c->accessControl.userTokenPolicies, c->accessControl.userTokenPoliciesSize,
                          reinterpret_cast<void **>(&e->userIdentityTokens), &UA_TYPES[UA_TYPES_USERTOKENPOLICY]),
            UA_STATUSCODE_GOOD);
  e->userIdentityTokensSize = c->accessControl.userTokenPoliciesSize;
  EXPECT_EQ(UA_ApplicationDescription_copy(&c->applicationDescription, &e->server), UA_STATUSCODE_GOOD);
  return c;
}

void ua_pipe_open(UaPipe *p, const UaLoginSpec &login, UA_UInt32 client_timeout_ms) {
  p->config = ua_test_config(login);
  p->server = UA_Server_new(p->config);
  EXPECT_EQ(UA_Server_run_startup(p->server), UA_STATUSCODE_GOOD);
  p->sconn = UA_Connection{};
  // Both ends start as OPENING: nothing is exchanged here, and the handshake is left to the test's
  // connect call.
  p->sconn.state = UA_CONNECTION_OPENING;
  p->sconn.localConf = UA_ConnectionConfig_default;
  p->sconn.remoteConf = UA_ConnectionConfig_default;
  p->sconn.handle = p;
  p->sconn.getSendBuffer = get_send_buffer;
  p->sconn.releaseSendBuffer = release_buffer;
  p->sconn.releaseRecvBuffer = release_buffer;
  p->sconn.send = server_send;
  p->sconn.close = server_close;
  p->sconn.free = server_free;
  UA_ClientConfig cc = UA_ClientConfig_default;
  cc.timeout = client_timeout_ms;
  p->client = UA_Client_new(cc);
  UA_Connection *c = UA_Client_getConnection(p->client);
  c->state = UA_CONNECTION_OPENING;
  c->localConf = cc.localConnectionConfig;
  c->remoteConf = cc.localConnectionConfig;
  c->handle = p;
  c->getSendBuffer = get_send_buffer;
  c->releaseSendBuffer = release_buffer;
  c->releaseRecvBuffer = release_buffer;
  c->send = client_send;
  c->recv = client_recv;
  c->close = client_close;
}

void ua_pipe_pump(UaPipe *p) {
  // While the server is mute or removed the bytes stay queued, so clearing server_mute later
  // delivers them. The iteration below runs regardless, which keeps the server's timers going.
  if (!p->to_server.empty() && !p->server_mute && !p->server_removed) {
    UA_ByteString msg{p->to_server.size(), p->to_server.data()};
    std::vector<uint8_t> keep;
    // The swap empties the queue before the server sees the message, and keep owns the bytes until
    // the call returns. The length was taken before the swap.
    keep.swap(p->to_server);
    msg.data = keep.data();
    UA_Server_processBinaryMessage(p->server, &p->sconn, &msg);
  }
  UA_Server_run_iterate(p->server, false);
}

// Order matters: deleting the client may still talk through the pipe, which runs the server, so
// the client goes first. The connection is removed before shutdown unless a test has already done
// so, and the configuration goes last because the server was built on it.
void ua_pipe_close(UaPipe *p) {
  if (p->client) UA_Client_delete(p->client);
  if (!p->server_removed) UA_Server_removeConnection(p->server, &p->sconn);
  EXPECT_EQ(UA_Server_run_shutdown(p->server), UA_STATUSCODE_GOOD);
  UA_Server_delete(p->server);
  UA_ServerConfig_delete(p->config);
  *p = UaPipe{};
}

UA_StatusCode ua_add_variable(UA_Server *server, const char *name, const void *value, const UA_DataType *type,
                              UA_Byte access, const UA_NodeId *parent) {
  UA_VariableAttributes a = UA_VariableAttributes_default;
  a.displayName = UA_LOCALIZEDTEXT(const_cast<char *>("en-US"), const_cast<char *>(name));
  UA_Variant_setScalar(&a.value, const_cast<void *>(value), type);
  // Takes the declared type from the same descriptor as the value, so the two cannot disagree.
  a.dataType = type->typeId;
  a.valueRank = -1;
  a.accessLevel = access;
  UA_NodeId objects = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
  return UA_Server_addVariableNode(server, UA_NODEID_STRING(1, const_cast<char *>(name)), parent ? *parent : objects,
                                   UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), UA_QUALIFIEDNAME(1, const_cast<char *>(name)),
                                   UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), a, nullptr, nullptr);
}
