// Event delivery: order, data left for later, direct callbacks, reused slots,
// a full event queue, and closing while traffic flows.

#include <atomic>
#include <cstring>

#include "comm/socket/socket_internal.h"
#include "sock_harness.h"

namespace socktest {
namespace {

// A gate the event thread waits at inside a callback, so that a test can raise
// events while that callback runs.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
  void wait_open() {
    std::unique_lock<std::mutex> g(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(g, 3s, [&] { return open; });
  }
  bool wait_entered() {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, 3s, [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
};

void post(uint32_t event, SocketRecord* rec) {
  OsMutexGuard g(&mutexSocket);
  sock_post_event(event, rec, nullptr);
}

size_t rx_count(SocketRecord* rec) {
  OsMutexGuard g(&mutexSocket);
  return rec->rx_queue ? os_queue_count(rec->rx_queue) : 0;
}

void drain(SocketRecord* rec) {
  uint8_t buf[2048];
  uint32_t len = sizeof(buf);
  while (sock_recv_wait(rec, buf, &len, 0) > 0) len = sizeof(buf);
}

std::vector<std::pair<SocketRecord*, uint32_t>> sequence(Recorder& r) {
  std::vector<std::pair<SocketRecord*, uint32_t>> out;
  for (auto& e : r.snapshot()) out.emplace_back(e.rec, e.event);
  return out;
}

TEST_F(SocketServiceTest, EventsRaisedDuringACallbackComeInBitOrderAheadOfLaterRecords) {
  Gate gate;
  std::atomic<bool> first{true};
  Recorder r;
  r.hook = [&](SocketRecord* rec, SocketEventInfo* info) {
    if (first.exchange(false)) gate.wait_open();
    if (info->event == kSockEvData) drain(rec);
  };
  SocketRecord* a = open_udp(&r);
  SocketRecord* b = open_udp(&r);
  ASSERT_TRUE(a && b);
  post(kSockEvConnected, a);
  ASSERT_TRUE(gate.wait_entered());
  int peer = udp_socket();
  udp_send(peer, local_port(fd_of(a)), "payload");
  ASSERT_TRUE(eventually([&] { return rx_count(a) == 1; }, 2s));
  post(kSockEvClosed, a);
  post(kSockEvConnected, a);
  post(kSockEvConnected, b);
  gate.release();
  ASSERT_TRUE(r.wait_for(kSockEvConnected, 1, 2s, b));
  std::vector<std::pair<SocketRecord*, uint32_t>> want = {
      {a, kSockEvConnected}, {a, kSockEvConnected}, {a, kSockEvData},
      {a, kSockEvClosed},    {b, kSockEvConnected}};
  EXPECT_EQ(sequence(r), want);
  close(peer);
}

// Event code 0 leaves the data queued: the record's data event comes again only
// once the event queue has run empty, after records that were queued later.
TEST_F(SocketServiceTest, LeftDataIsAnnouncedAgainWhenTheQueueRunsEmpty) {
  Gate gate;
  std::atomic<int> data_calls{0};
  std::atomic<bool> first{true};
  SocketRecord* left = nullptr;
  Recorder r;
  r.hook = [&](SocketRecord* rec, SocketEventInfo* info) {
    if (first.exchange(false)) gate.wait_open();
    if (rec != left || info->event != kSockEvData) return;
    if (data_calls++ == 0)
      info->event = 0;
    else
      drain(rec);
  };
  SocketRecord* x = open_udp(&r);
  left = open_udp(&r);
  SocketRecord* b = open_udp(&r);
  ASSERT_TRUE(x && left && b);
  post(kSockEvConnected, x);
  ASSERT_TRUE(gate.wait_entered());
  int peer = udp_socket();
  udp_send(peer, local_port(fd_of(left)), "request");
  ASSERT_TRUE(eventually([&] { return rx_count(left) == 1; }, 2s));
  post(kSockEvConnected, b);
  gate.release();
  ASSERT_TRUE(r.wait_for(kSockEvData, 2, 2s, left));
  std::vector<std::pair<SocketRecord*, uint32_t>> want = {{x, kSockEvConnected},
                                                          {left, kSockEvData},
                                                          {b, kSockEvConnected},
                                                          {left, kSockEvData}};
  EXPECT_EQ(sequence(r), want);
  EXPECT_EQ(rx_count(left), 0u);
  close(peer);
}

TEST_F(SocketServiceTest, DataTakenOnlyInPartIsAnnouncedAgainAtOnce) {
  Gate gate;
  std::atomic<bool> first{true};
  Recorder r;
  r.hook = [&](SocketRecord* rec, SocketEventInfo* info) {
    if (first.exchange(false)) gate.wait_open();
    if (info->event != kSockEvData) return;
    uint8_t buf[64];
    uint32_t len = sizeof(buf);
    (void)sock_recv_wait(rec, buf, &len, 0);  // one message per call; the count is the test's
  };
  SocketRecord* x = open_udp(&r);
  SocketRecord* u = open_udp(&r);
  ASSERT_TRUE(x && u);
  post(kSockEvConnected, x);
  ASSERT_TRUE(gate.wait_entered());
  int peer = udp_socket();
  uint16_t port = local_port(fd_of(u));
  for (int i = 0; i < 3; ++i) udp_send(peer, port, "m" + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return rx_count(u) == 3; }, 2s));
  gate.release();
  ASSERT_TRUE(eventually([&] { return rx_count(u) == 0; }, 2s));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(r.count(kSockEvData, u), 3u);
  close(peer);
}

TEST_F(SocketServiceTest, DirectCallbackRunsAtOnceWithTheBytesAndTheLockHeld) {
  std::atomic<int> lock_free_seen{-1};
  std::string bytes;
  Recorder r;
  r.hook = [&](SocketRecord*, SocketEventInfo* info) {
    if (info->event != kSockEvData) return;
    bytes.assign(static_cast<const char*>(info->pointer), info->value);
    std::thread probe([&] {
      bool got = os_mutex_try_lock(&mutexSocket);
      if (got) os_mutex_unlock(&mutexSocket);
      lock_free_seen = got ? 1 : 0;
    });
    probe.join();
  };
  SocketRecord* d = open_udp(&r, 1);
  ASSERT_NE(d, nullptr);
  int peer = udp_socket();
  udp_send(peer, local_port(fd_of(d)), "direct");
  ASSERT_TRUE(r.wait_for(kSockEvData, 1, 2s, d));
  EXPECT_EQ(bytes, "direct");
  EXPECT_EQ(lock_free_seen.load(), 0);
  close(peer);
}

// A direct callback (select thread, mutexSocket held) closes its own socket
// while a queued callback holds mutexCallCB and then needs mutexSocket: the
// close is deferred, so neither waits for the other.
TEST_F(SocketServiceTest, DirectCallbackClosingItsSocketDoesNotDeadlock) {
  Gate queued_in, direct_done;
  std::atomic<int32_t> queued_send{-2};
  SocketRecord* q = nullptr;
  SocketRecord* d = nullptr;
  SocketAddr self{};
  Recorder rq, rd;
  rq.hook = [&](SocketRecord* rec, SocketEventInfo* info) {
    if (info->event != kSockEvData) return;
    drain(rec);
    {
      std::lock_guard<std::mutex> g(queued_in.m);
      queued_in.entered = true;
    }
    queued_in.cv.notify_all();
    direct_done.wait_open();
    queued_send = sock_sendto(rec, "x", 1, &self);
  };
  rd.hook = [&](SocketRecord* rec, SocketEventInfo* info) {
    if (info->event != kSockEvData) return;
    queued_in.wait_entered();
    sock_close(rec);
    direct_done.release();
  };
  q = open_udp(&rq);
  d = open_udp(&rd, 1);
  ASSERT_TRUE(q && d);
  sock_addr_from_text(kSockFamilyIpv4, local_port(fd_of(q)), "127.0.0.1", 0, &self);
  int peer = udp_socket();
  udp_send(peer, local_port(fd_of(q)), "to queued");
  ASSERT_TRUE(queued_in.wait_entered());
  udp_send(peer, local_port(fd_of(d)), "to direct");
  ASSERT_TRUE(eventually([&] { return queued_send.load() != -2; }, 2s));
  EXPECT_EQ(queued_send.load(), 1);
  // The event thread frees the deferred record on its next turn.
  EXPECT_TRUE(eventually([&] { return fd_of(d) == 0; }, 2s));
  close(peer);
}

// The data event that the event thread raises again once its queue has run
// empty may reach a direct callback, which may open sockets: the table grows
// under the walk that raised it.
TEST_F(SocketServiceTest, DirectCallbackOpeningSocketsDuringTheRepeatedDataEvent) {
  std::atomic<bool> armed{false}, opened{false}, filled{false};
  std::vector<SocketRecord*> extra;
  Recorder rq, rd;
  rq.hook = [&](SocketRecord*, SocketEventInfo*) { armed = true; };
  rd.hook = [&](SocketRecord*, SocketEventInfo*) {
    // The data stays queued; only the event thread's repeat opens sockets.
    if (!armed || opened.exchange(true)) return;
    OsMutexGuard g(&mutexSocket);
    const size_t cap = sock_svc.table.capacity();
    while (sock_svc.table.size() <= cap) {
      SocketRecord* u = open_udp(nullptr);
      if (!u) break;
      extra.push_back(u);
    }
    filled = true;  // extra is the test's to read from here on
  };
  SocketRecord* q = open_udp(&rq);
  SocketRecord* d = open_udp(&rd, 1);
  SocketRecord* after = open_udp(nullptr);  // the walk goes on past d
  ASSERT_TRUE(q && d && after);
  {
    OsMutexGuard g(&mutexSocket);
    if (sock_svc.table.capacity() >= 1000) GTEST_SKIP() << "table too large to grow";
  }
  int peer = udp_socket();
  udp_send(peer, local_port(fd_of(d)), "left for later");
  ASSERT_TRUE(eventually([&] { return rx_count(d) == 1; }, 2s));
  post(kSockEvConnected, q);
  ASSERT_TRUE(eventually([&] { return filled.load(); }, 2s));
  ASSERT_TRUE(rq.wait_for(kSockEvConnected, 1, 2s, q));
  EXPECT_FALSE(extra.empty());
  for (SocketRecord* u : extra) sock_close(u);
  close(peer);
}

// An event queued for a record whose slot is freed and reused before the
// event thread serves it never reaches the new owner of the slot.
TEST_F(SocketServiceTest, QueuedEventOfAFreedSlotSkipsItsNewOwner) {
  SocketRecord* a = nullptr;
  std::atomic<SocketRecord*> c{nullptr};
  Recorder ra, rb;
  rb.hook = [&](SocketRecord*, SocketEventInfo* info) {
    if (info->event != kSockEvConnected) return;
    sock_close(a);
    SocketConfig cfg;
    sock_cfg_init(kSockFamilyIpv4, kSockUdp, 0, 0, "127.0.0.1", nullptr, 0, Recorder::callback,
                  &ra, &cfg);
    c = sock_open(&cfg, nullptr);
  };
  SocketRecord* b = open_udp(&rb);
  a = open_udp(&ra);
  ASSERT_TRUE(a && b);
  {
    OsMutexGuard g(&mutexSocket);
    sock_post_event(kSockEvConnected, b, nullptr);
    sock_post_event(kSockEvConnected, a, nullptr);
  }
  ASSERT_TRUE(rb.wait_for(kSockEvConnected, 1, 2s));
  ASSERT_TRUE(eventually([&] { return c.load() != nullptr; }, 1s));
  EXPECT_EQ(c.load(), a);  // the same slot, reused
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ra.count(kSockEvConnected), 0u);
}

// A callback that closes its accepted connection and opens a new socket into
// the same slot: the close that follows event 32 must not hit the newcomer.
TEST_F(SocketServiceTest, SlotReusedInsideACallbackKeepsItsNewOwner) {
  PeerListener other;
  SocketRecord* conn = nullptr;
  std::atomic<SocketRecord*> reused{nullptr};
  Recorder r;
  r.hook = [&](SocketRecord* rec, SocketEventInfo* info) {
    if (info->event == kSockEvAccepted)
      conn = sock_adopt(static_cast<SocketConfig*>(info->pointer), nullptr,
                        static_cast<int32_t>(info->value));
    if (info->event == kSockEvClosed && rec == conn) {
      // The newcomer is an accepted connection with release flag 1 as well.
      SocketConfig same = rec->cfg;
      same.callback = nullptr;
      sock_close(rec);
      reused = sock_adopt(&same, nullptr, tcp_connect(other.port));
    }
  };
  SocketConfig cfg;
  sock_cfg_init(kSockFamilyIpv4, kSockListener, 1, 0, "127.0.0.1", nullptr, 0,
                Recorder::callback, &r, &cfg);
  SocketRecord* l = sock_open(&cfg, nullptr);
  ASSERT_NE(l, nullptr);
  int in = tcp_connect(local_port(fd_of(l)));
  ASSERT_TRUE(r.wait_for(kSockEvAccepted, 1, 2s));
  close(in);
  ASSERT_TRUE(eventually([&] { return reused.load() != nullptr; }, 2s));
  EXPECT_EQ(reused.load(), conn);
  std::this_thread::sleep_for(100ms);
  EXPECT_GT(fd_of(reused.load()), 0);
}

class SmallEventQueueTest : public SocketServiceTest {
 protected:
  SmallEventQueueTest() { event_len_ = 2; }
};

TEST_F(SmallEventQueueTest, FullEventQueueLosesNoEventAndKeepsTheOrder) {
  Gate gate;
  std::atomic<bool> first{true};
  Recorder r;
  r.hook = [&](SocketRecord*, SocketEventInfo*) {
    if (first.exchange(false)) gate.wait_open();
  };
  std::vector<SocketRecord*> recs;
  for (int i = 0; i < 6; ++i) recs.push_back(open_udp(&r));
  post(kSockEvConnected, recs[0]);
  ASSERT_TRUE(gate.wait_entered());
  for (size_t i = 1; i < recs.size(); ++i) post(kSockEvConnected, recs[i]);
  post(kSockEvClosed, recs[1]);
  gate.release();
  ASSERT_TRUE(r.wait_for(kSockEvConnected, recs.size(), 2s));
  ASSERT_TRUE(r.wait_for(kSockEvClosed, 1, 2s));
  std::vector<std::pair<SocketRecord*, uint32_t>> want;
  want.emplace_back(recs[0], kSockEvConnected);
  want.emplace_back(recs[1], kSockEvConnected);
  want.emplace_back(recs[1], kSockEvClosed);
  for (size_t i = 2; i < recs.size(); ++i) want.emplace_back(recs[i], kSockEvConnected);
  EXPECT_EQ(sequence(r), want);
}

// Records are closed and reopened while datagrams and a TCP stream keep
// arriving; under ASan this shows no use after free, and no descriptor stays.
TEST_F(SocketServiceTest, CloseDuringTrafficLeavesNoDescriptorBehind) {
  const int before = count_open_fds();
  PeerListener peer;
  std::atomic<bool> stop{false};
  std::atomic<uint16_t> udp_port{0};
  std::thread flood([&] {
    int fd = udp_socket();
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!stop && std::chrono::steady_clock::now() < end) {
      if (uint16_t p = udp_port.load()) udp_send(fd, p, std::string(200, 'u'));
      std::this_thread::sleep_for(100us);
    }
    close(fd);
  });
  std::thread server([&] {
    auto end = std::chrono::steady_clock::now() + 5s;
    std::string chunk(4096, 't');
    while (!stop && std::chrono::steady_clock::now() < end) {
      int s = peer.accept_within(100);
      if (s < 0) continue;
      for (int i = 0; i < 200 && !stop; ++i)
        if (send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
      close(s);
    }
  });
  {
    Recorder r;
    r.hook = [](SocketRecord* rec, SocketEventInfo* info) {
      if (info->event == kSockEvData) drain(rec);
    };
    for (int i = 0; i < 30; ++i) {
      SocketRecord* u = open_udp(&r);
      ASSERT_NE(u, nullptr);
      udp_port = local_port(fd_of(u));
      SocketRecord* c = open_client(&r, peer.port);
      ASSERT_NE(c, nullptr);
      std::this_thread::sleep_for(15ms);
      udp_port = 0;
      if (i % 2) {
        sock_close(u);
        sock_close(c);
      } else {
        sock_drop_connection(c);
        sock_close_all();
      }
    }
  }
  stop = true;
  flood.join();
  server.join();
  sock_close_all();
  EXPECT_TRUE(eventually([&] { return count_open_fds() == before + 1; }, 2s))
      << "open " << count_open_fds() << ", before " << before << " (+1 peer listener)";
}

}  // namespace
}  // namespace socktest
