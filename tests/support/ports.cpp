/*
 * Finds free loopback ports by letting the kernel choose one, and probes ports by connecting to
 * them. A found port is not reserved: its socket is closed before the number is returned, so the
 * caller should bind it soon.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace support {
namespace {

uint16_t free_port(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof(a);
  // The port in a is still 0, which asks the kernel to pick; getsockname then writes the chosen
  // one into a.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0;
  close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

}  // namespace

uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

uint16_t other_free_tcp_port(std::initializer_list<uint16_t> taken) {
  for (int i = 0; i < 20; ++i) {
    const uint16_t p = free_tcp_port();
    // A failed try gives 0 and counts as a clash, so it is repeated.
    bool clash = p == 0;
    for (uint16_t t : taken) clash = clash || p == t;
    if (!clash) return p;
  }
  return 0;
}

int tcp_connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
  close(fd);
  return -1;
}

bool port_accepts(uint16_t port) {
  const int fd = tcp_connect(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace support
