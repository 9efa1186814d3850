// The socket table and the operations that users call.

#include "comm/socket/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "comm/socket/socket_internal.h"
#include "core/log.h"

// Never destroyed: detached handshake and lookup threads may still come back at exit.
SockService& sock_svc = *new SockService;

// Thread-local, so direct_depth and accept_fd describe the calling thread alone. sock_close reads
// direct_depth to learn whether it runs inside a direct callback, and sock_adopt compares its
// descriptor with accept_fd.
SockThreadState& sock_thread() {
  static thread_local SockThreadState state;
  return state;
}

void (*sock_restart_hook)() = nullptr;

namespace {

std::once_flag sock_init_once;

bool family_ok(int32_t family) { return family == kSockFamilyIpv4 || family == kSockFamilyIpv6; }

// inet_pton into a 16-byte address field; none (or an unreadable text) leaves it zero.
void text_to_addr(int32_t family, const char* text, uint8_t* out) {
  // Cleared first, so an IPv4 address fills bytes 0 to 3 and leaves 12 zero bytes behind it. Left
  // all zero, the field means "any interface" when bound.
  std::memset(out, 0, 16);
  if (!text) return;
  uint8_t tmp[16] = {};
  if (inet_pton(family == kSockFamilyIpv6 ? AF_INET6 : AF_INET, text, tmp) == 1)
    std::memcpy(out, tmp, 16);
}

void fill_addr(int32_t family, const uint8_t* addr, uint16_t port, uint32_t scope_id,
               SocketAddr* out) {
  // Clears the whole union, so sin_zero and the members not set below hold no stack bytes. The
  // port comes in host order: 502 (0x01F6) is stored as the bytes 01 F6.
  std::memset(out, 0, sizeof(*out));
  if (family == kSockFamilyIpv6) {
    out->in6.sin6_family = AF_INET6;
    out->in6.sin6_port = htons(port);
    std::memcpy(&out->in6.sin6_addr, addr, 16);
    out->in6.sin6_scope_id = scope_id;
  } else {
    out->in4.sin_family = AF_INET;
    out->in4.sin_port = htons(port);
    std::memcpy(&out->in4.sin_addr, addr, 4);
  }
}

}  // namespace

// ---- configuration and address builders ----

SocketConfig* sock_cfg_init(int32_t family, int32_t type, int32_t release, uint16_t port,
                            const char* local, const char* remote, uint32_t scope_id,
                            SocketCallback cb, void* user, SocketConfig* cfg) {
  if (!cfg) return nullptr;
  // The wipe also resets limit, direct and host_name, so the setters have to run after this call.
  // A host_name already in the record is overwritten, not freed.
  std::memset(cfg, 0, sizeof(*cfg));
  cfg->family = family;
  cfg->type = type;
  cfg->release = release;
  cfg->port = port;
  text_to_addr(family, local, cfg->local_addr);
  text_to_addr(family, remote, cfg->remote_addr);
  cfg->scope_id = scope_id;
  cfg->callback = cb;
  cfg->user_data = user;
  return cfg;
}

SocketConfig* sock_cfg_init_host(int32_t family, int32_t type, int32_t release, uint16_t port,
                                 const char* host, SocketCallback cb, void* user,
                                 SocketConfig* cfg) {
  // Names are for clients alone, since the remote address stays zero until the name is resolved.
  // The strdup copy belongs to the caller until sock_open succeeds; from then on the record owns
  // it and sock_close_locked frees it.
  if (!cfg || type != kSockClient || !host) return nullptr;
  sock_cfg_init(family, type, release, port, nullptr, nullptr, 0, cb, user, cfg);
  cfg->host_name = strdup(host);
  return cfg->host_name ? cfg : nullptr;
}

SocketConfig* sock_cfg_init_addr(int32_t type, int32_t release, uint16_t port, const char* addr,
                                 SocketCallback cb, void* user, SocketConfig* cfg) {
  if (!cfg || !addr) return nullptr;
  if (std::strchr(addr, ':'))
    return sock_cfg_init(kSockFamilyIpv6, type, release, port, nullptr, addr, 0, cb, user, cfg);
  in_addr probe{};
  if (inet_pton(AF_INET, addr, &probe) == 1)
    return sock_cfg_init(kSockFamilyIpv4, type, release, port, nullptr, addr, 0, cb, user, cfg);
  return sock_cfg_init_host(kSockFamilyIpv4, type, release, port, addr, cb, user, cfg);
}

SocketConfig* sock_cfg_set_callback(int32_t release, SocketCallback cb, void* user,
                                    SocketConfig* cfg) {
  if (!cfg) return nullptr;
  cfg->release = release;
  cfg->callback = cb;
  cfg->user_data = user;
  return cfg;
}

SocketConfig* sock_cfg_set_max_conn(uint16_t limit, SocketConfig* cfg) {
  // A null cfg passes straight through, so the setters can be chained onto a builder that failed.
  // For a listener the limit also raises the listen backlog.
  if (cfg) cfg->limit = limit;
  return cfg;
}

SocketConfig* sock_cfg_set_direct(uint8_t flag, SocketConfig* cfg) {
  if (cfg) cfg->direct = flag;
  return cfg;
}

SocketAddr* sock_addr_from_text(int32_t family, uint16_t port, const char* text, uint32_t scope_id,
                                SocketAddr* out) {
  // A non-null result does not show that the text was readable: unreadable text gives address zero
  // with the port set.
  if (!out) return nullptr;
  uint8_t addr[16];
  text_to_addr(family, text, addr);
  fill_addr(family, addr, port, scope_id, out);
  return out;
}

SocketAddr* sock_addr_with_port(const SocketConfig* cfg, uint16_t port, SocketAddr* out) {
  if (!cfg || !out) return nullptr;
  fill_addr(cfg->family, cfg->remote_addr, port, cfg->scope_id, out);
  return out;
}

// ---- helpers, all under mutexSocket ----

socklen_t sock_addr_len(int32_t family) {
  return family == kSockFamilyIpv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int32_t sock_new_fd(int32_t family, bool stream) {
  // The descriptor is non-blocking because sends run under mutexSocket; a blocking call would hold
  // up each thread that needs the table.
  if (!family_ok(family)) return -1;
  // Close-on-exec: a hot restart relaunches the process, which must bind the same ports.
  int fd = socket(family == kSockFamilyIpv6 ? AF_INET6 : AF_INET,
                  (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Descriptor 0 cannot be used: the table reads fd 0 as a free slot and -1 as a slot in use
  // without a descriptor.
  if (fd == 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int32_t sock_bind(int32_t fd, int32_t family, const uint8_t* addr, uint16_t port,
                  uint32_t scope_id) {
  SocketAddr sa;
  fill_addr(family, addr, port, scope_id, &sa);
  return bind(fd, &sa.sa, sock_addr_len(family));
}

int32_t sock_make_listener(const SocketConfig* cfg) {
  int fd = sock_new_fd(cfg->family, true);
  if (fd < 0) return -1;
  int on = 1;
  // Without SO_REUSEADDR the bind would fail while earlier connections on this port are still in
  // TIME_WAIT, for instance after a restart.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (sock_bind(fd, cfg->family, cfg->local_addr, cfg->port, cfg->scope_id) != 0 ||
      listen(fd, std::max<int>(kListenBacklogMin, cfg->limit)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int32_t sock_make_client_fd(const SocketConfig* cfg) {
  int fd = sock_new_fd(cfg->family, true);
  if (fd < 0) return -1;
  // Binds the local address with port 0, so the kernel picks a free one. cfg->port is not bound on
  // a client.
  if (sock_bind(fd, cfg->family, cfg->local_addr, 0, cfg->scope_id) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void sock_close_fd(SocketRecord* rec, bool abortive) {
  if (rec->fd > 0) {
    if (abortive) {
      // Linger on with zero seconds makes close send a reset and drop unsent data, so the
      // connection does not stay behind in TIME_WAIT.
      linger lg{1, 0};
      setsockopt(rec->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    close(rec->fd);
  }
  // -1 rather than 0 keeps the slot reserved for this record; sock_slot_free is what gives it
  // back. io_serial moves on even if there was no descriptor to close.
  rec->fd = -1;
  rec->io_serial++;
  // A name is resolved again for the next descriptor.
  if (rec->cfg.host_name) std::memset(rec->cfg.remote_addr, 0, sizeof(rec->cfg.remote_addr));
}

void sock_close_queues(SocketRecord* rec) {
  // Callers hold mutexSocket, and the receive calls test rx_queue under the same lock, so a later
  // receive sees null and returns -1.
  if (rec->rx_queue) os_queue_close(&rec->rx_queue);
  if (rec->tx_queue) os_queue_close(&rec->tx_queue);
  rec->rx_queue = nullptr;
  rec->tx_queue = nullptr;
}

// Replaces a client's descriptor by a fresh unconnected one.
void sock_recreate(SocketRecord* rec) {
  // A handshake under way is given up before its descriptor closes. The queues are left alone
  // here; sock_set_conn_options replaces them at the next connect.
  sock_tls_abandon(rec);
  sock_tls_free_session(rec);
  sock_close_fd(rec, false);
  rec->connected = 0;
  int fd = sock_make_client_fd(&rec->cfg);
  rec->fd = fd > 0 ? fd : -1;
}

SocketRecord* sock_slot_alloc() {
  // The slot comes back with fd still 0, so it counts as free until the caller stores something
  // else there. That has to happen before mutexSocket is released, or the next allocation returns
  // the same record.
  auto& t = sock_svc.table;
  for (auto& slot : t)
    if (slot->fd == 0) return slot.get();
  // The select thread serves the first 1024 slots only: refuse the rest.
  if (t.size() >= kSlotsPerSelectThread) return nullptr;
  auto slot = std::make_unique<SocketRecord>();
  std::memset(slot.get(), 0, sizeof(SocketRecord));
  // The table holds pointers, so its growth does not move existing records and a SocketRecord*
  // kept by a user stays valid.
  t.push_back(std::move(slot));
  return t.back().get();
}

void sock_slot_free(SocketRecord* rec) {
  // The generation survives the wipe and goes up by one. A deferred close noted for generation 5
  // then misses the slot's next user, which has generation 6.
  uint32_t gen = rec->generation + 1;
  std::memset(rec, 0, sizeof(*rec));
  rec->generation = gen;
}

SocketRecord* sock_find_listener(uint16_t port) {
  // Matches on the port alone, not on family or local address. A listener whose descriptor is -1
  // is found too, because only 0 marks a free slot.
  for (auto& slot : sock_svc.table)
    if (slot->fd != 0 && slot->cfg.type == kSockListener && slot->cfg.port == port)
      return slot.get();
  return nullptr;
}

bool sock_fd_held(int32_t fd) {
  for (auto& slot : sock_svc.table)
    if (slot->fd == fd) return true;
  return false;
}

void sock_set_conn_options(SocketRecord* rec) {
  if (!rec || rec->fd <= 0) return;
  // TCP_NODELAY sends small frames at once instead of holding them for an acknowledgement. The
  // keepalive values bound how long a silent dead peer goes unnoticed: about idle + interval *
  // count seconds, so 10, 2 and 3 would give 16.
  int on = 1;
  int idle = kKeepIdle, intvl = kKeepInterval, cnt = kKeepCount;
  setsockopt(rec->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  setsockopt(rec->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(rec->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(rec->fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
  setsockopt(rec->fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt));
  // Fresh queues for each connection, so bytes left from the previous one cannot reach the new
  // peer. The address size is 0 because a stream has a single peer; UDP queues store an address
  // with each datagram.
  sock_close_queues(rec);
  rec->rx_queue = os_queue_new(sock_svc.depth, 0);
  rec->tx_queue = os_queue_new(sock_svc.depth, 0);
}

void sock_make_connected(SocketRecord* rec, bool raise_connected) {
  rec->connected = 1;
  rec->send_state = kSendIdle;
  os_countdown_clear(&rec->activity);
  os_countdown_clear(&rec->send_timer);
  // The idle countdown starts now, while send_timer stays cleared. The queues are made before the
  // event is posted, so the callback can already receive.
  os_countdown_start(sock_svc.idle_ms, &rec->activity);
  sock_set_conn_options(rec);
  if (raise_connected) sock_post_event(kSockEvConnected, rec, nullptr);
}

void sock_build_template(const SocketRecord* listener, const SocketAddr* peer, SocketConfig* out) {
  // limit, direct and host_name stay zero and are not inherited. The port is the listener's own,
  // which is how sock_find_listener gets from an accepted record back to its listener.
  std::memset(out, 0, sizeof(*out));
  const SocketConfig& l = listener->cfg;
  out->family = l.family;
  out->type = kSockAccepted;
  out->release = l.release;
  out->port = l.port;
  std::memcpy(out->local_addr, l.local_addr, sizeof(out->local_addr));
  out->callback = l.callback;
  out->user_data = l.user_data;
  if (peer->sa.sa_family == AF_INET6) {
    out->family = kSockFamilyIpv6;
    std::memcpy(out->remote_addr, &peer->in6.sin6_addr, 16);
    out->scope_id = peer->in6.sin6_scope_id;
  } else {
    std::memcpy(out->remote_addr, &peer->in4.sin_addr, 4);
  }
}

// ---- service ----

void sock_init() {
  // sock_open calls this too, so sockets may be opened before sock_start; call_once makes the
  // repeated and concurrent calls harmless.
  std::call_once(sock_init_once, [] {
    // mutexSocket and mutexCallCB are recursive from load; making them again
    // could break a thread that already holds one.
    synQueue.kind = kOsSyncMutex;
    // Hands mutexSocket to the queue waits: a receive call enters with it locked and the queue
    // releases it once its own lock is held.
    synQueue.lock = &mutexSocket;
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) close(probe);
    sock_svc.init_count = 1;
  });
}

static void* sock_event_thread_main(void*) {
  sock_event_thread();
  return nullptr;
}

static void* sock_exec_thread_main(void* arg) {
  // The thread's index travels inside the pointer argument itself, so there is no memory to keep
  // alive or free.
  sock_exec_thread(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
  return nullptr;
}

int32_t sock_start(int priority, uint32_t depth, uint32_t event_len, uint32_t idle_ms,
                   uint32_t send_ms) {
  sock_init();
  {
    SockLock lock(&mutexSocket);
    // Returns 0 both when the service already runs and when the event queue cannot be made.
    if (sock_svc.started) return 0;
    sock_svc.events = os_queue_new(event_len, sizeof(SocketEventInfo));
    if (!sock_svc.events) return 0;
    sock_svc.depth = depth;
    sock_svc.idle_ms = idle_ms;
    sock_svc.send_ms = send_ms;
    std::memset(&sock_svc.info, 0, sizeof(sock_svc.info));
    // Set before the lock is released and the threads exist, so a second caller arriving in that
    // gap gets 0 instead of starting another pair.
    sock_svc.started = true;
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake == 0) {
      close(wake);
      wake = -1;
    }
    // May be -1 if eventfd failed. The service still starts, and sock_wake then does nothing.
    sock_svc.wake_fd = wake;
  }
  // Started outside mutexSocket: the start may log.
  OsThread ev = os_thread_start("SockThrEvnt", 512, priority, sock_event_thread_main, nullptr);
  char name[48];
  os_thread_name_u(name, "SockThrExec", 0);
  OsThread ex = os_thread_start(name, 2048, priority, sock_exec_thread_main, nullptr);
  SockLock lock(&mutexSocket);
  sock_svc.event_thread = ev;
  if (ex) sock_svc.select_threads.push_back(ex);
  return 1;
}

int32_t sock_stop() {
  // Refuses with 0 until evnCompletion is set, as joining threads that were not told to end could
  // block for good.
  if (!os_event_test(&evnCompletion)) return 0;
  OsThread ev;
  std::vector<OsThread> ex;
  {
    SockLock lock(&mutexSocket);
    if (!sock_svc.started) return 1;
    ev = sock_svc.event_thread;
    // The handles are taken out under the lock, so a thread is not joined twice.
    ex.swap(sock_svc.select_threads);
    sock_svc.event_thread = 0;
  }
  // The threads take mutexSocket on their way out: join without it. A joined
  // thread's id is gone, so it is not cancelled afterwards.
  if (ev) os_thread_join(ev);
  for (OsThread t : ex) os_thread_join(t);
  SockLock lock(&mutexSocket);
  // Accepted descriptors still waiting for their listener's callback are closed.
  auto close_accepted = [](const SocketEventInfo& info) {
    // Such a descriptor travels in the event's value and has no record yet, so closing the table
    // would not reach it.
    if (info.event == kSockEvAccepted && info.value > 0) close(static_cast<int>(info.value));
  };
  SockEventRef ref;
  SocketEventInfo info;
  uint32_t len = sizeof(ref);
  while (sock_svc.events && os_queue_get(sock_svc.events, &ref, &info, &len, 0, nullptr)) {
    close_accepted(info);
    // len is passed by pointer, so it is set back to the buffer size before the next get.
    len = sizeof(ref);
  }
  for (const SockSpilled& s : sock_svc.spilled) close_accepted(s.info);
  if (sock_svc.events) os_queue_close(&sock_svc.events);
  sock_svc.events = nullptr;
  sock_svc.spilled.clear();
  sock_svc.started = false;
  if (sock_svc.wake_fd > 0) close(sock_svc.wake_fd);
  sock_svc.wake_fd = -1;
  // The events these marks stood for have just been dropped. The records themselves stay open
  // across a stop.
  for (auto& slot : sock_svc.table) slot->queued = 0;
  return 1;
}

// ---- open, adopt, close ----

SocketRecord* sock_open(const SocketConfig* cfg, SocketTls* tls) {
  if (!cfg) return nullptr;
  sock_init();
  SockLock lock(&mutexSocket);
  auto fail_tls = [&](int32_t type) {
    if (tls) sock_tls_free(tls, type);
  };
  // An accepted socket needs a listener on its port. With none on port 502, opening an accepted
  // socket for 502 first opens the listener through a nested call, which works because mutexSocket
  // is recursive.
  if (cfg->type == kSockAccepted && !sock_find_listener(cfg->port)) {
    SocketConfig lc = *cfg;
    lc.type = kSockListener;
    // The copy must not share the name: two records owning one pointer would free it twice.
    lc.host_name = nullptr;
    std::memset(lc.remote_addr, 0, sizeof(lc.remote_addr));
    if (!sock_open(&lc, nullptr)) return nullptr;
  }
  if (cfg->type < kSockUdp || cfg->type > kSockClient) return nullptr;
  SocketRecord* rec = sock_slot_alloc();
  if (!rec) {
    if (cfg->type != kSockUdp) fail_tls(cfg->type);
    return nullptr;
  }
  // A shallow copy that includes the host_name pointer. After a successful open the caller must
  // not free it.
  rec->cfg = *cfg;
  rec->fd = -1;
  rec->connected = 0;
  rec->send_state = kSendIdle;
  rec->conn_state = cfg->type == kSockClient ? kConnIdle : kConnNone;
  os_countdown_clear(&rec->activity);
  os_countdown_clear(&rec->send_timer);
  rec->pending = 0;
  auto give_up = [&] {
    // The host name copy stays the caller's when the open fails.
    rec->cfg.host_name = nullptr;
    sock_slot_free(rec);
    return nullptr;
  };
  switch (cfg->type) {
    case kSockListener: {
      int fd = sock_make_listener(cfg);
      if (fd < 0) {
        fail_tls(cfg->type);
        return give_up();
      }
      rec->fd = fd;
      if (tls) rec->tls = *tls;
      break;
    }
    case kSockUdp: {
      int fd = sock_new_fd(cfg->family, false);
      if (fd < 0) return give_up();
      if (sock_bind(fd, cfg->family, cfg->local_addr, cfg->port, cfg->scope_id) != 0) {
        close(fd);
        return give_up();
      }
      // Without SO_BROADCAST the kernel refuses datagrams sent to a broadcast address.
      int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
      rec->fd = fd;
      // The depth is still 0 when UDP is opened before sock_start, hence the minimum of 1.
      rec->rx_queue = os_queue_new(sock_svc.depth ? sock_svc.depth : 1, sizeof(SocketAddr));
      rec->tx_queue = os_queue_new(sock_svc.depth ? sock_svc.depth : 1, sizeof(SocketAddr));
      break;
    }
    case kSockClient: {
      int fd = sock_make_client_fd(cfg);
      if (fd < 0) {
        fail_tls(cfg->type);
        return give_up();
      }
      // Not connected yet: connected stays 0 and conn_state is kConnIdle, so sock_send returns -1
      // for now.
      rec->fd = fd;
      if (tls) rec->tls = *tls;
      break;
    }
    case kSockAccepted:
      // Waits with descriptor -1 for its peer to reach the listener.
      if (tls) rec->tls = *tls;
      break;
    default:
      return give_up();
  }
  // Wakes the select thread so it notices the new descriptor without waiting out its current
  // round.
  sock_wake();
  return rec;
}

SocketRecord* sock_adopt(const SocketConfig* tmpl, SocketTls* tls, int32_t fd) {
  if (!tmpl || fd <= 0) return nullptr;
  SockLock lock(&mutexSocket);
  SockThreadState& ts = sock_thread();
  // Marked before the first step that can fail, because from here on this function either keeps
  // the descriptor or closes it.
  if (fd == ts.accept_fd) ts.accept_taken = true;
  SocketRecord* rec = sock_slot_alloc();
  if (!rec) {
    close(fd);
    sock_listener_reopen(sock_find_listener(tmpl->port));
    return nullptr;
  }
  rec->cfg = *tmpl;
  // The name stays with the template; otherwise closing this record would free the caller's
  // string.
  rec->cfg.host_name = nullptr;
  rec->connected = 1;
  rec->fd = fd;
  rec->send_state = kSendIdle;
  rec->conn_state = kConnNone;
  os_countdown_clear(&rec->activity);
  os_countdown_clear(&rec->send_timer);
  if (tls) rec->tls = *tls;
  // With a TLS context the handshake comes first, and the idle countdown and queues are not set up
  // here. Until there is a receive queue, the receive calls return -1.
  if (rec->tls.ctx) {
    if (!sock_tls_start_server(rec, nullptr)) {
      sock_close_locked(rec);
      return nullptr;
    }
  } else {
    os_countdown_start(sock_svc.idle_ms, &rec->activity);
    sock_set_conn_options(rec);
  }
  sock_wake();
  return rec;
}

void sock_close_locked(SocketRecord* rec) {
  // Needs mutexSocket, and mutexCallCB before it where callbacks may run. A free slot is left
  // alone, so closing twice in a row does nothing; a record with descriptor -1 is still torn down.
  if (rec->fd == 0) return;
  // Worked out now because sock_close_fd overwrites fd below. It decides both the listener's
  // reopening, skipped during shutdown, and the abortive close.
  bool accepted_live = rec->cfg.type == kSockAccepted && rec->connected && rec->fd > 0;
  if (accepted_live && !os_event_test(&evnCompletion))
    sock_listener_reopen(sock_find_listener(rec->cfg.port));
  // A peer that waited for this slot's close is turned away with it.
  if (rec->next_fd > 0) sock_reject_accepted(rec->cfg.port, rec->next_fd);
  rec->next_fd = 0;
  sock_tls_abandon(rec);
  sock_close_fd(rec, accepted_live);
  sock_tls_free_session(rec);
  sock_close_queues(rec);
  sock_tls_free(&rec->tls, rec->cfg.type);
  free(rec->cfg.host_name);
  rec->cfg.host_name = nullptr;
  rec->pending = 0;
  // Last, because the wipe erases the pointers that the steps above release.
  sock_slot_free(rec);
}

void sock_close(SocketRecord* rec) {
  if (!rec) return;
  if (sock_thread().direct_depth > 0) {
    // Inside a direct callback mutexSocket is held; taking mutexCallCB now would
    // invert the lock order, so the event thread frees the record later.
    SockLock lock(&mutexSocket);
    // The flag keeps a second close from queueing the record again, and it already makes sock_send
    // and sock_sendto return -1.
    if (rec->fd != 0 && !rec->close_deferred) {
      rec->close_deferred = 1;
      sock_svc.deferred.push_back({rec, rec->generation});
    }
    return;
  }
  // mutexCallCB always comes before mutexSocket. Holding it also makes the close wait for a
  // callback running on another thread, while a callback may close its own socket because the lock
  // is recursive.
  SockLock cb(&mutexCallCB);
  SockLock lock(&mutexSocket);
  sock_close_locked(rec);
}

void sock_close_all() {
  if (!sock_svc.init_count) return;
  if (sock_thread().direct_depth > 0) {
    SockLock lock(&mutexSocket);
    for (auto& slot : sock_svc.table)
      if (slot->fd != 0 && !slot->close_deferred) {
        slot->close_deferred = 1;
        sock_svc.deferred.push_back({slot.get(), slot->generation});
      }
    return;
  }
  SockLock cb(&mutexCallCB);
  SockLock lock(&mutexSocket);
  for (auto& slot : sock_svc.table)
    if (slot->fd != 0) sock_close_locked(slot.get());
  // The records these entries name have just been closed.
  sock_svc.deferred.clear();
}

void sock_wake() {
  if (sock_svc.wake_fd <= 0) return;
  // An eventfd takes writes of exactly eight bytes and adds the value to its counter.
  uint64_t one = 1;
  // A full counter already wakes the thread: a failed write loses nothing.
  [[maybe_unused]] ssize_t n = write(sock_svc.wake_fd, &one, sizeof(one));
}

void sock_run_deferred() {
  std::vector<SockEventRef> list;
  // Swapped out first, so a close deferred while this loop runs lands in the fresh list for the
  // next round instead of changing the one being walked. The caller holds the locks that
  // sock_close_locked needs.
  list.swap(sock_svc.deferred);
  for (const SockEventRef& ref : list)
    if (ref.rec->generation == ref.generation && ref.rec->fd != 0) sock_close_locked(ref.rec);
}

// ---- sending ----

int32_t sock_send(SocketRecord* rec, const void* data, uint32_t len) {
  if (!rec) return -1;
  SockLock lock(&mutexSocket);
  // Three kinds of result: -1 for an unusable socket or a hard error, 0 for "try again later",
  // otherwise the bytes taken. That may be less than len: if 120 of 300 are taken, the caller
  // still has 180 to send.
  if (rec->fd <= 0 || !rec->connected || rec->close_deferred) return -1;
  if (rec->tls.session) return sock_tls_write(rec, data, len);
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could end
  // the process.
  ssize_t n = send(rec->fd, data, len, MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return static_cast<int32_t>(n);
}

int32_t sock_send_conn(SocketRecord* rec, const void* data, uint32_t len) {
  return sock_send(rec, data, len);
}

int32_t sock_sendto(SocketRecord* rec, const void* data, uint32_t len, const SocketAddr* to) {
  if (!rec || !to) return -1;
  SockLock lock(&mutexSocket);
  // Unlike sock_send, connected is not tested, since a UDP record does not have it set.
  if (rec->fd <= 0 || rec->close_deferred) return -1;
  socklen_t alen = to->sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  ssize_t n = sendto(rec->fd, data, len, MSG_NOSIGNAL, &to->sa, alen);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return static_cast<int32_t>(n);
}

// ---- receiving ----
// Each holds mutexSocket only until the queue's own lock is held (synQueue),
// so the select thread keeps filling the queue while the user waits.

int32_t sock_recv_wait(SocketRecord* rec, void* buf, uint32_t* len, uint32_t timeout_ms) {
  if (!rec) return -1;
  // Locked by hand, not with SockLock: the queue call gives the mutex up through synQueue, so a
  // scoped unlock would release it a second time. The early return has to unlock for itself.
  os_mutex_lock(&mutexSocket);
  if (!rec->rx_queue) {
    os_mutex_unlock(&mutexSocket);
    return -1;
  }
  return static_cast<int32_t>(
      os_queue_get(rec->rx_queue, buf, nullptr, len, timeout_ms, &synQueue));
}

int32_t sock_recv_from_wait(SocketRecord* rec, void* buf, uint32_t* len, SocketAddr* from,
                            uint32_t timeout_ms) {
  if (!rec) return -1;
  os_mutex_lock(&mutexSocket);
  if (!rec->rx_queue) {
    os_mutex_unlock(&mutexSocket);
    return -1;
  }
  SocketAddr peer{};
  bool udp = rec->cfg.type == kSockUdp;
  // Built before the wait, while mutexSocket still protects the record. For TCP it is the
  // configured remote address; for UDP the queue supplies the sender.
  if (!udp) sock_addr_with_port(&rec->cfg, rec->cfg.port, &peer);
  int32_t n = static_cast<int32_t>(os_queue_get(rec->rx_queue, buf, udp ? &peer : nullptr,
                                                buf ? len : nullptr, timeout_ms, &synQueue));
  if (from) *from = peer;
  return n;
}

int32_t sock_recv_bytes(SocketRecord* rec, void* buf, uint32_t count, uint32_t timeout_ms) {
  if (!rec) return -1;
  os_mutex_lock(&mutexSocket);
  if (!rec->rx_queue) {
    os_mutex_unlock(&mutexSocket);
    return -1;
  }
  return static_cast<int32_t>(
      os_queue_read_stream(rec->rx_queue, buf, count, timeout_ms, &synQueue));
}

int32_t sock_recv_peek(SocketRecord* rec, uint8_t** data, SocketAddr* from) {
  if (!rec) return -1;
  // Nothing waits here, so a scoped lock over the whole call is enough and synQueue is not
  // involved.
  SockLock lock(&mutexSocket);
  if (!rec->rx_queue) return -1;
  SocketAddr peer{};
  bool udp = rec->cfg.type == kSockUdp;
  if (!udp) sock_addr_with_port(&rec->cfg, rec->cfg.port, &peer);
  int32_t n = static_cast<int32_t>(os_queue_head_size(rec->rx_queue, data, udp ? &peer : nullptr));
  if (from) *from = peer;
  return n;
}

void sock_set_tx_block_size(SocketRecord* rec, uint32_t chunk) {
  if (!rec) return;
  SockLock lock(&mutexSocket);
  // UDP has its send queue from the open on, TCP only once connected; before that the call does
  // nothing. A reconnect makes a new queue, so the size must be set again.
  if (rec->fd > 0 && rec->tx_queue) os_queue_set_chunk(rec->tx_queue, chunk);
}

void sock_drop_connection(SocketRecord* rec) {
  if (!rec) return;
  SockLock lock(&mutexSocket);
  if (rec->connected && rec->fd > 0) sock_conn_lost(rec);
}

void sock_unpark(SocketRecord* rec) {
  if (!rec) return;
  SockLock lock(&mutexSocket);
  if (rec->fd <= 0 || rec->close_deferred || !rec->parked) return;
  rec->parked = 0;
  // Data that arrived while parked gets a new event, since otherwise the user might not hear of it
  // until more bytes came in.
  if (rec->rx_queue && os_queue_count(rec->rx_queue) > 0) {
    SocketEventInfo fresh{};
    sock_post_event(kSockEvData, rec, &fresh);
  }
}

bool sock_in_direct_callback() { return sock_thread().direct_depth > 0; }

int32_t sock_locks_check(OsCountdown* countdown) {
  if (!sock_svc.init_count) return 0;
  // Tests for a deadlock by taking both locks in their usual order within one shared countdown: if
  // the first takes 700 of 1000 ms, 300 remain for the second. Call it from a thread holding
  // neither, because recursive locks would let their owner straight through.
  if (!os_mutex_lock_timed(&mutexCallCB, os_countdown_left(countdown))) {
    if (dbg_error_on()) dbg_printf("Error: bloked \"mutexCallCB\"\n");
    return 1;
  }
  if (!os_mutex_lock_timed(&mutexSocket, os_countdown_left(countdown))) {
    if (dbg_error_on()) dbg_printf("Error: bloked \"mutexSocket\"\n");
    os_mutex_unlock(&mutexCallCB);
    return 1;
  }
  os_mutex_unlock(&mutexSocket);
  os_mutex_unlock(&mutexCallCB);
  return 0;
}
