// The select thread, the event thread and the host-name resolver.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "comm/socket/socket.h"
#include "comm/socket/socket_internal.h"

namespace {

void run_direct(SocketRecord* rec, SocketEventInfo* info) {
  SockThreadState& ts = sock_thread();
  ++ts.direct_depth;
  rec->cfg.callback(rec, info);
  --ts.direct_depth;
}

// A record with fd -1 still counts as alive, because only 0 marks a free slot. Callers that go on
// to use the descriptor therefore test fd > 0 as well.
bool alive(const SocketRecord* rec, uint32_t generation) {
  return rec->generation == generation && rec->fd != 0 && !rec->close_deferred;
}

// Queues an entry, or spills it when the queue is full: a spilled entry goes
// in ahead of any later one, so no event bit is ever lost and none overtakes.
void enqueue(SocketRecord* rec, const SocketEventInfo* info) {
  // The generation is stored with the pointer because the slot may be freed and reused before the
  // event thread gets here; dispatch_one drops the entry when the two no longer match.
  SockEventRef ref{rec, rec->generation};
  if (!sock_svc.spilled.empty() ||
      !os_queue_put(sock_svc.events, &ref, sizeof(ref), info, 0, nullptr))
    sock_svc.spilled.push_back({ref, *info});
}

bool rx_pending(const SocketRecord* rec) {
  return rec->rx_queue && os_queue_count(rec->rx_queue) > 0;
}

}  // namespace

void sock_events_refill() {
  while (sock_svc.events && !sock_svc.spilled.empty()) {
    SockSpilled& s = sock_svc.spilled.front();
    if (!os_queue_put(sock_svc.events, &s.ref, sizeof(s.ref), &s.info, 0, nullptr)) break;
    // The front entry is popped only after the queue has taken it, so a put that fails leaves the
    // order as it was and the next refill starts with the same entry.
    sock_svc.spilled.pop_front();
  }
}

void sock_post_event(uint32_t event, SocketRecord* rec, SocketEventInfo* info) {
  if (!rec || !rec->cfg.callback || rec->close_deferred) return;
  if (rec->cfg.direct == 1) {
    SocketEventInfo* i = info ? info : &sock_svc.info;
    i->event = event;
    run_direct(rec, i);
    return;
  }
  if (!sock_svc.events) return;
  SocketEventInfo copy = info ? *info : SocketEventInfo{};
  copy.event = event;
  if (rec->cfg.type == kSockListener) {
    // Each listener event keeps its own info (the accepted descriptor, the peer).
    enqueue(rec, &copy);
    return;
  }
  rec->pending |= event;
  if (!rec->queued) {
    rec->queued = 1;
    enqueue(rec, &copy);
  }
}

void sock_defer_data(SocketRecord* rec) {
  if (!rec) return;
  SockLock lock(&mutexSocket);
  if (rec->fd <= 0 || rec->close_deferred || !rec->cfg.callback || !sock_svc.events) return;
  SocketEventInfo fresh{};
  fresh.event = kSockEvData;
  rec->pending |= kSockEvData;
  if (!rec->queued) {
    rec->queued = 1;
    enqueue(rec, &fresh);
  }
}

// A data callback that set its event code to 0 parks its record; a value
// above 0 asks for event 8 again after that many ms.
static void park_after_callback(SocketRecord* rec, const SocketEventInfo& info) {
  rec->parked = 0;
  if (info.event != 0) return;
  rec->parked = kSockParked;
  if (info.value > 0) {
    rec->parked = kSockParkedRecall;
    os_countdown_start(info.value, &rec->recall);
    sock_svc.recall_armed = true;
  }
}

// ---- connection handling ----

// The listening socket stays bound at the limit (closed, its port could be
// taken by any local process), so giving a place back is only the count.
void sock_listener_reopen(SocketRecord* listener) {
  if (os_event_test(&evnCompletion) || !listener || listener->cfg.type != kSockListener) return;
  if (listener->cfg.accepted > 0) listener->cfg.accepted--;
}

// accept_one has already counted this connection, so turning it away must also go through the
// reopen step, or the count would stay one too high and a limited listener could remain closed.
void sock_reject_accepted(uint16_t port, int32_t fd) {
  if (fd > 0) close(fd);
  sock_listener_reopen(sock_find_listener(port));
}

int32_t sock_conn_lost(SocketRecord* rec) {
  if (!rec) return -1;
  uint32_t gen = rec->generation;
  switch (rec->cfg.type) {
    case kSockAccepted: {
      SocketRecord* listener = sock_find_listener(rec->cfg.port);
      rec->closing = 1;
      rec->send_state = kSendIdle;
      os_countdown_clear(&rec->activity);
      os_countdown_clear(&rec->send_timer);
      sock_post_event(kSockEvClosed, rec, nullptr);
      if (rec->cfg.release == 1 && listener) {
        SocketEventInfo info{};
        sock_addr_with_port(&rec->cfg, 0, &info.peer);
        sock_post_event(kSockEvAcceptedClosed, listener, &info);
      }
      if (rec->generation != gen) return -1;
      bool was_connected = rec->connected;
      rec->connected = 0;
      sock_tls_abandon(rec);
      sock_close_fd(rec, was_connected);
      sock_tls_free_session(rec);
      sock_close_queues(rec);
      sock_listener_reopen(listener);
      // A direct callback has been told already; without a callback nobody is.
      if ((rec->cfg.direct == 1 || !rec->cfg.callback) && rec->cfg.release != 1 &&
          !rec->close_deferred)
        sock_slot_reopen(rec);
      return -1;
    }
    case kSockClient:
      rec->peer_closed = 0;
      rec->send_state = kSendIdle;
      rec->conn_state = kConnIdle;
      os_countdown_clear(&rec->activity);
      os_countdown_clear(&rec->send_timer);
      sock_post_event(kSockEvClosed, rec, nullptr);
      if (rec->generation != gen) return -1;
      sock_close_queues(rec);
      sock_recreate(rec);
      os_countdown_start(kStepLimitMs, &rec->activity);
      return rec->fd;
    default:
      return rec->fd;
  }
}

// Starts a non-blocking connect and leaves the outcome to the select pass, which waits for the
// descriptor to become writable. EINPROGRESS is the normal answer here and not a failure.
void sock_connect_start(SocketRecord* rec) {
  SocketAddr to;
  sock_addr_with_port(&rec->cfg, rec->cfg.port, &to);
  rec->conn_state = kConnConnecting;
  os_countdown_start(kStepLimitMs, &rec->activity);
  if (connect(rec->fd, &to.sa, sock_addr_len(rec->cfg.family)) != 0 && errno != EINPROGRESS) {
    // Refused at once: the next attempt waits for the rest of this one's countdown.
    sock_recreate(rec);
    rec->conn_state = kConnIdle;
  }
}

static void connect_result(SocketRecord* rec) {
  rec->conn_state = kConnIdle;
  int err = 0;
  socklen_t len = sizeof(err);
  // Writability only says that the connect has finished; SO_ERROR tells whether it succeeded.
  if (getsockopt(rec->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    sock_recreate(rec);
    return;
  }
  // With a TLS context the record is not reported as connected yet, because the handshake has to
  // come first.
  if (rec->tls.ctx) {
    if (!sock_tls_start_client(rec)) sock_recreate(rec);
    return;
  }
  sock_make_connected(rec, true);
}

void sock_recv_ready(SocketRecord* rec) {
  static uint8_t buf[kRecvChunk];  // the select thread's own buffer
  SocketEventInfo info{};
  int32_t n;
  if (rec->cfg.type == kSockUdp) {
    socklen_t alen = sizeof(info.peer);
    n = static_cast<int32_t>(recvfrom(rec->fd, buf, sizeof(buf), 0, &info.peer.sa, &alen));
    // A UDP socket is never lost; an empty or failed read leaves nothing.
    if (n <= 0) return;
    if (!rec->rx_queue || !os_queue_put(rec->rx_queue, buf, n, &info.peer, 0, nullptr)) return;
  } else {
    if (rec->tls.session) {
      n = sock_tls_read(rec, buf, sizeof(buf));
      if (n == 0) return;
    } else {
      n = static_cast<int32_t>(recv(rec->fd, buf, sizeof(buf), 0));
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    }
    if (n <= 0) {
      if (rec->cfg.type == kSockClient && rec->rx_queue && os_queue_count(rec->rx_queue) > 0) {
        // A user that never takes them does not keep the socket: 5 s at most.
        rec->peer_closed = 1;
        os_countdown_start(kStepLimitMs, &rec->activity);
        return;
      }
      sock_conn_lost(rec);
      return;
    }
    sock_addr_with_port(&rec->cfg, rec->cfg.port, &info.peer);
    if (!rec->rx_queue || !os_queue_put(rec->rx_queue, buf, n, nullptr, 0, nullptr)) return;
  }
  if (rec->connected) os_countdown_start(sock_svc.idle_ms, &rec->activity);
  info.value = static_cast<uint32_t>(n);
  info.pointer = buf;
  if (rec->cfg.direct == kSockDirectData && rec->cfg.callback && !rec->close_deferred && !rec->queued) {
    // Nothing of the record waits in the event queue, so nothing is overtaken.
    info.event = kSockEvData;
    const uint32_t gen = rec->generation;
    run_direct(rec, &info);
    if (alive(rec, gen)) park_after_callback(rec, info);
    return;
  }
  sock_post_event(kSockEvData, rec, &info);
}

void sock_send_queued(SocketRecord* rec) {
  if (rec->send_state == kSendDone) {
    rec->send_state = kSendIdle;
    os_countdown_clear(&rec->send_timer);
    uint32_t gen = rec->generation;
    sock_post_event(kSockEvSent, rec, nullptr);
    if (!alive(rec, gen) || rec->fd <= 0) return;
  }
  if (!rec->tx_queue) return;
  uint8_t* data = nullptr;
  SocketAddr to{};
  bool udp = rec->cfg.type == kSockUdp;
  int32_t len = static_cast<int32_t>(os_queue_head_size(rec->tx_queue, &data, udp ? &to : nullptr));
  if (len <= 0) return;
  int32_t n;
  if (udp) {
    socklen_t alen = to.sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    n = static_cast<int32_t>(sendto(rec->fd, data, len, MSG_NOSIGNAL, &to.sa, alen));
  } else if (rec->tls.session) {
    n = sock_tls_write(rec, data, len);
  } else {
    n = static_cast<int32_t>(send(rec->fd, data, len, MSG_NOSIGNAL));
  }
  if (n <= 0) return;
  if (n >= len) {
    (void)os_queue_get(rec->tx_queue, nullptr, nullptr, nullptr, 0, nullptr);  // drops the head that went out
    rec->send_state = kSendDone;
    os_countdown_start(sock_svc.send_ms, &rec->send_timer);
  } else {
    // Only part went out: the rest stays first in the queue.
    uint8_t skip[kRecvChunk];
    int32_t left = n;
    while (left > 0) {
      uint32_t step = static_cast<uint32_t>(left) < sizeof(skip) ? left : sizeof(skip);
      uint32_t got = os_queue_read_stream(rec->tx_queue, skip, step, 0, nullptr);
      if (!got) break;
      left -= static_cast<int32_t>(got);
    }
  }
}

// ---- the select thread ----

namespace {

// Remembers which record a pollfd belongs to and the state it had before the lock was released.
// slots[k] always describes fds[k].
struct PollSlot {
  uint32_t index;
  uint32_t generation;
  uint32_t io_serial;
  bool tls_ready;
};

bool expired(OsCountdown* c) { return os_countdown_expired(c) != 0; }

bool listener_full(const SocketRecord* l) {
  return l->cfg.limit && l->cfg.accepted >= l->cfg.limit;
}

// A connection slot of this listener and peer, without a descriptor.
bool slot_of_peer(const SocketRecord* r, const SocketRecord* listener, const uint8_t* peer) {
  return r->fd < 0 && r->cfg.type == kSockAccepted && r->cfg.port == listener->cfg.port &&
         !r->close_deferred && std::memcmp(r->cfg.remote_addr, peer, 16) == 0;
}

// A slot that waits for this peer: never a lost connection whose close is
// still to come, which would close the new peer with it.
bool waits_for_peer(const SocketRecord* r, const SocketRecord* listener, const uint8_t* peer) {
  return !r->closing && slot_of_peer(r, listener, peer);
}

// Peers beyond the limit: accepted and closed at once, the listener stays bound.
void close_surplus(SocketRecord* listener) {
  for (int i = 0; i < kSurplusClosePerPass; ++i) {
    int nfd = accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (nfd < 0) break;
    close(nfd);
  }
}

// A slot that lost this peer and still closes: the peer waits on it for the
// close to complete instead of being turned away. A slot freed on its loss
// (release flag 1) never waits again.
SocketRecord* closing_for_peer(const SocketRecord* listener, const uint8_t* peer) {
  for (auto& slot : sock_svc.table) {
    SocketRecord* r = slot.get();
    if (r->closing && r->cfg.release != 1 && r->next_fd == 0 && slot_of_peer(r, listener, peer)) return r;
  }
  return nullptr;
}

void give_peer(SocketRecord* r, const SocketRecord* listener, int nfd) {
  r->fd = nfd;
  r->io_serial++;
  if (listener && listener->tls.ctx) {
    r->tls.ctx = listener->tls.ctx;
    r->connected = 0;
    if (!sock_tls_start_server(r, listener)) sock_close_fd(r, false);
  } else {
    sock_make_connected(r, true);
  }
}

void accept_one(SocketRecord* listener) {
  SocketAddr peer{};
  socklen_t alen = sizeof(peer);
  int nfd = accept4(listener->fd, &peer.sa, &alen, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (nfd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
    // The peer stays queued and the listener readable: without a pause every
    // pass would return at once and spin.
    listener->accept_paused = 1;
    os_countdown_start(kAcceptPauseMs, &listener->accept_pause);
    return;
  }
  if (nfd == 0) close(nfd);
  if (nfd <= 0) return;
  listener->cfg.accepted++;
  // A connection slot waiting for this peer takes it.
  SocketConfig probe;
  sock_build_template(listener, &peer, &probe);
  for (auto& slot : sock_svc.table) {
    SocketRecord* r = slot.get();
    if (!waits_for_peer(r, listener, probe.remote_addr)) continue;
    give_peer(r, listener, nfd);
    return;
  }
  if (SocketRecord* r = closing_for_peer(listener, probe.remote_addr)) {
    r->next_fd = nfd;
    return;
  }
  if (!sock_svc.events || !listener->cfg.callback) {
    sock_reject_accepted(listener->cfg.port, nfd);
    return;
  }
  SocketEventInfo info{};
  info.value = static_cast<uint32_t>(nfd);
  info.peer = peer;
  if (listener->cfg.direct) {
    // The callback runs now: it must adopt the descriptor during the call.
    info.pointer = &probe;
    SockThreadState& ts = sock_thread();
    const SockThreadState saved = ts;
    ts.accept_fd = nfd;
    ts.accept_taken = false;
    sock_post_event(kSockEvAccepted, listener, &info);
    bool taken = ts.accept_taken;
    ts.accept_fd = saved.accept_fd;
    ts.accept_taken = saved.accept_taken;
    if (!taken) sock_reject_accepted(probe.port, nfd);
    return;
  }
  sock_post_event(kSockEvAccepted, listener, &info);
}

}  // namespace

void sock_slot_reopen(SocketRecord* rec) {
  rec->closing = 0;
  const int nfd = rec->next_fd;
  if (nfd <= 0) return;
  rec->next_fd = 0;
  SocketRecord* listener = sock_find_listener(rec->cfg.port);
  if (!listener || rec->fd != -1) {
    sock_reject_accepted(rec->cfg.port, nfd);
    return;
  }
  give_peer(rec, listener, nfd);
  sock_wake();
}

int32_t sock_select_pass(uint32_t timeout_ms, uint32_t number) {
  // Per-thread scratch so a pass does not allocate once it has grown.
  thread_local std::vector<pollfd> fds;
  thread_local std::vector<PollSlot> slots;
  fds.clear();
  slots.clear();

  os_mutex_lock(&mutexSocket);
  sock_events_refill();
  if (!sock_svc.events || os_queue_is_full(sock_svc.events) || !sock_svc.spilled.empty()) {
    // Receiving pauses until the event thread catches up.
    os_mutex_unlock(&mutexSocket);
    return -1;
  }
  auto& table = sock_svc.table;
  uint32_t begin = number * kSlotsPerSelectThread;
  uint32_t end = begin + kSlotsPerSelectThread;
  if (end > table.size()) end = static_cast<uint32_t>(table.size());
  bool seen = false;
  bool tls_ready = false;
  for (uint32_t i = begin; i < end; ++i) {
    SocketRecord* rec = table[i].get();
    if (rec->fd <= 0 || rec->close_deferred) continue;
    if (sock_svc.idle_ms && rec->connected && expired(&rec->activity)) {
      sock_conn_lost(rec);
      if (rec->fd <= 0) continue;
    }
    if (sock_svc.send_ms && rec->send_state == kSendDone && expired(&rec->send_timer)) {
      sock_conn_lost(rec);
      if (rec->fd <= 0) continue;
    }
    seen = true;
    short ev = 0;
    bool can_read = rec->rx_queue && !os_queue_is_full(rec->rx_queue);
    bool wants_write =
        rec->send_state == kSendDone || (rec->tx_queue && os_queue_count(rec->tx_queue) > 0);
    bool ready = false;
    switch (rec->cfg.type) {
      case kSockUdp:
        if (can_read) ev |= POLLIN;
        if (wants_write) ev |= POLLOUT;
        break;
      case kSockListener:
        if (rec->accept_paused) {
          if (!expired(&rec->accept_pause)) break;
          rec->accept_paused = 0;
        }
        // A peer beyond the limit waits a moment for a place, unwatched, and
        // is closed when the wait has run out.
        if (!listener_full(rec)) {
          rec->surplus_pending = 0;
        } else if (rec->surplus_pending) {
          if (!expired(&rec->surplus_wait)) break;
          close_surplus(rec);
          rec->surplus_pending = 0;
        }
        ev |= POLLIN;
        break;
      case kSockAccepted:
        if (rec->conn_state == kConnHandshake) {
          if (expired(&rec->activity)) {
            sock_tls_abandon(rec);
            rec->conn_state = kConnNone;
            if (rec->connected)
              sock_conn_lost(rec);
            else
              sock_close_fd(rec, false);
          }
          break;
        }
        if (rec->connected) {
          if (can_read) ev |= POLLIN;
          if (wants_write) ev |= POLLOUT;
          ready = can_read && sock_tls_pending(rec);
        }
        break;
      case kSockClient:
        if (rec->connected && rec->peer_closed) {
          // Nothing more to read; lost once the user took what came before.
          if (!rec->rx_queue || os_queue_count(rec->rx_queue) == 0 || expired(&rec->activity))
            sock_conn_lost(rec);
          break;
        }
        if (rec->connected) {
          if (can_read) ev |= POLLIN;
          if (wants_write) ev |= POLLOUT;
          ready = can_read && sock_tls_pending(rec);
          break;
        }
        if (rec->conn_state == kConnConnecting) {
          if (expired(&rec->activity)) {
            sock_recreate(rec);
            rec->conn_state = kConnIdle;
          } else {
            ev |= POLLOUT;
          }
        }
        if (rec->fd > 0 && expired(&rec->activity)) {
          if (rec->tls.ctx && !os_time_is_set(os_time_of_day().sec)) break;
          if (rec->conn_state == kConnHandshake) {
            sock_tls_abandon(rec);
            rec->conn_state = kConnIdle;
            sock_recreate(rec);
          }
          if (rec->fd <= 0) break;
          if (rec->cfg.host_name && rec->conn_state != kConnConnecting) {
            if (rec->conn_state != kConnResolving) sock_resolve_start(rec);
          } else {
            sock_connect_start(rec);
            if (rec->conn_state == kConnConnecting) ev |= POLLOUT;
          }
        }
        break;
      default:
        break;
    }
    if (rec->fd <= 0 || (!ev && !ready)) continue;
    fds.push_back(pollfd{rec->fd, ev, 0});
    slots.push_back(PollSlot{i, rec->generation, rec->io_serial, ready});
    tls_ready = tls_ready || ready;
  }
  if (!seen) {
    os_mutex_unlock(&mutexSocket);
    return -1;
  }
  const int wake_fd = sock_svc.wake_fd;
  os_mutex_unlock(&mutexSocket);
  if (fds.empty()) return -1;
  // Last, after the sockets: its slot index is past the table.
  if (wake_fd > 0) {
    fds.push_back(pollfd{wake_fd, POLLIN, 0});
    slots.push_back(PollSlot{UINT32_MAX, 0, 0, false});
  }

  // poll, not select: descriptors above FD_SETSIZE are served too.
  int r = poll(fds.data(), fds.size(), tls_ready ? 0 : static_cast<int>(timeout_ms));
  if (os_event_test(&evnCompletion)) return -1;
  if (wake_fd > 0 && (fds.back().revents & POLLIN)) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = read(wake_fd, &count, sizeof(count));
  }
  SockLock lock(&mutexSocket);
  if (r < 1 && !tls_ready) return r;
  for (size_t k = 0; k < fds.size(); ++k) {
    const PollSlot& s = slots[k];
    if (s.index >= table.size()) continue;
    SocketRecord* rec = table[s.index].get();
    // The slot may have been closed, reused or given a new descriptor meanwhile.
    if (!alive(rec, s.generation) || rec->io_serial != s.io_serial || rec->fd <= 0) continue;
    short re = fds[k].revents;
    if (re & POLLNVAL) continue;
    bool readable = s.tls_ready || ((fds[k].events & POLLIN) && (re & (POLLIN | POLLHUP | POLLERR)));
    bool writable = (fds[k].events & POLLOUT) && (re & (POLLOUT | POLLHUP | POLLERR));
    if (rec->cfg.type == kSockListener) {
      if (!readable) continue;
      if (!listener_full(rec)) {
        accept_one(rec);
      } else if (!rec->surplus_pending) {
        rec->surplus_pending = 1;
        os_countdown_start(kSurplusWaitMs, &rec->surplus_wait);
      }
      continue;
    }
    if (readable) sock_recv_ready(rec);
    if (!writable || !alive(rec, s.generation) || rec->io_serial != s.io_serial || rec->fd <= 0)
      continue;
    if (rec->cfg.type == kSockClient && !rec->connected && rec->conn_state == kConnConnecting)
      connect_result(rec);
    else
      sock_send_queued(rec);
  }
  return r;
}

void sock_exec_thread(uint32_t number) {
  while (!os_event_test(&evnCompletion)) {
    OsCountdown pass;
    os_countdown_start(kSelectTimeoutMs, &pass);
    int32_t r = sock_select_pass(kSelectTimeoutMs, number);
    // Sleeps only when a pass failed early; without this an empty table or a full event queue
    // would make the thread spin.
    if (r < 0 && !os_countdown_expired(&pass)) os_sleep_ms(os_poll_ms());
  }
}

// ---- the event thread ----

namespace {

// One queued event, with mutexCallCB and mutexSocket held. Answers false when
// the service is stopping.
bool dispatch_one(OsQueue* q, const SockEventRef& ref, SocketEventInfo& info) {
  auto remove_entry = [q] {
    SockEventRef drop;
    uint32_t l = sizeof(drop);
    (void)os_queue_get(q, &drop, nullptr, &l, 0, nullptr);  // the entry just peeked is there
  };
  SocketRecord* rec = ref.rec;
  if (rec->generation != ref.generation || rec->fd == 0) {
    // An accepted descriptor that its closed listener never saw must not leak.
    if (info.event == kSockEvAccepted && info.value > 0) close(static_cast<int>(info.value));
    remove_entry();
    return true;
  }
  bool listener = rec->cfg.type == kSockListener;
  if (listener) {
    rec->pending = kSockEvRunning;
  } else {
    uint32_t bit = 0;
    for (uint32_t b = kSockEvAccepted; b <= kSockEvClosed; b <<= 1)
      if (rec->pending & b) {
        bit = b;
        break;
      }
    if (!bit) {
      rec->pending = 0;
      rec->queued = 0;
      remove_entry();
      return true;
    }
    rec->pending = (rec->pending & ~bit) | kSockEvRunning;
    info.event = bit;
  }
  SocketConfig tmpl;
  bool skip = false;
  const uint16_t port = rec->cfg.port;
  info.pointer = nullptr;
  if (info.event != kSockEvAccepted) info.value = 0;
  if (info.event == kSockEvAccepted) {
    sock_build_template(rec, &info.peer, &tmpl);
    info.pointer = &tmpl;
  } else if (info.event == kSockEvData) {
    SocketAddr peer{};
    bool udp = rec->cfg.type == kSockUdp;
    if (!udp) sock_addr_with_port(&rec->cfg, rec->cfg.port, &peer);
    info.value =
        rec->rx_queue ? os_queue_head_size(rec->rx_queue, nullptr, udp ? &peer : nullptr) : 0;
    info.peer = peer;
    skip = info.value == 0 && !rec->recall_due;
    rec->recall_due = 0;
  }
  const uint32_t raised = info.event;
  const int32_t accept_fd = raised == kSockEvAccepted ? static_cast<int32_t>(info.value) : -1;
  SockThreadState& ts = sock_thread();
  ts.accept_fd = accept_fd;
  ts.accept_taken = false;
  if (rec->cfg.callback && !skip) {
    os_mutex_unlock(&mutexSocket);
    rec->cfg.callback(rec, &info);
    os_mutex_lock(&mutexSocket);
    if (os_event_test(&evnCompletion)) {
      ts.accept_fd = -1;
      return false;
    }
  }
  ts.accept_fd = -1;
  if (raised == kSockEvAccepted && !ts.accept_taken) sock_reject_accepted(port, accept_fd);
  bool freed = rec->generation != ref.generation || rec->fd == 0;
  if (!freed && !listener) {
    if (raised == kSockEvClosed && rec->cfg.type == kSockAccepted && rec->cfg.release == 1) {
      sock_close_locked(rec);
      freed = true;
    } else if (raised == kSockEvClosed && rec->cfg.type == kSockAccepted) {
      // The user has seen the loss: the slot may wait for its peer again.
      if (!rec->close_deferred) sock_slot_reopen(rec);
    } else if (raised != kSockEvClosed && info.event != 0 && rx_pending(rec)) {
      // Data the callback left queued is announced again at once.
      rec->pending |= kSockEvData;
    }
    // Event code 0 parks the record instead: its data waits for new data,
    // the recall time the callback gave in the value, or sock_unpark, so a
    // waiting user never turns the event thread into a busy loop.
    if (raised == kSockEvData && !skip) park_after_callback(rec, info);
  }
  if (freed) {
    remove_entry();
    return true;
  }
  rec->pending &= ~kSockEvRunning;
  if (listener) {
    rec->pending = 0;
    remove_entry();
  } else if ((rec->pending & 63) == 0) {
    rec->queued = 0;
    remove_entry();
  }
  return true;
}

}  // namespace

namespace {

// Raises event 8 for every parked record whose recall time has passed;
// answers how long the event thread may wait for the next one. Under
// mutexSocket.
uint32_t recalls_run() {
  if (!sock_svc.recall_armed) return kEventWaitMs;
  uint32_t wait = kEventWaitMs;
  bool armed = false;
  // By index: a direct callback raised here may open sockets and grow the table.
  for (size_t i = 0; i < sock_svc.table.size(); ++i) {
    SocketRecord* r = sock_svc.table[i].get();
    if (r->parked != kSockParkedRecall || r->fd <= 0 || r->close_deferred) continue;
    const uint32_t left = os_countdown_left(&r->recall);
    if (left > 0) {
      armed = true;
      if (left < wait) wait = left;
      continue;
    }
    r->parked = 0;
    r->recall_due = 1;
    SocketEventInfo fresh{};
    sock_post_event(kSockEvData, r, &fresh);
  }
  sock_svc.recall_armed = armed;
  return wait;
}

}  // namespace

void sock_event_dispatch() {
  for (;;) {
    OsQueue* q;
    uint32_t wait;
    {
      SockLock lock(&mutexSocket);
      q = sock_svc.events;
      wait = recalls_run();
    }
    if (!q) return;
    SockEventRef ref{};
    SocketEventInfo info{};
    uint32_t len = sizeof(ref);
    uint32_t got = os_queue_peek(q, &ref, &info, &len, wait);
    if (os_event_test(&evnCompletion)) return;
    SockLock cb(&mutexCallCB);
    SockLock lock(&mutexSocket);
    sock_run_deferred();
    if (got != sizeof(ref)) {
      sock_events_refill();
      return;
    }
    if (!dispatch_one(q, ref, info)) return;
    sock_events_refill();
    if (os_queue_count(q) == 0 && sock_svc.spilled.empty()) {
      // By index: a direct callback raised here may open sockets and grow the table.
      for (size_t i = 0; i < sock_svc.table.size(); ++i) {
        SocketRecord* r = sock_svc.table[i].get();
        if (r->fd > 0 && !r->close_deferred && r->cfg.type != kSockListener && !r->parked &&
            rx_pending(r)) {
          SocketEventInfo fresh{};
          sock_post_event(kSockEvData, r, &fresh);
        }
      }
    }
  }
}

void sock_event_thread() {
  while (!os_event_test(&evnCompletion)) sock_event_dispatch();
}

// ---- host-name resolution ----

namespace {

struct ResolveJob {
  SocketRecord* rec;
  uint32_t generation;
};

void* resolve_main(void* arg) {
  auto* job = static_cast<ResolveJob*>(arg);
  sock_resolve_thread(job->rec, job->generation);
  delete job;
  return nullptr;
}

}  // namespace

void sock_resolve_start(SocketRecord* rec) {
  // The job lives on the heap because the thread outlasts this call. resolve_main deletes it, or
  // the failure branch below does when no thread was started.
  auto* job = new ResolveJob{rec, rec->generation};
  rec->conn_state = kConnResolving;
  os_countdown_start(kStepLimitMs, &rec->activity);
  char name[48];
  os_thread_name_p(name, "SockThrHost", rec);
  OsThread t = os_thread_start(name, 256, os_thread_get_prio(), resolve_main, job);
  if (!t) {
    delete job;
    // The countdown started above keeps running, so the next try comes when it expires and not in
    // the very next pass.
    rec->conn_state = kConnIdle;
    return;
  }
  os_thread_detach(t);
}

void sock_resolve_thread(SocketRecord* rec, uint32_t generation) {
  char* host = nullptr;
  {
    SockLock lock(&mutexSocket);
    // The name is copied because the lookup can block for long and must run without the lock,
    // during which the record may be closed and its own copy freed.
    if (alive(rec, generation) && rec->cfg.host_name) host = strdup(rec->cfg.host_name);
  }
  if (!host) return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // getaddrinfo, not gethostbyname: several lookups run at once.
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (!os_event_test(&evnCompletion)) {
    SockLock lock(&mutexSocket);
    // The answer is used only if the record is still the same one, still waiting for a lookup and
    // still asking for the same name; otherwise it is discarded.
    if (alive(rec, generation) && rec->conn_state == kConnResolving && rec->cfg.host_name &&
        std::strcmp(rec->cfg.host_name, host) == 0 && rec->fd > 0) {
      if (rc != 0 || !res) {
        rec->conn_state = kConnIdle;
      } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
        // The IPv4 address fills the first 4 of the 16 bytes and the rest is zeroed, so nothing of
        // an earlier address remains.
        std::memset(rec->cfg.remote_addr, 0, sizeof(rec->cfg.remote_addr));
        std::memcpy(rec->cfg.remote_addr, &sin->sin_addr, 4);
        sock_connect_start(rec);
      }
    }
  }
  if (res) freeaddrinfo(res);
  free(host);
}
