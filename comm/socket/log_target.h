#pragma once

// The network log target: the project's system element may name a numeric
// IPv4 address and UDP port; every log message then leaves as one datagram.

#include <cstdint>

#include "comm/socket/socket.h"
#include "core/log.h"

struct LogTarget {
  const char* host;  // lives in the project image, not copied
  uint16_t port;
  SocketRecord* socket;
  SocketAddr destination;
  // The log path sends on its own duplicate of the socket's descriptor under
  // the log lock alone, so logging never waits for the socket locks.
  int fd;
};

void dbg_set_target(const char* host, uint16_t port, DbgModeCallback on_mode_change);
[[nodiscard]] uint8_t dbg_open_socket();
uint8_t dbg_close_socket();
