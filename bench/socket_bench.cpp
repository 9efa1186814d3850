// The socket service's receive path on loopback: a datagram in, through the
// select thread into the receive queue, and out to a waiting reader, with a
// number of idle sockets that every pass also walks.

#include <arpa/inet.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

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
  sock_start(os_prio_high(), 32, 64, 0, 0);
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
  sock_stop();
  os_queue_wait_closed();
}
BENCHMARK(BM_UdpDatagramToReader)->Arg(0)->Arg(64)->Arg(512)->UseRealTime();

}  // namespace
