// The master against a real pymodbus slave on 127.0.0.1: channels made by
// mb_start from a built network, results delivered by a running task.

#include <gtest/gtest.h>

#include <string>

#include "elements/elem_code.h"
#include "mb_fixture.h"

namespace mbtest {
namespace {

class MasterPeer : public ModbusFixture, public ::testing::WithParamInterface<uint8_t> {
 protected:
  void SetUp() override {
    ModbusFixture::SetUp();
    const uint8_t udp = GetParam();
    const uint16_t port = udp ? support::free_udp_port() : support::free_tcp_port();
    ASSERT_TRUE(peer_.start({kPython, peer_script(), udp ? "udp" : "tcp", std::to_string(port)}));
    ASSERT_TRUE(peer_.wait_line("ready", 10000)) << "pymodbus peer did not start";
    start({mk_tag(kElemMbTcpMaster, 1, 100, 0, tcp_master_settings("127.0.0.1", port, udp, 1000))}, {}, true);
    ch_ = channel(0);
    ASSERT_NE(ch_, nullptr);
    ASSERT_NE(ch_->sock, nullptr);
    if (!udp) {
      ASSERT_TRUE(wait_for([&] { return sock_is_connected(ch_); })) << "no connection to the peer";
    }
  }
  void TearDown() override {
    ModbusFixture::TearDown();
    peer_.stop();
  }

  // Sends until an answer comes (the first UDP datagram may meet a peer
  // still settling), at most a few times.
  bool exchange(TagHeader* request) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      mark_awaiting(request);
      if (mb_master_send(request, ch_) != 1) return false;
      if (wait_for([&] { return head_of(request).unanswered == 0; }, 1500)) return true;
    }
    return false;
  }

  Child peer_;
  ModbusChannel* ch_ = nullptr;
};

TEST_P(MasterPeer, ReadsWritesAndExceptions) {
  RegRequest holding(7, 1, 3, 100, 10);
  ASSERT_TRUE(exchange(holding.tag()));
  EXPECT_EQ(head_of(holding.tag()).result, 0);
  for (uint16_t i = 0; i < 10; ++i) EXPECT_EQ(holding.reg(i), 1100 + i) << i;

  RegRequest input(8, 1, 4, 5, 2);
  ASSERT_TRUE(exchange(input.tag()));
  EXPECT_EQ(input.reg(0), 2005);
  EXPECT_EQ(input.reg(1), 2006);

  BitsRequest coils(9, 1, 1, 0, 10);  // every third coil set
  ASSERT_TRUE(exchange(coils.tag()));
  EXPECT_EQ(coils.data[0], 0b01001001);
  EXPECT_EQ(coils.data[1], 0b10);

  WriteRegsRequest write(10, 1, 20, {0xBEEF, 42});
  ASSERT_TRUE(exchange(write.tag()));
  EXPECT_EQ(head_of(write.tag()).result, 0);
  RwRequest rw(11, 1, 20, 3, 30, {5});
  ASSERT_TRUE(exchange(rw.tag()));
  EXPECT_EQ(rw.rdata, (std::vector<uint8_t>{0xBE, 0xEF, 0, 42, 1022 >> 8, 1022 & 0xFF}));

  RegRequest outside(12, 1, 3, 500, 4);  // beyond the peer's 200 registers
  ASSERT_TRUE(exchange(outside.tag()));
  EXPECT_EQ(head_of(outside.tag()).result, 2);
}

// Requests issued back to back all get their answers: the ones behind the
// first wait in the queue and go out as each answer arrives.
TEST_P(MasterPeer, QueuedRequestsAreServedInTurn) {
  std::vector<RegRequest> reqs;
  reqs.reserve(6);
  for (uint16_t i = 0; i < 6; ++i) reqs.emplace_back(static_cast<uint16_t>(20 + i), 1, 3, i * 10, 2);
  for (RegRequest& r : reqs) {
    mark_awaiting(r.tag());
    ASSERT_EQ(mb_master_send(r.tag(), ch_), 1);
  }
  EXPECT_TRUE(wait_for([&] {
    for (RegRequest& r : reqs)
      if (head_of(r.tag()).unanswered != 0) return false;
    return true;
  }));
  for (uint16_t i = 0; i < 6; ++i) EXPECT_EQ(reqs[i].reg(1), 1000 + i * 10 + 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Transport, MasterPeer, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return std::string(info.param ? "Udp" : "Tcp");
                         });

}  // namespace
}  // namespace mbtest

namespace mbtest {
namespace {

// RTU over a socat pty pair, pymodbus on the far end.
class RtuPeer : public ModbusFixture {
 protected:
  void SetUp() override {
    ModbusFixture::SetUp();
    ASSERT_TRUE(pty_.open()) << "socat pty pair";
    ASSERT_TRUE(peer_.start({kPython, peer_script(), "rtu", pty_.far()}));
    ASSERT_TRUE(peer_.wait_line("ready", 10000)) << "pymodbus peer did not start";
  }
  void TearDown() override {
    ModbusFixture::TearDown();
    peer_.stop();
  }
  PtyPair pty_;
  Child peer_;
};

TEST_F(RtuPeer, ReadsWritesAndExceptions) {
  start({mk_tag(kElemMbRtuMaster, 1, 100, 0, rtu_settings(pty_.near(), 3, 1000, 0, 4))});
  ModbusChannel* ch = channel(0);
  ASSERT_NE(ch, nullptr);
  ASSERT_NE(ch->uart, nullptr);
  auto exchange = [&](TagHeader* request) {
    mark_awaiting(request);
    return mb_master_send(request, ch) == 1 && wait_for([&] { return head_of(request).unanswered == 0; }, 3000);
  };
  RegRequest holding(7, 1, 3, 100, 10);
  ASSERT_TRUE(exchange(holding.tag()));
  for (uint16_t i = 0; i < 10; ++i) EXPECT_EQ(holding.reg(i), 1100 + i) << i;

  BitsRequest inputs(8, 1, 2, 1, 16);  // odd addresses set: from 1 on every other bit
  ASSERT_TRUE(exchange(inputs.tag()));
  EXPECT_EQ(inputs.data, (std::vector<uint8_t>{0x55, 0x55}));

  WriteRegsRequest write(9, 1, 40, {7, 8, 9});
  ASSERT_TRUE(exchange(write.tag()));
  RegRequest back(10, 1, 3, 40, 3);
  ASSERT_TRUE(exchange(back.tag()));
  EXPECT_EQ(back.reg(2), 9);

  RegRequest outside(11, 1, 4, 300, 2);
  ASSERT_TRUE(exchange(outside.tag()));
  EXPECT_EQ(head_of(outside.tag()).result, 2);
}

// The channel start turns the element's gap into the port's frame gap: a gap
// in ms is converted into characters at the port's rate first.
TEST_F(RtuPeer, ChannelGapFromCharactersOrMilliseconds) {
  // 5 ms at 9600 bit/s 8N1: 960 characters a second, 4 whole ones plus 1.
  start({mk_tag(kElemMbRtuMaster, 1, 100, 0, rtu_settings(pty_.near(), 3, 500, 0, 4)),
         mk_tag(kElemMbRtuSlave, 2, 100, 0, rtu_settings(pty_.near(), 3, 0, 1, 5)),
         mk_tag(kElemMbRtuSlave, 3, 100, 0, rtu_settings("/nonexistent/tty", 3, 0, 0, 4))});
  ModbusChannel* chars = channel(0);
  ASSERT_NE(chars, nullptr);
  ASSERT_NE(chars->uart, nullptr);
  EXPECT_EQ(chars->uart->gap_us, 4166u);
  EXPECT_EQ(chars->timeout, 500);
  ModbusChannel* ms = channel(1);
  ASSERT_NE(ms, nullptr);
  ASSERT_NE(ms->uart, nullptr);
  EXPECT_EQ(ms->uart->gap_us, 10u * 5u * 1000000u / 9600u);
  EXPECT_EQ(ms->pending, nullptr) << "slaves keep no queue";
  ModbusChannel* missing = channel(2);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->uart, nullptr) << "a port that does not open leaves the channel without one";
}

}  // namespace
}  // namespace mbtest
