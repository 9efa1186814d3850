// The real run-time's OPC UA on 127.0.0.1 against node-opcua: a server
// element with read-only and read/write variables driven by a node-opcua
// client, and a client element monitoring and writing a node-opcua server.
// Skipped when node-opcua is not installed.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/runtime_fixture.h"
#include "e2e/tuning_client.h"
#include "elements/elem_code.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStartMs = 5000;
constexpr int kReplyMs = 2000;
constexpr int kPeerMs = 20000;  // node-opcua takes a few seconds to load

constexpr const char* kStarted = "System started...\r\n";
constexpr const char* kNode = "/usr/bin/node";

// Value types.
constexpr uint8_t kBool = 0;
constexpr uint8_t kInt = 2;
constexpr uint8_t kUint = 3;
// Stack type indexes.
constexpr uint8_t kUaInt32 = 5;
constexpr uint8_t kUaUInt32 = 6;
constexpr uint8_t kUaFloat = 9;

fs::path peer_dir() { return fs::path(__FILE__).parent_path() / "opcua"; }

MkBytes bytes(std::initializer_list<uint8_t> b) { return MkBytes(b); }

// Task 0 every 20 ms and a system element without a network log target.
std::vector<MkTag> base_tags() {
  MkBytes sys;
  mk_put_text(sys, "");
  mk_put_u16(sys, 0);
  mk_put_i16(sys, 0);
  return {mk_tag(kElemTaskDef, 1, 20, 0, bytes({0})), mk_tag(kElemSys, 2, 0, 0, sys)};
}

MkBytes image_of(std::vector<MkTag> tags, std::vector<MkLink> links, std::vector<MkParam> params) {
  MkProject proj;
  proj.info.size = 32;
  proj.stream = {mk_tag_list(std::move(tags)), mk_link_list(std::move(links)), mk_param_list(std::move(params))};
  return mk_project_image(proj);
}

void put_var_head(MkBytes& v, const char* name, const char* path) {
  mk_put_text(v, name);
  mk_put_text(v, name);  // display name
  mk_put_text(v, "");    // description
  mk_put_text(v, path);
}

// Server on port with anonymous login. In folder Plant: "setpoint"
// (UInt32, read/write, stored into its constant, 5 at the start) and
// "total" (UInt32, read only: the constant 40 plus setpoint); in Plant's
// folder Info: "label" (the text "pump-1", read only).
constexpr uint16_t kSetpointTag = 12;
constexpr uint16_t kAddendTag = 11;

MkBytes server_image(uint16_t port) {
  MkBytes server;
  mk_put_u16(server, port);
  mk_put_u8(server, 4);  // connections
  mk_put_u8(server, 0);  // anonymous
  mk_put_text(server, "");
  mk_put_text(server, "");
  MkBytes setpoint;
  put_var_head(setpoint, "setpoint", "Plant");
  mk_put_u8(setpoint, kUaUInt32);
  mk_put_u16(setpoint, 0);  // no pulse
  mk_put_u8(setpoint, 1);   // store
  MkBytes total;
  put_var_head(total, "total", "Plant");
  mk_put_u8(total, kUaUInt32);
  MkBytes label;
  put_var_head(label, "label", "Plant\\Info");
  mk_put_text(label, "pump-1");

  std::vector<MkTag> tags = base_tags();
  for (MkTag t : {mk_tag(kElemOpcuaServer, 10, 20, 0, server),
                  mk_tag(kElemStoredValue, kAddendTag, 20, 0, bytes({kUint, 0})),
                  mk_tag(kElemOpcuaVarRwValue, kSetpointTag, 20, 0, setpoint),
                  mk_tag(kElemAdd, 13, 20, 0, bytes({kUint})),
                  mk_tag(kElemOpcuaVarValue, 14, 20, 0, total), mk_tag(kElemStoredValue, 15, 20, 0, bytes({kUint, 0})),
                  mk_tag(kElemOpcuaVarText, 16, 20, 0, label)})
    tags.push_back(t);
  std::vector<MkLink> links{
      mk_link(1, 10, 1, kSetpointTag, 1), mk_link(2, 10, 1, 14, 1), mk_link(3, 10, 1, 16, 1),  // variables
      mk_link(4, kAddendTag, 1, 13, 1),   mk_link(5, kSetpointTag, 1, 13, 2),                   // sum
      mk_link(6, 13, 1, 14, 2),           mk_link(7, 15, 1, 16, 2),
  };
  return image_of(tags, links,
                  {mk_param(1, 10, 1, kBool, 1), mk_param(2, kAddendTag, 1, kUint, 40),
                   mk_param(3, kSetpointTag, 1, kUint, 5), mk_param(4, 15, 1, kUint, 1)});
}

// Client of 127.0.0.1:port: "Counter" (Int32) monitored into the constant
// of tag 11, "Setpoint" (Float) written from the constant of tag 13.
constexpr uint16_t kCounterTag = 11;
constexpr uint16_t kSourceTag = 13;

MkBytes client_image(uint16_t port) {
  MkBytes client;
  mk_put_text(client, "127.0.0.1");
  mk_put_u16(client, port);
  mk_put_u8(client, 0);  // anonymous
  mk_put_text(client, "");
  mk_put_text(client, "");
  MkBytes monitor;
  mk_put_text(monitor, "Counter");
  mk_put_u8(monitor, kUaInt32);
  mk_put_u16(monitor, 0);  // no pulse
  mk_put_u8(monitor, 1);   // store
  MkBytes write;
  mk_put_text(write, "Setpoint");
  mk_put_u8(write, kUaFloat);

  std::vector<MkTag> tags = base_tags();
  for (MkTag t : {mk_tag(kElemOpcuaClient, 10, 20, 0, client),
                  mk_tag(kElemOpcuaMonitorItem, kCounterTag, 200, 0, monitor),
                  mk_tag(kElemOpcuaWriteItem, 12, 20, 0, write),
                  mk_tag(kElemStoredValue, kSourceTag, 20, 0, bytes({kUint, 0}))})
    tags.push_back(t);
  std::vector<MkLink> links{mk_link(1, 10, 1, kCounterTag, 1), mk_link(2, 10, 1, 12, 1),
                            mk_link(3, kSourceTag, 1, 12, 2)};
  return image_of(tags, links,
                  {mk_param(1, 10, 1, kBool, 1), mk_param(2, kCounterTag, 1, kInt, 0),
                   mk_param(3, kSourceTag, 1, kUint, 7)});
}

class OpcuaE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(peer_dir() / "node_modules" / "node-opcua"))
      GTEST_SKIP() << "node-opcua is not installed: run scripts/setup (npm ci in tests/e2e/opcua)";
    ASSERT_FALSE(dir_.path().empty());
    port_ = support::free_tcp_port();
    ua_port_ = support::other_free_tcp_port({port_});
    ASSERT_NE(port_, 0);
    ASSERT_NE(ua_port_, 0);
  }

  void start_runtime(RtProcess& rt, const MkBytes& image) {
    ASSERT_TRUE(e2e_write_slots(dir_.path(), image));
    ASSERT_TRUE(rt.start(e2e_args(dir_.path(), port_), dir_.file("rt.log")));
    ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  }

  // Runs steps.js with steps against the server port; its output.
  std::string run_steps(const std::vector<std::string>& steps, const std::string& log) {
    std::vector<std::string> args{kNode, (peer_dir() / "steps.js").string(), std::to_string(ua_port_),
                                  dir_.file("pki")};
    args.insert(args.end(), steps.begin(), steps.end());
    return e2e_run_peer(args, dir_.file(log), kPeerMs);
  }


  E2eDir dir_;
  uint16_t port_ = 0;
  uint16_t ua_port_ = 0;
};

TEST_F(OpcuaE2e, ServerVariablesReadAndWrittenByANodeOpcuaClient) {
  RtProcess rt;
  start_runtime(rt, server_image(ua_port_));

  const std::vector<std::string> steps{
      "b,Plant Info|setpoint|total",
      "b,Info label",
      "r,total,45 ok",
      "r,label,pump-1 ok",
      "w,setpoint,UInt32,60 Good",
      "r,total,100 ok",
      "r,setpoint,60 ok",
      "w,total,UInt32,1 BadNotWritable",
      "w,label,String,x BadNotWritable",
      "w,setpoint,Double,1.5 BadTypeMismatch",
      "r,total,100 ok",
      "done",
  };
  std::vector<std::string> args;
  for (const std::string& s : steps)
    if (s != "done") args.push_back(s.substr(0, s.rfind(' ')));
  const std::string out = run_steps(args, "client1.log");
  for (const std::string& line : steps) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

  // The client's write was stored into the variable's constant.
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  EXPECT_EQ(tc.read_param(kSetpointTag, 1, kReplyMs), 60u);
  tc.close();
  e2e_stop_runtime(rt);

  // The stored setpoint is what the next start begins with.
  RtProcess again;
  ASSERT_TRUE(again.start(e2e_args(dir_.path(), port_), dir_.file("rt2.log")));
  ASSERT_TRUE(again.wait_log(kStarted, 1, kStartMs)) << again.log();
  const std::string out2 = run_steps({"r,total,100"}, "client2.log");
  EXPECT_NE(out2.find("r,total,100 ok"), std::string::npos) << out2;
  e2e_stop_runtime(again);
}

// Unlike the Modbus channels and the MQTT groups, the servers run from a project file too.
TEST_F(OpcuaE2e, ProjectFileStartsTheServer) {
  ASSERT_TRUE(mk_write_file(dir_.file("p.bin"), server_image(ua_port_)));
  RtProcess rt;
  ASSERT_TRUE(rt.start(e2e_args(dir_.file("p.bin"), port_), dir_.file("rt.log")));
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  const std::string out = run_steps({"r,total,45"}, "client.log");
  EXPECT_NE(out.find("r,total,45 ok"), std::string::npos) << out;
  e2e_stop_runtime(rt);
}

TEST_F(OpcuaE2e, ClientMonitorsAndWritesANodeOpcuaServer) {
  RtProcess server;
  ASSERT_TRUE(server.start({kNode, (peer_dir() / "server.js").string(), std::to_string(ua_port_), dir_.file("pki")},
                           dir_.file("server.log")));
  ASSERT_TRUE(server.wait_log("READY", 1, kPeerMs)) << server.log();

  RtProcess rt;
  start_runtime(rt, client_image(ua_port_));
  // A new session gets the write item's value.
  EXPECT_TRUE(server.wait_log("WRITE 7", 1, kStartMs)) << server.log() << rt.log();

  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  // The counter climbs every 100 ms; two different good readings show it is monitored.
  std::optional<uint32_t> first;
  std::optional<uint32_t> got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
  while (std::chrono::steady_clock::now() < end) {
    got = tc.read_param(kCounterTag, 1, kReplyMs);
    if (got.value_or(0) != 0 && !first) first = got;
    if (first && got && *got != *first) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(first.has_value()) << rt.log();
  EXPECT_NE(got, first) << rt.log();

  EXPECT_EQ(tc.write_param(kSourceTag, 1, 9, kReplyMs), 0);
  EXPECT_TRUE(server.wait_log("WRITE 9", 1, kStartMs)) << server.log() << rt.log();
  tc.close();
  e2e_stop_runtime(rt);
  server.stop();
}

// A server that takes the TCP connection and never answers keeps the
// client element's connect waiting for its Acknowledge; the tuning link,
// served by the same socket event thread, answers meanwhile as always, and
// the run-time's stop is not held by the waiting connect.
TEST_F(OpcuaE2e, SilentServerLeavesTheTuningLinkAnswering) {
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  int on = 1;
  setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(ua_port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(silent, 8), 0);  // the kernel completes the connect; nobody reads

  RtProcess rt;
  start_runtime(rt, client_image(ua_port_));
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  // Within the first connect attempt's 5 s wait for the Acknowledge.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int answered = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::optional<uint32_t> v = tc.read_param(kSourceTag, 1, kReplyMs);
    ASSERT_TRUE(v.has_value()) << "a tuning read waited more than " << kReplyMs << " ms\n" << rt.log();
    EXPECT_EQ(*v, 7u);
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(answered, 5);
  tc.close();
  // The stop comes while the connect still waits, and does not wait it out.
  e2e_stop_runtime(rt);
  close(silent);
}

}  // namespace
