// The socket service's receive path on loopback: a datagram in, through the
// select thread into the receive queue, and out to a waiting reader, with a
// number of idle sockets that every pass also walks.

#include <arpa/inet.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "comm/socket/socket.h"

namespace {

SocketRecord* open_udp() {
  SocketConfig cfg;
  sock_cfg_init(kSockFamilyIpv4, kSockUdp, 0, 0, "127.0.0.1", nullptr, 0, nullptr, nullptr, &cfg);
  return sock_open(&cfg, nullptr);
}

uint16_t port_of(SocketRecord* rec) {
  sockaddr_in a{};
  socklen_t l = sizeof(a);
  OsMutexGuard g(&mutexSocket);
  getsockname(rec->fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

void BM_UdpDatagramToReader(benchmark::State& state) {
  os_event_reset(&evnCompletion);
  sock_init();
  if (sock_start(os_prio_high(), 32, 64, 0, 0) != 1) return state.SkipWithError("socket service did not start");
  std::vector<SocketRecord*> idle;
  for (int64_t i = 0; i < state.range(0); ++i) idle.push_back(open_udp());
  SocketRecord* rx = open_udp();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_of(rx));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const char msg[64] = "datagram";
  uint8_t buf[1024];
  for (auto _ : state) {
    sendto(tx, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    uint32_t len = sizeof(buf);
    if (sock_recv_wait(rx, buf, &len, 1000) <= 0) {
      state.SkipWithError("datagram not received");
      break;
    }
  }
  close(tx);
  sock_close_all();
  os_event_set(&evnCompletion);
  (void)sock_stop();  // refuses only while evnCompletion is clear
  os_queue_wait_closed();
}
BENCHMARK(BM_UdpDatagramToReader)->Arg(0)->Arg(64)->Arg(512)->UseRealTime();

}  // namespace

// ---- a new connection's first answer ----
// Connect, one byte echoed, close: our listener (the adopting callback runs on
// the event thread, as the tuning port's and the Modbus slave's do) against
// an anchor in the same run, a plain blocking echo server thread.

namespace {

void on_echo_conn(SocketRecord* rec, SocketEventInfo* info) {
  if (info->event != kSockEvData) return;
  char buf[64];
  uint32_t len = sizeof(buf);
  while (sock_recv_wait(rec, buf, &len, 0) > 0) {
    (void)sock_send(rec, buf, len);  // a failed echo shows as no echo
    len = sizeof(buf);
  }
}

void on_echo_listener(SocketRecord*, SocketEventInfo* info) {
  if (info->event != kSockEvAccepted) return;
  auto* tmpl = static_cast<SocketConfig*>(info->pointer);
  sock_cfg_set_callback(1, on_echo_conn, nullptr, tmpl);
  (void)sock_adopt(tmpl, nullptr, static_cast<int32_t>(info->value));  // a refused peer shows as no echo
}

int listen_any(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(fd, 64);
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

bool connect_echo_close(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char c = 'x', got = 0;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            send(fd, &c, 1, MSG_NOSIGNAL) == 1 && recv(fd, &got, 1, 0) == 1 && got == c;
  close(fd);
  return ok;
}

// The anchor's time per connection, for the ratio printed beside ours.
double anchor_ns_per_conn = 0;

void BM_NewConnectionFirstAnswer(benchmark::State& state) {
  const bool anchor = state.range(0) == 1;
  uint16_t port = 0;
  int lfd = -1;
  std::thread server;
  if (anchor) {
    lfd = listen_any(&port);
    server = std::thread([lfd] {
      for (;;) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char b;
        if (recv(c, &b, 1, 0) == 1) send(c, &b, 1, MSG_NOSIGNAL);
        close(c);
      }
    });
  } else {
    os_event_reset(&evnCompletion);
    sock_init();
    if (sock_start(os_prio_high(), 32, 64, 0, 0) != 1) state.SkipWithError("socket service did not start");
    int probe = listen_any(&port);
    close(probe);
    SocketConfig cfg;
    sock_cfg_init(kSockFamilyIpv4, kSockListener, 1, port, "127.0.0.1", nullptr, 0,
                  on_echo_listener, nullptr, &cfg);
    sock_cfg_set_max_conn(8, &cfg);
    if (!sock_open(&cfg, nullptr)) state.SkipWithError("no listener");
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!connect_echo_close(port)) {
      state.SkipWithError("no echo");
      break;
    }
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
              static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  if (anchor) {
    anchor_ns_per_conn = ns;
    state.SetLabel("anchor: blocking echo thread");
  } else {
    state.SetLabel("socket service");
    // Above 1: ours is faster than the anchor.
    if (anchor_ns_per_conn > 0) state.counters["speed_vs_anchor"] = anchor_ns_per_conn / ns;
  }
  if (anchor) {
    shutdown(lfd, SHUT_RDWR);
    close(lfd);
    server.join();
  } else {
    sock_close_all();
    os_event_set(&evnCompletion);
    (void)sock_stop();  // refuses only while evnCompletion is clear
    os_queue_wait_closed();
  }
}
BENCHMARK(BM_NewConnectionFirstAnswer)->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
