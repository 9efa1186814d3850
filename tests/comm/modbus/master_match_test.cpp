// The master against a scripted server on 127.0.0.1 that answers each read
// after a delay of its own: late answers never land in another request, and
// a request counts as unanswered only when its time has run out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "elements/elem_code.h"
#include "mb_fixture.h"

namespace mbtest {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Answers every read of holding registers (function 3) with the registers
// start + i, after the delay that delay_ms gives for its start address.
// TCP: one connection; UDP: to each request's sender. Runs until destroyed.
class ScriptedServer {
 public:
  ScriptedServer(bool udp, std::function<int(uint16_t)> delay_ms) : udp_(udp), delay_(std::move(delay_ms)) {
    fd_ = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (!udp) listen(fd_, 4);
    socklen_t l = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  struct Due {
    Clock::time_point at;
    Bytes frame;
    sockaddr_in to;
  };

  void run() {
    std::vector<Due> due;
    while (!stop_) {
      const int io = udp_ ? fd_ : conn_;
      pollfd p{io >= 0 ? io : fd_, POLLIN, 0};
      poll(&p, 1, 5);
      if (!udp_ && conn_ < 0) {
        if (p.revents & POLLIN) conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      } else if (p.revents & POLLIN) {
        uint8_t req[260];
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        const ssize_t n = udp_ ? recvfrom(fd_, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&from), &fl)
                               : recv(conn_, req, sizeof(req), 0);
        // Requests of 12 bytes each; several may arrive together over TCP.
        for (ssize_t off = 0; off + 12 <= n; off += 12) {
          const uint8_t* r = req + off;
          const uint16_t start = static_cast<uint16_t>(r[8] << 8 | r[9]);
          const uint16_t qty = static_cast<uint16_t>(r[10] << 8 | r[11]);
          Bytes a{r[0], r[1], 0, 0, 0, static_cast<uint8_t>(3 + 2 * qty), r[6], 3, static_cast<uint8_t>(2 * qty)};
          for (uint16_t i = 0; i < qty; ++i) {
            a.push_back(static_cast<uint8_t>((start + i) >> 8));
            a.push_back(static_cast<uint8_t>(start + i));
          }
          due.push_back({Clock::now() + std::chrono::milliseconds(delay_(start)), a, from});
        }
      }
      const auto now = Clock::now();
      for (size_t i = 0; i < due.size();) {
        if (due[i].at > now) {
          ++i;
          continue;
        }
        const Due& d = due[i];
        if (udp_)
          sendto(fd_, d.frame.data(), d.frame.size(), 0, reinterpret_cast<const sockaddr*>(&d.to), sizeof(d.to));
        else if (conn_ >= 0)
          send(conn_, d.frame.data(), d.frame.size(), MSG_NOSIGNAL);
        due.erase(due.begin() + static_cast<long>(i));
      }
    }
  }

  bool udp_;
  std::function<int(uint16_t)> delay_;
  int fd_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class MasterMatch : public ModbusFixture, public ::testing::WithParamInterface<uint8_t> {
 protected:
  // A master channel to the server with the given timeout.
  ModbusChannel* open(ScriptedServer& server, uint16_t timeout) {
    const uint8_t udp = GetParam();
    start({mk_tag(kElemMbTcpMaster, 1, 100, 0, tcp_master_settings("127.0.0.1", server.port(), udp, timeout))}, {},
          true);
    ModbusChannel* ch = channel(0);
    if (ch == nullptr || ch->sock == nullptr) return nullptr;
    // The socket record is the socket service's: read under its lock.
    if (!udp && !wait_for([&] {
          OsMutexGuard lock(&mutexSocket);
          return ch->sock->connected != 0;
        }))
      return nullptr;
    return ch;
  }
};

// A read of 4 registers at 100 is answered after 450 ms, one at 200 after
// 200 ms, with a timeout of 300 ms: A's late answer arrives while B is
// awaited and is dropped (and logged); B gets its own registers and A never
// shows B's.
TEST_P(MasterMatch, ALateAnswerNeverLandsInAnotherRequest) {
  ScriptedServer server(GetParam() != 0, [](uint16_t start) { return start == 100 ? 450 : 200; });
  ModbusChannel* ch = open(server, 300);
  ASSERT_NE(ch, nullptr);
  RegRequest a(7, 1, 3, 100, 4), b(8, 1, 3, 200, 4);
  testing::internal::CaptureStdout();
  mark_awaiting(b.tag());
  ASSERT_EQ(mb_master_send(a.tag(), ch), 1);
  ASSERT_EQ(mb_master_send(b.tag(), ch), 1);  // queued behind A
  std::this_thread::sleep_for(std::chrono::milliseconds(330));
  // A's time is up: the next send of the channel counts it and sends B.
  ASSERT_EQ(mb_master_send(a.tag(), ch), 1);
  EXPECT_EQ(head_of(a.tag()).unanswered, 1);
  const bool b_answered = wait_for([&] { return head_of(b.tag()).unanswered == 0; }, 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // A's second answer comes and goes
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(b_answered);
  for (uint16_t i = 0; i < 4; ++i) EXPECT_EQ(b.reg(i), 200 + i) << i;
  for (uint16_t i = 0; i < 4; ++i) EXPECT_TRUE(a.reg(i) == 0 || a.reg(i) == 100 + i) << i << ": " << a.reg(i);
  EXPECT_NE(log.find("stale answer dropped, transaction id:7"), std::string::npos) << log;
}

// Answers take 350 ms, the request is sent every 100 ms (as its element's
// exec does) with a timeout of 1000 ms and a retry limit of 3: frames that
// only join the queue are not failures, so the count never reaches the limit.
TEST_P(MasterMatch, QueuedFramesAreNotCountedAsUnanswered) {
  ScriptedServer server(GetParam() != 0, [](uint16_t) { return 350; });
  ModbusChannel* ch = open(server, 1000);
  ASSERT_NE(ch, nullptr);
  RegRequest r(7, 1, 3, 40, 2, 3);
  uint8_t most = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(2500);
  while (Clock::now() < end) {
    ASSERT_EQ(mb_master_send(r.tag(), ch), 1);
    most = std::max(most, head_of(r.tag()).unanswered);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(most, 3) << "the status would have gone to 255";
  EXPECT_EQ(r.reg(0), 40);
  EXPECT_EQ(r.reg(1), 41);
}

// A request whose answer never comes counts once per timeout and reaches
// the retry limit.
TEST_P(MasterMatch, EachTimeoutCountsOnce) {
  ScriptedServer server(GetParam() != 0, [](uint16_t) { return 100000; });
  ModbusChannel* ch = open(server, 100);
  ASSERT_NE(ch, nullptr);
  RegRequest r(7, 1, 3, 40, 2, 3);
  std::vector<uint8_t> seen;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(mb_master_send(r.tag(), ch), 1);
    seen.push_back(head_of(r.tag()).unanswered);
    std::this_thread::sleep_for(std::chrono::milliseconds(130));
  }
  EXPECT_EQ(seen, (std::vector<uint8_t>{0, 1, 2, 3}));
}

// An answer that arrives while another thread holds mutModbus is taken by
// the event thread once the lock is free.
TEST_P(MasterMatch, AnAnswerMeetingTheLockHeldIsTakenAfter) {
  ScriptedServer server(GetParam() != 0, [](uint16_t) { return 0; });
  ModbusChannel* ch = open(server, 1000);
  ASSERT_NE(ch, nullptr);
  RegRequest r(7, 1, 3, 60, 2);
  mark_awaiting(r.tag());
  {
    OsMutexGuard lock(&mutModbus);
    ASSERT_EQ(mb_master_send(r.tag(), ch), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the answer is here by now
  }
  ASSERT_TRUE(wait_for([&] { return head_of(r.tag()).unanswered == 0; }, 2000));
  EXPECT_EQ(r.reg(0), 60);
  EXPECT_EQ(r.reg(1), 61);
}

INSTANTIATE_TEST_SUITE_P(Transport, MasterMatch, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return std::string(info.param ? "Udp" : "Tcp");
                         });

}  // namespace
}  // namespace mbtest
