// The slave against peers that trickle, wait or hang up, on 127.0.0.1: a
// libmodbus client beside trickling raw clients, the event thread's CPU
// time while the listener is busy, and the disconnect line.

#include <arpa/inet.h>
#include <dirent.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "elements/elem_code.h"
#include "mb_fixture.h"

namespace mbtest {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Unit 1, function 3, registers 10..13.
MkTag area_tag() {
  MkBytes s{1, 1};
  mk_put_u16(s, 10);
  mk_put_u16(s, 4);
  return mk_tag(kElemMbSlaveArea, 2, 10, 0, s);
}

Bytes mbap(uint16_t tid, const Bytes& pdu) {
  Bytes f{static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, static_cast<uint8_t>(pdu.size())};
  for (uint8_t b : pdu) f.push_back(b);
  return f;
}

// For ms, calls send_byte every 150 ms until it has nothing left, and counts
// the reads of registers 10..11 by good that answer within 300 ms (three at
// most, one try every 20 ms).
int fast_answers_while_trickling(modbus_t* good, int ms, const std::function<bool()>& send_byte) {
  int answered = 0;
  auto next_byte = Clock::now();
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (Clock::now() >= next_byte && send_byte()) next_byte += std::chrono::milliseconds(150);
    if (answered < 3) {
      uint16_t regs[2] = {9, 9};
      const auto asked = Clock::now();
      if (modbus_read_registers(good, 10, 2, regs) == 2 && Clock::now() - asked < std::chrono::milliseconds(300))
        ++answered;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return answered;
}

// A raw client socket on 127.0.0.1.
struct Raw {
  int fd;
  explicit Raw(int type) : fd(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    if (type == SOCK_STREAM) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  ~Raw() { close(fd); }
  static sockaddr_in to(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  bool connect_to(uint16_t port) {
    sockaddr_in a = to(port);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  bool send_to(uint16_t port, const Bytes& b) {
    sockaddr_in a = to(port);
    return sendto(fd, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
           static_cast<ssize_t>(b.size());
  }
  uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  Bytes recv(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    uint8_t buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }
  // True once the other end has closed, within ms.
  bool closed_within(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    uint8_t buf[64];
    return ::recv(fd, buf, sizeof(buf), 0) <= 0;
  }
};

class SlaveStall : public ModbusFixture {
 protected:
  void start_slave(uint8_t udp, uint16_t timeout) {
    port_ = udp ? support::free_udp_port() : support::free_tcp_port();
    start({mk_tag(kElemMbTcpSlave, 1, 100, 0, slave_settings(port_, udp, 16, timeout)), area_tag()},
          {mk_link(10, 1, 1, 2, 2)}, true);
    ASSERT_NE(channel(0), nullptr);
    ASSERT_NE(channel(0)->sock, nullptr);
  }
  uint16_t port_ = 0;
};

// Eight clients send a request one byte every 150 ms, slower than the 1000 ms
// the slave gives a request to be whole: a libmodbus client beside them gets
// every answer at once, and each trickling connection is dropped when its
// own time is up.
TEST_F(SlaveStall, TricklingClientsStopNobody) {
  start_slave(0, 1000);
  modbus_t* good = modbus_new_tcp("127.0.0.1", port_);
  ASSERT_NE(good, nullptr);
  modbus_set_slave(good, 1);
  modbus_set_response_timeout(good, 1, 0);
  ASSERT_EQ(modbus_connect(good), 0);
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Raw>(SOCK_STREAM));
    ASSERT_TRUE(slow.back()->connect_to(port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // one at a time into the listener
  }
  const Bytes frame = mbap(1, {1, 3, 0, 10, 0, 2});
  size_t sent = 0;
  const int answered = fast_answers_while_trickling(good, 1300, [&] {
    if (sent >= frame.size()) return false;
    for (auto& s : slow) ::send(s->fd, &frame[sent], 1, MSG_NOSIGNAL);
    ++sent;
    return true;
  });
  modbus_close(good);
  modbus_free(good);
  EXPECT_EQ(answered, 3);
  for (auto& s : slow) EXPECT_TRUE(s->closed_within(1500)) << "a request cut short drops its connection";
}

// A server that answers a master's request one byte every 150 ms: while the
// master collects that answer, a libmodbus client of the slave on the same
// socket service gets every answer at once, and the master gives the answer
// up (and the connection) when its 1000 ms are over.
TEST_F(SlaveStall, ATricklingServerStopsNoSlave) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Raw::to(0);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(listener, 2);
  socklen_t l = sizeof(a);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &l);
  port_ = support::free_tcp_port();
  start({mk_tag(kElemMbTcpSlave, 1, 100, 0, slave_settings(port_, 0, 16, 1000)), area_tag(),
         mk_tag(kElemMbTcpMaster, 3, 100, 0, tcp_master_settings("127.0.0.1", ntohs(a.sin_port), 0, 1000))},
        {mk_link(10, 1, 1, 2, 2)}, true);
  ModbusChannel* master = channel(1);
  ASSERT_NE(master, nullptr);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  ASSERT_TRUE(wait_for([&] {
    OsMutexGuard lock(&mutexSocket);
    return master->sock->connected != 0;
  }));
  RegRequest r(7, 1, 3, 100, 2);
  mark_awaiting(r.tag());
  ASSERT_EQ(mb_master_send(r.tag(), master), 1);
  uint8_t req[32];
  pollfd q{server, POLLIN, 0};
  ASSERT_EQ(poll(&q, 1, 2000), 1);
  ASSERT_EQ(recv(server, req, sizeof(req), 0), 12);

  modbus_t* good = modbus_new_tcp("127.0.0.1", port_);
  ASSERT_NE(good, nullptr);
  modbus_set_slave(good, 1);
  modbus_set_response_timeout(good, 1, 0);
  ASSERT_EQ(modbus_connect(good), 0);
  const Bytes answer = mbap(7, {1, 3, 4, 0, 1, 0, 2});
  size_t sent = 0;
  const int answered = fast_answers_while_trickling(good, 1200, [&] {
    if (sent >= answer.size()) return false;
    ::send(server, &answer[sent++], 1, MSG_NOSIGNAL);
    return true;
  });
  modbus_close(good);
  modbus_free(good);
  EXPECT_EQ(answered, 3);
  uint8_t buf[16];
  pollfd c{server, POLLIN, 0};
  EXPECT_EQ(poll(&c, 1, 1500), 1);
  EXPECT_LE(recv(server, buf, sizeof(buf), 0), 0) << "the master drops the connection of the cut answer";
  EXPECT_EQ(head_of(r.tag()).unanswered, kAwaitingMark + 1) << "the cut answer counts as unanswered";
  close(server);
  close(listener);
}

// The CPU time the socket service's event thread has used, in ms.
long event_thread_cpu_ms() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  long ms = -1;
  while (dirent* e = readdir(d)) {
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "SockThrEvnt") continue;
    std::ifstream stat(dir + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the name in parentheses: state is field 3, utime 14, stime 15.
    std::string rest = line.substr(line.rfind(')') + 2);
    std::vector<std::string> f;
    size_t pos = 0;
    while (pos < rest.size()) {
      const size_t sp = rest.find(' ', pos);
      f.push_back(rest.substr(pos, sp - pos));
      if (sp == std::string::npos) break;
      pos = sp + 1;
    }
    if (f.size() > 12) ms = (std::stol(f[11]) + std::stol(f[12])) * 1000 / sysconf(_SC_CLK_TCK);
  }
  closedir(d);
  return ms;
}

class SlaveBusy : public SlaveStall, public ::testing::WithParamInterface<uint8_t> {};

// A request that no area answers keeps the listener (or UDP channel) busy
// for its 800 ms timeout; a second request waits that long. Meanwhile the
// event thread sleeps instead of offering the waiting request again and
// again.
TEST_P(SlaveBusy, AWaitingRequestCostsTheEventThreadNoCpu) {
  const uint8_t udp = GetParam();
  start_slave(udp, 800);
  const int type = udp ? SOCK_DGRAM : SOCK_STREAM;
  Raw a(type), b(type);
  if (!udp) {
    ASSERT_TRUE(a.connect_to(port_));
    ASSERT_TRUE(b.connect_to(port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both adopted
  }
  auto put = [&](Raw& r, const Bytes& f) { return udp ? r.send_to(port_, f) : ::send(r.fd, f.data(), f.size(), 0) > 0; };
  ASSERT_TRUE(put(a, mbap(1, {9, 3, 0, 10, 0, 1})));  // unit 9: no area, no reply
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const long cpu_before = event_thread_cpu_ms();
  ASSERT_GE(cpu_before, 0);
  const auto sent = Clock::now();
  ASSERT_TRUE(put(b, mbap(2, {1, 3, 0, 11, 0, 1})));
  EXPECT_EQ(b.recv(2000), mbap(2, {1, 3, 2, 0, 0}));
  const auto waited = Clock::now() - sent;
  const long cpu = event_thread_cpu_ms() - cpu_before;
  EXPECT_GE(waited, std::chrono::milliseconds(500)) << "served only once the listener was free";
  EXPECT_LT(cpu, 150) << "event thread CPU over the wait, ms";
}

INSTANTIATE_TEST_SUITE_P(Transport, SlaveBusy, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return std::string(info.param ? "Udp" : "Tcp");
                         });

// A request that arrives while another thread holds mutModbus cannot be
// taken where it arrives; it goes to the event thread and is answered once
// the lock is free.
TEST_P(SlaveBusy, ARequestMeetingTheLockHeldIsServedAfter) {
  const uint8_t udp = GetParam();
  start_slave(udp, 800);
  Raw c(udp ? SOCK_DGRAM : SOCK_STREAM);
  if (!udp) {
    ASSERT_TRUE(c.connect_to(port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const Bytes req = mbap(3, {1, 3, 0, 12, 0, 1});
  {
    OsMutexGuard lock(&mutModbus);
    ASSERT_TRUE(udp ? c.send_to(port_, req) : ::send(c.fd, req.data(), req.size(), 0) > 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(c.recv(1000), mbap(3, {1, 3, 2, 0, 0}));
}

// Both lines name the peer with its port.
TEST_F(SlaveStall, ConnectAndDisconnectLinesShowThePeerPort) {
  start_slave(0, 500);
  testing::internal::CaptureStdout();
  uint16_t port = 0;
  {
    Raw c(SOCK_STREAM);
    ASSERT_TRUE(c.connect_to(port_));
    port = c.local_port();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string line = "Modbus slave disconnected addr:127.0.0.1 port:" + std::to_string(port) + "\n";
  std::string log;
  wait_for([&] {
    std::fflush(stdout);
    return false;
  }, 200);
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Modbus slave connected addr:127.0.0.1 port:" + std::to_string(port) + "\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

}  // namespace
}  // namespace mbtest
