#include "comm/socket/log_target.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

LogTarget log_target{nullptr, 0, nullptr, {}, -1};

// Under the log lock (the log's sender).
[[nodiscard]] uint8_t log_send(const char* data, uint32_t len) {
  if (log_target.fd <= 0) return 0;
  // A failed send is neither repeated nor reported.
  sendto(log_target.fd, data, len, MSG_NOSIGNAL, &log_target.destination.sa,
         sizeof(log_target.destination.in4));
  return 1;
}

}  // namespace

void dbg_set_target(const char* host, uint16_t port, DbgModeCallback on_mode_change) {
  OsMutexGuard lock(dbg_lock());
  dbg_force_all = 0;
  dbg_set_mode_callback(on_mode_change);
  log_target.port = port;
  log_target.host = host;
  sock_addr_from_text(kSockFamilyIpv4, port, host, 0, &log_target.destination);
}

uint8_t dbg_open_socket() {
  {
    OsMutexGuard lock(dbg_lock());
    if (log_target.socket) return 1;
    if (log_target.port == 0 || !log_target.host || !log_target.host[0]) return 0;
  }
  // Opened without the log lock: whoever holds mutexSocket may be logging.
  SocketConfig cfg;
  sock_cfg_init(kSockFamilyIpv4, kSockUdp, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, &cfg);
  SocketRecord* rec = sock_open(&cfg, nullptr);
  if (!rec) return 0;
  sock_set_tx_block_size(rec, 0);
  int fd;
  {
    OsMutexGuard lock(&mutexSocket);
    fd = fcntl(rec->fd, F_DUPFD_CLOEXEC, 3);
  }
  uint8_t open = 0;
  if (fd >= 0) {
    OsMutexGuard lock(dbg_lock());
    if (!log_target.socket) {
      log_target.socket = rec;
      log_target.fd = fd;
      dbg_set_sender(log_send);
      return 1;
    }
    open = 1;  // another caller opened it meanwhile
    close(fd);
  }
  sock_close(rec);
  return open;
}

uint8_t dbg_close_socket() {
  SocketRecord* rec;
  {
    OsMutexGuard lock(dbg_lock());
    rec = log_target.socket;
    if (!rec) return 0;
    log_target.socket = nullptr;
    close(log_target.fd);
    log_target.fd = -1;
  }
  // Closed without the log lock: sock_close takes mutexCallCB, and a callback
  // that logs while holding it would otherwise wait for us for ever.
  sock_close(rec);
  return 1;
}
