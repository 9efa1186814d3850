// TLS for the socket service: client contexts, handshakes on threads of their
// own, and reads and writes through a session.

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/error-ssl.h>
#include <wolfssl/wolfcrypt/ecc.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "comm/socket/socket.h"
#include "comm/socket/socket_internal.h"
#include "core/log.h"

namespace {

std::once_flag tls_init_once;

WOLFSSL_METHOD* sock_tls_method(int version) {
  switch (version) {
    case kTlsV12:
      return wolfTLSv1_2_client_method();
    case kTlsV11:
      return wolfTLSv1_1_client_method();
#ifdef WOLFSSL_ALLOW_TLSV10
    case kTlsV10:
      return wolfTLSv1_client_method();
#endif
#ifdef WOLFSSL_ALLOW_SSLV3
    case kSslV3:
      return wolfSSLv3_client_method();
#endif
    default:
      return nullptr;
  }
}

bool has_method(int version) {
  switch (version) {
    case kTlsV12:
    case kTlsV11:
      return true;
#ifdef WOLFSSL_ALLOW_TLSV10
    case kTlsV10:
      return true;
#endif
#ifdef WOLFSSL_ALLOW_SSLV3
    case kSslV3:
      return true;
#endif
    default:
      return false;
  }
}

void set_blocking(int fd, bool blocking) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return;
  fcntl(fd, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

// A handshake runs on its own duplicate of the descriptor and its own session:
// whatever the record does meanwhile (abandon, close, reuse of the slot), the
// thread never touches a descriptor or a session that someone else freed.
struct Handshake {
  SocketRecord* rec;
  uint32_t generation;
  uint8_t serial;
  bool server;
  int fd;
  WOLFSSL* ssl;
  int error;       // the library's error of a failed handshake
  char peer[64];   // client: the host name or address the certificate must name
};

// The broker's name as the project gives it: the host name, or the address
// as text. Empty when neither is known.
void expected_peer(const SocketRecord* rec, char* out, size_t n) {
  out[0] = '\0';
  if (rec->cfg.host_name) {
    std::snprintf(out, n, "%s", rec->cfg.host_name);
    return;
  }
  const int af = rec->cfg.family == kSockFamilyIpv6 ? AF_INET6 : AF_INET;
  if (!inet_ntop(af, rec->cfg.remote_addr, out, static_cast<socklen_t>(n))) out[0] = '\0';
}

bool is_address(const char* text) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, text, &a4) == 1 || inet_pton(AF_INET6, text, &a6) == 1;
}

// The chain check alone accepts any certificate the CA ever issued: the
// server's certificate must also name the broker. An address is matched
// against the IP entries of the subject alternative names, a host name
// against the DNS entries, and against the common name only when the
// certificate has no such entries.
[[nodiscard]] bool require_peer_name(WOLFSSL* ssl, const char* peer) {
  if (!peer[0]) return false;
  if (is_address(peer)) {
    WOLFSSL_X509_VERIFY_PARAM* param = wolfSSL_get0_param(ssl);
    return param && wolfSSL_X509_VERIFY_PARAM_set1_ip_asc(param, peer) == WOLFSSL_SUCCESS;
  }
  return wolfSSL_check_domain_name(ssl, peer) == WOLFSSL_SUCCESS;
}

void* handshake_main(void* arg) {
  auto* hs = static_cast<Handshake*>(arg);
  if (hs->server)
    sock_tls_accept_thread(hs);
  else
    sock_tls_connect_thread(hs);
  delete hs;
#if defined(HAVE_ECC) && defined(FP_ECC)
  // The library keeps a fixed-point cache per thread; this thread ends now.
  wc_ecc_fp_free();
#endif
  return nullptr;
}

[[nodiscard]] bool start_handshake(SocketRecord* rec, bool server, const char* name, const void* name_owner) {
  if (!rec->tls.ctx || rec->fd <= 0) return false;
  int dup = fcntl(rec->fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return false;
  WOLFSSL* ssl = wolfSSL_new(rec->tls.ctx);
  if (!ssl || wolfSSL_set_fd(ssl, dup) != 1) {
    if (ssl) wolfSSL_free(ssl);
    close(dup);
    return false;
  }
  wolfSSL_SetIOWriteFlags(ssl, MSG_NOSIGNAL);
  char peer[64];
  expected_peer(rec, peer, sizeof(peer));
  if (!server && !require_peer_name(ssl, peer)) {
    wolfSSL_free(ssl);
    close(dup);
    return false;
  }
  rec->conn_state = kConnHandshake;
  os_countdown_start(kStepLimitMs, &rec->activity);
  rec->handshake_serial++;
  auto* hs = new Handshake{rec, rec->generation, rec->handshake_serial, server, dup, ssl, 0, {}};
  std::memcpy(hs->peer, peer, sizeof(peer));
  char tname[48];
  os_thread_name_p(tname, name, name_owner);
  OsThread t = os_thread_start(tname, 2048, os_prio_max(), handshake_main, hs);
  if (!t) {
    wolfSSL_free(ssl);
    close(dup);
    delete hs;
    rec->conn_state = server ? kConnNone : kConnIdle;
    return false;
  }
  os_thread_detach(t);
  rec->tls.thread = t;
  return true;
}

// Runs the blocking handshake; the 5 s timeouts bound it even when nobody
// abandons it. Answers whether it succeeded; the session is freed otherwise.
[[nodiscard]] bool run_handshake(Handshake* hs) {
  set_blocking(hs->fd, true);
  timeval tv{static_cast<time_t>(kStepLimitMs / 1000), 0};
  setsockopt(hs->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(hs->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int rc = hs->server ? wolfSSL_accept(hs->ssl) : wolfSSL_connect(hs->ssl);
  if (rc != 1) {
    hs->error = wolfSSL_get_error(hs->ssl, rc);
    wolfSSL_free(hs->ssl);
    hs->ssl = nullptr;
  }
  set_blocking(hs->fd, false);
  return hs->ssl != nullptr;
}

// Under mutexSocket: whether the record still waits for this very handshake.
bool still_waiting(const Handshake* hs) {
  const SocketRecord* rec = hs->rec;
  return rec->generation == hs->generation && rec->handshake_serial == hs->serial &&
         rec->fd > 0 && !rec->close_deferred && rec->conn_state == kConnHandshake;
}

// Moves the handshake's descriptor and session into the record.
void hand_over(Handshake* hs) {
  SocketRecord* rec = hs->rec;
  close(rec->fd);
  rec->fd = hs->fd;
  rec->io_serial++;
  rec->tls.session = hs->ssl;
  hs->fd = -1;
  hs->ssl = nullptr;
}

void drop(Handshake* hs) {
  if (hs->ssl) wolfSSL_free(hs->ssl);
  if (hs->fd >= 0) close(hs->fd);
  hs->ssl = nullptr;
  hs->fd = -1;
}

// Says why, by the library's name for it; logged before mutexSocket is taken.
void log_refusal(const Handshake* hs) {
  if (!dbg_error_on()) return;
  char text[WOLFSSL_MAX_ERROR_SZ];
  wolfSSL_ERR_error_string_n(static_cast<unsigned long>(hs->error), text, sizeof(text));
  if (hs->error == DOMAIN_NAME_MISMATCH || hs->error == IPADDR_MISMATCH)
    dbg_printf("SSL server certificate is not issued for %s: %s (%d)\n", hs->peer, text, hs->error);
  else
    dbg_printf("SSL handshake with %s failed: %s (%d)\n", hs->peer, text, hs->error);
}

}  // namespace

SocketTls* sock_tls_client_ctx_mem(int version, const uint8_t* pem, uint32_t len, SocketTls* tls) {
  if (!tls || !has_method(version)) return nullptr;
  std::memset(tls, 0, sizeof(*tls));
  if (!pem || len == 0) return tls;
  std::call_once(tls_init_once, [] { wolfSSL_Init(); });
  WOLFSSL_CTX* ctx = wolfSSL_CTX_new(sock_tls_method(version));
  if (!ctx) return tls;
  if (wolfSSL_CTX_load_verify_buffer(ctx, pem, static_cast<long>(len), WOLFSSL_FILETYPE_PEM) !=
      WOLFSSL_SUCCESS) {
    wolfSSL_CTX_free(ctx);
    return tls;
  }
  // Set once here, not per handshake: the library accepts any server without it.
  wolfSSL_CTX_set_verify(ctx, WOLFSSL_VERIFY_PEER, nullptr);
  tls->ctx = ctx;
  return tls;
}

void sock_tls_free(SocketTls* tls, int32_t type) {
  if (!tls) return;
  // A running handshake owns its session and descriptor and drops its result
  // once it sees the record moved on; its session holds a reference to the context.
  tls->thread = 0;
  if (tls->session) wolfSSL_free(tls->session);
  tls->session = nullptr;
  if (tls->ctx && (type == kSockListener || type == kSockClient)) wolfSSL_CTX_free(tls->ctx);
  tls->ctx = nullptr;
}

bool sock_tls_start_client(SocketRecord* rec) {
  return start_handshake(rec, false, "SockSSLConnect", rec);
}

bool sock_tls_start_server(SocketRecord* rec, const SocketRecord* listener) {
  return start_handshake(rec, true, "SockSSLAccept", listener ? listener : rec);
}

void sock_tls_abandon(SocketRecord* rec) {
  if (!rec->tls.thread) return;
  // Wakes the blocked handshake at once; the thread then drops its result.
  if (rec->fd > 0) shutdown(rec->fd, SHUT_RDWR);
  rec->tls.thread = 0;
  rec->handshake_serial++;
}

void sock_tls_free_session(SocketRecord* rec) {
  if (rec->tls.session) wolfSSL_free(rec->tls.session);
  rec->tls.session = nullptr;
}

bool sock_tls_pending(SocketRecord* rec) {
  return rec->tls.session && wolfSSL_pending(rec->tls.session) > 0;
}

int32_t sock_tls_read(SocketRecord* rec, uint8_t* buf, uint32_t len) {
  int n = wolfSSL_read(rec->tls.session, buf, static_cast<int>(len));
  if (n > 0) return n;
  int err = wolfSSL_get_error(rec->tls.session, n);
  // The library waits for the rest of a record: nothing now, not a loss.
  if (err == WOLFSSL_ERROR_WANT_READ || err == WOLFSSL_ERROR_WANT_WRITE) return 0;
  return -1;
}

int32_t sock_tls_write(SocketRecord* rec, const void* data, uint32_t len) {
  int n = wolfSSL_write(rec->tls.session, data, static_cast<int>(len));
  if (n > 0) return n;
  int err = wolfSSL_get_error(rec->tls.session, n);
  if (err == WOLFSSL_ERROR_WANT_READ || err == WOLFSSL_ERROR_WANT_WRITE) return 0;
  return -1;
}

void sock_tls_connect_thread(void* arg) {
  auto* hs = static_cast<Handshake*>(arg);
  bool ok = run_handshake(hs);
  if (dbg_info_on()) dbg_printf("SSL server %s\n", ok ? "CONNECTED" : "NOT CONNECT");
  if (!ok) log_refusal(hs);
  SockLock lock(&mutexSocket);
  if (!still_waiting(hs)) {
    drop(hs);
    return;
  }
  SocketRecord* rec = hs->rec;
  rec->tls.thread = 0;
  rec->conn_state = kConnIdle;
  if (ok) {
    hand_over(hs);
    sock_make_connected(rec, true);
  } else {
    // The next attempt comes when the countdown started with the handshake runs out.
    drop(hs);
    sock_recreate(rec);
  }
}

void sock_tls_accept_thread(void* arg) {
  auto* hs = static_cast<Handshake*>(arg);
  bool ok = run_handshake(hs);
  SockLock lock(&mutexSocket);
  if (!still_waiting(hs)) {
    drop(hs);
    return;
  }
  SocketRecord* rec = hs->rec;
  rec->tls.thread = 0;
  rec->conn_state = kConnNone;
  if (!ok) {
    drop(hs);
    bool was_connected = rec->connected;
    rec->connected = 0;
    sock_close_fd(rec, was_connected);
    sock_listener_reopen(sock_find_listener(rec->cfg.port));
    return;
  }
  hand_over(hs);
  if (rec->connected) {
    os_countdown_start(sock_svc.idle_ms, &rec->activity);
    sock_set_conn_options(rec);
  } else {
    sock_make_connected(rec, true);
  }
}
