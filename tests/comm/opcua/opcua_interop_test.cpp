// The whole server glue against a node-opcua client on 127.0.0.1: a
// composed project's server element and variables, started by opcua_start,
// browsed, read, written and subscribed by the peer; what the peer wrote
// reaches the read/write variable's element. Skipped when the peer is not
// installed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/opcua/opcua.h"
#include "comm/socket/sock_harness.h"
#include "core/network_build.h"
#include "core/tag_services.h"
#include "elements/elem_code.h"
#include "elements/registry.h"
#include "support/process.h"
#include "tools/composer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Composes a small project in memory, starts its server and lets a node process act as the client,
// once with anonymous login and once with a user name. Child launches the client script and
// collects its output, which the test searches for fragments of the result. Values go both ways:
// the test sets level and label before the client starts, and the client's last write is looked
// for in the level element afterwards. The server must be listening before the client is launched,
// and it is stopped before the tags are freed.
fs::path peer_dir() { return fs::path(__FILE__).parent_path() / ".." / ".." / "e2e" / "opcua"; }

// One child process with its standard output read through a pipe; it is
// always stopped by its pid.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string text;
  int signal = 0;  // the signal that ended it, if one did (9: killed by finish)

  bool start(const std::vector<std::string>& argv) {
    text.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid = support::spawn(argv, support::SpawnIo{.out = fds[1], .err = fds[1], .search_path = true});
    close(fds[1]);
    out = fds[0];
    return pid > 0;
  }

  // Reads until the text holds what, or the limit passes.
  bool wait_for(const std::string& what, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (text.find(what) == std::string::npos) {
      // The remaining time is computed anew on each pass, so output that trickles in cannot
      // stretch the limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = read(out, buf, sizeof(buf));
      if (n <= 0) return text.find(what) != std::string::npos;
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Waits up to the limit for the exit, then kills; answers the exit status.
  int finish(std::chrono::milliseconds limit) {
    if (pid <= 0) return -1;
    const int status = support::finish_pid(pid, static_cast<int>(limit.count()));
    if (out >= 0) close(out);
    out = -1;
    signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() { finish(0ms); }
};

// Packs a variable element's settings in fixed order: name twice, an empty text, the path, then
// the type byte.
MkBytes var(const char* name, const char* path, uint8_t type_index) {
  MkBytes s;
  for (const char* t : {name, name, "", path}) mk_put_text(s, t);
  mk_put_u8(s, type_index);
  return s;
}

class OpcuaInterop : public socktest::SocketServiceTest {
 protected:
  void SetUp() override {
    if (!fs::exists(peer_dir() / "node_modules" / "node-opcua"))
      GTEST_SKIP() << "node-opcua is not installed: run scripts/setup (npm ci in tests/e2e/opcua)";
    socktest::SocketServiceTest::SetUp();
    // The process id keeps test processes running side by side out of each other's directory.
    pki_ = fs::temp_directory_path() / ("tarvend-opcua-glue-pki-" + std::to_string(getpid()));
    fs::create_directories(pki_);
    tag_network_free();
    elem_types_clear();
    elem_types_register_all();
  }
  void TearDown() override {
    // An empty path means SetUp skipped before the socket service was started, so there is nothing
    // to undo.
    if (pki_.empty()) return;
    child_.finish(2000ms);
    opcua_stop();
    tag_network_free();
    elem_types_clear();
    fs::remove_all(pki_);
    socktest::SocketServiceTest::TearDown();
  }
  Child child_;
  fs::path pki_;
  // ProjectImage gets only a pointer and a size, so the bytes are held here and replaced only
  // after the network has been freed.
  MkBytes image_;
};

TEST_F(OpcuaInterop, NodeOpcuaClientUsesTheProjectsServer) {
  struct Case {
    const char* name;
    uint8_t login;
    const char* user;
    const char* password;
  } cases[] = {{"anonymous", 0, "", ""}, {"user name", 1, "operator", "s3cret"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = support::free_tcp_port();
    MkBytes server;
    mk_put_u16(server, port);
    mk_put_u8(server, 0);
    mk_put_u8(server, c.login);
    mk_put_text(server, c.user);
    mk_put_text(server, c.password);
    MkBytes level = var("level", "", 5);
    mk_put_u16(level, 0);
    mk_put_u8(level, 0);
    MkBytes label;
    for (const char* t : {"label", "label", "", "", "hello"}) mk_put_text(label, t);
    // 10 server -> 11 pump (Plant), 12 level (read/write), 13 label (text);
    // the label's input 2 comes from the server's unused output 3.
    image_ = mk_project_image(MkProject{
        MkInfo{},
        {mk_tag_list({mk_tag(kElemOpcuaServer, 10, 100, 0, server),
                      mk_tag(kElemOpcuaVarValue, 11, 100, 0, var("pump", "Plant", 0)),
                      mk_tag(kElemOpcuaVarRwValue, 12, 100, 0, level),
                      mk_tag(kElemOpcuaVarText, 13, 100, 0, label)}),
         mk_link_list({mk_link(1, 10, 1, 11, 1), mk_link(2, 10, 1, 12, 1), mk_link(3, 10, 1, 13, 1),
                       mk_link(4, 10, 3, 13, 2)})}});
    ASSERT_EQ(tag_network_build(ProjectImage{image_.data(), static_cast<uint32_t>(image_.size())}), 0);
    TagHeader* level_tag = tag_find_in_parent(12, nullptr);
    TagHeader* label_tag = tag_find_in_parent(13, nullptr);
    opcua_start();
    OpcuaServerChannel* srv = opcua_elem_server(tag_find_in_parent(10, nullptr))->channel;
    ASSERT_NE(srv, nullptr);
    ASSERT_TRUE(socktest::eventually(
        [&] {
          OsMutexGuard lock(&srv->lock);
          return srv->listener != nullptr;
        },
        2000ms));
    const int32_t seven = 7;
    EXPECT_EQ(opcua_srv_write_value(srv, "level", UA_TYPES_INT32, &seven, 0), 0);
    Link* on = tag_input_link(label_tag, 2).link;
    on->current = value_make_u32(kValueBool, 0, 1);
    on->flags |= kLinkNew;
    tag_run(label_tag, 100);

    std::vector<std::string> argv = {"node", (peer_dir() / "client.js").string(), std::to_string(port),
                                     pki_.string()};
    if (c.login != 0) {
      argv.push_back(c.user);
      argv.push_back(c.password);
    }
    ASSERT_TRUE(child_.start(argv));
    const bool done = child_.wait_for("RESULT ", 50000ms) && child_.wait_for("}\n", 1000ms);
    // node's own exit takes seconds on a loaded machine (up to 4.5 s seen).
    const int status = child_.finish(20000ms);
    ASSERT_TRUE(done) << child_.text;
    const std::string& out = child_.text;
    EXPECT_EQ(status, 0) << "ended by signal " << child_.signal << "\n" << out;
    EXPECT_NE(out.find("\"objects\":[\"Server\",\"Plant\",\"level\",\"label\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"plant\":[\"pump\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"level\":7"), std::string::npos) << out;
    EXPECT_NE(out.find("\"label\":\"hello\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"write\":\"Good\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"writeReadOnly\":\"BadNotWritable\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"levelAfter\":99"), std::string::npos) << out;
    EXPECT_NE(out.find("123]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"translate\":\"Good ns=1;s=pump\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"translateMissing\":\"BadNoMatch\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"deadband\":[123,129,135]"), std::string::npos) << out;
    EXPECT_NE(out.find("\"percent\":\"BadMonitoredItemFilterUnsupported\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"textDeadband\":\"BadFilterNotAllowed\""), std::string::npos) << out;
    if (c.login != 0) {
      EXPECT_NE(out.find("\"wrongPassword\":\"refused\""), std::string::npos) << out;
    }

    // The peer's last write reaches the element.
    tag_run(level_tag, 200);
    EXPECT_EQ(tag_slot(level_tag, 3)->word, 135u);
    opcua_stop();
    tag_network_free();
  }
}

// Our server against a node-opcua client and our client against a
// node-opcua server, without a project: the channels alone.
class OpcuaPeerChannels : public socktest::SocketServiceTest {
 protected:
  void SetUp() override {
    if (!fs::exists(peer_dir() / "node_modules" / "node-opcua"))
      GTEST_SKIP() << "node-opcua is not installed: run scripts/setup (npm ci in tests/e2e/opcua)";
    socktest::SocketServiceTest::SetUp();
    pki_ = fs::temp_directory_path() / ("tarvend-opcua-peer-pki-" + std::to_string(getpid()));
    fs::create_directories(pki_);
    opcua_srv_list_new();
    opcua_cli_list_new();
  }
  void TearDown() override {
    if (pki_.empty()) return;
    child_.finish(2000ms);
    opcua_srv_free_all();
    opcua_cli_free_all();
    fs::remove_all(pki_);
    socktest::SocketServiceTest::TearDown();
  }
  Child child_;
  fs::path pki_;
};

// A node-opcua client that opens its next connection the moment the last
// one closed gets a session and its read every time.
TEST_F(OpcuaPeerChannels, NodeOpcuaClientReconnectingAtOnceIsServed) {
  const uint16_t port = support::free_tcp_port();
  OpcuaServerChannel* s = opcua_srv_create(port, 0, 1, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(opcua_srv_add_elem_variable(s, "Speed", "", "Speed", "", UA_TYPES_INT32, 3, nullptr, 0), 0u);
  opcua_srv_start(s);
  ASSERT_TRUE(socktest::eventually(
      [&] {
        OsMutexGuard lock(&s->lock);
        return s->listener != nullptr;
      },
      2000ms));
  ASSERT_TRUE(child_.start({"node", (peer_dir() / "reconnect.js").string(), std::to_string(port), pki_.string(),
                            "Speed", "20"}));
  const bool done = child_.wait_for("ROUNDS ", 60000ms) && child_.wait_for("\n", 1000ms);
  child_.finish(5000ms);
  ASSERT_TRUE(done) << child_.text;
  EXPECT_NE(child_.text.find("ROUNDS 20 20"), std::string::npos) << child_.text;
}

// One write item aimed at a node no user may write (answered
// BadUserAccessDenied by node-opcua) fails alone: the session stays open,
// no new session follows, and the monitored item keeps delivering.
TEST_F(OpcuaPeerChannels, RefusedWriteToANodeOpcuaServerKeepsTheSession) {
  const uint16_t port = support::free_tcp_port();
  ASSERT_TRUE(child_.start({"node", (peer_dir() / "server.js").string(), std::to_string(port), pki_.string()}));
  ASSERT_TRUE(child_.wait_for("READY", 30000ms)) << child_.text;
  OpcuaClientChannel* c = opcua_cli_create(port, "127.0.0.1", 1, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  const int32_t counter = opcua_cli_add_item(c, "Counter", UA_TYPES_INT32, 50);
  ASSERT_EQ(counter, 0);
  ASSERT_NE(opcua_cli_start(c), OsThread{0});
  auto value = [&] {
    int32_t v = 0;
    uint32_t type = 0, status = 0;
    return opcua_cli_read_item(c, counter, &type, &v, sizeof(v), &status) == 4 ? v : INT32_MIN;
  };
  ASSERT_TRUE(socktest::eventually([&] { return value() != INT32_MIN; }, 15000ms));
  const uint32_t w = 5;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(opcua_cli_write_item(c, "Locked", UA_TYPES_UINT32, &w, 0), 0);
    std::this_thread::sleep_for(100ms);
  }
  uint32_t sessions = 0;
  EXPECT_EQ(opcua_cli_is_open(c, &sessions), 1);
  EXPECT_EQ(sessions, 1u);
  const int32_t before = value();
  EXPECT_TRUE(socktest::eventually([&] { return value() != INT32_MIN && value() != before; }, 5000ms));
  EXPECT_EQ(child_.text.find("WRITE LOCKED"), std::string::npos) << child_.text;
  opcua_cli_is_open(c, &sessions);
  EXPECT_EQ(sessions, 1u);
}

}  // namespace
