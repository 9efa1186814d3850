#include "comm/tuning/port.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "core/log.h"
#include "platform/os_buffer.h"
#include "platform/os_time.h"

namespace {

// The registered client with the generation of its slot: the socket service
// reuses freed slots, so a stale pointer must never reach another socket.
struct TuningClient {
  SocketRecord* rec = nullptr;
  uint32_t generation = 0;
};

struct TuningPort {
  uint16_t port = kTuningDefaultPort;
  std::atomic<SocketRecord*> listener{nullptr};
  // Taken by senders on any thread and by the event thread that registers
  // and unregisters; inside the protocol's send lock, before mutexSocket.
  OsMutex client_lock = OS_MUTEX_RANKED_INIT(kLockTuningClient);
  TuningClient client;
  // The client's bytes not yet taken by the socket, [out_head, out_tail),
  // under client_lock; allocated with the port.
  std::unique_ptr<uint8_t[]> out;
  uint32_t out_head = 0;
  uint32_t out_tail = 0;
  char peer_text[INET_ADDRSTRLEN] = "";
  uint16_t peer_port = 0;
  // The event thread's own: heartbeat timer, reassembly buffer, retry mark.
  OsTimer* heartbeat = nullptr;
  OsBuffer rx{};
  bool retry_pending = false;
  TuningPortSeam seam;
};

TuningPort port_state;

void port_rx_reset() {
  port_state.rx.length = 0;
  port_state.rx.read_pos = 0;
}

// With client_lock held.
void out_clear() {
  port_state.out_head = 0;
  port_state.out_tail = 0;
}

// With client_lock held: false when the bytes do not fit behind what waits.
[[nodiscard]] bool out_append(const uint8_t* data, uint32_t len) {
  TuningPort& p = port_state;
  if (!p.out || len > kTuningOutBuffer - (p.out_tail - p.out_head)) return false;
  if (len > kTuningOutBuffer - p.out_tail) {
    std::memmove(p.out.get(), p.out.get() + p.out_head, p.out_tail - p.out_head);
    p.out_tail -= p.out_head;
    p.out_head = 0;
  }
  std::memcpy(p.out.get() + p.out_tail, data, len);
  p.out_tail += len;
  return true;
}

// With client_lock held: writes what waits as far as the socket takes it;
// false when the socket fails.
[[nodiscard]] bool out_push(SocketRecord* rec) {
  TuningPort& p = port_state;
  while (p.out_head < p.out_tail) {
    const int32_t n = sock_send(rec, p.out.get() + p.out_head, p.out_tail - p.out_head);
    if (n < 0) return false;
    if (n == 0) return true;  // the socket is full: the rest waits for the next write
    p.out_head += static_cast<uint32_t>(n);
  }
  out_clear();
  return true;
}

// With client_lock held.
bool client_live(const TuningClient& c) {
  if (!c.rec) return false;
  OsMutexGuard lock(&mutexSocket);
  return c.rec->generation == c.generation && c.rec->fd != 0;
}

void client_register(SocketRecord* rec, const SocketEventInfo& info) {
  OsMutexGuard lock(&port_state.client_lock);
  {
    OsMutexGuard sock(&mutexSocket);
    port_state.client = {rec, rec->generation};
  }
  out_clear();
  inet_ntop(AF_INET, &info.peer.in4.sin_addr, port_state.peer_text, sizeof port_state.peer_text);
  port_state.peer_port = ntohs(info.peer.in4.sin_port);
}

void client_unregister(SocketRecord* rec) {
  OsMutexGuard lock(&port_state.client_lock);
  if (port_state.client.rec == rec) {
    port_state.client = {};
    out_clear();
  }
}

bool client_registered() {
  OsMutexGuard lock(&port_state.client_lock);
  return client_live(port_state.client);
}

void heartbeat_timer_fn(void*) { tuning_heartbeat_tick(); }

void receive_fail(SocketRecord* rec) {
  if (dbg_error_on()) dbg_printf("Error tuning received block\n");
  sock_drop_connection(rec);
  port_rx_reset();
  port_state.retry_pending = false;
}

// Moves the next queued message of the client into the reassembly buffer.
[[nodiscard]] bool receive_next(SocketRecord* rec) {
  uint8_t* data = nullptr;
  int32_t n = sock_recv_peek(rec, &data, nullptr);
  if (n <= 0 || !data || !os_buf_append(&port_state.rx, data, static_cast<uint32_t>(n)))
    return false;
  // Without a length the message just peeked is taken and nothing copied.
  (void)sock_recv_wait(rec, nullptr, nullptr, 0);
  if (dbg_verbose_on()) dbg_printf("receive block len: %d\n", n);
  return true;
}

}  // namespace

OsThread tuning_port_start(uint8_t tuning_only, uint16_t port, const TuningHooks& services) {
  tuning_session.tuning_only = tuning_only;
  TuningHooks hooks = services;
  hooks.send = tuning_client_write;
  hooks.close_client = tuning_close_client;
  tuning_set_hooks(hooks);
  port_state.port = port;
  port_state.listener.store(nullptr);
  {
    OsMutexGuard lock(&port_state.client_lock);
    port_state.client = {};
    if (!port_state.out) port_state.out.reset(new (std::nothrow) uint8_t[kTuningOutBuffer]);
    out_clear();
  }
  os_buf_free(&port_state.rx);
  port_state.retry_pending = false;
  return os_thread_start("turning_socket_task", kOsStack256, os_prio_high(), tuning_port_thread,
                         nullptr);
}

uint8_t tuning_port_tuning_only() { return tuning_session.tuning_only; }

SocketRecord* tuning_port_listener() { return port_state.listener.load(); }

void tuning_port_set_seam(const TuningPortSeam& seam) { port_state.seam = seam; }

void* tuning_port_thread(void*) {
  while (!os_event_test(&evnCompletion)) {
    SocketConfig cfg;
    sock_cfg_init(kSockFamilyIpv4, kSockListener, 1, port_state.port, port_state.seam.local_addr,
                  nullptr, 0, tuning_on_connection, nullptr, &cfg);
    sock_cfg_set_max_conn(1, &cfg);
    if (SocketRecord* l = sock_open(&cfg, nullptr)) {
      port_state.listener.store(l);
      break;
    }
    if (dbg_error_on()) dbg_printf("Error create tuning port\n");
    // Waiting on the stop event lets a stop end the retries at once.
    os_event_wait(&evnCompletion, kTuningListenRetryMs);
  }
  return nullptr;
}

void tuning_on_connection(SocketRecord*, SocketEventInfo* info) {
  if (os_event_test(&evnCompletion) || !info) return;
  switch (info->event) {
    case kSockEvAccepted: {
      if (client_registered()) {
        // Not adopted: the socket service closes the descriptor.
        if (dbg_error_on()) dbg_printf("Client socket is busy\n");
        return;
      }
      auto* tmpl = static_cast<SocketConfig*>(info->pointer);
      sock_cfg_set_callback(1, tuning_on_receive, nullptr, tmpl);
      SocketRecord* rec = tmpl ? sock_adopt(tmpl, nullptr, static_cast<int32_t>(info->value))
                               : nullptr;
      if (!rec) {
        if (dbg_error_on()) dbg_printf("Socket accept fail\n");
        return;
      }
      client_register(rec, *info);
      sock_set_tx_block_size(rec, 0);
      tuning_heartbeat_start();
      if (dbg_info_on())
        dbg_printf("Client from %s %d connected\n", port_state.peer_text, port_state.peer_port);
      return;
    }
    case kSockEvAcceptedClosed:
      // The client's own close event has unregistered it already; the
      // service's info carries no peer port, so the one noted at connect is used.
      if (dbg_info_on())
        dbg_printf("Client from %s %d disconnected\n", port_state.peer_text,
                   port_state.peer_port);
      tuning_session_end();
      os_buf_free(&port_state.rx);
      port_state.retry_pending = false;
      return;
    default:
      return;
  }
}

void tuning_on_receive(SocketRecord* rec, SocketEventInfo* info) {
  if (os_event_test(&evnCompletion) || !info) return;
  if (info->event == kSockEvClosed) {
    // The record is freed right after this event, before the listener hears
    // of it: no sender may hold it from here on.
    client_unregister(rec);
    return;
  }
  if (info->event != kSockEvData) return;
  OsBuffer& rx = port_state.rx;
  for (;;) {
    if (!receive_next(rec)) {
      if (port_state.retry_pending) return receive_fail(rec);
      // An incomplete frame waits for the next data event.
      if (rx.length == rx.read_pos) port_rx_reset();
      return;
    }
    uint32_t unread = 0;
    const uint8_t* bytes = os_buf_unread(&rx, &unread);
    const auto length = static_cast<uint16_t>(std::min<uint32_t>(unread, 0xFFFF));
    uint16_t consumed = 0;
    const uint8_t r = tuning_dispatch(length, bytes, consumed);
    // Frames executed before a failing one are done: the retry starts behind them.
    rx.read_pos += consumed;
    if (r & kTuningCritical) {
      if (port_state.retry_pending) return receive_fail(rec);
      port_state.retry_pending = true;
      continue;
    }
    port_state.retry_pending = false;
    if (dbg_verbose_on()) dbg_printf("unpack block len: %d\n", length);
    if (rx.read_pos == rx.length) {
      port_rx_reset();
      return;
    }
  }
}

int32_t tuning_client_write(uint16_t length, const uint8_t* frame) {
  OsMutexGuard lock(&port_state.client_lock);
  if (!client_live(port_state.client)) return kTuningNotSent;
  SocketRecord* rec = port_state.client.rec;
  // A tool a whole waiting room behind, or a failed socket, ends the session
  // at once: a sender (an execution task, the event thread) never waits for it.
  if ((length != 0 && !out_append(frame, length)) || !out_push(rec)) {
    if (dbg_error_on()) dbg_printf("Tuning client cannot keep up, dropped\n");
    out_clear();
    sock_drop_connection(rec);
    return kTuningNotSent;
  }
  return 0;
}

int32_t tuning_close_client() {
  OsMutexGuard lock(&port_state.client_lock);
  if (client_live(port_state.client)) sock_drop_connection(port_state.client.rec);
  return 0;
}

void tuning_heartbeat_start() {
  tuning_session.active.store(1);
  if (port_state.heartbeat) return;
  port_state.heartbeat = os_timer_start("client_timer", kTuningHeartbeatFirstMs,
                                        port_state.seam.heartbeat_ms, nullptr, heartbeat_timer_fn);
  tuning_session.silent_ticks.store(0);
  if (!port_state.heartbeat) dbg_printf("Error starting Heartbeat Timer\n");
}

void tuning_heartbeat_tick() {
  // What the socket could not take at the last write goes out now at the
  // latest; a write that fails drops the client itself.
  (void)tuning_client_write(0, nullptr);
  // Held at its top, so a client that stays silent is closed on every tick;
  // a frame's reset in between is never overwritten.
  std::atomic<uint8_t>& ticks = tuning_session.silent_ticks;
  uint8_t n = ticks.load();
  while (n < 0xFF && !ticks.compare_exchange_weak(n, static_cast<uint8_t>(n + 1))) {
  }
  if (n < 0xFF) ++n;
  if (n > kTuningSilentTicksMax && tuning_session.hooks.close_client)
    tuning_session.hooks.close_client();
}

void tuning_session_end() {
  tuning_xfer_reset();
  tuning_session.active.store(0);
  if (port_state.heartbeat) {
    tuning_session.silent_ticks.store(0);
    os_timer_stop(&port_state.heartbeat);
  }
  if (tuning_session.hooks.set_trace_mode) tuning_session.hooks.set_trace_mode(0, 0, 0);
}
