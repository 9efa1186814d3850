#pragma once

// The tuning port: the TCP listener the engineering tool connects to. One
// client at a time; its bytes are gathered into whole frames for
// tuning_dispatch, a heartbeat drops a silent client, and the end of a
// session leaves no transfer and no trace behind.

#include <cstdint>

#include "comm/socket/socket.h"
#include "comm/tuning/protocol.h"
#include "platform/os_thread.h"

constexpr uint16_t kTuningDefaultPort = 12000;
constexpr uint32_t kTuningListenRetryMs = 5000;
constexpr uint32_t kTuningHeartbeatFirstMs = 10;
constexpr uint32_t kTuningHeartbeatMs = 1000;
constexpr uint8_t kTuningSilentTicksMax = 10;  // dropped above this

// What the socket has not taken yet waits here for the next write; a tool
// that falls this far behind loses its session instead of holding a sender.
constexpr uint32_t kTuningOutBuffer = 256 * 1024;

// Sets the tuning-only flag, installs the hooks, empties the reassembly
// buffer and starts "turning_socket_task", which opens the listener on port.
// services gives the run-time's hooks (read file .. project information);
// send and close client are the port's own. Every other entry must be set.
[[nodiscard]] OsThread tuning_port_start(uint8_t tuning_only, uint16_t port, const TuningHooks& services);

// The tuning-only flag, for the stored-file mapping.
uint8_t tuning_port_tuning_only();

// The open listener, none until the port thread has opened it.
SocketRecord* tuning_port_listener();

void* tuning_port_thread(void* arg);
void tuning_on_connection(SocketRecord* listener, SocketEventInfo* info);
void tuning_on_receive(SocketRecord* client, SocketEventInfo* info);

// The send hook: queues the frames behind what still waits and writes as much
// as the socket takes, never waiting; length 0 only writes what waits. 0, or
// 0x80 when the frames do not fit in the waiting room or the socket fails
// (the client is then dropped). Nothing goes to a client no longer registered.
[[nodiscard]] int32_t tuning_client_write(uint16_t length, const uint8_t* frame);
// The close-client hook: drops the registered client's connection.
int32_t tuning_close_client();

void tuning_heartbeat_start();
void tuning_heartbeat_tick();
void tuning_session_end();

// Test seam: the listener's local address (nullptr: any) and the heartbeat
// period, so the silent-client drop takes a fraction of a second.
struct TuningPortSeam {
  const char* local_addr = nullptr;
  uint32_t heartbeat_ms = kTuningHeartbeatMs;
};
void tuning_port_set_seam(const TuningPortSeam& seam);
