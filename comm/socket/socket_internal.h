#pragma once

// State and helpers shared by the socket service's operations, threads and TLS.

#include <deque>
#include <memory>
#include <vector>

#include "comm/socket/socket.h"

constexpr uint32_t kSlotsPerSelectThread = 1024;
constexpr uint32_t kSelectTimeoutMs = 50;
constexpr uint32_t kRecvChunk = 1024;
constexpr uint32_t kEventWaitMs = 50;
constexpr uint32_t kStepLimitMs = 5000;  // connect, resolve, handshake, reconnect pause
// Backlog of a listener: never below its limit, so peers that connect at
// once do not wait for a SYN retransmit.
constexpr int kListenBacklogMin = 64;
// How long a peer beyond a listener's limit waits for a place before it is
// closed: a client that reconnects at once frees its old place meanwhile.
constexpr uint32_t kSurplusWaitMs = 500;
// Most surplus peers closed in one pass.
constexpr int kSurplusClosePerPass = 64;
// Pause of a listener whose accept failed for want of descriptors or memory.
constexpr uint32_t kAcceptPauseMs = 100;
constexpr int kKeepIdle = 5000;
constexpr int kKeepInterval = 15000;
constexpr int kKeepCount = 3;

// Holds a recursive OsMutex for a scope.
class SockLock {
 public:
  explicit SockLock(OsMutex* m) : m_(m) { os_mutex_lock(m_); }
  ~SockLock() {
    if (m_) os_mutex_unlock(m_);
  }
  void release() {
    if (m_) os_mutex_unlock(m_);
    m_ = nullptr;
  }
  SockLock(const SockLock&) = delete;
  SockLock& operator=(const SockLock&) = delete;

 private:
  OsMutex* m_;
};

// What an event-queue entry carries as payload: the record and the generation
// it had when the event was raised, so a reused slot is never served.
struct SockEventRef {
  SocketRecord* rec;
  uint32_t generation;
};

struct SockSpilled {
  SockEventRef ref;
  SocketEventInfo info;
};

struct SockService {
  uint32_t init_count = 0;
  bool started = false;
  OsQueue* events = nullptr;
  uint32_t depth = 0;
  uint32_t idle_ms = 0;
  uint32_t send_ms = 0;
  OsThread event_thread = 0;
  std::vector<OsThread> select_threads;
  SocketEventInfo info{};
  // Slots are separate heap blocks so a record's address never changes.
  std::vector<std::unique_ptr<SocketRecord>> table;
  // Entries that found the event queue full wait here, in order, until it has room.
  std::deque<SockSpilled> spilled;
  // Records closed from direct callbacks, freed by the event thread in lock order.
  std::vector<SockEventRef> deferred;
  // Some record may wait for its recall time (a hint: cleared by the scan
  // that finds none).
  bool recall_armed = false;
  // Wakes the select thread out of its wait when a socket joins the table,
  // so a new connection is served at once, not after the rest of the wait.
  int wake_fd = -1;
};

extern SockService& sock_svc;

// What the service keeps per thread.
struct SockThreadState {
  // Set while a direct callback runs on this thread (mutexSocket held).
  int direct_depth = 0;
  // The descriptor of the event 1 whose callback runs on this thread, and whether it was adopted.
  int32_t accept_fd = -1;
  bool accept_taken = false;
};

// This thread's state. Reached through a function, never as an extern
// thread_local: GCC 12 at -O2 with -fsanitize=null tests such a variable's
// address with the flags of `add x@gottpoff(%rip),%reg`, and the linker's
// TLS relaxation turns that add into a `lea`, which sets no flags; the test
// then reads stale flags and reports a store to a null pointer.
SockThreadState& sock_thread();

// All of these run under mutexSocket.
[[nodiscard]] int32_t sock_new_fd(int32_t family, bool stream);
[[nodiscard]] int32_t sock_bind(int32_t fd, int32_t family, const uint8_t* addr, uint16_t port, uint32_t scope_id);
[[nodiscard]] int32_t sock_make_listener(const SocketConfig* cfg);
[[nodiscard]] int32_t sock_make_client_fd(const SocketConfig* cfg);
void sock_recreate(SocketRecord* rec);
void sock_close_fd(SocketRecord* rec, bool abortive);
void sock_close_queues(SocketRecord* rec);
void sock_close_locked(SocketRecord* rec);
[[nodiscard]] SocketRecord* sock_slot_alloc();
void sock_slot_free(SocketRecord* rec);
SocketRecord* sock_find_listener(uint16_t port);
bool sock_fd_held(int32_t fd);
socklen_t sock_addr_len(int32_t family);
void sock_make_connected(SocketRecord* rec, bool raise_connected);
void sock_connect_start(SocketRecord* rec);
void sock_resolve_start(SocketRecord* rec);
void sock_build_template(const SocketRecord* listener, const SocketAddr* peer, SocketConfig* out);
void sock_events_refill();
void sock_run_deferred();
void sock_wake();

// TLS steps, under mutexSocket.
[[nodiscard]] bool sock_tls_start_client(SocketRecord* rec);
// The thread is named after the listener when a connection slot takes a peer.
[[nodiscard]] bool sock_tls_start_server(SocketRecord* rec, const SocketRecord* listener);
void sock_tls_abandon(SocketRecord* rec);
bool sock_tls_pending(SocketRecord* rec);
// A TLS read: bytes, 0 nothing now, -1 loss.
[[nodiscard]] int32_t sock_tls_read(SocketRecord* rec, uint8_t* buf, uint32_t len);
[[nodiscard]] int32_t sock_tls_write(SocketRecord* rec, const void* data, uint32_t len);
void sock_tls_free_session(SocketRecord* rec);

