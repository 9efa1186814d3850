#pragma once

// The socket service: the one table of sockets that every network user shares,
// a select thread that connects, accepts and receives into per-socket queues,
// and an event thread that hands what happened to the users' callbacks.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/os_queue.h"
#include "platform/os_thread.h"
#include "platform/os_time.h"

struct WOLFSSL_CTX;
struct WOLFSSL;
struct SocketRecord;
struct SocketEventInfo;

// Address families as the system numbers them.
constexpr int32_t kSockFamilyIpv4 = 2;
constexpr int32_t kSockFamilyIpv6 = 10;

// Socket types of a SocketConfig.
constexpr int32_t kSockUdp = 0;
constexpr int32_t kSockListener = 1;
constexpr int32_t kSockAccepted = 2;
constexpr int32_t kSockClient = 3;

// Connection states of a record.
constexpr int32_t kConnNone = 0;
constexpr int32_t kConnIdle = 1;
constexpr int32_t kConnConnecting = 2;
constexpr int32_t kConnResolving = 3;
constexpr int32_t kConnHandshake = 4;

// Send states of a record.
constexpr int32_t kSendIdle = 1;
constexpr int32_t kSendDone = 2;

// SocketEvent bits, one per callback call.
constexpr uint32_t kSockEvAccepted = 1;
constexpr uint32_t kSockEvAcceptedClosed = 2;
constexpr uint32_t kSockEvConnected = 4;
constexpr uint32_t kSockEvData = 8;
constexpr uint32_t kSockEvSent = 16;
constexpr uint32_t kSockEvClosed = 32;
constexpr uint32_t kSockEvRunning = 64;  // the record's callback is running

// TLS version codes.
constexpr int kTlsV12 = 1;
constexpr int kTlsV11 = 2;
constexpr int kTlsV10 = 3;
constexpr int kSslV3 = 4;

// A socket address with room for IPv6 (28 bytes).
union SocketAddr {
  sockaddr sa;
  sockaddr_in in4;
  sockaddr_in6 in6;
};
static_assert(sizeof(SocketAddr) == 28);

using SocketCallback = void (*)(SocketRecord* rec, SocketEventInfo* info);

struct SocketConfig {
  int32_t family;
  int32_t type;
  int32_t release;  // 1: a closed accepted connection is freed and its listener told (event 2)
  uint16_t port;    // host order
  uint8_t local_addr[16];
  uint8_t remote_addr[16];
  char* host_name;  // heap copy, TCP clients given by name; owned by the record after sock_open
  uint32_t scope_id;
  SocketCallback callback;
  void* user_data;
  uint16_t accepted;  // accepted connections counted against the limit
  uint16_t limit;     // 0: no limit
  uint8_t direct;     // 1: callbacks on the raising thread, with mutexSocket held
};

struct SocketTls {
  WOLFSSL_CTX* ctx;
  WOLFSSL* session;
  OsThread thread;  // the running handshake, 0 when none
};

struct SocketEventInfo {
  uint32_t event;
  uint32_t value;    // event 1: accepted descriptor; event 8: byte count
  void* pointer;     // event 1: accepted-connection template; event 8 direct: the bytes
  SocketAddr peer;
};

struct SocketRecord {
  int32_t fd;  // 0 free slot, -1 in use without a descriptor
  SocketConfig cfg;
  SocketTls tls;
  int32_t connected;
  int32_t conn_state;
  int32_t send_state;
  OsCountdown activity;
  OsCountdown send_timer;
  OsQueue* rx_queue;
  OsQueue* tx_queue;
  uint32_t pending;  // SocketEvent bits waiting for the event thread
  // Bumped each time the slot is freed: whoever comes back to a record after
  // releasing mutexSocket compares it to know the slot was not reused.
  uint32_t generation;
  // Bumped each time the descriptor is closed or replaced.
  uint32_t io_serial;
  uint8_t queued;          // an event-queue entry (or a spilled one) exists for it
  uint8_t close_deferred;  // closed from a direct callback; the event thread frees it
  uint8_t handshake_serial;
  // A client whose peer closed while received bytes still waited for the
  // user: it is lost once the user has taken them (a broker's last answer
  // before it closes, such as a refused CONNACK, is not thrown away), or
  // 5 s later when the user leaves them.
  uint8_t peer_closed;
  // A data callback that set its event code to 0 parks the record: its queued
  // data is not announced again until new data comes, the recall time it gave
  // (kSockParkedRecall) has passed, or sock_unpark.
  uint8_t parked;
  uint8_t recall_due;  // the next event 8 reaches the callback even with nothing queued
  OsCountdown recall;
  // An accepted connection that was lost and whose close event is not yet
  // handled (with release flag 1: until it is freed); no new peer is given to it.
  uint8_t closing;
  // A peer that came back while its slot was closing: the slot takes it the
  // moment the close completes, or closes it when the slot is freed. 0: none.
  int32_t next_fd;
  // A listener at its limit with a peer waiting: the peer is closed when
  // surplus_wait runs out unless a place frees first.
  uint8_t surplus_pending;
  OsCountdown surplus_wait;
  // A listener whose accept found no descriptor left: not watched until
  // accept_pause runs out, since the waiting peer keeps it readable.
  uint8_t accept_paused;
  OsCountdown accept_pause;
};

constexpr uint8_t kSockParked = 1;
constexpr uint8_t kSockParkedRecall = 2;

// Direct flag 2: only the data event of a fresh receive runs at once on the
// select thread (mutexSocket held); every other event, and data offered
// again later, goes through the event thread.
constexpr uint8_t kSockDirectData = 2;

// Configuration builders: fill the caller's config and return it, or nullptr.
SocketConfig* sock_cfg_init(int32_t family, int32_t type, int32_t release, uint16_t port,
                            const char* local, const char* remote, uint32_t scope_id,
                            SocketCallback cb, void* user, SocketConfig* cfg);
[[nodiscard]] SocketConfig* sock_cfg_init_host(int32_t family, int32_t type, int32_t release, uint16_t port,
                                               const char* host, SocketCallback cb, void* user, SocketConfig* cfg);
[[nodiscard]] SocketConfig* sock_cfg_init_addr(int32_t type, int32_t release, uint16_t port, const char* addr,
                                               SocketCallback cb, void* user, SocketConfig* cfg);
SocketConfig* sock_cfg_set_callback(int32_t release, SocketCallback cb, void* user,
                                    SocketConfig* cfg);
SocketConfig* sock_cfg_set_max_conn(uint16_t limit, SocketConfig* cfg);
SocketConfig* sock_cfg_set_direct(uint8_t flag, SocketConfig* cfg);

SocketAddr* sock_addr_from_text(int32_t family, uint16_t port, const char* text, uint32_t scope_id,
                                SocketAddr* out);
SocketAddr* sock_addr_with_port(const SocketConfig* cfg, uint16_t port, SocketAddr* out);

// TLS client context from a PEM CA certificate in memory; the caller tests tls->ctx.
[[nodiscard]] SocketTls* sock_tls_client_ctx_mem(int version, const uint8_t* pem, uint32_t len, SocketTls* tls);
void sock_tls_free(SocketTls* tls, int32_t type);

void sock_init();
[[nodiscard]] int32_t sock_start(int priority, uint32_t depth, uint32_t event_len, uint32_t idle_ms, uint32_t send_ms);
[[nodiscard]] int32_t sock_stop();

// A failed listener or client releases the given tls (zeroed).
[[nodiscard]] SocketRecord* sock_open(const SocketConfig* cfg, SocketTls* tls);
[[nodiscard]] SocketRecord* sock_adopt(const SocketConfig* tmpl, SocketTls* tls, int32_t fd);
[[nodiscard]] int32_t sock_send(SocketRecord* rec, const void* data, uint32_t len);
[[nodiscard]] int32_t sock_send_conn(SocketRecord* rec, const void* data, uint32_t len);
[[nodiscard]] int32_t sock_sendto(SocketRecord* rec, const void* data, uint32_t len, const SocketAddr* to);
[[nodiscard]] int32_t sock_recv_wait(SocketRecord* rec, void* buf, uint32_t* len, uint32_t timeout_ms);
[[nodiscard]] int32_t sock_recv_from_wait(SocketRecord* rec, void* buf, uint32_t* len, SocketAddr* from,
                                          uint32_t timeout_ms);
[[nodiscard]] int32_t sock_recv_bytes(SocketRecord* rec, void* buf, uint32_t count, uint32_t timeout_ms);
[[nodiscard]] int32_t sock_recv_peek(SocketRecord* rec, uint8_t** data, SocketAddr* from);
void sock_set_tx_block_size(SocketRecord* rec, uint32_t chunk);
void sock_drop_connection(SocketRecord* rec);
// A data callback parks its record by setting the event code to 0, and gives
// in the info's value the ms after which it wants event 8 again even when
// nothing new has come (0 for none). This ends the parking: data still
// queued is announced again at once.
void sock_unpark(SocketRecord* rec);
// True inside a direct callback (mutexSocket held: wait for no other lock,
// log nothing).
bool sock_in_direct_callback();
// From a direct data callback: the data event goes to the event thread
// instead, where the callback may wait for its locks and log.
void sock_defer_data(SocketRecord* rec);
void sock_close(SocketRecord* rec);
void sock_close_all();
[[nodiscard]] int32_t sock_locks_check(OsCountdown* countdown);

// Threads and their steps.
void sock_exec_thread(uint32_t number);
[[nodiscard]] int32_t sock_select_pass(uint32_t timeout_ms, uint32_t number);
void sock_event_thread();
void sock_event_dispatch();
void sock_post_event(uint32_t event, SocketRecord* rec, SocketEventInfo* info);
int32_t sock_conn_lost(SocketRecord* rec);
void sock_recv_ready(SocketRecord* rec);
void sock_send_queued(SocketRecord* rec);
void sock_listener_reopen(SocketRecord* listener);
void sock_reject_accepted(uint16_t port, int32_t fd);
// A connection slot whose loss the user has seen: it waits for its peer
// again, or takes the peer that came back meanwhile. Under mutexSocket.
void sock_slot_reopen(SocketRecord* rec);
void sock_set_conn_options(SocketRecord* rec);
void sock_resolve_thread(SocketRecord* rec, uint32_t generation);
// Handshake bodies; each takes the job its start made.
void sock_tls_connect_thread(void* job);
void sock_tls_accept_thread(void* job);

// Set by the system start. Never called now: a listener keeps its socket
// bound while it lives, so it never has to listen again after its limit.
extern void (*sock_restart_hook)();
