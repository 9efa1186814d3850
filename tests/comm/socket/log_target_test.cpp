// The network log target: one datagram per message to a loopback UDP socket.

#include <future>

#include "comm/socket/log_target.h"
#include "sock_harness.h"

namespace socktest {
namespace {

// Sends log messages with dbg_printf and reads them back from a UDP socket the fixture binds on
// loopback. The log target, its mode and its callback are shared by the whole process, so TearDown
// resets them for the next test. A target has to be set before the log socket is opened, and
// mode_changes is zeroed just before the calls it counts.
std::atomic<int> mode_changes{0};
void on_mode_change() { ++mode_changes; }

class LogTargetTest : public SocketServiceTest {
 protected:
  int sink_ = -1;
  uint16_t port_ = 0;

  void SetUp() override {
    SocketServiceTest::SetUp();
    sink_ = udp_socket();
    port_ = local_port(sink_);
  }
  void TearDown() override {
    dbg_close_socket();
    dbg_set_mode(0);
    dbg_set_mode_callback(nullptr);
    close(sink_);
    SocketServiceTest::TearDown();
  }
  std::string receive() {
    char buf[4096];
    // The sink has a two-second receive timeout, so a lost datagram gives an empty string instead
    // of a hang.
    ssize_t n = recv(sink_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
};

TEST_F(LogTargetTest, EachMessageIsOneDatagramCutAt1024) {
  dbg_set_target("127.0.0.1", port_, on_mode_change);
  EXPECT_EQ(dbg_force_all.load(), 0);
  ASSERT_EQ(dbg_open_socket(), 1);
  EXPECT_EQ(dbg_open_socket(), 1);  // already open

  struct Case {
    size_t chars;
    size_t sent;
  };
  // The newline survives the cut: 2999 letters and a newline arrive as 1023 letters and a newline.
  for (const Case c : {Case{6, 6}, Case{1023, 1023}, Case{1024, 1024}, Case{3000, 1024}}) {
    SCOPED_TRACE(c.chars);
    std::string text(c.chars - 1, 'x');
    text += '\n';
    dbg_printf("%s", text.c_str());
    std::string got = receive();
    ASSERT_EQ(got.size(), c.sent);
    EXPECT_EQ(got.back(), '\n');
    EXPECT_EQ(got.substr(0, c.sent - 1), std::string(c.sent - 1, 'x'));
  }

  mode_changes = 0;
  // 0x0102 reads back as 2, its low byte, and the two mode calls together cause one callback.
  dbg_set_mode(0x0102);
  EXPECT_EQ(dbg_get_mode(), 2);
  dbg_set_mode(0);
  EXPECT_EQ(mode_changes.load(), 1);

  EXPECT_EQ(dbg_close_socket(), 1);
  EXPECT_EQ(dbg_close_socket(), 0);
}

TEST_F(LogTargetTest, EmptyAddressOrPortZeroOpensNothing) {
  for (auto [host, port] : {std::pair<const char*, uint16_t>{"", port_}, {nullptr, port_},
                            {"127.0.0.1", 0}}) {
    dbg_set_target(host, port, nullptr);
    EXPECT_EQ(dbg_open_socket(), 0);
    EXPECT_EQ(dbg_close_socket(), 0);
  }
}

// A queued callback logs while the log socket is being closed: the close must
// not hold the log lock while it waits for the callback to end.
TEST_F(LogTargetTest, CloseWhileACallbackLogsDoesNotDeadlock) {
  dbg_set_target("127.0.0.1", port_, nullptr);
  ASSERT_EQ(dbg_open_socket(), 1);
  std::promise<void> entered;
  std::atomic<bool> logged{false};
  Recorder r;
  r.hook = [&](SocketRecord* rec, SocketEventInfo* info) {
    if (info->event != kSockEvData) return;
    uint8_t buf[64];
    uint32_t len = sizeof(buf);
    (void)sock_recv_wait(rec, buf, &len, 0);  // what the callback took does not matter here
    entered.set_value();
    std::this_thread::sleep_for(100ms);  // the close is under way meanwhile
    dbg_printf("from a callback\n");
    logged = true;
  };
  SocketRecord* u = open_udp(&r);
  ASSERT_NE(u, nullptr);
  int peer = udp_socket();
  udp_send(peer, local_port(fd_of(u)), "go");
  ASSERT_EQ(entered.get_future().wait_for(2s), std::future_status::ready);
  auto closing = std::async(std::launch::async, [] { return dbg_close_socket(); });
  ASSERT_EQ(closing.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(closing.get(), 1);
  EXPECT_TRUE(logged.load());
  close(peer);
}

}  // namespace
}  // namespace socktest
