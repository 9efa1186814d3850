// opcua_start over a composed project: a server element with its variables
// and a client element with a monitor and a write item pointed at that
// server, the elements run by hand, values carried over 127.0.0.1.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm/opcua/opcua.h"
#include "comm/socket/sock_harness.h"
#include "core/log.h"
#include "core/network_build.h"
#include "core/tag_services.h"
#include "elements/elem_code.h"
#include "elements/registry.h"
#include "tools/composer.h"

namespace {

using namespace std::chrono_literals;
using socktest::eventually;

// A server on the port, with no login.
MkBytes server_settings(uint16_t port) {
  MkBytes b;
  mk_put_u16(b, port);
  mk_put_u8(b, 0);
  mk_put_u8(b, 0);
  mk_put_text(b, "");
  mk_put_text(b, "");
  return b;
}

MkBytes var(const char* name, const char* path, uint8_t type_index, bool rw) {
  MkBytes s;
  mk_put_text(s, name);
  mk_put_text(s, name);
  mk_put_text(s, "");
  mk_put_text(s, path);
  mk_put_u8(s, type_index);
  if (rw) {
    mk_put_u16(s, 0);
    mk_put_u8(s, 0);
  }
  return s;
}

MkBytes item(const char* name, uint8_t type_index, bool monitor) {
  MkBytes s;
  mk_put_text(s, name);
  mk_put_u8(s, type_index);
  if (monitor) {
    mk_put_u16(s, 0);
    mk_put_u8(s, 0);
  }
  return s;
}

class OpcuaStart : public socktest::SocketServiceTest {
 protected:
  void SetUp() override {
    socktest::SocketServiceTest::SetUp();
    tag_network_free();
    elem_types_clear();
    elem_types_register_all();
  }
  void TearDown() override {
    opcua_stop();
    tag_network_free();
    elem_types_clear();
    socktest::SocketServiceTest::TearDown();
  }

  // Sets the value a link carries with its new mark, as a source's write does.
  static void feed(TagHeader* tag, uint8_t input, const Value& v) {
    Link* link = tag_input_link(tag, input).link;
    ASSERT_NE(link, nullptr);
    link->current = v;
    link->flags |= kLinkNew;
  }

  MkBytes image_;
};

TEST_F(OpcuaStart, ElementsReachEachOtherThroughServerAndClient) {
  const uint16_t port = support::free_tcp_port();
  const MkBytes server = server_settings(port);
  MkBytes client;
  mk_put_text(client, "127.0.0.1");
  mk_put_u16(client, port);
  mk_put_u8(client, 0);
  mk_put_text(client, "");
  mk_put_text(client, "");
  // 10 server -> 11 Speed (value), 12 Cmd (read/write), 13 nameless;
  // 20 client -> 21 monitor of Speed, 22 write item of Cmd, 23 monitor of a wide type.
  image_ = mk_project_image(MkProject{
      MkInfo{},
      {mk_tag_list({mk_tag(kElemOpcuaServer, 10, 100, 0, server),
                    mk_tag(kElemOpcuaVarValue, 11, 100, 0, var("Speed", "Plant/Line", 5, false)),
                    mk_tag(kElemOpcuaVarRwValue, 12, 100, 0, var("Cmd", "Plant", 6, true)),
                    mk_tag(kElemOpcuaVarValue, 13, 100, 0, var("", "", 5, false)),
                    mk_tag(kElemOpcuaClient, 20, 100, 0, client),
                    mk_tag(kElemOpcuaMonitorItem, 21, 100, 0, item("Speed", 5, true)),
                    mk_tag(kElemOpcuaWriteItem, 22, 100, 0, item("Cmd", 6, false)),
                    mk_tag(kElemOpcuaMonitorItem, 23, 100, 0, item("Speed", kOpcuaTypeDouble, true))}),
       mk_link_list({mk_link(1, 10, 1, 11, 1), mk_link(2, 10, 1, 12, 1), mk_link(3, 10, 1, 13, 1),
                     mk_link(4, 10, 3, 11, 2), mk_link(5, 20, 1, 21, 1), mk_link(6, 20, 1, 22, 1),
                     mk_link(7, 20, 3, 22, 2), mk_link(8, 20, 1, 23, 1)})}});
  ASSERT_EQ(tag_network_build(ProjectImage{image_.data(), static_cast<uint32_t>(image_.size())}), 0);
  TagHeader* speed = tag_find_in_parent(11, nullptr);
  TagHeader* cmd = tag_find_in_parent(12, nullptr);
  TagHeader* cli = tag_find_in_parent(20, nullptr);
  TagHeader* monitor = tag_find_in_parent(21, nullptr);
  TagHeader* writer = tag_find_in_parent(22, nullptr);
  OpcuaClientElem* client_elem = opcua_elem_client(cli);
  ASSERT_NE(client_elem, nullptr);

  // The server waits for its listener before the client is made, so the
  // client's first connect finds it: start, then give the thread a moment.
  opcua_start();
  OpcuaServerChannel* srv = opcua_elem_server(tag_find_in_parent(10, nullptr))->channel;
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(opcua_elem_item(monitor, kElemOpcuaMonitorItem)->item_index, 0);
  EXPECT_EQ(opcua_elem_item(tag_find_in_parent(23, nullptr), kElemOpcuaMonitorItem)->item_index, -1)
      << "a Double never fits the element's value";
  uint32_t type = 0;
  uint32_t status = 0;
  uint8_t buf[4];
  EXPECT_EQ(opcua_srv_read_value(srv, "Speed", &type, buf, 4, &status), 0);
  EXPECT_EQ(opcua_srv_read_value(srv, "", &type, buf, 4, &status), static_cast<int32_t>(kUaBadUnexpectedError));

  uint32_t now = 0;
  ASSERT_TRUE(eventually(
      [&] {
        tag_run(cli, now += 100);
        return client_elem->session_open.load() == 1;
      },
      8000ms));

  feed(speed, 2, value_make_i32(42));
  tag_run(speed, now);
  EXPECT_TRUE(eventually(
      [&] {
        tag_run(monitor, now += 100);
        return tag_slot(monitor, 3)->word == 42u;
      },
      10000ms));

  feed(writer, 2, value_make_u32(kValueUint, 0, 7));
  tag_run(writer, now);
  tag_run(cmd, now += 100);
  EXPECT_EQ(tag_slot(cmd, 3)->word, 7u);
  EXPECT_EQ(tag_slot(cmd, 4)->word, 0u);
}

std::string& start_log() {
  static std::string text;
  return text;
}
uint8_t capture_start_log(const char* data, uint32_t len) {
  start_log().append(data, len);
  return 1;
}

// A variable the server refuses (here a second one of the same name) is
// reported by the start, and the server runs with the rest.
TEST_F(OpcuaStart, RefusedVariableIsLoggedAndTheServerRunsWithTheRest) {
  const uint16_t port = support::free_tcp_port();
  const MkBytes server = server_settings(port);
  image_ = mk_project_image(MkProject{
      MkInfo{},
      {mk_tag_list({mk_tag(kElemOpcuaServer, 10, 100, 0, server),
                    mk_tag(kElemOpcuaVarValue, 11, 100, 0, var("Speed", "", 5, false)),
                    mk_tag(kElemOpcuaVarValue, 12, 100, 0, var("Speed", "", 5, false)),
                    mk_tag(kElemOpcuaVarValue, 13, 100, 0, var("Level", "", 5, false))}),
       mk_link_list({mk_link(1, 10, 1, 11, 1), mk_link(2, 10, 1, 12, 1), mk_link(3, 10, 1, 13, 1)})}});
  ASSERT_EQ(tag_network_build(ProjectImage{image_.data(), static_cast<uint32_t>(image_.size())}), 0);
  start_log().clear();
  dbg_set_sender(capture_start_log);
  const uint8_t mode = dbg_get_mode();
  (void)dbg_set_mode(1);  // always answers 0
  opcua_start();
  (void)dbg_set_mode(mode);
  dbg_set_sender(nullptr);
  EXPECT_NE(start_log().find("Error:805E0000 add opcua variable \"Speed\"\n"), std::string::npos) << start_log();
  EXPECT_EQ(start_log().find("\"Level\""), std::string::npos) << start_log();
  OpcuaServerChannel* srv = opcua_elem_server(tag_find_in_parent(10, nullptr))->channel;
  ASSERT_NE(srv, nullptr);
  uint32_t type = 0;
  uint32_t status = 0;
  uint8_t buf[4];
  EXPECT_EQ(opcua_srv_read_value(srv, "Speed", &type, buf, 4, &status), 0);
  EXPECT_EQ(opcua_srv_read_value(srv, "Level", &type, buf, 4, &status), 0);
}

}  // namespace
