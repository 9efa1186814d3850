#pragma once

#include <cstdint>
#include <initializer_list>

namespace support {

// A loopback port that was free a moment ago (bound to 0 and read back); 0
// when no socket could be had.
[[nodiscard]] uint16_t free_tcp_port();
[[nodiscard]] uint16_t free_udp_port();
// A free TCP port that is none of taken; 0 when 20 tries found none.
[[nodiscard]] uint16_t other_free_tcp_port(std::initializer_list<uint16_t> taken);

// A blocking TCP connection to 127.0.0.1:port (close-on-exec), or -1.
[[nodiscard]] int tcp_connect(uint16_t port);
// True when something accepts a TCP connection on 127.0.0.1:port.
[[nodiscard]] bool port_accepts(uint16_t port);

}  // namespace support
