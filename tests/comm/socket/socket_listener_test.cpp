// Listeners on loopback against raw client sockets: the port stays ours at
// the connection limit, peers beyond it are closed, peers that reconnect at
// once are served, and the backlog holds the limit's worth of connects.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "sock_harness.h"

namespace socktest {
namespace {

// Adopts every connection and echoes what it receives. Direct connections
// close themselves on loss, as the OPC UA server's do; queued ones are freed
// by the event thread (release flag 1).
struct EchoServer {
  uint8_t direct = 0;
  std::atomic<int> closed{0};

  static void on_listener(SocketRecord* rec, SocketEventInfo* info) {
    auto* self = static_cast<EchoServer*>(rec->cfg.user_data);
    if (info->event != kSockEvAccepted) return;
    auto* tmpl = static_cast<SocketConfig*>(info->pointer);
    sock_cfg_set_callback(1, on_conn, self, tmpl);
    sock_cfg_set_direct(self->direct, tmpl);
    (void)sock_adopt(tmpl, nullptr, static_cast<int32_t>(info->value));  // a refused peer shows as no echo
  }

  static void on_conn(SocketRecord* rec, SocketEventInfo* info) {
    auto* self = static_cast<EchoServer*>(rec->cfg.user_data);
    if (info->event == kSockEvClosed) {
      self->closed++;
      if (self->direct) sock_close(rec);
      return;
    }
    if (info->event != kSockEvData) return;
    char buf[64];
    uint32_t len = sizeof(buf);
    while (sock_recv_wait(rec, buf, &len, 0) > 0) {
      (void)sock_send(rec, buf, len);  // a failed echo shows as a missing reply
      len = sizeof(buf);
    }
  }

  SocketRecord* listen(uint16_t port, uint16_t limit) {
    SocketConfig cfg;
    sock_cfg_init(kSockFamilyIpv4, kSockListener, 1, port, "127.0.0.1", nullptr, 0, on_listener,
                  this, &cfg);
    sock_cfg_set_max_conn(limit, &cfg);
    sock_cfg_set_direct(direct, &cfg);
    return sock_open(&cfg, nullptr);
  }
};

// What a peer sees within ms: its byte echoed (1), the end or a reset (0),
// nothing (-1).
int echo_of(int fd, char c, int ms) {
  if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) return 0;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  char got = 0;
  ssize_t n = recv(fd, &got, 1, 0);
  return n == 1 && got == c ? 1 : 0;
}

// Whether a socket of this process, as any other local process would, can
// bind the port (with or without address and port reuse, on the listener's
// address or on any address).
bool port_can_be_taken(uint16_t port) {
  for (int reuse = 0; reuse < 3; ++reuse)
    for (in_addr_t addr : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      if (reuse >= 1) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      if (reuse >= 2) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
      sockaddr_in a = loopback(port);
      a.sin_addr.s_addr = addr;
      bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      close(fd);
      if (bound) return true;
    }
  return false;
}

uint16_t accepted_of(SocketRecord* l) {
  OsMutexGuard g(&mutexSocket);
  return l->cfg.accepted;
}

struct ReconnectCase {
  const char* name;
  uint8_t direct;
  uint16_t limit;
};

class ReconnectTest : public SocketServiceTest,
                      public ::testing::WithParamInterface<ReconnectCase> {};

// A client that closes and connects again at once, from the same address,
// must get the new connection served: never handed to the lost one's
// record, whose close would reset it, and at a limit never closed as surplus
// while its old place is being given back.
TEST_P(ReconnectTest, ImmediateReconnectIsServedEveryRound) {
  EchoServer srv;
  srv.direct = GetParam().direct;
  uint16_t port = support::free_tcp_port();
  ASSERT_NE(srv.listen(port, GetParam().limit), nullptr);
  constexpr int kRounds = 100;
  int cur = tcp_connect(port);
  ASSERT_GE(cur, 0);
  ASSERT_EQ(echo_of(cur, 'a', 2000), 1);
  auto end = std::chrono::steady_clock::now() + 30s;
  int served = 0;
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < end; ++round) {
    close(cur);
    cur = tcp_connect(port);
    ASSERT_GE(cur, 0) << "round " << round;
    int seen = echo_of(cur, static_cast<char>('b' + round % 20), 2000);
    ASSERT_EQ(seen, 1) << "round " << round << (seen == 0 ? ": reset" : ": no answer");
    ++served;
  }
  close(cur);
  EXPECT_EQ(served, kRounds);
  EXPECT_TRUE(eventually([&] { return srv.closed.load() == kRounds + 1; }, 2s));
}

INSTANTIATE_TEST_SUITE_P(Listeners, ReconnectTest,
                         ::testing::Values(ReconnectCase{"Queued", 0, 0},
                                           ReconnectCase{"QueuedLimitOne", 0, 1},
                                           ReconnectCase{"Direct", 1, 0},
                                           ReconnectCase{"DirectLimitTwo", 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// At its limit the listener keeps its port: no other socket can bind it while
// a client is served, while a surplus peer is turned away or after the client
// has gone, and the next client reaches the service.
TEST_F(SocketServiceTest, ListenerAtItsLimitKeepsItsPortAndClosesTheSurplus) {
  EchoServer srv;
  uint16_t port = support::free_tcp_port();
  SocketRecord* l = srv.listen(port, 1);
  ASSERT_NE(l, nullptr);
  EXPECT_FALSE(port_can_be_taken(port));

  int first = tcp_connect(port);
  ASSERT_GE(first, 0);
  ASSERT_EQ(echo_of(first, 'a', 2000), 1);
  EXPECT_FALSE(port_can_be_taken(port));
  EXPECT_GT(fd_of(l), 0);

  // The surplus peer is accepted by the kernel, never served, and closed.
  int surplus = tcp_connect(port);
  ASSERT_GE(surplus, 0);
  EXPECT_NE(echo_of(surplus, 'x', 300), 1);
  EXPECT_FALSE(port_can_be_taken(port));
  pollfd p{surplus, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  char c;
  EXPECT_LE(recv(surplus, &c, 1, 0), 0);
  close(surplus);
  EXPECT_EQ(echo_of(first, 'b', 2000), 1);
  EXPECT_EQ(accepted_of(l), 1);

  close(first);
  ASSERT_TRUE(eventually([&] { return accepted_of(l) == 0; }, 2s));
  EXPECT_FALSE(port_can_be_taken(port));
  int next = tcp_connect(port);
  ASSERT_GE(next, 0);
  EXPECT_EQ(echo_of(next, 'c', 2000), 1);
  EXPECT_FALSE(port_can_be_taken(port));
  close(next);
}

// Connects that arrive together while nothing accepts them (mutexSocket held)
// all complete: the backlog holds the listener's limit, beyond its minimum.
TEST_F(SocketServiceTest, BacklogHoldsTheLimitOfSimultaneousConnects) {
  EchoServer srv;
  uint16_t port = support::free_tcp_port();
  constexpr int kPeers = 100;
  ASSERT_NE(srv.listen(port, kPeers), nullptr);
  std::vector<int> peers;
  {
    OsMutexGuard hold(&mutexSocket);
    for (int i = 0; i < kPeers; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(port);
      int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
      peers.push_back(fd);
    }
    // A connect that found the queue full would wait for its SYN retransmit,
    // which cannot succeed while the queue stays full.
    std::vector<pollfd> p;
    for (int fd : peers) p.push_back(pollfd{fd, POLLOUT, 0});
    auto end = std::chrono::steady_clock::now() + 3s;
    int done = 0;
    while (std::chrono::steady_clock::now() < end) {
      done = 0;
      poll(p.data(), p.size(), 50);
      for (auto& e : p) done += (e.revents & POLLOUT) ? 1 : 0;
      if (done == kPeers) break;
    }
    EXPECT_EQ(done, kPeers);
  }
  for (int fd : peers) {
    int err = -1;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(err, 0);
  }
  int served = 0;
  for (size_t i = 0; i < peers.size(); ++i) {
    fcntl(peers[i], F_SETFL, 0);
    served += echo_of(peers[i], static_cast<char>('a' + i % 26), 3000) == 1 ? 1 : 0;
  }
  EXPECT_EQ(served, kPeers);
  for (int fd : peers) close(fd);
}

// CPU time of the whole process, in ms.
double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A peer waiting while the process has no descriptor left keeps the listener
// readable and every accept fails: the select thread must not spin on it,
// and once descriptors are free again the peer is served.
TEST_F(SocketServiceTest, AcceptWithoutDescriptorsDoesNotSpinAndRecovers) {
  EchoServer srv;
  uint16_t port = support::free_tcp_port();
  ASSERT_NE(srv.listen(port, 0), nullptr);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit lim = saved;
  lim.rlim_cur = static_cast<rlim_t>(count_open_fds() + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  // One descriptor for the client; the accept then finds none.
  close(fillers.back());
  fillers.pop_back();
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in a = loopback(port);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);

  const double cpu_before = process_cpu_ms();
  std::this_thread::sleep_for(500ms);
  const double cpu_used = process_cpu_ms() - cpu_before;
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  // A spinning select thread takes about the whole 500 ms.
  EXPECT_LT(cpu_used, 150.0);
  EXPECT_EQ(echo_of(client, 'z', 3000), 1);
  close(client);
}

}  // namespace
}  // namespace socktest
