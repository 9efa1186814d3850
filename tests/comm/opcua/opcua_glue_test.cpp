// The OPC UA glue over the real socket service on 127.0.0.1: our client
// channels against our servers, folders, value reads and writes with
// status, logins, the 120 s Hello limit and the end of a session.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "comm/opcua/binding.h"
#include "comm/opcua/opcua.h"
#include "comm/socket/sock_harness.h"
#include "libs/uastack/ua_encoding.h"

namespace {

using namespace std::chrono_literals;
using socktest::eventually;

class OpcuaGlue : public socktest::SocketServiceTest {
 protected:
  void SetUp() override {
    socktest::SocketServiceTest::SetUp();
    opcua_srv_list_new();
    opcua_cli_list_new();
  }
  // The channels go before the base fixture, because they still use the socket service while they
  // are being released. Tests can therefore leave their channels open at the end.
  void TearDown() override {
    opcua_srv_free_all();
    opcua_cli_free_all();
    socktest::SocketServiceTest::TearDown();
  }

  // A started server on a free port, its listener open.
  OpcuaServerChannel* serve(uint8_t anonymous = 1, const char* user = "", const char* password = "") {
    port_ = support::free_tcp_port();
    OpcuaServerChannel* s = opcua_srv_create(port_, 0, anonymous, user, password);
    if (s == nullptr) return nullptr;
    EXPECT_EQ(
        opcua_srv_add_elem_variable(s, "Speed", "Plant\\Line", "Speed", "Line speed", UA_TYPES_INT32, 3, nullptr, 0),
        0u);
    EXPECT_EQ(opcua_srv_add_elem_variable(s, "Mode", "", "Mode", "", UA_TYPES_STRING, 3, nullptr, 0), 0u);
    opcua_srv_start(s);
    const bool up = eventually(
        [&] {
          OsMutexGuard lock(&s->lock);
          return s->listener != nullptr;
        },
        2000ms);
    return up ? s : nullptr;
  }

  OpcuaClientChannel* connect(uint8_t anonymous = 1, const char* user = "", const char* password = "",
                              const char* missing = nullptr) {
    OpcuaClientChannel* c = opcua_cli_create(port_, "127.0.0.1", anonymous, user, password);
    if (c == nullptr) return nullptr;
    if (missing != nullptr) missing_ = opcua_cli_add_item(c, missing, UA_TYPES_INT32, 50);
    item_ = opcua_cli_add_item(c, "Speed", UA_TYPES_INT32, 50);
    EXPECT_NE(opcua_cli_start(c), OsThread{0});
    return c;
  }

  static bool is_open(OpcuaClientChannel* c) { return opcua_cli_is_open(c, nullptr) == 1; }

  // INT32_MIN stands for a read that did not deliver the four bytes of an INT32, so it cannot be
  // mixed up with the values the tests send. In that case *status stays as the caller set it.
  static int32_t item_value(OpcuaClientChannel* c, int32_t index, uint32_t* status = nullptr) {
    int32_t v = 0;
    uint32_t type = 0;
    uint32_t st = 0;
    if (opcua_cli_read_item(c, index, &type, &v, sizeof(v), &st) != 4) return INT32_MIN;
    if (status != nullptr) *status = st;
    return v;
  }

  static int32_t node_value(OpcuaServerChannel* s, const char* name, uint32_t* status = nullptr) {
    int32_t v = 0;
    uint32_t type = 0;
    uint32_t st = 0;
    // The answer is the read's own code: good, or good with the node's information.
    EXPECT_GE(opcua_srv_read_value(s, name, &type, &v, sizeof(v), &st), 0) << name;
    if (status != nullptr) *status = st;
    return v;
  }

  uint16_t port_ = 0;
  int32_t item_ = -1;
  int32_t missing_ = -1;
};

UA_NodeClass node_class(OpcuaServerChannel* s, const char* id) {
  OsMutexGuard lock(&s->lock);
  // UA_NODEID_STRING only points at the characters and copies nothing, so id must stay valid until
  // the read is over. It takes a non-const pointer, hence the cast.
  const UA_NodeId node = UA_NODEID_STRING(1, const_cast<char*>(id));
  UA_NodeClass cls = UA_NODECLASS_UNSPECIFIED;
  // A node that does not exist ends here as well, so UNSPECIFIED is what the tests take for "no
  // such node".
  if (__UA_Server_read(s->server, &node, UA_ATTRIBUTEID_NODECLASS, &cls) != UA_STATUSCODE_GOOD)
    return UA_NODECLASS_UNSPECIFIED;
  return cls;
}

TEST_F(OpcuaGlue, FoldersAreCutAtBackslashFirstThenSlash) {
  port_ = support::free_tcp_port();
  OpcuaServerChannel* s = opcua_srv_create(port_, 0, 1, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  struct Row {
    const char* name;
    const char* path;
  };
  const Row rows[] = {{"v1", "A\\B/C"}, {"v2", "D/E\\F"}, {"v3", "/G//H/"}, {"v4", "A\\Z"}};
  for (const Row& r : rows)
    EXPECT_EQ(opcua_srv_add_elem_variable(s, r.name, r.path, r.name, "", UA_TYPES_UINT32, 1, nullptr, 0),
              UA_STATUSCODE_GOOD)
        << r.path;
  for (const char* folder : {"A", "B", "C", "D/E", "F", "G", "H", "Z"})
    EXPECT_EQ(node_class(s, folder), UA_NODECLASS_OBJECT) << folder;
  for (const char* none : {"B/C", "D", "E", ""}) EXPECT_EQ(node_class(s, none), UA_NODECLASS_UNSPECIFIED) << none;
  for (const Row& r : rows) EXPECT_EQ(node_class(s, r.name), UA_NODECLASS_VARIABLE) << r.name;
}

TEST_F(OpcuaGlue, ServerReadsAndWritesValuesWithStatus) {
  port_ = support::free_tcp_port();
  OpcuaServerChannel* s = opcua_srv_create(port_, 0, 1, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(opcua_srv_add_elem_variable(s, "Level", "", "Level", "", UA_TYPES_BYTE, 3, nullptr, 0), 0u);
  ASSERT_EQ(opcua_srv_add_elem_variable(s, "Text", "", "Text", "", UA_TYPES_STRING, 3, nullptr, 0), 0u);

  // A Byte node keeps the low byte of the 32-bit word.
  const uint32_t word = 300;
  EXPECT_EQ(opcua_srv_write_value(s, "Level", UA_TYPES_BYTE, &word, 0), 0);
  uint32_t status = 1;
  uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  uint32_t type = 0;
  EXPECT_EQ(opcua_srv_read_value(s, "Level", &type, buf, sizeof(buf), &status), 0);
  EXPECT_EQ(type, UA_TYPES_BYTE);
  EXPECT_EQ(buf[0], 44);
  EXPECT_EQ(status, 0u);

  EXPECT_EQ(opcua_srv_write_value(s, "Level", UA_TYPES_BYTE, &word, kUaBadSensorFailure), 0);
  EXPECT_EQ(opcua_srv_read_value(s, "Level", &type, buf, sizeof(buf), &status),
            static_cast<int32_t>(kUaBadSensorFailure));
  EXPECT_EQ(status, kUaBadSensorFailure);
  EXPECT_EQ(opcua_srv_write_value(s, "Level", UA_TYPES_BYTE, &word, 0), 0);
  EXPECT_EQ(opcua_srv_read_value(s, "Level", &type, buf, sizeof(buf), &status), 0);
  EXPECT_EQ(status, 0u) << "a write with status 0 carries none";

  // Too small a buffer is left as it was; a missing node zero-fills it.
  uint8_t tiny[1] = {0x5A};
  EXPECT_EQ(opcua_srv_read_value(s, "Level", &type, tiny, 0, &status), static_cast<int32_t>(kUaBadOutOfMemory));
  EXPECT_EQ(tiny[0], 0x5A);
  uint8_t gone[4] = {1, 2, 3, 4};
  EXPECT_EQ(opcua_srv_read_value(s, "Missing", &type, gone, sizeof(gone), &status),
            static_cast<int32_t>(kUaBadUnexpectedError));
  EXPECT_EQ(std::memcmp(gone, "\0\0\0\0", 4), 0);

  // A text comes back as {length, bytes}, cut to the buffer but with its full length.
  const char* hello = "RUNNING";
  const OpcuaText text{7, reinterpret_cast<const uint8_t*>(hello)};
  EXPECT_EQ(opcua_srv_write_value(s, "Text", UA_TYPES_STRING, &text, 0), 0);
  uint8_t tb[kOpcuaTextHead + 4] = {};
  EXPECT_EQ(opcua_srv_read_value(s, "Text", &type, tb, sizeof(tb), &status), 0);
  uint32_t len = 0;
  std::memcpy(&len, tb, 4);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(std::memcmp(tb + kOpcuaTextHead, "RUNN", 4), 0);

  // Nothing answers while the system stops.
  os_event_set(&evnCompletion);
  EXPECT_EQ(opcua_srv_read_value(s, "Level", &type, buf, sizeof(buf), &status), -1);
  EXPECT_EQ(opcua_srv_write_value(s, "Level", UA_TYPES_BYTE, &word, 0), -1);
  os_event_reset(&evnCompletion);
  EXPECT_EQ(opcua_srv_write_value(s, "Level", UA_TYPES_BYTE, nullptr, 0),
            static_cast<int32_t>(UA_STATUSCODE_BADSTRUCTUREMISSING));
}

TEST_F(OpcuaGlue, ClientSubscribesAndWritesThroughOurServer) {
  OpcuaServerChannel* s = serve();
  ASSERT_NE(s, nullptr);
  // An item of a node the server lacks comes first: it fails, and the
  // items after it are still subscribed.
  OpcuaClientChannel* c = connect(1, "", "", "Absent");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(missing_, 0);
  ASSERT_EQ(item_, 1);
  ASSERT_TRUE(eventually([&] { return is_open(c); }, 10000ms));
  uint32_t sessions = 0;
  opcua_cli_is_open(c, &sessions);
  EXPECT_EQ(sessions, 1u);

  const int32_t v = 42;
  EXPECT_EQ(opcua_srv_write_value(s, "Speed", UA_TYPES_INT32, &v, 0), 0);
  // The value travels from the node through the subscription into the item, so it arrives some
  // time after the write has returned.
  EXPECT_TRUE(eventually([&] { return item_value(c, item_) == 42; }, 10000ms));
  uint32_t status = 1;
  item_value(c, item_, &status);
  EXPECT_EQ(status, 0u);

  const int32_t w = -7;
  EXPECT_EQ(opcua_cli_write_item(c, "Speed", UA_TYPES_INT32, &w, kUaGoodLocalOverride), 0);
  uint32_t node_status = 0;
  // Read without waiting: when the client's write returns, the server already holds the value and
  // its status.
  EXPECT_EQ(node_value(s, "Speed", &node_status), -7);
  EXPECT_EQ(node_status, kUaGoodLocalOverride);
  EXPECT_TRUE(eventually(
      [&] {
        // Set afresh in each poll, because item_value() leaves it alone when the read fails. Value
        // and status must both have arrived in the same poll.
        uint32_t st = 0;
        return item_value(c, item_, &st) == -7 && st == kUaGoodLocalOverride;
      },
      10000ms));

  // An unknown node is the writer's mistake, not the session's.
  EXPECT_EQ(opcua_cli_write_item(c, "Nowhere", UA_TYPES_INT32, &w, 0), 0);
  EXPECT_TRUE(is_open(c));
  int32_t none = 0;
  uint32_t type = 0;
  uint32_t absent_status = 0;
  // The failed item holds no value, so 0 bytes come back, but its status keeps the server's reason
  // for the refusal.
  EXPECT_EQ(opcua_cli_read_item(c, missing_, &type, &none, sizeof(none), &absent_status), 0);
  EXPECT_EQ(absent_status, UA_STATUSCODE_BADNODEIDUNKNOWN);
}

TEST_F(OpcuaGlue, ClosedSessionResetsItems) {
  OpcuaServerChannel* s = serve();
  ASSERT_NE(s, nullptr);
  OpcuaClientChannel* c = connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(eventually([&] { return is_open(c); }, 10000ms));
  const int32_t v = 5;
  EXPECT_EQ(opcua_srv_write_value(s, "Speed", UA_TYPES_INT32, &v, 0), 0);
  ASSERT_TRUE(eventually([&] { return item_value(c, item_) == 5; }, 10000ms));

  opcua_srv_free(s);
  ASSERT_TRUE(eventually([&] { return !is_open(c); }, 10000ms));
  int32_t buf = 0;
  uint32_t type = 0;
  uint32_t status = 0;
  EXPECT_EQ(opcua_cli_read_item(c, item_, &type, &buf, sizeof(buf), &status), 0);
  EXPECT_EQ(status, kUaBadNotConnected);
  EXPECT_EQ(opcua_cli_read_item(c, item_ + 1, &type, &buf, sizeof(buf), &status), -1);
}

TEST_F(OpcuaGlue, LoginAdmitsOnlyTheConfiguredUser) {
  // The 0 turns anonymous logins off, so the client without a login and the one with another
  // password must both stay out.
  OpcuaServerChannel* s = serve(0, "operator", "s3cret");
  ASSERT_NE(s, nullptr);
  OpcuaClientChannel* anon = connect();
  OpcuaClientChannel* wrong = connect(0, "operator", "guess");
  OpcuaClientChannel* right = connect(0, "operator", "s3cret");
  ASSERT_TRUE(eventually([&] { return is_open(right); }, 10000ms));
  // The others were refused in the same round of connects.
  EXPECT_FALSE(is_open(anon));
  EXPECT_FALSE(is_open(wrong));
}

TEST_F(OpcuaGlue, SilentConnectionIsDroppedAfterTheHelloLimit) {
  OpcuaServerChannel* s = serve();
  ASSERT_NE(s, nullptr);
  // A bare TCP connection that never sends a Hello, so the server lists it but no session can come
  // of it.
  const int fd = socktest::tcp_connect(port_);
  ASSERT_GE(fd, 0);
  auto entries = [&] {
    // The server's thread adds and removes entries, so the list is walked under the lock.
    OsMutexGuard lock(&s->lock);
    int n = 0;
    for (OpcuaConnEntry* e = opcua_net_layer_of(s->server)->connections; e != nullptr; e = e->next) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return entries() == 1; }, 2000ms));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(entries(), 1) << "a silent connection within its limit stays";
  {
    // Rather than wait 120 s, the connection is made to look that old.
    OsMutexGuard lock(&s->lock);
    // One second more than the limit, so the connection is clearly past it and not right on the
    // edge.
    opcua_net_layer_of(s->server)->connections->conn.openingDate -= kOpcuaHelloLimit + UA_DATETIME_SEC;
  }
  EXPECT_TRUE(eventually([&] { return entries() == 0; }, 2000ms));
  // Bounds the recv() below to 2 s, so the test cannot hang there.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char b;
  // Closed or reset: the peer sees the connection end either way.
  EXPECT_LE(recv(fd, &b, 1, 0), 0);
  close(fd);
}

TEST_F(OpcuaGlue, PeerCloseRemovesItsConnection) {
  OpcuaServerChannel* s = serve();
  ASSERT_NE(s, nullptr);
  OpcuaClientChannel* c = connect();
  ASSERT_TRUE(eventually([&] { return is_open(c); }, 10000ms));
  auto entries = [&] {
    OsMutexGuard lock(&s->lock);
    int n = 0;
    for (OpcuaConnEntry* e = opcua_net_layer_of(s->server)->connections; e != nullptr; e = e->next) ++n;
    return n;
  };
  EXPECT_EQ(entries(), 1);
  // Releasing the client closes its socket. The server has to remove the entry because of that
  // close, as nothing here makes the connection look old.
  opcua_cli_free(c);
  EXPECT_TRUE(eventually([&] { return entries() == 0; }, 2000ms));
}

// A write refused for its one item (a read-only node) is that item's
// failure: the session stays, no new session is made, and the monitored
// items keep delivering.
TEST_F(OpcuaGlue, RefusedWriteKeepsTheSession) {
  OpcuaServerChannel* s = serve();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(opcua_srv_add_elem_variable(s, "Locked", "", "Locked", "", UA_TYPES_INT32, 1, nullptr, 0), 0u);
  OpcuaClientChannel* c = connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(eventually([&] { return is_open(c) && item_value(c, item_) != INT32_MIN; }, 10000ms));
  const int32_t w = 3;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(opcua_cli_write_item(c, "Locked", UA_TYPES_INT32, &w, 0), 0);
  EXPECT_EQ(node_value(s, "Locked"), 0);
  EXPECT_TRUE(is_open(c));
  const int32_t v = 77;
  EXPECT_EQ(opcua_srv_write_value(s, "Speed", UA_TYPES_INT32, &v, 0), 0);
  EXPECT_TRUE(eventually([&] { return item_value(c, item_) == 77; }, 10000ms));
  uint32_t sessions = 0;
  opcua_cli_is_open(c, &sessions);
  EXPECT_EQ(sessions, 1u);
}

// A server that takes the connection and never answers keeps the client's
// connect waiting; the socket service's event thread, which every protocol
// and the tuning link share, is not held meanwhile.
TEST_F(OpcuaGlue, SilentServerDoesNotHoldTheEventThread) {
  socktest::PeerListener silent;
  OpcuaClientChannel* c = opcua_cli_create(silent.port, "127.0.0.1", 1, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(opcua_cli_start(c), OsThread{0});
  const int peer = silent.accept_within(5000);
  ASSERT_GE(peer, 0);
  char hello[8];
  timeval tv{5, 0};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ASSERT_EQ(recv(peer, hello, sizeof(hello), MSG_WAITALL), 8) << "the client's Hello";
  EXPECT_EQ(std::memcmp(hello, "HELF", 4), 0);

  // The client now waits up to its 5 s timeout for an Acknowledge.
  socktest::Recorder r;
  SocketRecord* udp = open_udp(&r);
  ASSERT_NE(udp, nullptr);
  sockaddr_in a{};
  socklen_t l = sizeof(a);
  {
    OsMutexGuard lock(&mutexSocket);
    getsockname(udp->fd, reinterpret_cast<sockaddr*>(&a), &l);
  }
  const int tx = socktest::udp_socket();
  const auto sent = std::chrono::steady_clock::now();
  socktest::udp_send(tx, ntohs(a.sin_port), "ping");
  EXPECT_TRUE(r.wait_for(kSockEvData, 1, 2000ms)) << "the event thread waited for the silent server";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2000ms);
  EXPECT_FALSE(is_open(c));
  close(tx);
  close(peer);
  sock_close(udp);
}

namespace {

// Raw UA TCP frames for a peer that does exactly what the test needs.
std::vector<uint8_t> frame(const char* type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> m(type, type + 4);
  ua_put_u32(&m, static_cast<uint32_t>(body.size() + 8));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

std::vector<uint8_t> hello_frame(size_t url_len) {
  std::vector<uint8_t> b;
  for (uint32_t v : {0u, 65535u, 65535u, 0u, 0u}) ua_put_u32(&b, v);
  ua_put_u32(&b, static_cast<uint32_t>(url_len));
  b.insert(b.end(), url_len, 'x');
  return frame("HELF", b);
}

std::vector<uint8_t> open_frame() {
  std::vector<uint8_t> b;
  ua_put_u32(&b, 0);
  UA_String uri = UA_STRING(const_cast<char*>(UA_SECURITY_POLICY_NONE_URI));
  EXPECT_EQ(UA_encodeBinary(&uri, &UA_TYPES[UA_TYPES_STRING], &b), UA_STATUSCODE_GOOD);
  for (uint32_t v : {0xFFFFFFFFu, 0xFFFFFFFFu, 1u, 1u}) ua_put_u32(&b, v);
  UA_NodeId id = UA_NODEID_NUMERIC(0, UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST].binaryEncodingId);
  EXPECT_EQ(UA_encodeBinary(&id, &UA_TYPES[UA_TYPES_NODEID], &b), UA_STATUSCODE_GOOD);
  UA_OpenSecureChannelRequest req{};
  req.securityMode = UA_MESSAGESECURITYMODE_NONE;
  req.requestedLifetime = 600000;
  EXPECT_EQ(UA_encodeBinary(&req, &UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST], &b), UA_STATUSCODE_GOOD);
  return frame("OPNF", b);
}

std::vector<uint8_t> create_session_frame(uint32_t channel, uint32_t token, uint32_t seq) {
  std::vector<uint8_t> b;
  for (uint32_t v : {channel, token, seq, seq}) ua_put_u32(&b, v);
  UA_NodeId id = UA_NODEID_NUMERIC(0, UA_TYPES[UA_TYPES_CREATESESSIONREQUEST].binaryEncodingId);
  EXPECT_EQ(UA_encodeBinary(&id, &UA_TYPES[UA_TYPES_NODEID], &b), UA_STATUSCODE_GOOD);
  UA_CreateSessionRequest req{};
  req.requestedSessionTimeout = 3600000;
  EXPECT_EQ(UA_encodeBinary(&req, &UA_TYPES[UA_TYPES_CREATESESSIONREQUEST], &b), UA_STATUSCODE_GOOD);
  return frame("MSGF", b);
}

bool send_all(int fd, const std::vector<uint8_t>& m) {
  return send(fd, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
}

// One whole message (header and body), or empty on a timeout or close.
std::vector<uint8_t> recv_message(int fd) {
  uint8_t head[8];
  if (recv(fd, head, 8, MSG_WAITALL) != 8) return {};
  uint32_t size = 0;
  std::memcpy(&size, head + 4, 4);
  if (size < 8 || size > (1u << 20)) return {};
  std::vector<uint8_t> m(size);
  std::memcpy(m.data(), head, 8);
  if (size > 8 && recv(fd, m.data() + 8, size - 8, MSG_WAITALL) != static_cast<ssize_t>(size - 8)) return {};
  return m;
}

}  // namespace

// Every session a connection made goes when it closes, activated or not:
// 100 connections of two sessions each leave the server's 100 places free.
TEST_F(OpcuaGlue, ClosedConnectionTakesEverySessionWithIt) {
  OpcuaServerChannel* s = serve();
  ASSERT_NE(s, nullptr);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const int fd = socktest::tcp_connect(port_);
    ASSERT_GE(fd, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ASSERT_TRUE(send_all(fd, hello_frame(0)));
    ASSERT_EQ(recv_message(fd).size(), 28u);
    ASSERT_TRUE(send_all(fd, open_frame()));
    const std::vector<uint8_t> opn = recv_message(fd);
    ASSERT_GT(opn.size(), 12u);
    // After the asymmetric header and the type id: the response with its token.
    ByteCursor cur = byte_cursor_make(opn.data() + 8, opn.size() - 8);
    uint32_t channel = 0, seq = 0, req = 0;
    UA_String uri{}, cert{}, thumb{};
    UA_NodeId type{};
    UA_OpenSecureChannelResponse resp{};
    byte_cursor_u32le(cur, &channel);
    ASSERT_EQ(UA_decodeBinary(cur, &uri, &UA_TYPES[UA_TYPES_STRING]), UA_STATUSCODE_GOOD);
    ASSERT_EQ(UA_decodeBinary(cur, &cert, &UA_TYPES[UA_TYPES_BYTESTRING]), UA_STATUSCODE_GOOD);
    ASSERT_EQ(UA_decodeBinary(cur, &thumb, &UA_TYPES[UA_TYPES_BYTESTRING]), UA_STATUSCODE_GOOD);
    byte_cursor_u32le(cur, &seq);
    byte_cursor_u32le(cur, &req);
    ASSERT_EQ(UA_decodeBinary(cur, &type, &UA_TYPES[UA_TYPES_NODEID]), UA_STATUSCODE_GOOD);
    ASSERT_EQ(UA_decodeBinary(cur, &resp, &UA_TYPES[UA_TYPES_OPENSECURECHANNELRESPONSE]), UA_STATUSCODE_GOOD);
    UA_String_deleteMembers(&uri);
    const uint32_t token = resp.securityToken.tokenId;
    UA_deleteMembers(&resp, &UA_TYPES[UA_TYPES_OPENSECURECHANNELRESPONSE]);
    for (uint32_t n = 0; n < 2; ++n) {
      ASSERT_TRUE(send_all(fd, create_session_frame(channel, token, 2 + n)));
      const std::vector<uint8_t> answer = recv_message(fd);
      ASSERT_GT(answer.size(), 24u);
      UA_NodeId answer_type{};
      ByteCursor ac = byte_cursor_make(answer.data() + 24, answer.size() - 24);
      ASSERT_EQ(UA_decodeBinary(ac, &answer_type, &UA_TYPES[UA_TYPES_NODEID]), UA_STATUSCODE_GOOD);
      ASSERT_EQ(answer_type.identifier.numeric, UA_TYPES[UA_TYPES_CREATESESSIONRESPONSE].binaryEncodingId)
          << "a place for the session";
    }
    close(fd);
    // The next connection comes a moment later: one made at once is a
    // test of its own.
    std::this_thread::sleep_for(50ms);
  }
  // Our own client still gets a session once the last drop is seen.
  OpcuaClientChannel* c = connect();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(eventually([&] { return is_open(c); }, 10000ms));
}

// A client that opens its next connection the moment the last one closed
// is served like any other: every Hello is acknowledged.
TEST_F(OpcuaGlue, ConnectionOpenedRightAfterAnotherClosedIsServed) {
  OpcuaServerChannel* s = serve();
  ASSERT_NE(s, nullptr);
  int served = 0;
  for (int round = 0; round < 40; ++round) {
    const int fd = socktest::tcp_connect(port_);
    if (fd < 0) continue;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (send_all(fd, hello_frame(0)) && recv_message(fd).size() == 28) ++served;
    close(fd);
  }
  EXPECT_EQ(served, 40);
}

// A request larger than one receive piece of the socket service is
// answered in the one pass that finds it queued, not one piece per pass.
TEST_F(OpcuaGlue, OnePassAnswersARequestQueuedInPieces) {
  port_ = support::free_tcp_port();
  OpcuaServerChannel* s = opcua_srv_create(port_, 0, 1, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  SocketRecord rec{};
  rec.fd = fds[0];
  rec.connected = 1;
  rec.cfg.type = kSockAccepted;
  rec.rx_queue = os_queue_new(32, 0);
  ASSERT_NE(rec.rx_queue, nullptr);
  {
    OsMutexGuard lock(&s->lock);
    ASSERT_EQ(UA_Server_run_startup(s->server), UA_STATUSCODE_GOOD);
    opcua_net_add_socket(s->server, fds[0], nullptr, &rec);
  }
  // A Hello with a 3000-byte endpoint URL, queued as the select thread
  // queues it: in pieces of at most 1024 bytes.
  const std::vector<uint8_t> hello = hello_frame(3000);
  for (size_t at = 0; at < hello.size(); at += 1024) {
    const size_t n = std::min<size_t>(1024, hello.size() - at);
    ASSERT_EQ(os_queue_put(rec.rx_queue, hello.data() + at, static_cast<uint32_t>(n), nullptr, 0, nullptr), 1);
  }
  {
    OsMutexGuard lock(&s->lock);
    OsMutexGuard sock(&mutexSocket);
    UA_Server_run_iterate(s->server, true);
  }
  uint8_t ack[64] = {};
  EXPECT_EQ(recv(fds[1], ack, sizeof(ack), 0), 28);
  EXPECT_EQ(std::memcmp(ack, "ACKF", 4), 0);
  {
    OsMutexGuard lock(&s->lock);
    opcua_net_close_socket(s->server, &rec, rec.generation);
    OsMutexGuard sock(&mutexSocket);
    UA_Server_run_iterate(s->server, true);
    EXPECT_EQ(UA_Server_run_shutdown(s->server), UA_STATUSCODE_GOOD);
  }
  os_queue_close(&rec.rx_queue);
  close(fds[0]);
  close(fds[1]);
}

// A server released right after its start ends its thread even when the
// thread has not reached the stack's start-up yet.
TEST_F(OpcuaGlue, ServerFreedRightAfterItsStartEnds) {
  std::atomic<OpcuaServerChannel*> current{nullptr};
  std::atomic<bool> rescued{false};
  std::atomic<bool> done{false};
  std::thread cycle([&] {
    for (int i = 0; i < 20 && !rescued.load(); ++i) {
      OpcuaServerChannel* s = opcua_srv_create(support::free_tcp_port(), 0, 1, nullptr, nullptr);
      if (s == nullptr) break;
      current = s;
      opcua_srv_start(s);
      opcua_srv_free(s);
      current = nullptr;
    }
    done = true;
  });
  const bool ended = eventually([&] { return done.load(); }, 5000ms);
  if (!ended) {
    // The release waits in its join for a thread that serves on: end that
    // thread once, so the test itself ends.
    rescued = true;
    if (OpcuaServerChannel* s = current.load()) os_event_reset(&s->run);
  }
  cycle.join();
  EXPECT_TRUE(ended);
}

// While the system stops, every callback returns at once: no wake-up, no
// notification stored; once it runs again the same calls take effect.
TEST_F(OpcuaGlue, CallbacksDoNothingWhileTheSystemStops) {
  port_ = support::free_tcp_port();
  OpcuaServerChannel* s = opcua_srv_create(port_, 0, 1, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  OpcuaClientChannel* c = opcua_cli_create(port_, "127.0.0.1", 1, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(opcua_cli_add_item(c, "Speed", UA_TYPES_INT32, 50), 0);
  opcua_cli_item(c, 0)->subscription_id = 5;

  SocketRecord srv_rec{};
  srv_rec.cfg.user_data = s;
  SocketRecord cli_rec{};
  cli_rec.cfg.user_data = c;
  UA_Client* client = UA_Client_new(UA_ClientConfig_default);
  ASSERT_NE(client, nullptr);
  opcua_client_attach_socket(client, 0, &cli_rec);
  UA_DataValue dv{};
  dv.hasStatus = true;
  dv.status = kUaBadSensorFailure;

  for (const bool stopping : {true, false}) {
    SCOPED_TRACE(stopping ? "stopping" : "running");
    os_event_reset(&s->wake);
    os_event_reset(&c->wake);
    if (stopping) os_event_set(&evnCompletion);
    SocketEventInfo data{kSockEvData, 4, nullptr, {}};
    opcua_srv_on_socket_event(&srv_rec, &data);
    opcua_cli_on_socket_event(&cli_rec, &data);
    opcua_cli_on_data_change(client, 5, nullptr, 1, nullptr, &dv);
    os_event_reset(&evnCompletion);
    EXPECT_EQ(os_event_test(&s->wake) != 0, !stopping);
    EXPECT_EQ(os_event_test(&c->wake) != 0, !stopping);
    EXPECT_EQ(opcua_cli_item(c, 0)->status, stopping ? UA_STATUSCODE_BADNOTCONNECTED : kUaBadSensorFailure);
  }
  UA_Client_getConnection(client)->state = UA_CONNECTION_CLOSED;
  UA_Client_delete(client);
}

// A peer that stops reading must not hold the sender (and mutexSocket with
// it) for ever: the send gives up and closes the connection; once the system
// stops it gives up at once, well before its stall limit.
TEST(OpcuaBinding, SendToAPeerThatNeverReadsGivesUp) {
  struct Case {
    const char* name;
    bool stop;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"stall limit", false, 8000ms},
      {"system stops", true, std::chrono::milliseconds(kOpcuaSendStallMs / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    SocketRecord rec{};
    rec.fd = fds[0];
    rec.connected = 1;
    static std::atomic<int> closes{0};
    closes = 0;
    UA_Connection conn{};
    conn.state = UA_CONNECTION_OPENING;
    conn.handle = &rec;
    conn.close = [](UA_Connection* c) {
      c->state = UA_CONNECTION_CLOSED;
      ++closes;
    };
    UA_ByteString buf = UA_STRING_NULL;
    ASSERT_EQ(UA_ByteString_allocBuffer(&buf, 4u << 20), UA_STATUSCODE_GOOD);
    std::memset(buf.data, 0x55, buf.length);

    std::atomic<bool> done{false};
    UA_StatusCode rc = UA_STATUSCODE_GOOD;
    std::thread sender([&] {
      rc = opcua_conn_send(&conn, &buf);
      done = true;
    });
    if (c.stop) {
      // The sender waits on the full window first, then the stop comes.
      std::this_thread::sleep_for(100ms);
      os_event_set(&evnCompletion);
    }
    const bool gave_up = eventually([&] { return done.load(); }, c.limit);
    close(fds[1]);  // frees a sender that still waits
    sender.join();
    os_event_reset(&evnCompletion);
    close(fds[0]);
    EXPECT_TRUE(gave_up);
    EXPECT_EQ(rc, UA_STATUSCODE_BADCONNECTIONCLOSED);
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(buf.data, nullptr);
  }
}

TEST(OpcuaBinding, WriteWithoutVariantIsATypeMismatch) {
  // The missing variant is found before the client is used, which is why a null client can be
  // passed here.
  EXPECT_EQ(opcua_client_write_value_status(nullptr, nullptr, nullptr, 0), UA_STATUSCODE_BADTYPEMISMATCH);
}

TEST(OpcuaBinding, SendBufferLargerThanThePeerTakesIsRefused) {
  UA_Connection conn{};
  conn.remoteConf.recvBufferSize = 8192;
  UA_ByteString buf = UA_STRING_NULL;
  // The peer's limit is inclusive: 8193 bytes are refused, exactly 8192 are granted.
  EXPECT_EQ(opcua_conn_get_send_buffer(&conn, 8193, &buf), UA_STATUSCODE_BADCOMMUNICATIONERROR);
  ASSERT_EQ(opcua_conn_get_send_buffer(&conn, 8192, &buf), UA_STATUSCODE_GOOD);
  EXPECT_EQ(buf.length, 8192u);
  // Gives the memory back, so buf can be filled again below.
  opcua_conn_release_send(&conn, &buf);
  // A closed connection neither sends nor receives and frees what it was given.
  ASSERT_EQ(opcua_conn_get_send_buffer(&conn, 16, &buf), UA_STATUSCODE_GOOD);
  EXPECT_EQ(opcua_conn_send(&conn, &buf), UA_STATUSCODE_BADCONNECTIONCLOSED);
  EXPECT_EQ(buf.data, nullptr);
  UA_ByteString in = UA_STRING_NULL;
  EXPECT_EQ(opcua_conn_recv(&conn, &in, 0), UA_STATUSCODE_BADCONNECTIONCLOSED);
  EXPECT_EQ(in.data, nullptr);
}

TEST(OpcuaBinding, ServerConfigurationAsBuilt) {
  OpcuaLogin login{0, UA_STRING(const_cast<char*>("u")), UA_STRING(const_cast<char*>("p"))};
  UA_ServerConfig* cfg = opcua_server_config_new(4840, nullptr, &login);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->maxSecureChannels, 40);
  EXPECT_EQ(cfg->maxSessions, 100);
  EXPECT_EQ(cfg->lifeTimeCountLimits.max, 15000u);
  ASSERT_EQ(cfg->networkLayersSize, 1u);
  const OpcuaNetLayer* layer = static_cast<const OpcuaNetLayer*>(cfg->networkLayers[0].handle);
  EXPECT_EQ(layer->port, 4840);
  EXPECT_EQ(layer->address_count, 0);
  EXPECT_EQ(layer->limits.recvBufferSize, 65535u);
  ASSERT_EQ(cfg->endpointsSize, 1u);
  EXPECT_EQ(cfg->endpoints[0].securityMode, UA_MESSAGESECURITYMODE_NONE);
  // A UA_String carries a length and need not end in a zero byte, so the text is built from both.
  const std::string uri(reinterpret_cast<const char*>(cfg->endpoints[0].securityPolicyUri.data),
                        cfg->endpoints[0].securityPolicyUri.length);
  EXPECT_EQ(uri, UA_SECURITY_POLICY_NONE_URI);
  EXPECT_EQ(cfg->endpoints[0].userIdentityTokensSize, cfg->accessControl.userTokenPoliciesSize);
  bool anonymous_offered = false;
  // Looks through all the tokens, since the anonymous one could stand at any place in the list.
  for (size_t i = 0; i < cfg->endpoints[0].userIdentityTokensSize; ++i)
    anonymous_offered |= cfg->endpoints[0].userIdentityTokens[i].tokenType == UA_USERTOKENTYPE_ANONYMOUS;
  EXPECT_FALSE(anonymous_offered) << "a login server offers no anonymous token";
  UA_ServerConfig_delete(cfg);
}

}  // namespace
