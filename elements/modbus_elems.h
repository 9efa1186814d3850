#pragma once

// The records that the Modbus elements and the Modbus communications share:
// the channel elements' settings, the request head that request and area
// elements begin with, and the data blocks kept in wire byte order. The
// communications fill the blocks on the element's own task thread.

#include <cstddef>
#include <cstdint>

#include "core/tag_model.h"

// ---- channel elements ----

// Type 109: TCP or UDP master.
struct ModbusTcpMasterElem {
  TagHeader head;
  const char* host;  // address text or host name, in place in the image
  uint16_t port;
  uint8_t udp;  // 0 TCP, 1 UDP
  uint16_t timeout;  // ms
};

// Type 112: TCP or UDP slave.
struct ModbusTcpSlaveElem {
  TagHeader head;
  uint16_t port;
  uint8_t udp;
  uint8_t max_conn;  // at least 1
  uint16_t timeout;  // ms
};

// Types 105 (RTU master) and 113 (RTU slave).
struct ModbusRtuElem {
  TagHeader head;
  const char* device;
  uint8_t data_bits;
  uint8_t parity;     // index: 0 "none", 1 "even", 2 "odd"
  uint8_t stop_bits;  // index: 0 "1", 1 "1,5", 2 "2"
  uint8_t baud;       // index into the baud table
  uint16_t timeout;   // ms, master only
  uint8_t gap_ms;     // 0: gap counts characters, else ms
  uint16_t gap;
  uint8_t rts;
};

// Any of the four: the communications look at head.type->code first.
using ModbusChannelElem = TagHeader;

// ---- data blocks ----

struct ModbusRegBlock {
  uint16_t start;
  uint16_t quantity;
  uint8_t* regs;  // 2 * quantity bytes, each register high byte first
};

struct ModbusBitBlock {
  uint16_t start;
  uint16_t quantity;
  uint16_t byte_count;  // quantity / 8 rounded up
  uint8_t* bits;        // block bit k in byte k / 8, bit k % 8
};

// ---- request and area elements ----

struct ModbusChannel;  // comm/modbus/modbus.h

// The channel's send function: 1 sent, queued or dropped; 0 nothing done.
using ModbusSendFn = uint8_t (*)(TagHeader* request, ModbusChannel* channel);

struct ModbusRequest {
  uint8_t unit_id;
  uint8_t function;
  uint8_t status;
  uint8_t result;      // 0 after data, else the last exception code
  uint8_t unanswered;  // sends since the last answer
  uint8_t retry_limit;
  ModbusSendFn send;  // master channels only
  ModbusChannel* channel;
};

// Every request and area element begins with this.
struct ModbusRequestElem {
  TagHeader head;
  ModbusRequest req;
};

struct ModbusReadBitsElem {  // 120, function 1 or 2
  TagHeader head;
  ModbusRequest req;
  ModbusBitBlock read;
  uint16_t last_crc;
};

struct ModbusReadRegsElem {  // 108, function 3 or 4
  TagHeader head;
  ModbusRequest req;
  ModbusRegBlock read;
  uint16_t last_crc;
};

struct ModbusRwRegsElem {  // 106, function 23
  TagHeader head;
  ModbusRequest req;
  ModbusRegBlock read;
  uint16_t last_crc;
  ModbusRegBlock write;
};

struct ModbusWriteBitsElem {  // 119, function 15
  TagHeader head;
  ModbusRequest req;
  uint8_t only_on_write;
  ModbusBitBlock write;
};

struct ModbusWriteRegsElem {  // 107, function 16
  TagHeader head;
  ModbusRequest req;
  uint8_t only_on_write;
  ModbusRegBlock write;
};

struct ModbusSlaveAreaElem {  // 116, function 3 or 4
  TagHeader head;
  ModbusRequest req;
  ModbusRegBlock block;
};

struct ModbusSlaveWriteAreaElem {  // 115, function 16
  TagHeader head;
  ModbusRequest req;
  ModbusRegBlock block;
  uint16_t last_crc;
};

struct ModbusSlaveRwAreaElem {  // 114, function 23
  TagHeader head;
  ModbusRequest req;
  ModbusRegBlock write;  // written by the remote master
  uint16_t last_crc;
  ModbusRegBlock read;  // read by the remote master
};

static_assert(offsetof(ModbusRequestElem, req) == offsetof(ModbusReadBitsElem, req));
static_assert(offsetof(ModbusRequestElem, req) == offsetof(ModbusRwRegsElem, req));
static_assert(offsetof(ModbusRequestElem, req) == offsetof(ModbusSlaveRwAreaElem, req));

// The blocks of a master request by its function code, none when the
// function has no such block. The request's type is told by its function.
ModbusBitBlock* mb_request_read_bits(ModbusRequestElem* elem);
ModbusRegBlock* mb_request_read_regs(ModbusRequestElem* elem);
ModbusBitBlock* mb_request_write_bits(ModbusRequestElem* elem);
ModbusRegBlock* mb_request_write_regs(ModbusRequestElem* elem);

// ---- shared helpers ----

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF, no final XOR) over every
// byte given; RTU frames carry it low byte first.
uint16_t mb_crc16(const uint8_t* bytes, uint32_t length);

// True for the channel types 105, 109, 112 and 113.
bool mb_is_channel_elem(const TagHeader* tag);

// The next link after `from` (the start when none) that leaves output 1 of
// the channel element, wrapping round; `from` itself when a full turn finds
// no other; none when the element has no outgoing link.
Link* mb_next_request(const TagHeader* channel_elem, const Link* from);

// Registrations (elements/registry.cpp lists them in their order).
void elem_mb_rtu_master_register();
void elem_mb_tcp_master_register();
void elem_mb_tcp_slave_register();
void elem_mb_rtu_slave_register();
