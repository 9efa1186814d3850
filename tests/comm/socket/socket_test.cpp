// The socket service on loopback: configs, UDP, listeners, clients, sends and
// the service's own life cycle.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <cstring>

#include "comm/socket/socket_internal.h"
#include "sock_harness.h"

namespace socktest {
namespace {

// Uses plain TEST because only configs are built and no service has to run. A literal address
// decides the family; a text that is no address is kept as a host name, which only the client type
// accepts, while listener and UDP configs answer null.
TEST(SocketConfigTest, AddressTextPicksFamilyOrHostName) {
  struct Case {
    const char* text;
    int32_t type;
    bool made;
    int32_t family;
    bool host;
  };
  const Case cases[] = {
      {"::1", kSockClient, true, kSockFamilyIpv6, false},
      {"127.0.0.1", kSockClient, true, kSockFamilyIpv4, false},
      {"broker.example", kSockClient, true, kSockFamilyIpv4, true},
      {"broker.example", kSockListener, false, 0, false},
      {"broker.example", kSockUdp, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SocketConfig cfg;
    SocketConfig* got = sock_cfg_init_addr(c.type, 0, 1883, c.text, nullptr, nullptr, &cfg);
    ASSERT_EQ(got != nullptr, c.made);
    // A refused row ends here, so the fields of its cfg are neither read nor freed.
    if (!got) continue;
    EXPECT_EQ(cfg.family, c.family);
    EXPECT_EQ(cfg.port, 1883);
    EXPECT_EQ(cfg.host_name != nullptr, c.host);
    if (c.host) {
      EXPECT_STREQ(cfg.host_name, c.text);
    }
    // This config is never opened, so the test releases the name itself. Rows with a numeric
    // address have a null name, for which free does nothing.
    free(cfg.host_name);
  }
  SocketConfig cfg;
  ASSERT_EQ(sock_cfg_init_addr(kSockClient, 0, 502, "127.0.0.1", nullptr, nullptr, &cfg), &cfg);
  const uint8_t want[4] = {127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(cfg.remote_addr, want, 4), 0);
  SocketAddr a;
  // The port argument takes precedence over the configured one: 502 went into the config, 503 must
  // come out, in network byte order and with the remote address unchanged.
  sock_addr_with_port(&cfg, 503, &a);
  EXPECT_EQ(ntohs(a.in4.sin_port), 503);
  EXPECT_EQ(a.in4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// SetUp has already started the service, so this second start must answer 0. SetUp also reset
// evnCompletion, which TearDown sets before its own stop. The datagram at the end shows that
// neither refused call disturbed the running threads.
TEST_F(SocketServiceTest, StartTwiceAndStopBeforeCompletionAreRefused) {
  EXPECT_EQ(sock_start(os_prio_high(), 32, 64, 0, 0), 0);
  EXPECT_EQ(sock_stop(), 0);  // evnCompletion not set: nothing changes
  Recorder r;
  SocketRecord* u = open_udp(&r);
  ASSERT_NE(u, nullptr);
  int peer = udp_socket();
  udp_send(peer, local_port(fd_of(u)), "still served");
  EXPECT_TRUE(r.wait_for(kSockEvData, 1, 2s));
  close(peer);
}

TEST_F(SocketServiceTest, UdpDatagramsKeepTheirSendersAndAreCutAt1024) {
  Recorder r;
  SocketRecord* u = open_udp(&r);
  ASSERT_NE(u, nullptr);
  uint16_t port = local_port(fd_of(u));
  int a = udp_socket(), b = udp_socket();
  udp_send(a, port, std::string(10, 'a'));
  // Peeking reports the length of the head message without removing it, so the first datagram is
  // still there for the reads below.
  ASSERT_TRUE(eventually([&] { return sock_recv_peek(u, nullptr, nullptr) > 0; }, 2s));
  // Announced while it waits: an event raised after the reads below took
  // everything finds nothing and is dropped.
  EXPECT_TRUE(r.wait_for(kSockEvData, 1, 2s));
  udp_send(b, port, std::string(20, 'b'));
  udp_send(a, port, std::string(1500, 'c'));

  // Expected reads in arrival order. The third datagram is sent with 1500 bytes and comes out as
  // 1024; the rest of it must not show up as a further message.
  const struct {
    uint32_t len;
    int from;
  } want[] = {{10, a}, {20, b}, {1024, a}};
  for (const auto& w : want) {
    uint8_t buf[2048];
    // len carries the buffer size in and is set afresh for each read.
    uint32_t len = sizeof(buf);
    SocketAddr from{};
    ASSERT_EQ(sock_recv_from_wait(u, buf, &len, &from, 2000), static_cast<int32_t>(w.len));
    // Both peers share the loopback address, so only the port tells them apart.
    EXPECT_EQ(ntohs(from.in4.sin_port), local_port(w.from));
  }

  // Replies go out at once to the address given.
  const char reply[] = "pong";
  // The reply goes to b although the last datagram read came from a: the given address decides,
  // not the latest sender.
  SocketAddr to;
  sock_addr_from_text(kSockFamilyIpv4, local_port(b), "127.0.0.1", 0, &to);
  EXPECT_EQ(sock_sendto(u, reply, 4, &to), 4);
  // The zeroed buffer supplies the terminator, since only the four letters of \"pong\" are sent.
  char got[8] = {};
  EXPECT_EQ(recv(b, got, sizeof(got), 0), 4);
  EXPECT_STREQ(got, "pong");
  close(a);
  close(b);
}

// The record has no callback, so nothing but the test's own reads takes messages off the queue.
TEST_F(SocketServiceTest, RecvWithoutBufferRemovesExactlyOneMessage) {
  SocketRecord* u = open_udp(nullptr);
  ASSERT_NE(u, nullptr);
  int a = udp_socket();
  uint16_t port = local_port(fd_of(u));
  udp_send(a, port, "one");
  ASSERT_TRUE(eventually([&] { return sock_recv_peek(u, nullptr, nullptr) == 3; }, 2s));
  udp_send(a, port, "second");
  ASSERT_TRUE(eventually(
      [&] {
        // A peek sees only the head, so the arrival of the second message has to be read from the
        // queue count, under mutexSocket.
        OsMutexGuard g(&mutexSocket);
        return os_queue_count(u->rx_queue) == 2;
      },
      2s));
  uint32_t len = 0;
  SocketAddr from;
  // With no buffer and len 0 the call still answers the size of the message it removes, 3 for
  // \"one\". The peek that follows must then find \"second\" with its 6 bytes, which shows that
  // just one message went.
  EXPECT_EQ(sock_recv_from_wait(u, nullptr, &len, &from, 0), 3);
  uint8_t* head = nullptr;
  EXPECT_EQ(sock_recv_peek(u, &head, nullptr), 6);
  EXPECT_EQ(std::memcmp(head, "second", 6), 0);
  close(a);
}

TEST_F(SocketServiceTest, MissingRecordsAndUnconnectedSendsAnswerMinusOne) {
  uint32_t len = 4;
  uint8_t buf[4];
  EXPECT_EQ(sock_send(nullptr, "x", 1), -1);
  EXPECT_EQ(sock_sendto(nullptr, "x", 1, nullptr), -1);
  EXPECT_EQ(sock_recv_wait(nullptr, buf, &len, 0), -1);
  EXPECT_EQ(sock_recv_bytes(nullptr, buf, 4, 0), -1);
  EXPECT_EQ(sock_recv_peek(nullptr, nullptr, nullptr), -1);
  // These two return nothing to check; the test passes if they come back without a crash.
  sock_close(nullptr);
  sock_drop_connection(nullptr);

  // A client is not connected before its event 4, and has no queue yet.
  Recorder r;
  // Nothing in the test listens on this port, so the client cannot become connected while the two
  // calls below are checked.
  uint16_t dead = support::free_tcp_port();
  SocketRecord* c = open_client(&r, dead);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(sock_send(c, "x", 1), -1);
  EXPECT_EQ(sock_recv_wait(c, buf, &len, 0), -1);
}

TEST_F(SocketServiceTest, ClosedSlotIsReusedAndTheTableDoesNotGrow) {
  SocketRecord* a = open_udp(nullptr);
  ASSERT_NE(a, nullptr);
  sock_close(a);
  SocketRecord* b = open_udp(nullptr);
  // The first record is closed by now, so its pointer is only compared and never used to reach the
  // record.
  EXPECT_EQ(a, b);
}

// Covers four ways a record gets its descriptor: listening, UDP, outgoing connect and accept. A
// descriptor without the flag would be inherited by programs the process executes.
TEST_F(SocketServiceTest, EveryDescriptorIsCloseOnExec) {
  SocketRecord* accepted = nullptr;
  Recorder r;
  // The recorder runs the hook before it stores the event, so once wait_for has seen the accepted
  // event, the pointer written here is set and can be read by the test thread.
  r.hook = [&](SocketRecord*, SocketEventInfo* info) {
    if (info->event == kSockEvAccepted)
      accepted = sock_adopt(static_cast<SocketConfig*>(info->pointer), nullptr,
                            static_cast<int32_t>(info->value));
  };
  SocketConfig cfg;
  sock_cfg_init(kSockFamilyIpv4, kSockListener, 1, 0, "127.0.0.1", nullptr, 0,
                Recorder::callback, &r, &cfg);
  SocketRecord* l = sock_open(&cfg, nullptr);
  ASSERT_NE(l, nullptr);
  SocketRecord* u = open_udp(nullptr);
  PeerListener peer;
  SocketRecord* c = open_client(&r, peer.port);
  int in = tcp_connect(local_port(fd_of(l)));
  ASSERT_GE(in, 0);
  ASSERT_TRUE(r.wait_for(kSockEvAccepted, 1, 2s));
  ASSERT_NE(accepted, nullptr);
  for (SocketRecord* rec : {l, u, c, accepted}) {
    int fd = fd_of(rec);
    ASSERT_GT(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  close(in);
}

// With every lower descriptor taken the socket gets one above FD_SETSIZE;
// it is served like any other (and nothing is written past a set).
TEST_F(SocketServiceTest, DescriptorAboveFdSetSizeIsServed) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlimit saved = lim;
  // With an FD_SETSIZE of 1024, as in glibc, this is 1088, which leaves room for the fillers and
  // the sockets opened after them.
  const rlim_t want = FD_SETSIZE + 64;
  // An unprivileged process cannot raise its hard limit, so the case is skipped rather than
  // failed.
  if (lim.rlim_max < want) GTEST_SKIP() << "descriptor limit too low";
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  std::vector<int> fillers;
  for (;;) {
    // open returns the lowest free number, so repeating it closes every gap from below until
    // descriptor 1032 is held, for an FD_SETSIZE of 1024.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
    if (fd >= FD_SETSIZE + 8) break;
  }
  // Free a few just above the limit so the service's own descriptors land there.
  for (int i = 0; i < 4 && !fillers.empty(); ++i) {
    // Frees the highest fillers, for example 1032 down to 1029. As the numbers below stay taken,
    // the record opened next gets 1029.
    close(fillers.back());
    fillers.pop_back();
  }
  Recorder r;
  SocketRecord* u = open_udp(&r);
  ASSERT_NE(u, nullptr);
  EXPECT_GE(fd_of(u), FD_SETSIZE);
  // Opened after the record so that it cannot take the lowest freed number. It needs no bind,
  // because the first send gives it a port.
  int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  udp_send(peer, local_port(fd_of(u)), "high");
  EXPECT_TRUE(r.wait_for(kSockEvData, 1, 2s, u));
  close(peer);
  sock_close(u);
  for (int fd : fillers) close(fd);
  // The limit belongs to the whole process, so later tests would run with the raised one if it
  // were not put back.
  setrlimit(RLIMIT_NOFILE, &saved);
}

// Limit 1: the listening socket stays open, a second peer is closed without
// ever reaching the callback, and the end of the first frees the place.
TEST_F(SocketServiceTest, ListenerWithLimitOneTurnsAwayASecondPeerAndTakesTheNext) {
  Recorder r;
  r.hook = [](SocketRecord*, SocketEventInfo* info) {
    if (info->event == kSockEvAccepted)
      (void)sock_adopt(static_cast<SocketConfig*>(info->pointer), nullptr,
                       static_cast<int32_t>(info->value));  // the peers' fate is what the test looks at
  };
  uint16_t port = support::free_tcp_port();
  SocketConfig cfg;
  sock_cfg_init(kSockFamilyIpv4, kSockListener, 1, port, "127.0.0.1", nullptr, 0,
                Recorder::callback, &r, &cfg);
  sock_cfg_set_max_conn(1, &cfg);
  SocketRecord* l = sock_open(&cfg, nullptr);
  ASSERT_NE(l, nullptr);

  int first = tcp_connect(port);
  ASSERT_GE(first, 0);
  // The first peer must hold the only place before the second connects; otherwise it would not be
  // certain which of them is the surplus one.
  ASSERT_TRUE(r.wait_for(kSockEvAccepted, 1, 2s));
  EXPECT_GT(fd_of(l), 0);
  int second = tcp_connect(port);
  // The connect succeeds even at the limit, because the kernel completes the handshake before the
  // service decides. The refusal shows only afterwards, as an end or a reset, hence a recv result
  // of 0 or less.
  ASSERT_GE(second, 0);
  pollfd p{second, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  char c;
  EXPECT_LE(recv(second, &c, 1, 0), 0);
  close(second);
  EXPECT_EQ(r.count(kSockEvAccepted), 1u);

  close(first);
  ASSERT_TRUE(r.wait_for(kSockEvClosed, 1, 2s));
  // This event goes to the listener's record, while the closed event before it belongs to the
  // connection.
  ASSERT_TRUE(r.wait_for(kSockEvAcceptedClosed, 1, 2s, l));
  ASSERT_TRUE(eventually([&] { return fd_of(l) > 0; }, 1s));
  int again = tcp_connect(port);
  EXPECT_GE(again, 0);
  // Recorded events add up over the test, so the second accepted connection is awaited as a count
  // of 2.
  EXPECT_TRUE(r.wait_for(kSockEvAccepted, 2, 2s));
  close(again);
}

// The recorder has no hook, so the accepted event is recorded but nobody calls sock_adopt for the
// descriptor it carries.
TEST_F(SocketServiceTest, UnadoptedConnectionIsClosedAndCountFallsBack) {
  Recorder r;
  SocketConfig cfg;
  sock_cfg_init(kSockFamilyIpv4, kSockListener, 1, 0, "127.0.0.1", nullptr, 0,
                Recorder::callback, &r, &cfg);
  SocketRecord* l = sock_open(&cfg, nullptr);
  ASSERT_NE(l, nullptr);
  int in = tcp_connect(local_port(fd_of(l)));
  ASSERT_GE(in, 0);
  ASSERT_TRUE(r.wait_for(kSockEvAccepted, 1, 2s));
  // The service closes the descriptor the callback left: the peer sees the end.
  pollfd p{in, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  char c;
  EXPECT_EQ(recv(in, &c, 1, 0), 0);
  // The count is polled because the peer may see its end before the listener's count has been
  // lowered.
  EXPECT_TRUE(eventually(
      [&] {
        OsMutexGuard g(&mutexSocket);
        return l->cfg.accepted == 0;
      },
      1s));
  close(in);
}

TEST_F(SocketServiceTest, ClosingLastAcceptedConnectionRearmsListener) {
  SocketRecord* conn = nullptr;
  Recorder r;
  r.hook = [&](SocketRecord*, SocketEventInfo* info) {
    if (info->event == kSockEvAccepted)
      conn = sock_adopt(static_cast<SocketConfig*>(info->pointer), nullptr,
                        static_cast<int32_t>(info->value));
  };
  uint16_t port = support::free_tcp_port();
  SocketConfig cfg;
  // The release flag is 0 here, where the two listener tests before this one pass 1; the test
  // closes the connection itself.
  sock_cfg_init(kSockFamilyIpv4, kSockListener, 0, port, "127.0.0.1", nullptr, 0,
                Recorder::callback, &r, &cfg);
  sock_cfg_set_max_conn(1, &cfg);
  SocketRecord* l = sock_open(&cfg, nullptr);
  ASSERT_NE(l, nullptr);
  auto accepted = [&] {
    OsMutexGuard g(&mutexSocket);
    return l->cfg.accepted;
  };
  int in = tcp_connect(port);
  ASSERT_TRUE(r.wait_for(kSockEvAccepted, 1, 2s));
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(accepted(), 1);
  // The service side closes while the peer's socket is still open. The count is checked right
  // after without polling, so sock_close must have given the place back by the time it returns.
  sock_close(conn);
  EXPECT_EQ(accepted(), 0);
  EXPECT_GT(fd_of(l), 0);
  int again = tcp_connect(port);
  EXPECT_GE(again, 0);
  EXPECT_TRUE(r.wait_for(kSockEvAccepted, 2, 2s));
  close(in);
  close(again);
}

// A connection slot waits with descriptor -1 for its peer; the listener made
// for it hands the peer over, and after a loss the slot waits again.
TEST_F(SocketServiceTest, ConnectionSlotTakesItsPeerAgainAfterEachLoss) {
  Recorder r;
  uint16_t port = support::free_tcp_port();
  SocketConfig cfg;
  sock_cfg_init(kSockFamilyIpv4, kSockAccepted, 0, port, "127.0.0.1", "127.0.0.1", 0,
                Recorder::callback, &r, &cfg);
  SocketRecord* slot = sock_open(&cfg, nullptr);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(fd_of(slot), -1);
  // The round number is also the expected total of each event: round 2 waits for the second
  // connected, data and closed event of the same record.
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    int in = tcp_connect(port);
    ASSERT_GE(in, 0);
    ASSERT_TRUE(r.wait_for(kSockEvConnected, round, 2s, slot));
    ASSERT_EQ(send(in, "abc", 3, 0), 3);
    ASSERT_TRUE(r.wait_for(kSockEvData, round, 2s, slot));
    char buf[8];
    EXPECT_EQ(sock_recv_bytes(slot, buf, sizeof(buf), 500), 3);
    close(in);
    ASSERT_TRUE(r.wait_for(kSockEvClosed, round, 2s, slot));
    // Checked without polling: the descriptor must already be -1 once the closed event has been
    // recorded.
    EXPECT_EQ(fd_of(slot), -1);
  }
  // The slot's callback learns of its peer through the connected event; the accepted event must
  // never reach it.
  EXPECT_EQ(r.count(kSockEvAccepted), 0u);
}

// A peer that comes back while its slot still handles the loss is neither
// given to the old connection nor turned away: it waits until the close has
// been handled, then the slot takes it (kept), or it is closed with the slot
// (freed). The peer reconnects from inside the close callback and waits there
// until the listener has accepted it, so the race is hit on every run.
TEST_F(SocketServiceTest, PeerBackDuringTheCloseWaitsForItsSlot) {
  struct Case {
    const char* name;
    bool free_slot;
  };
  for (const Case& c : {Case{"kept", false}, Case{"freed", true}}) {
    SCOPED_TRACE(c.name);
    // Besides holding the new peer, the value -1 marks that the hook has not reconnected yet, so a
    // later close of the slot does not connect once more.
    int again = -1;
    bool accepted_in_callback = false;
    SocketRecord* slot = nullptr;
    uint16_t port = support::free_tcp_port();
    // Answers -1 when no listener exists for the port, which keeps a vanished listener apart from
    // one with no connections.
    auto listener_count = [port] {
      OsMutexGuard g(&mutexSocket);
      SocketRecord* l = sock_find_listener(port);
      return l ? l->cfg.accepted : -1;
    };
    Recorder r;
    r.hook = [&](SocketRecord* rec, SocketEventInfo* info) {
      if (rec != slot || info->event != kSockEvClosed || again >= 0) return;
      again = tcp_connect(port);
      // The lock is taken only for each single look at the count, so the service can accept the
      // peer between two polls although this callback has not returned.
      accepted_in_callback = eventually([&] { return listener_count() == 1; }, 2s);
      if (c.free_slot) sock_close(rec);
    };
    SocketConfig cfg;
    sock_cfg_init(kSockFamilyIpv4, kSockAccepted, 0, port, "127.0.0.1", "127.0.0.1", 0,
                  Recorder::callback, &r, &cfg);
    slot = sock_open(&cfg, nullptr);
    ASSERT_NE(slot, nullptr);
    int in = tcp_connect(port);
    ASSERT_GE(in, 0);
    ASSERT_TRUE(r.wait_for(kSockEvConnected, 1, 2s, slot));
    close(in);
    ASSERT_TRUE(r.wait_for(kSockEvClosed, 1, 2s, slot));
    ASSERT_GE(again, 0);
    EXPECT_TRUE(accepted_in_callback);
    if (c.free_slot) {
      // The waiting peer is closed with the slot and its place given back.
      pollfd p{again, POLLIN, 0};
      char b;
      EXPECT_EQ(poll(&p, 1, 2000), 1);
      EXPECT_EQ(recv(again, &b, 1, 0), 0);
      // Needs 0 and not -1: freeing the slot gives the place back but leaves the listener in the
      // table.
      EXPECT_EQ(listener_count(), 0);
    } else {
      // The second connected event can only come from the waiting peer, since the test opens no
      // further connection.
      ASSERT_TRUE(r.wait_for(kSockEvConnected, 2, 2s, slot));
      EXPECT_GT(fd_of(slot), 0);
      EXPECT_EQ(listener_count(), 1);
      ASSERT_EQ(send(again, "xy", 2, 0), 2);
      ASSERT_TRUE(r.wait_for(kSockEvData, 1, 2s, slot));
      char buf[4];
      EXPECT_EQ(sock_recv_bytes(slot, buf, sizeof(buf), 500), 2);
    }
    EXPECT_EQ(r.count(kSockEvAccepted), 0u);
    // Each case has its own port and recorder. The recorder's destructor closes all records at the
    // end of the pass, so the second case starts without the first one's slot and listener.
    close(again);
  }
}

// A peer that goes away raises event 32, and the next attempt comes 5000 ms later.
TEST_F(SocketServiceTest, ClientReconnectsFiveSecondsAfterLoss) {
  PeerListener peer;
  Recorder r;
  SocketRecord* c = open_client(&r, peer.port);
  ASSERT_NE(c, nullptr);
  int s1 = peer.accept_within(2000);
  ASSERT_GE(s1, 0);
  ASSERT_TRUE(r.wait_for(kSockEvConnected, 1, 2s, c));
  const char hello[] = "hello";
  EXPECT_EQ(sock_send(c, hello, 5), 5);
  char got[8] = {};
  EXPECT_EQ(recv(s1, got, sizeof(got), 0), 5);

  ASSERT_EQ(send(s1, "data", 4, 0), 4);
  ASSERT_TRUE(r.wait_for(kSockEvData, 1, 2s, c));
  char buf[8];
  EXPECT_EQ(sock_recv_bytes(c, buf, sizeof(buf), 1000), 4);

  close(s1);
  ASSERT_TRUE(r.wait_for(kSockEvClosed, 1, 2s, c));
  // Taken after the event was seen, so slightly later than the real loss. The measured gap can
  // therefore fall below 5000 ms, and the check asks for only 4500; accept_within sets the upper
  // bound at 7000.
  auto lost = std::chrono::steady_clock::now();
  // During the pause the record still exists but has no connection, so a send must fail at once
  // instead of being kept for the next one.
  EXPECT_EQ(sock_send(c, hello, 5), -1);
  int s2 = peer.accept_within(7000);
  auto back = std::chrono::steady_clock::now();
  ASSERT_GE(s2, 0);
  EXPECT_GE(back - lost, 4500ms);
  EXPECT_TRUE(r.wait_for(kSockEvConnected, 2, 2s, c));
  close(s2);
}

TEST_F(SocketServiceTest, ClientGivenByHostNameResolvesAndConnects) {
  PeerListener peer;
  Recorder r;
  SocketConfig cfg;
  ASSERT_NE(sock_cfg_init_host(kSockFamilyIpv4, kSockClient, 0, peer.port, "localhost",
                               Recorder::callback, &r, &cfg),
            nullptr);
  SocketRecord* c = sock_open(&cfg, nullptr);
  ASSERT_NE(c, nullptr);
  int s = peer.accept_within(3000);
  EXPECT_GE(s, 0);
  EXPECT_TRUE(r.wait_for(kSockEvConnected, 1, 2s, c));
  if (s >= 0) close(s);
}

// Sends are immediate and non-blocking: a peer that does not read gets a short
// count, then nothing; a peer that has gone answers -1, never SIGPIPE.
TEST_F(SocketServiceTest, SendsAreShortWhenFullAndFailWithoutSigpipe) {
  PeerListener peer;
  Recorder r;
  SocketRecord* c = open_client(&r, peer.port);
  int s = peer.accept_within(2000);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(r.wait_for(kSockEvConnected, 1, 2s, c));
  // 16 << 20 is 16777216 bytes, meant to exceed what the socket buffers on both sides take while
  // the peer reads nothing, so that a single send comes back short.
  std::vector<uint8_t> big(16 << 20, 0x55);
  int32_t n = sock_send(c, big.data(), static_cast<uint32_t>(big.size()));
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int32_t>(big.size()));
  int32_t again = 1;
  // One short send need not leave the buffer full for good, as the kernel may still move bytes to
  // the peer's side. The loop sends until a call answers 0, which means full and not failed.
  for (int i = 0; i < 100 && again > 0; ++i) again = sock_send(c, big.data(), 65536);
  EXPECT_EQ(again, 0);

  // Lingering with a time of 0 makes close reset the connection instead of ending it in order, so
  // the client's sends start to fail.
  linger lg{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(s);
  int32_t last = 0;
  // The reset takes a moment to be noticed, and until then a send may still answer 0 or more. With
  // 200 tries and 5 ms pauses the wait is about one second.
  for (int i = 0; i < 200 && last >= 0; ++i) {
    last = sock_send(c, big.data(), 1024);
    if (last >= 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(last, -1);
}

TEST_F(SocketServiceTest, LocksCheckReportsABlockedLock) {
  OsCountdown cd;
  os_countdown_start(100, &cd);
  // With nobody holding a lock the check answers 0; below, 1 stands for a lock it could not get
  // before the countdown ended.
  EXPECT_EQ(sock_locks_check(&cd), 0);
  std::mutex m;
  std::condition_variable cv;
  bool held = false, done = false;
  // A separate thread has to hold the lock: mutexSocket can be taken again by the thread that owns
  // it, as direct callbacks do, so holding it here would block nothing.
  std::thread holder([&] {
    os_mutex_lock(&mutexSocket);
    {
      std::lock_guard<std::mutex> g(m);
      held = true;
    }
    cv.notify_all();
    std::unique_lock<std::mutex> g(m);
    // Waiting releases m but keeps mutexSocket locked, which is the state the check must report.
    // The 2 s bound frees the lock even if the signal never comes.
    cv.wait_for(g, 2s, [&] { return done; });
    os_mutex_unlock(&mutexSocket);
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, 2s, [&] { return held; });
  }
  // Restarted because the first countdown has been running since before the thread was created.
  os_countdown_start(50, &cd);
  EXPECT_EQ(sock_locks_check(&cd), 1);
  {
    std::lock_guard<std::mutex> g(m);
    done = true;
  }
  cv.notify_all();
  // The thread uses m, cv and both flags by reference, so it must end before they go out of scope.
  holder.join();
}

}  // namespace
}  // namespace socktest
