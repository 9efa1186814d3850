// The real run-time's listeners on 127.0.0.1: the tuning port (one tool at a
// time) and a Modbus TCP slave at its connection limit keep their ports from
// every other local process, turn a surplus peer away and serve the next
// client, also one that reconnects at once.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "e2e/runtime_fixture.h"
#include "e2e/tuning_client.h"
#include "elements/elem_code.h"

namespace {

constexpr int kStartMs = 5000;
constexpr int kReplyMs = 2000;
constexpr const char* kStarted = "System started...\r\n";
constexpr int kRunTuningOnly = 1;

// Whether this process (another process than the run-time) can bind the
// port, with or without address and port reuse, on loopback or any address.
bool port_can_be_taken(uint16_t port) {
  for (int reuse = 0; reuse < 3; ++reuse)
    for (in_addr_t addr : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      if (reuse >= 1) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (reuse >= 2) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = addr;
      a.sin_port = htons(port);
      const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (bound) return true;
    }
  return false;
}

// True when the peer closes (or resets) the connection within ms without
// sending anything.
bool closed_without_answer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

// Modbus TCP read of holding registers 0..1 of unit 1 with transaction id tid:
// true when the answer (registers or an exception) carries that id.
bool modbus_answers(int fd, uint16_t tid, int ms) {
  const std::array<uint8_t, 12> req{static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, 6, 1, 3,
                                    0,                              0,                         0, 2};
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::vector<uint8_t> got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < 9 && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    uint8_t buf[64];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.insert(got.end(), buf, buf + n);
  }
  return got.size() >= 9 && got[0] == req[0] && got[1] == req[1] && got[6] == 1 && (got[7] & 0x7F) == 3;
}

MkBytes slave_project(uint16_t port, uint8_t connections) {
  MkBytes sys;
  mk_put_text(sys, "");
  mk_put_u16(sys, 0);
  mk_put_i16(sys, 0);
  MkBytes slave;
  mk_put_u16(slave, port);
  mk_put_u8(slave, 0);  // TCP
  mk_put_u8(slave, connections);
  mk_put_u16(slave, 200);
  MkBytes area{1, 1};  // unit 1, function 3
  mk_put_u16(area, 0);
  mk_put_u16(area, 2);
  MkProject proj;
  proj.info.size = 32;
  proj.stream = {mk_tag_list({mk_tag(kElemTaskDef, 1, 20, 0, MkBytes{0}), mk_tag(kElemSys, 2, 0, 0, sys),
                              mk_tag(kElemMbTcpSlave, 10, 20, 0, slave), mk_tag(kElemMbSlaveArea, 11, 20, 0, area)}),
                 mk_link_list({mk_link(1, 10, 1, 11, 2)}), mk_param_list({})};
  return mk_project_image(proj);
}

class ListenerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    port_ = support::free_tcp_port();
    ASSERT_NE(port_, 0);
  }

  E2eDir dir_;
  uint16_t port_ = 0;
};

// One tool at a time: while it is connected, after it leaves and across
// reconnects made at once, the port stays the run-time's, a second tool is
// closed unanswered, and every reconnect is answered.
TEST_F(ListenerE2e, TuningPortStaysOursAndAnswersEveryImmediateReconnect) {
  ASSERT_TRUE(e2e_write_slots(dir_.path(), e2e_project_image({})));
  RtProcess rt;
  ASSERT_TRUE(rt.start(e2e_args(dir_.path(), port_, true), dir_.file("rt.log")));
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  ASSERT_EQ(tc.run_state(kReplyMs), kRunTuningOnly);
  EXPECT_FALSE(port_can_be_taken(port_));

  const int second = support::tcp_connect(port_);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(closed_without_answer(second, 3000));
  close(second);
  EXPECT_FALSE(port_can_be_taken(port_));
  EXPECT_EQ(tc.run_state(kReplyMs), kRunTuningOnly);

  constexpr int kRounds = 30;
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    tc.close();
    // One attempt, no retry: the reconnect comes at once.
    ASSERT_TRUE(tc.connect(port_, 0)) << "round " << round;
    if (tc.run_state(kReplyMs) == kRunTuningOnly) ++answered;
    if (round % 10 == 0) {
      EXPECT_FALSE(port_can_be_taken(port_)) << "round " << round;
    }
  }
  EXPECT_EQ(answered, kRounds) << rt.log();

  tc.close();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(port_can_be_taken(port_));
  ASSERT_TRUE(rt.wait_log("disconnected", kRounds + 1, kReplyMs)) << rt.log();
  EXPECT_FALSE(port_can_be_taken(port_));
  ASSERT_TRUE(tc.connect(port_, 0));
  EXPECT_EQ(tc.run_state(kReplyMs), kRunTuningOnly);
  tc.close();
  e2e_stop_runtime(rt);
}

// A slave with one connection: the port stays bound while the master is
// served, a second master is closed unanswered, and after the first leaves
// the next one, reconnecting at once, is answered.
TEST_F(ListenerE2e, ModbusSlaveAtItsLimitKeepsItsPort) {
  const uint16_t mb_port = support::other_free_tcp_port({port_});
  ASSERT_NE(mb_port, 0);
  ASSERT_TRUE(e2e_write_slots(dir_.path(), slave_project(mb_port, 1)));
  RtProcess rt;
  ASSERT_TRUE(rt.start(e2e_args(dir_.path(), port_), dir_.file("rt.log")));
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  ASSERT_TRUE(rt.wait_log("ExSys Task started", 1, kStartMs)) << rt.log();
  EXPECT_FALSE(port_can_be_taken(mb_port));

  int first = -1;
  for (int i = 0; i < 100 && first < 0; ++i) {
    first = support::tcp_connect(mb_port);
    if (first < 0) usleep(50 * 1000);
  }
  ASSERT_GE(first, 0) << rt.log();
  ASSERT_TRUE(modbus_answers(first, 1, kReplyMs)) << rt.log();
  EXPECT_FALSE(port_can_be_taken(mb_port));

  const int second = support::tcp_connect(mb_port);
  ASSERT_GE(second, 0);
  EXPECT_FALSE(modbus_answers(second, 2, 300));
  EXPECT_TRUE(closed_without_answer(second, 3000));
  close(second);
  EXPECT_FALSE(port_can_be_taken(mb_port));
  EXPECT_TRUE(modbus_answers(first, 3, kReplyMs));

  for (uint16_t round = 0; round < 20; ++round) {
    close(first);
    first = support::tcp_connect(mb_port);
    ASSERT_GE(first, 0) << "round " << round;
    EXPECT_TRUE(modbus_answers(first, static_cast<uint16_t>(100 + round), kReplyMs)) << "round " << round;
    EXPECT_FALSE(port_can_be_taken(mb_port)) << "round " << round;
  }
  close(first);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(port_can_be_taken(mb_port));
  e2e_stop_runtime(rt);
}

}  // namespace
