// The channel start and stop over a built network.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/exsys.h"

#include "elements/elem_code.h"
#include "mb_fixture.h"

namespace mbtest {
namespace {

// Output 1 of a channel element may be wired to any element; only request
// and area records take the channel, so another type's record (and the
// instance behind it in its pool) is left as it was.
TEST_F(ModbusFixture, ChannelStartWritesOnlyIntoRequestRecords) {
  start({mk_tag(kElemMbTcpMaster, 1, 100, 0, tcp_master_settings("127.0.0.1", 9, 7, 100)), mk_tag(kElemNoop, 2, 100),
         mk_tag(kElemNoop, 3, 100), mk_tag(kElemMbTcpSlave, 4, 100, 0, MkBytes{0, 0, 7, 1, 100, 0}),
         mk_tag(kElemNoop, 5, 100)},
        {mk_link(10, 1, 1, 2, 1), mk_link(11, 4, 1, 5, 1)});
  ASSERT_NE(channel(0), nullptr);
  const TagSpace space = tag_space_get();
  for (uint16_t id : {2, 3, 5}) {
    const TagHeader* tag = nullptr;
    for (uint16_t i = 0; i < space.count; ++i)
      if (space.tags[i]->id == id) tag = space.tags[i];
    ASSERT_NE(tag, nullptr) << id;
    // A no-op record is a bare header: a request head written into it would
    // land on the next instance.
    EXPECT_EQ(tag->type, elem_type_find(kElemNoop)) << tag->id;
    EXPECT_EQ(tag->period, 100) << tag->id;
  }
}

// A master whose UDP flag is neither 0 nor 1 opens a socket but sends
// nothing; the request still counts.
TEST_F(ModbusFixture, MasterWithUnknownTransportFlagSendsNothing) {
  start({mk_tag(kElemMbTcpMaster, 1, 100, 0, tcp_master_settings("127.0.0.1", 9, 7, 100))}, {}, true);
  ModbusChannel* ch = channel(0);
  ASSERT_NE(ch, nullptr);
  RegRequest r(7, 1, 3, 0, 1);
  EXPECT_EQ(mb_master_send(r.tag(), ch), 1);
  EXPECT_EQ(head_of(r.tag()).unanswered, 1);
  EXPECT_EQ(os_countdown_expired(&ch->response) != 0, true) << "nothing went out, nothing is awaited";
}

TEST_F(ModbusFixture, NothingIsSentOnceStopping) {
  start({mk_tag(kElemMbRtuMaster, 1, 100, 0, rtu_settings("/nonexistent/tty", 3, 100, 0, 4))});
  ModbusChannel* ch = channel(0);
  ASSERT_NE(ch, nullptr);
  RegRequest r(7, 1, 3, 0, 1);
  os_event_set(&evnCompletion);
  EXPECT_EQ(mb_master_send(r.tag(), ch), 0);
  EXPECT_EQ(head_of(r.tag()).unanswered, 0);
  ModbusResult result{reinterpret_cast<ModbusRequestElem*>(r.tag()), 2, static_cast<uint8_t*>(std::malloc(2))};
  EXPECT_EQ(mb_master_result(0, kInvokeModbusData, sizeof(result), &result), 255);  // the copy is freed
  EXPECT_EQ(mb_master_result(0, kInvokeModbusData, 0, nullptr), 255);
}

}  // namespace
}  // namespace mbtest

namespace mbtest {
namespace {

// A plain loopback listener standing in for a slave that breaks off.
int listen_loopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(fd, 2);
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

ssize_t recv_within(int fd, uint8_t* buf, size_t n, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -2;
  return recv(fd, buf, n, 0);
}

// An answer whose rest does not come within the timeout drops the
// connection; the request stays unanswered.
TEST_F(ModbusFixture, TcpAnswerCutShortDropsTheConnection) {
  uint16_t port = 0;
  const int listener = listen_loopback(&port);
  start({mk_tag(kElemMbTcpMaster, 1, 100, 0, tcp_master_settings("127.0.0.1", port, 0, 200))}, {}, true);
  ModbusChannel* ch = channel(0);
  ASSERT_NE(ch, nullptr);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(wait_for([&] { return sock_is_connected(ch); }));

  RegRequest r(7, 1, 3, 100, 2);
  ASSERT_EQ(mb_master_send(r.tag(), ch), 1);
  uint8_t req[32];
  ASSERT_EQ(recv_within(conn, req, sizeof(req), 2000), 12);
  const uint8_t part[] = {0, 7, 0, 0, 0, 7, 1, 3};  // 5 of its 7 bytes missing
  ASSERT_EQ(send(conn, part, sizeof(part), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(part)));
  EXPECT_EQ(recv_within(conn, req, sizeof(req), 3000), 0) << "the master closes its end";
  EXPECT_EQ(head_of(r.tag()).unanswered, 1);
  close(conn);
  close(listener);
}

}  // namespace
}  // namespace mbtest

namespace mbtest {
namespace {

// An answer that arrives in two pieces within the timeout is put together.
TEST_F(ModbusFixture, TcpAnswerInPiecesIsCollected) {
  uint16_t port = 0;
  const int listener = listen_loopback(&port);
  start({mk_tag(kElemMbTcpMaster, 1, 100, 0, tcp_master_settings("127.0.0.1", port, 0, 300))}, {}, true);
  ModbusChannel* ch = channel(0);
  ASSERT_NE(ch, nullptr);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(wait_for([&] { return sock_is_connected(ch); }));

  RegRequest r(7, 1, 3, 100, 2);
  mark_awaiting(r.tag());
  ASSERT_EQ(mb_master_send(r.tag(), ch), 1);
  uint8_t req[32];
  ASSERT_EQ(recv_within(conn, req, sizeof(req), 2000), 12);
  const uint8_t first[] = {0, 7, 0, 0};
  const uint8_t second[] = {0, 7, 1, 3, 4, 0x12, 0x34, 0x56, 0x78};
  ASSERT_EQ(send(conn, first, sizeof(first), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(first)));
  wait_for([] { return false; }, 50);
  ASSERT_EQ(send(conn, second, sizeof(second), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(second)));
  ASSERT_TRUE(wait_for([&] { return head_of(r.tag()).unanswered == 0; }));
  EXPECT_EQ(r.reg(0), 0x1234);
  EXPECT_EQ(r.reg(1), 0x5678);
  // The connection is still the same one after a timeout's time: the next
  // request goes over it.
  wait_for([] { return false; }, 400);
  RegRequest next(8, 1, 3, 0, 1);
  ASSERT_EQ(mb_master_send(next.tag(), ch), 1);
  EXPECT_EQ(recv_within(conn, req, sizeof(req), 2000), 12);
  close(conn);
  close(listener);
}

}  // namespace
}  // namespace mbtest
