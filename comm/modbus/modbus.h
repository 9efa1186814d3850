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

enum ModbusFraming : uint8_t { kMbFrameTcp = 0, kMbFrameRtu = 1 };

// Largest MBAP frame: the 6-byte head, the unit id and a PDU of 253 bytes.
constexpr uint32_t kMbTcpFrameMax = 6 + 1 + 253;

// A TCP frame collected across data events: the bytes so far and the limit
// by which the rest must have come.
struct ModbusCollect {
  uint8_t bytes[kMbTcpFrameMax];
  uint16_t held;
  OsCountdown limit;
};

// A received frame as the transport hands it over; valid until release.
struct ModbusFrame {
  const uint8_t* bytes;
  uint32_t length;
  SocketAddr from;  // UDP: the sender
};

enum ModbusRx : uint8_t {
  kMbRxNone = 0,   // no whole frame yet
  kMbRxWhole = 1,  // *frame holds one
  kMbRxCut = 2,    // a TCP frame cut short or impossible: drop the connection
};

struct ModbusChannel;

// One per transport, chosen when the channel starts.
struct ModbusTransport {
  ModbusFraming framing;
  // Puts one frame on the wire whole (to: the UDP destination); bytes sent,
  // 0 or -1 when nothing went.
  int32_t (*send)(ModbusChannel* ch, SocketRecord* rec, const uint8_t* frame, uint32_t length,
                  const SocketAddr* to);
  // The next whole frame received on rec, taking only what is there: a TCP
  // frame is collected in the channel across calls, a UDP datagram is read
  // in place, an RTU frame is what the serial events collected.
  ModbusRx (*receive)(ModbusChannel* ch, SocketRecord* rec, ModbusFrame* frame);
  // The frame that receive gave is done with.
  void (*release)(ModbusChannel* ch, SocketRecord* rec);
};

extern const ModbusTransport kMbTransportTcp;
extern const ModbusTransport kMbTransportUdp;
extern const ModbusTransport kMbTransportRtu;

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
  uint8_t master;       // 105, 109
  const ModbusTransport* transport;  // none: no frame can go out
  ModbusCollect collect;             // TCP
};

// Bytes of the MBAP head.
constexpr uint32_t kMbapHead = 6;

// Largest RTU frame: address, PDU of at most 253 bytes, CRC.
constexpr uint32_t kMbRtuFrameMax = 256;

// Invoke payload of codes 202 (data) and 203 (exception).
struct ModbusResult {
  ModbusRequestElem* request;
  uint16_t count;  // byte count (202) or exception code (203)
  uint8_t* data;   // heap copy of the answer's data bytes, owned by the receiver
};

// Takes mutModbus for a socket data callback. The data events of Modbus
// sockets run at once on the select thread, with mutexSocket held, where
// mutModbus may only be tried (other threads take it before mutexSocket);
// when it is taken, the event goes to the event thread instead: false.
[[nodiscard]] bool mb_data_lock(SocketRecord* rec);

// Every channel, made by mb_start and destroyed by mb_stop.
extern OsList* mb_channels;

// Called by the system start after the tag space is built and before the
// execution tasks start (not in project-file mode), and by the orderly stop
// after evnCompletion is set.
void mb_start();
void mb_stop();

[[nodiscard]] uint8_t mb_master_send(TagHeader* request, ModbusChannel* channel);
[[nodiscard]] uint8_t mb_master_result(uint8_t task, uint8_t code, uint32_t size, void* payload);

void mb_tcp_master_event(SocketRecord* rec, SocketEventInfo* info);
void mb_udp_master_event(SocketRecord* rec, SocketEventInfo* info);
void mb_serial_event(UartEvent* event, void* channel);

// Frame builders and the answer check, shared by the master paths and tests.
// Build the request of the element into out for the channel kind; false when
// the function has no frame.
[[nodiscard]] bool mb_build_request(const ModbusRequestElem* request, ModbusFraming framing, OsBuffer* out);
// Checks a received answer against the request and posts the result; true
// when it was accepted (data or exception).
[[nodiscard]] bool mb_master_parse(ModbusChannel* channel, const uint8_t* frame, uint32_t length,
                                   ModbusFraming framing);
// True when an MBAP answer carries another transaction id than the awaited
// request's: a stale answer, which must not advance the channel.
bool mb_master_stale(const ModbusChannel* channel, const uint8_t* frame, uint32_t length);

// After a whole frame (accepted or not): the oldest queued frame goes out,
// or the channel becomes idle. Called under mutModbus.
void mb_master_send_next(ModbusChannel* channel);

// Served by the slave side (comm/modbus/slave.cpp).
void mb_tcp_slave_accept(SocketRecord* rec, SocketEventInfo* info);
void mb_udp_slave_event(SocketRecord* rec, SocketEventInfo* info);
void mb_rtu_slave_request(ModbusChannel* channel, const uint8_t* bytes, uint32_t length);
