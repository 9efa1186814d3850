// Interoperability with node-opcua over 127.0.0.1: its client against our
// server, our client against its server. Skipped when the peer is not installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "libs/uastack/ua_tcp_fixture.h"
#include "support/ports.h"

namespace {

namespace fs = std::filesystem;

// Starts from the path the compiler was given for this source and climbs two directories to tests.
// If that path is relative, it resolves only from the directory the build used.
fs::path peer_dir() { return fs::path(__FILE__).parent_path() / ".." / ".." / "e2e" / "opcua"; }

// Keeps the peer process and its certificate directory as members so that TearDown can clean up
// even when an ASSERT ends a test early.
class UaInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so pki_ stays empty and TearDown removes nothing.
    if (!fs::exists(peer_dir() / "node_modules" / "node-opcua"))
      GTEST_SKIP() << "node-opcua is not installed: run scripts/setup (npm ci in tests/e2e/opcua)";
    // The process id keeps test processes running side by side out of each other's directory.
    pki_ = fs::temp_directory_path() / ("tarvend-opcua-pki-" + std::to_string(getpid()));
    fs::create_directories(pki_);
  }
  void TearDown() override {
    // The peer goes first because it was given pki_ and might still be using it. This also runs
    // for a child that was not started or has already been finished.
    ua_child_finish(&child_, 0);  // a peer still running is killed at once
    if (!pki_.empty()) fs::remove_all(pki_);
  }
  UaChild child_;
  fs::path pki_;
};

// Uses name for the node id, browse name and display name, and hangs the folder under Objects,
// where a browse of that folder finds it.
UA_StatusCode add_folder(UA_Server *s, const char *name) {
  UA_ObjectAttributes oa = UA_ObjectAttributes_default;
  oa.displayName = UA_LOCALIZEDTEXT(const_cast<char *>("en-US"), const_cast<char *>(name));
  return UA_Server_addObjectNode(s, UA_NODEID_STRING(1, const_cast<char *>(name)),
                                 UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                 UA_QUALIFIEDNAME(1, const_cast<char *>(name)),
                                 UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), oa, nullptr, nullptr);
}

// Adds a scalar variable whose node id in namespace 1 is its name. A null parent puts it directly
// under Objects; otherwise parent is the name of a folder in namespace 1, which has to be added
// first.
UA_StatusCode add_var(UA_Server *s, const char *name, const void *v, UA_UInt16 type, UA_Byte access,
                      const char *parent = nullptr) {
  UA_VariableAttributes a = UA_VariableAttributes_default;
  a.displayName = UA_LOCALIZEDTEXT(const_cast<char *>("en-US"), const_cast<char *>(name));
  UA_Variant_setScalar(&a.value, const_cast<void *>(v), &UA_TYPES[type]);
  // Declared type and initial value come from the same table entry, so they agree; a later write
  // of another type can then be told apart as BadTypeMismatch.
  a.dataType = UA_TYPES[type].typeId;
  a.valueRank = -1;
  // Bit 1 allows reading and bit 2 writing, so 3 gives both and 1 makes the variable read-only.
  a.accessLevel = access;
  UA_NodeId p = parent ? UA_NODEID_STRING(1, const_cast<char *>(parent)) : UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
  return UA_Server_addVariableNode(s, UA_NODEID_STRING(1, const_cast<char *>(name)), p,
                                   UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), UA_QUALIFIEDNAME(1, const_cast<char *>(name)),
                                   UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), a, nullptr, nullptr);
}

TEST_F(UaInterop, NodeOpcuaClientBrowsesReadsWritesAndSubscribes) {
  struct Case {
    const char *name;
    bool anonymous;
    const char *user;
    const char *password;
  } cases[] = {
      {"anonymous", true, nullptr, nullptr},
      {"user name", false, "operator", "s3cret"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The accepted logins are set when the server is created, so each case gets a server of its
    // own.
    UaTcpServer server;
    ASSERT_TRUE(ua_tcp_server_create(&server, c.anonymous, c.user, c.password));
    UA_Boolean off = false;
    UA_Int32 level = 7;
    UA_String label = UA_STRING(const_cast<char *>("hello"));
    ASSERT_EQ(add_folder(server.server, "Plant"), UA_STATUSCODE_GOOD);
    ASSERT_EQ(add_var(server.server, "pump", &off, UA_TYPES_BOOLEAN, 1, "Plant"), UA_STATUSCODE_GOOD);
    ASSERT_EQ(add_var(server.server, "level", &level, UA_TYPES_INT32, 3), UA_STATUSCODE_GOOD);
    ASSERT_EQ(add_var(server.server, "label", &label, UA_TYPES_STRING, 1), UA_STATUSCODE_GOOD);
    // The nodes are added before the server starts to run, so the peer's first browse already
    // finds them.
    ua_tcp_server_run(&server);

    std::vector<std::string> argv = {"node", (peer_dir() / "client.js").string(), std::to_string(server.port),
                                     pki_.string()};
    if (c.user) {
      argv.push_back(c.user);
      argv.push_back(c.password);
    }
    // A fresh UaChild drops the previous case's output, whose RESULT line would otherwise satisfy
    // the wait below.
    child_ = UaChild{};
    ASSERT_TRUE(ua_child_start(&child_, argv));
    // The marker is only the start of the line that gets checked, so the line end is waited for as
    // well.
    bool done = ua_child_wait_for(&child_, "RESULT ", 50000) && ua_child_wait_for(&child_, "\n", 1000);
    // node's own exit takes seconds on a loaded machine (up to 4.5 s seen).
    int status = ua_child_finish(&child_, 20000);
    // The server is torn down before the first ASSERT on the outcome, because that ASSERT would
    // return and leave it running.
    ua_tcp_server_destroy(&server);
    ASSERT_TRUE(done) << child_.out;
    const std::string &out = child_.out;
    EXPECT_EQ(status, 0) << "ended by signal " << child_.signal << " (9: killed after the wait)\n" << out;
    // The built-in Server object comes first, then the added nodes in the order they were added.
    // pump must not show up here, since it hangs under Plant.
    EXPECT_NE(out.find("\"objects\":[\"Server\",\"Plant\",\"level\",\"label\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"plant\":[\"pump\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"level\":7"), std::string::npos) << out;
    EXPECT_NE(out.find("\"label\":\"hello\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"write\":\"Good\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"writeWrongType\":\"BadTypeMismatch\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"writeReadOnly\":\"BadNotWritable\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"levelAfter\":99"), std::string::npos) << out;
    // The open bracket pins 99 as the first reported change and lets others follow; the next check
    // looks for 123 at the end of a list.
    EXPECT_NE(out.find("\"changes\":[99"), std::string::npos) << out;
    EXPECT_NE(out.find("123]"), std::string::npos) << out;
    if (c.user) {
      EXPECT_NE(out.find("\"wrongPassword\":\"refused\""), std::string::npos) << out;
    }
  }
}

// A child that has exited by the time its marker is read is reaped by the
// wait; the finish still answers its exit status.
TEST(UaChildProcess, ExitStatusSurvivesTheWaitThatReapedIt) {
  struct Case {
    const char *name;
    const char *script;
    bool marker;
    int status;
  } cases[] = {
      {"marker, then exit", "echo RESULT ok; exit 4", true, 4},
      {"exit without marker", "exit 3", false, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UaChild child;
    ASSERT_TRUE(ua_child_start(&child, {"/bin/sh", "-c", c.script}));
    // Exited, not yet reaped: the wait below reaps it.
    siginfo_t info{};
    // WNOWAIT blocks until the child has exited but leaves its status to be collected. Without it
    // this call would reap the child itself, and the helpers under test would have no status to
    // find.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(ua_child_wait_for(&child, "RESULT ", 2000), c.marker);
    EXPECT_EQ(ua_child_finish(&child, 1000), c.status);
  }
}

// ctx is the test's counts vector. The callback runs inside the client calls made on the test's
// own thread, so no lock is needed, but the vector must live as long as the subscription. Updates
// without an Int32 value are ignored.
void on_counter(UA_Client *, UA_UInt32, void *, UA_UInt32, void *ctx, UA_DataValue *v) {
  if (v->hasValue && v->value.type == &UA_TYPES[UA_TYPES_INT32])
    static_cast<std::vector<UA_Int32> *>(ctx)->push_back(*static_cast<UA_Int32 *>(v->value.data));
}

TEST_F(UaInterop, OurClientSubscribesAndWritesToNodeOpcuaServer) {
  // A port free a moment ago may be taken before the peer binds it: then another.
  UA_UInt16 port = 0;
  bool ready = false;
  // Only a taken port is worth another try. Any other failure would most likely repeat, at up to
  // 50 seconds a wait, so the loop gives up on it.
  for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
    port = support::free_tcp_port();
    child_ = UaChild{};
    ASSERT_TRUE(ua_child_start(&child_, {"node", (peer_dir() / "server.js").string(), std::to_string(port), pki_.string()}));
    ready = ua_child_wait_for(&child_, "READY", 50000);
    if (ready) break;
    // Finishing the child comes before the search in its output, and before the next attempt
    // replaces child_.
    ua_child_finish(&child_, 5000);
    if (child_.out.find("EADDRINUSE") == std::string::npos) break;
  }
  ASSERT_TRUE(ready) << child_.out;

  UA_ClientConfig cc = UA_ClientConfig_default;
  cc.logger = nullptr;
  UA_Client *client = UA_Client_new(cc);
  // Gives the client its transport, so it has to come before connect.
  ASSERT_TRUE(ua_tcp_client_attach(client, port));
  // As the system connects: no endpoint URL in the Hello.
  ASSERT_EQ(UA_Client_connect(client, nullptr), UA_STATUSCODE_GOOD);

  UA_CreateSubscriptionRequest sreq = UA_CreateSubscriptionRequest_default();
  sreq.requestedPublishingInterval = 100;
  UA_CreateSubscriptionResponse sresp = UA_Client_Subscriptions_create(client, sreq, nullptr, nullptr, nullptr);
  ASSERT_EQ(sresp.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
  std::vector<UA_Int32> counts;
  UA_MonitoredItemCreateResult mr = UA_Client_MonitoredItems_createDataChange(
      client, sresp.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH,
      UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char *>("Counter"))), &counts, on_counter,
      nullptr);
  EXPECT_EQ(mr.statusCode, UA_STATUSCODE_GOOD);
  // Runs the client until three values are in; 500 turns of up to 10 ms bound the wait at roughly
  // 5 seconds.
  for (int i = 0; i < 500 && counts.size() < 3; ++i) ASSERT_EQ(UA_Client_runAsync(client, 10), UA_STATUSCODE_GOOD);
  ASSERT_GE(counts.size(), 3u);
  EXPECT_LT(counts.front(), counts.back());

  // 12.5 is exact in binary, so the peer can print it back without rounding digits.
  UA_Float setpoint = 12.5f;
  UA_WriteValue wv{};
  wv.nodeId = UA_NODEID_STRING(1, const_cast<char *>("Setpoint"));
  wv.attributeId = UA_ATTRIBUTEID_VALUE;
  wv.value.hasValue = true;
  UA_Variant_setScalar(&wv.value.value, &setpoint, &UA_TYPES[UA_TYPES_FLOAT]);
  UA_WriteRequest wreq{};
  // The request borrows wv from the stack and so must not go to deleteMembers. It also means that
  // changing wv.nodeId further down is enough to aim the second write at another node.
  wreq.nodesToWrite = &wv;
  wreq.nodesToWriteSize = 1;
  UA_WriteResponse wresp = UA_Client_Service_write(client, wreq);
  // The service result covers the request as a whole and results[0] the single write; either can
  // fail without the other.
  ASSERT_EQ(wresp.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
  ASSERT_EQ(wresp.resultsSize, 1u);
  EXPECT_EQ(wresp.results[0], UA_STATUSCODE_GOOD);
  // The response belongs to the caller and has to be released before wresp is assigned again.
  UA_WriteResponse_deleteMembers(&wresp);
  EXPECT_TRUE(ua_child_wait_for(&child_, "WRITE 12.5", 5000)) << child_.out;

  // A write to a node the server lacks answers per item and keeps the session.
  wv.nodeId = UA_NODEID_STRING(1, const_cast<char *>("Missing"));
  wresp = UA_Client_Service_write(client, wreq);
  ASSERT_EQ(wresp.resultsSize, 1u);
  EXPECT_EQ(wresp.results[0], UA_STATUSCODE_BADNODEIDUNKNOWN);
  UA_WriteResponse_deleteMembers(&wresp);
  EXPECT_EQ(UA_Client_getState(client), UA_CLIENTSTATE_SESSION);

  EXPECT_EQ(UA_Client_disconnect(client), UA_STATUSCODE_GOOD);
  UA_Client_delete(client);
}

}  // namespace
