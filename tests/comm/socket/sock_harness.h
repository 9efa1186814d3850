#pragma once

// Shared pieces of the socket service tests: a started service per test,
// loopback helpers and a thread-safe recorder of callback events.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/socket/socket.h"
#include "support/ports.h"
#include "support/wait.h"

namespace socktest {

using namespace std::chrono_literals;

inline int count_open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// A plain loopback TCP listener the tests use as a peer.
struct PeerListener {
  int fd = -1;
  uint16_t port = 0;
  PeerListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, 4);
    port = local_port(fd);
  }
  // Waits up to ms for a connection; -1 when none came.
  int accept_within(int ms) const {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~PeerListener() {
    if (fd >= 0) close(fd);
  }
};

using support::tcp_connect;

inline int udp_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

inline void udp_send(int fd, uint16_t port, const std::string& data) {
  sockaddr_in a = loopback(port);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

// Records every callback; an optional hook runs inside the callback.
struct Recorder {
  struct Ev {
    SocketRecord* rec;
    uint32_t event;
    uint32_t value;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Ev> events;
  std::function<void(SocketRecord*, SocketEventInfo*)> hook;

  // Records that call back into this recorder must not outlive it; whatever a
  // hook touches is declared before the recorder.
  ~Recorder() { sock_close_all(); }

  static void callback(SocketRecord* rec, SocketEventInfo* info) {
    auto* self = static_cast<Recorder*>(rec->cfg.user_data);
    if (self->hook) self->hook(rec, info);
    {
      std::lock_guard<std::mutex> g(self->m);
      self->events.push_back({rec, info->event == 0 ? kSockEvData : info->event, info->value});
    }
    self->cv.notify_all();
  }

  size_t count(uint32_t event, SocketRecord* rec = nullptr) {
    std::lock_guard<std::mutex> g(m);
    size_t n = 0;
    for (auto& e : events)
      if (e.event == event && (!rec || e.rec == rec)) ++n;
    return n;
  }

  // Waits until at least n events of the kind arrived; false on timeout.
  bool wait_for(uint32_t event, size_t n, std::chrono::milliseconds limit,
                SocketRecord* rec = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> g(m);
    for (;;) {
      size_t c = 0;
      for (auto& e : events)
        if (e.event == event && (!rec || e.rec == rec)) ++c;
      if (c >= n) return true;
      if (cv.wait_until(g, end) == std::cv_status::timeout) return false;
    }
  }

  std::vector<Ev> snapshot() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
};

// Polls a condition every 10 ms until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return support::wait_for(cond, static_cast<int>(limit.count()), 10);
}

// Each test gets a started service and leaves none behind.
class SocketServiceTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kEventLen = 64;
  uint32_t event_len_ = kEventLen;

  void SetUp() override {
    os_event_reset(&evnCompletion);
    sock_init();
    ASSERT_EQ(sock_start(os_prio_high(), 32, event_len_, 0, 0), 1);
  }
  void TearDown() override {
    sock_close_all();
    os_event_set(&evnCompletion);
    EXPECT_EQ(sock_stop(), 1);
    // Closed queues are destroyed on threads of their own; let them finish.
    os_queue_wait_closed();
    os_event_reset(&evnCompletion);
  }

  SocketRecord* open_udp(Recorder* r, uint8_t direct = 0) {
    SocketConfig cfg;
    sock_cfg_init(kSockFamilyIpv4, kSockUdp, 0, 0, "127.0.0.1", nullptr, 0,
                  r ? Recorder::callback : nullptr, r, &cfg);
    sock_cfg_set_direct(direct, &cfg);
    return sock_open(&cfg, nullptr);
  }

  SocketRecord* open_client(Recorder* r, uint16_t port, SocketTls* tls = nullptr) {
    SocketConfig cfg;
    sock_cfg_init(kSockFamilyIpv4, kSockClient, 0, port, nullptr, "127.0.0.1", 0,
                  Recorder::callback, r, &cfg);
    return sock_open(&cfg, tls);
  }

  static int32_t fd_of(SocketRecord* rec) {
    OsMutexGuard g(&mutexSocket);
    return rec->fd;
  }
};

}  // namespace socktest
