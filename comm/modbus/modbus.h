#pragma once

// Modbus channels: one per channel element (and one per accepted TCP slave
// connection). A master channel sends one request at a time and queues the
// others; answers travel to the request element's task as invoke messages.

#include <cstdint>

#include "comm/serial/serial.h"
#include "comm/socket/socket.h"
#include "elements/modbus_elems.h"
#include "platform/os_buffer.h"
#include "platform/os_queue.h"
#include "platform/os_time.h"

constexpr uint32_t kMbPendingMax = 128;

struct ModbusChannel {
  OsCountdown response;  // runs while a request is outstanding (or served)
  uint16_t timeout;      // ms
  OsQueue* pending;      // masters: item the request element, payload its frame
  OsBuffer rx;
  OsBuffer tx;
  SocketRecord* sock;  // 109, 112 and accepted connections
  UartPort* uart;      // 105, 113
  ModbusChannelElem* elem;
  ModbusRequestElem* awaiting;
  // UDP slave: the last sender's address; TCP slave listener: the connection
  // channel being served; connection channel: its listener channel.
  void* peer;
  uint8_t rx_overflow;  // RTU: the frame being collected outgrew any Modbus frame
};

// Largest RTU frame: address, PDU of at most 253 bytes, CRC.
constexpr uint32_t kMbRtuFrameMax = 256;

// Invoke payload of codes 202 (data) and 203 (exception).
struct ModbusResult {
  ModbusRequestElem* request;
  uint16_t count;  // byte count (202) or exception code (203)
  uint8_t* data;   // heap copy of the answer's data bytes, owned by the receiver
};

// Every channel, made by mb_start and destroyed by mb_stop.
extern OsList* mb_channels;

// Called by the system start after the tag space is built and before the
// execution tasks start (not in project-file mode), and by the orderly stop
// after evnCompletion is set.
void mb_start();
void mb_stop();

uint8_t mb_master_send(TagHeader* request, ModbusChannel* channel);
uint8_t mb_master_result(uint8_t task, uint8_t code, uint32_t size, void* payload);

void mb_tcp_master_event(SocketRecord* rec, SocketEventInfo* info);
void mb_udp_master_event(SocketRecord* rec, SocketEventInfo* info);
void mb_serial_event(UartEvent* event, void* channel);

// Frame builders and the answer check, shared by the master paths and tests.
// Build the request of the element into out for the channel kind; false when
// the function has no frame.
enum ModbusFraming : uint8_t { kMbFrameTcp = 0, kMbFrameRtu = 1 };
bool mb_build_request(const ModbusRequestElem* request, ModbusFraming framing, OsBuffer* out);
// Checks a received answer against the request and posts the result; true
// when it was accepted (data or exception).
bool mb_master_parse(ModbusChannel* channel, const uint8_t* frame, uint32_t length, ModbusFraming framing);

// After a whole frame (accepted or not): the oldest queued frame goes out,
// or the channel becomes idle. Called under mutModbus.
void mb_master_send_next(ModbusChannel* channel);

// Served by the slave side (comm/modbus/slave.cpp).
void mb_tcp_slave_accept(SocketRecord* rec, SocketEventInfo* info);
void mb_udp_slave_event(SocketRecord* rec, SocketEventInfo* info);
void mb_rtu_slave_request(ModbusChannel* channel, const uint8_t* bytes, uint32_t length);
