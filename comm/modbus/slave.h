#pragma once

// The Modbus slave's request parser, checks and reply, for the socket and
// serial callbacks in comm/modbus/slave.cpp and for tests.

#include <cstdint>
#include <span>

#include "comm/modbus/modbus.h"

// Results of the checks; the exception codes are the wire's.
constexpr uint8_t kMbPosted = 0;
constexpr uint8_t kMbExFunction = 1;  // function not served
constexpr uint8_t kMbExAddress = 2;   // range not in the area
constexpr uint8_t kMbExValue = 3;     // bad quantity or byte count
constexpr uint8_t kMbExMemory = 4;    // out of memory
constexpr uint8_t kMbIgnored = 0xFF;  // body shorter than it announces: no reply

// Where the reply of one request goes. A TCP request names the connection it
// came from and a UDP request its sender, each with the number its channel
// gave it, so a reply that outlived its request is not sent to another
// master.
struct MbSlaveRoute {
  ModbusChannel* channel;  // the channel that took the request
  ModbusChannel* conn;     // TCP: the connection channel, else none
  uint32_t serial;         // TCP and UDP: the request's number on its channel
  SocketAddr to;           // UDP: the sender
  ModbusFraming framing;
};

// Invoke payload of code 204. The copy is the request body from its first
// field on: 3, 4 {start, quantity}; 16 {start, quantity, byte count,
// registers}; 23 {read start, read quantity, write start, write quantity,
// byte count, registers}. The receiving task frees it.
struct ModbusSlaveRequest {
  uint32_t tid;  // the request's two bytes as received; 0 for RTU
  ModbusRequestElem* area;
  uint32_t length;
  uint8_t* copy;
  MbSlaveRoute route;
};

// A request frame's fields; body is a view into the frame, without the CRC.
struct MbSlaveFrame {
  uint16_t tid;
  uint8_t unit;
  uint8_t function;
  std::span<const uint8_t> body;
};

// Checks the frame's form (MBAP: at least 8 bytes, protocol 0, length field
// + 6 = frame length; RTU: at least 4 bytes and the CRC).
[[nodiscard]] bool mb_slave_parse(std::span<const uint8_t> frame, ModbusFraming framing, MbSlaveFrame* out);

// Check the body against the area and post it to the area's task: kMbPosted,
// an exception code or kMbIgnored.
[[nodiscard]] uint8_t mb_slave_check_read(const MbSlaveRoute& route, uint32_t tid, ModbusRequestElem* area,
                                          std::span<const uint8_t> body);
[[nodiscard]] uint8_t mb_slave_check_write(const MbSlaveRoute& route, uint32_t tid, ModbusRequestElem* area,
                                           std::span<const uint8_t> body);
[[nodiscard]] uint8_t mb_slave_check_rw(const MbSlaveRoute& route, uint32_t tid, ModbusRequestElem* area,
                                        std::span<const uint8_t> body);

// Serves one frame on a slave channel: the area search, the post or the
// exception reply. Called under mutModbus.
void mb_slave_serve(ModbusChannel* channel, const MbSlaveRoute& route, std::span<const uint8_t> frame);
void mb_tcp_slave_request(ModbusChannel* channel, const uint8_t* frame, uint32_t length);

// The handler exsys_invoke runs in the area's task (code 204): 0 done, 255
// when the system stops or there is no payload.
[[nodiscard]] uint8_t mb_slave_reply(uint8_t task, uint8_t code, uint32_t size, void* payload);

// Once a TCP listener or UDP channel is free again: the request that waited
// longest for it is served. Under mutModbus.
void mb_slave_take_next(ModbusChannel* channel);

// Callback of an accepted TCP slave connection (events 8 data, 32 closed).
void mb_tcp_slave_conn_event(SocketRecord* rec, SocketEventInfo* info);
