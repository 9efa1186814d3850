// Modbus slave: requests of remote masters on TCP, UDP and RTU slave
// channels are matched to a register area linked from the channel element,
// checked against it and handed to the area's task (invoke 204), which reads
// or writes the registers and sends the reply. Refused requests are answered
// with an exception at once on the receiving thread.

#include "comm/modbus/slave.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <arpa/inet.h>

#include "core/byte_cursor.h"
#include "core/exsys.h"
#include "core/log.h"
#include "elements/elem_code.h"
#include "platform/os_thread.h"

namespace {

constexpr uint8_t kMbException = 0x80;
constexpr uint16_t kMaxReadRegisters = 125;
constexpr uint16_t kMaxWriteRegisters = 121;
constexpr uint16_t kMaxRwRegisters = 118;

// A connection channel: the channel the socket service's user data names,
// the number of the request it sent last, its peer, and whether a whole
// request of it waits for the busy listener (and since when, for the turn).
struct SlaveConn {
  ModbusChannel ch;
  uint32_t serial;
  SocketAddr peer;
  uint32_t waiting;  // 0: none; else the order in which it began to wait
};
static_assert(offsetof(SlaveConn, ch) == 0, "listed and freed as a ModbusChannel");

// Every request taken by a TCP listener or UDP channel gets a number; a reply
// goes out only while the number is still its channel's current one, so a
// reply that comes after a newer request was taken never reaches the newer
// request's master. All under mutModbus.
uint32_t g_serial = 0;
std::vector<std::pair<const ModbusChannel*, uint32_t>> g_current;

uint32_t serial_take(const ModbusChannel* ch) {
  const uint32_t s = ++g_serial;
  for (auto& [channel, current] : g_current)
    if (channel == ch) {
      current = s;
      return s;
    }
  g_current.emplace_back(ch, s);
  return s;
}

bool serial_current(const ModbusChannel* ch, uint32_t s) {
  for (const auto& [channel, current] : g_current)
    if (channel == ch) return current == s;
  return false;
}

uint8_t kind_of(const TagHeader* tag) {
  return tag != nullptr && tag->type != nullptr ? static_cast<uint8_t>(tag->type->code) : 0;
}

// Puts the frame in ch->tx onto the route's transport.
void route_send(const MbSlaveRoute& route, ModbusChannel* ch) {
  uint32_t length = 0;
  const uint8_t* frame = os_buf_unread(&ch->tx, &length);
  if (frame == nullptr || length == 0 || ch->transport == nullptr) return;
  if (route.framing == kMbFrameRtu)
    ch->transport->send(ch, nullptr, frame, length, nullptr);
  else if (route.conn != nullptr)
    ch->transport->send(ch, route.conn->sock, frame, length, nullptr);
  else if (ch->transport == &kMbTransportUdp)
    ch->transport->send(ch, ch->sock, frame, length, &route.to);
}

// The reply writers answer false when the buffer could not grow: a frame
// with a byte missing is never sent.
[[nodiscard]] bool put_u8(OsBuffer* b, uint8_t v) { return os_buf_append(b, &v, 1) != 0; }
[[nodiscard]] bool put_u16(OsBuffer* b, uint16_t v) {
  const uint8_t be[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return os_buf_append(b, be, 2) != 0;
}

// The head of a reply: MBAP {transaction id, protocol 0, length (filled by
// head_finish), unit, function} or RTU {unit, function}.
[[nodiscard]] bool head_start(OsBuffer* tx, ModbusFraming framing, uint16_t tid, uint8_t unit, uint8_t function) {
  (void)os_buf_set(tx, nullptr, 0);  // emptying cannot fail
  if (framing == kMbFrameTcp && !(put_u16(tx, tid) && put_u16(tx, 0) && put_u16(tx, 0))) return false;
  return put_u8(tx, unit) && put_u8(tx, function);
}

// MBAP: the length field; RTU: the CRC, low byte first.
[[nodiscard]] bool head_finish(OsBuffer* tx, ModbusFraming framing) {
  uint32_t length = 0;
  uint8_t* frame = os_buf_unread(tx, &length);
  if (frame == nullptr) return false;
  if (framing == kMbFrameTcp) {
    if (length < kMbapHead) return false;
    frame[4] = static_cast<uint8_t>((length - kMbapHead) >> 8);
    frame[5] = static_cast<uint8_t>(length - kMbapHead);
    return true;
  }
  const uint16_t crc = mb_crc16(frame, length);
  return put_u8(tx, static_cast<uint8_t>(crc)) && put_u8(tx, static_cast<uint8_t>(crc >> 8));
}

// Exception reply:
//   MBAP {tid, 0, length 3, unit, function | 0x80, code}
//   RTU  {unit, function | 0x80, code, CRC low, CRC high}
void exception_reply(ModbusChannel* ch, const MbSlaveRoute& route, const MbSlaveFrame& f, uint8_t code) {
  if (head_start(&ch->tx, route.framing, f.tid, f.unit, static_cast<uint8_t>(f.function | kMbException)) &&
      put_u8(&ch->tx, code) && head_finish(&ch->tx, route.framing))
    route_send(route, ch);
  (void)os_buf_set(&ch->tx, nullptr, 0);  // emptying cannot fail
}

bool is_area(uint8_t code) {
  return code == kElemMbSlaveArea || code == kElemMbSlaveWriteArea || code == kElemMbSlaveRwArea;
}

// [start, start + quantity) inside the block; 32-bit sums cannot wrap.
bool range_in(uint16_t start, uint16_t quantity, const ModbusRegBlock& b) {
  const uint32_t end = uint32_t{b.start} + b.quantity;
  return start >= b.start && start < end && uint32_t{start} + quantity <= end;
}

[[nodiscard]] bool reply_send(const ModbusSlaveRequest& r);

// Copies the checked body and posts it to the area's task; 0 also when the
// task's queue refused it (no reply then, the channel stays busy). A read
// area is only read here, and its exec writes its block under mutModbus, so
// a read is answered at once on the receiving thread instead: a round
// through the task's queue would only add a thread hand-off.
[[nodiscard]] uint8_t post(const MbSlaveRoute& route, uint32_t tid, ModbusRequestElem* area,
                           std::span<const uint8_t> body) {
  if (kind_of(&area->head) == kElemMbSlaveArea) {
    const ModbusSlaveRequest now{tid, area, static_cast<uint32_t>(body.size()), const_cast<uint8_t*>(body.data()),
                                 route};
    (void)reply_send(now);  // the countdown it clears tells the caller that the channel is free
    return kMbPosted;
  }
  auto* copy = static_cast<uint8_t*>(std::malloc(body.size()));
  if (copy == nullptr) return kMbExMemory;
  std::memcpy(copy, body.data(), body.size());
  const ModbusSlaveRequest request{tid, area, static_cast<uint32_t>(body.size()), copy, route};
  if (exsys_invoke(area->head.task, kInvokeModbusSlave, sizeof(request), &request, mb_slave_reply) == 0)
    std::free(copy);
  return kMbPosted;
}

}  // namespace

// ---- frames ----

// MBAP request: 0 u16 tid  2 u16 protocol 0  4 u16 length = frame - 6
//               6 u8 unit  7 u8 function  8 body
// RTU request:  0 u8 unit  1 u8 function  2 body  then CRC-16, low byte first
bool mb_slave_parse(std::span<const uint8_t> frame, ModbusFraming framing, MbSlaveFrame* out) {
  *out = MbSlaveFrame{};
  ByteCursor c = byte_cursor_make(frame);
  if (framing == kMbFrameTcp) {
    uint16_t protocol = 0, length = 0;
    if (frame.size() < 8 || !byte_cursor_u16be(c, &out->tid) || !byte_cursor_u16be(c, &protocol) ||
        !byte_cursor_u16be(c, &length) || protocol != 0 || length + kMbapHead != frame.size())
      return false;
  } else {
    if (frame.size() < 4) return false;
    const size_t n = frame.size() - 2;
    const uint16_t crc = mb_crc16(frame.data(), static_cast<uint32_t>(n));
    if (frame[n] != static_cast<uint8_t>(crc) || frame[n + 1] != static_cast<uint8_t>(crc >> 8)) return false;
    c = byte_cursor_make(frame.first(n));
  }
  if (!byte_cursor_u8(c, &out->unit) || !byte_cursor_u8(c, &out->function)) return false;
  out->body = c.data.subspan(c.pos);
  return true;
}

// Bodies, behind unit id and function code:
//   3, 4  u16 start, u16 quantity
//   16    u16 start, u16 quantity, u8 byte count, registers
//   23    u16 read start, u16 read quantity, u16 write start,
//         u16 write quantity, u8 byte count, registers
// A body shorter than its fields and byte count announce is ignored.
uint8_t mb_slave_check_read(const MbSlaveRoute& route, uint32_t tid, ModbusRequestElem* area,
                            std::span<const uint8_t> body) {
  ByteCursor c = byte_cursor_make(body);
  uint16_t start = 0, quantity = 0;
  if (!byte_cursor_u16be(c, &start) || !byte_cursor_u16be(c, &quantity)) return kMbIgnored;
  const ModbusRegBlock& b = reinterpret_cast<ModbusSlaveAreaElem*>(area)->block;
  if (!range_in(start, quantity, b)) return kMbExAddress;
  if (quantity < 1 || quantity > kMaxReadRegisters) return kMbExValue;
  return post(route, tid, area, body.first(4));
}

uint8_t mb_slave_check_write(const MbSlaveRoute& route, uint32_t tid, ModbusRequestElem* area,
                             std::span<const uint8_t> body) {
  ByteCursor c = byte_cursor_make(body);
  uint16_t start = 0, quantity = 0;
  uint8_t count = 0;
  if (!byte_cursor_u16be(c, &start) || !byte_cursor_u16be(c, &quantity) || !byte_cursor_u8(c, &count) ||
      byte_cursor_left(c) < count)
    return kMbIgnored;
  const ModbusRegBlock& b = reinterpret_cast<ModbusSlaveWriteAreaElem*>(area)->block;
  if (!range_in(start, quantity, b)) return kMbExAddress;
  if (quantity < 1 || quantity > kMaxWriteRegisters || count != 2u * quantity) return kMbExValue;
  return post(route, tid, area, body.first(5u + count));
}

uint8_t mb_slave_check_rw(const MbSlaveRoute& route, uint32_t tid, ModbusRequestElem* area,
                          std::span<const uint8_t> body) {
  ByteCursor c = byte_cursor_make(body);
  uint16_t read_start = 0, read_quantity = 0, write_start = 0, write_quantity = 0;
  uint8_t count = 0;
  if (!byte_cursor_u16be(c, &read_start) || !byte_cursor_u16be(c, &read_quantity) ||
      !byte_cursor_u16be(c, &write_start) || !byte_cursor_u16be(c, &write_quantity) || !byte_cursor_u8(c, &count) ||
      byte_cursor_left(c) < count)
    return kMbIgnored;
  const auto* a = reinterpret_cast<ModbusSlaveRwAreaElem*>(area);
  if (!range_in(write_start, write_quantity, a->write)) return kMbExAddress;
  if (write_quantity < 1 || write_quantity > kMaxRwRegisters || count != 2u * write_quantity) return kMbExValue;
  if (!range_in(read_start, read_quantity, a->read)) return kMbExAddress;
  if (read_quantity < 1 || read_quantity > kMaxRwRegisters) return kMbExValue;
  return post(route, tid, area, body.first(9u + count));
}

// ---- serving ----

void mb_slave_serve(ModbusChannel* ch, const MbSlaveRoute& route, std::span<const uint8_t> bytes) {
  MbSlaveFrame f;
  if (ch == nullptr || ch->elem == nullptr || !mb_slave_parse(bytes, route.framing, &f)) return;
  uint8_t code = 0;
  bool not_served = false;
  const TagHeader* elem = ch->elem;
  for (uint16_t i = 0; i < elem->out_count; ++i) {
    const Link* link = elem->out_first + i;
    // Only area elements carry a request head; output 1 may lead anywhere.
    if (link->dst == nullptr || link_cfg(*link).src_out != 1 || !is_area(kind_of(link->dst))) continue;
    auto* area = reinterpret_cast<ModbusRequestElem*>(link->dst);
    if (area->req.unit_id != f.unit) continue;
    if (code == 0) not_served = true;
    if (area->req.function != f.function) continue;
    switch (kind_of(link->dst)) {
      case kElemMbSlaveArea:
        code = mb_slave_check_read(route, f.tid, area, f.body);
        break;
      case kElemMbSlaveWriteArea:
        code = mb_slave_check_write(route, f.tid, area, f.body);
        break;
      default:
        code = mb_slave_check_rw(route, f.tid, area, f.body);
        break;
    }
    if (code == kMbPosted || code == kMbIgnored) return;
    if (code == kMbExValue || code == kMbExMemory) {
      exception_reply(ch, route, f, code);
      return;
    }
    not_served = false;  // out of this area's range: the next may hold it
  }
  if (not_served)
    exception_reply(ch, route, f, kMbExFunction);
  else if (code == kMbExAddress)
    exception_reply(ch, route, f, kMbExAddress);
}

void mb_tcp_slave_request(ModbusChannel* ch, const uint8_t* frame, uint32_t length) {
  // The element says which kind the channel is: peer is a sender address on
  // a UDP channel and a connection channel only on a TCP listener.
  if (ch == nullptr || frame == nullptr || kind_of(ch->elem) != kElemMbTcpSlave) return;
  MbSlaveRoute route{};
  route.channel = ch;
  route.framing = kMbFrameTcp;
  route.serial = serial_take(ch);
  if (reinterpret_cast<const ModbusTcpSlaveElem*>(ch->elem)->udp != 0) {
    if (ch->peer != nullptr) std::memcpy(&route.to, ch->peer, sizeof(route.to));
  } else {
    route.conn = static_cast<ModbusChannel*>(ch->peer);
    if (route.conn != nullptr) reinterpret_cast<SlaveConn*>(route.conn)->serial = route.serial;
  }
  mb_slave_serve(ch, route, std::span<const uint8_t>(frame, length));
}

void mb_rtu_slave_request(ModbusChannel* ch, const uint8_t* bytes, uint32_t length) {
  if (ch == nullptr || bytes == nullptr) return;
  MbSlaveRoute route{};
  route.channel = ch;
  route.framing = kMbFrameRtu;
  mb_slave_serve(ch, route, std::span<const uint8_t>(bytes, length));
}

// ---- the reply, in the area's task ----

namespace {

// Whether the reply still belongs to the request its channel serves.
bool route_live(const MbSlaveRoute& route) {
  if (route.framing == kMbFrameRtu) return true;
  if (!serial_current(route.channel, route.serial)) return false;
  if (route.conn == nullptr) return true;  // UDP: the sender travels with the request
  // A connection that closed has been forgotten by its listener.
  return route.channel->peer == route.conn && reinterpret_cast<SlaveConn*>(route.conn)->serial == route.serial;
}

// Replies, behind unit id and function code:
//   3, 4  u8 byte count = 2 * quantity, registers
//   16    u16 start, u16 quantity, as received
//   23    u8 byte count = 2 * read quantity, the read registers
// Writes land in the area whether or not the reply can still go out.
[[nodiscard]] bool reply_body(OsBuffer* tx, ModbusRequestElem* area, std::span<const uint8_t> body) {
  ByteCursor c = byte_cursor_make(body);
  uint16_t start = 0, quantity = 0;
  if (!byte_cursor_u16be(c, &start) || !byte_cursor_u16be(c, &quantity)) return false;
  switch (kind_of(&area->head)) {
    case kElemMbSlaveArea: {
      const ModbusRegBlock& b = reinterpret_cast<ModbusSlaveAreaElem*>(area)->block;
      if (!range_in(start, quantity, b) || b.regs == nullptr || quantity > kMaxReadRegisters) return false;
      return put_u8(tx, static_cast<uint8_t>(2u * quantity)) &&
             os_buf_append(tx, b.regs + 2u * (start - b.start), 2u * quantity) != 0;
    }
    case kElemMbSlaveWriteArea: {
      ModbusRegBlock& b = reinterpret_cast<ModbusSlaveWriteAreaElem*>(area)->block;
      uint8_t count = 0;
      if (!byte_cursor_u8(c, &count) || byte_cursor_left(c) < count || count != 2u * quantity ||
          !range_in(start, quantity, b) || b.regs == nullptr)
        return false;
      std::memcpy(b.regs + 2u * (start - b.start), byte_cursor_here(c), count);
      return put_u16(tx, start) && put_u16(tx, quantity);
    }
    case kElemMbSlaveRwArea: {
      auto* a = reinterpret_cast<ModbusSlaveRwAreaElem*>(area);
      const uint16_t read_start = start, read_quantity = quantity;
      uint16_t write_start = 0, write_quantity = 0;
      uint8_t count = 0;
      if (!byte_cursor_u16be(c, &write_start) || !byte_cursor_u16be(c, &write_quantity) ||
          !byte_cursor_u8(c, &count) || byte_cursor_left(c) < count || count != 2u * write_quantity ||
          !range_in(read_start, read_quantity, a->read) || !range_in(write_start, write_quantity, a->write) ||
          a->read.regs == nullptr || a->write.regs == nullptr || read_quantity > kMaxRwRegisters)
        return false;
      const bool built = put_u8(tx, static_cast<uint8_t>(2u * read_quantity)) &&
                         os_buf_append(tx, a->read.regs + 2u * (read_start - a->read.start), 2u * read_quantity) != 0;
      std::memcpy(a->write.regs + 2u * (write_start - a->write.start), byte_cursor_here(c), count);
      return built;
    }
    default:
      return false;
  }
}

}  // namespace

namespace {

// Builds and sends the reply of one request; true when its channel is free
// again. Under mutModbus.
[[nodiscard]] bool reply_send(const ModbusSlaveRequest& r) {
  ModbusChannel* ch = r.route.channel;
  const bool head =
      head_start(&ch->tx, r.route.framing, static_cast<uint16_t>(r.tid), r.area->req.unit_id, r.area->req.function);
  // The body is handled even without a head: a write lands in the area all the same.
  const bool built = reply_body(&ch->tx, r.area, std::span<const uint8_t>(r.copy, r.length)) && head;
  if (built && route_live(r.route) && head_finish(&ch->tx, r.route.framing)) route_send(r.route, ch);
  (void)os_buf_set(&ch->tx, nullptr, 0);  // emptying cannot fail
  // The request this reply answers is done, even when its connection has
  // gone: the channel takes the next one. A reply that outlived its request
  // leaves the newer request's countdown alone.
  const bool freed = r.route.framing == kMbFrameTcp && serial_current(r.route.channel, r.route.serial);
  if (freed) os_countdown_clear(&ch->response);
  return freed;
}

}  // namespace

uint8_t mb_slave_reply(uint8_t, uint8_t, uint32_t size, void* payload) {
  if (payload == nullptr || size < sizeof(ModbusSlaveRequest)) return 255;
  ModbusSlaveRequest r;
  std::memcpy(&r, payload, sizeof(r));
  if (os_event_test(&evnCompletion) || r.area == nullptr || r.route.channel == nullptr) {
    std::free(r.copy);
    return 255;
  }
  OsMutexGuard lock(&mutModbus);
  const bool freed = reply_send(r);
  std::free(r.copy);
  // The next request that waited for the channel is taken here and now,
  // without a round through the socket service's event thread.
  if (freed) mb_slave_take_next(r.route.channel);
  return 0;
}

// ---- socket callbacks ----

namespace {

uint32_t g_wait_order = 0;  // under mutModbus

void log_peer(const char* fmt, const SocketAddr& peer) {
  char text[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (peer.sa.sa_family == AF_INET) {
    inet_ntop(AF_INET, &peer.in4.sin_addr, text, sizeof(text));
    port = ntohs(peer.in4.sin_port);
  } else if (peer.sa.sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &peer.in6.sin6_addr, text, sizeof(text));
    port = ntohs(peer.in6.sin6_port);
  }
  dbg_printf(fmt, text, port);
}

SlaveConn* conn_of(ModbusChannel* ch) { return reinterpret_cast<SlaveConn*>(ch); }

void conn_free(ModbusChannel* conn) {
  os_buf_free(&conn->rx);
  os_buf_free(&conn->tx);
  std::free(conn_of(conn));
}

void conn_accept(ModbusChannel* listener, SocketEventInfo* info) {
  auto* tmpl = static_cast<SocketConfig*>(info->pointer);
  if (tmpl == nullptr) return;
  auto* sc = static_cast<SlaveConn*>(std::calloc(1, sizeof(SlaveConn)));
  if (sc == nullptr) return;  // not adopted: the socket service closes it
  ModbusChannel* conn = &sc->ch;
  os_buf_init(&conn->rx, 0);
  os_buf_init(&conn->tx, 0);
  conn->elem = listener->elem;
  conn->timeout = listener->timeout;
  conn->peer = listener;
  conn->transport = &kMbTransportTcp;
  sc->peer = info->peer;
  os_countdown_clear(&conn->response);
  sock_cfg_set_callback(1, mb_tcp_slave_conn_event, conn, tmpl);
  sock_cfg_set_direct(kSockDirectData, tmpl);  // requests are taken where they arrive
  conn->sock = sock_adopt(tmpl, nullptr, static_cast<int32_t>(info->value));
  if (conn->sock == nullptr) {
    conn_free(conn);
    return;
  }
  if (mb_channels == nullptr || os_list_append(mb_channels, conn, 0) < 0) {
    // Unlisted it would never be stopped: give the connection up now.
    SocketRecord* rec = conn->sock;
    rec->cfg.user_data = nullptr;
    sock_close(rec);
    conn_free(conn);
    return;
  }
  if (dbg_info_on()) log_peer("Modbus slave connected addr:%s port:%d\n", info->peer);
}

// The listener's own close event carries the peer without its port; the
// connection still knows it.
void conn_closed(ModbusChannel* conn) {
  if (mb_channels != nullptr) {
    const uint32_t n = os_list_count(mb_channels);
    for (uint32_t i = 0; i < n; ++i)
      if (os_list_get(mb_channels, i, nullptr) == conn) {
        (void)os_list_remove(mb_channels, i);  // i was just found
        break;
      }
  }
  auto* listener = static_cast<ModbusChannel*>(conn->peer);
  if (listener != nullptr && listener->peer == conn) listener->peer = nullptr;
  if (conn->sock != nullptr) conn->sock->cfg.user_data = nullptr;
  if (dbg_info_on()) log_peer("Modbus slave disconnected addr:%s port:%d\n", conn_of(conn)->peer);
  conn_free(conn);
}

bool busy(ModbusChannel* ch) { return os_countdown_expired(&ch->response) == 0; }

// Serves the connection's whole request on its listener, which is busy from
// now until the reply has gone or its timeout has run out.
void conn_serve(ModbusChannel* listener, ModbusChannel* conn) {
  conn_of(conn)->waiting = 0;
  listener->peer = conn;
  os_countdown_start(listener->timeout, &listener->response);
  ModbusCollect& c = conn->collect;
  mb_tcp_slave_request(listener, c.bytes, c.held);
  conn->transport->release(conn, conn->sock);
}

// Parks the callback's record until ms have passed (or new data comes).
void park(SocketEventInfo* info, uint32_t ms) {
  if (info == nullptr) return;
  info->event = 0;
  info->value = ms > 0 ? ms : 1;
}

// A data event of a connection: collect what has arrived; a whole request is
// served at once when the listener is free, else it waits in the connection
// until the listener is free again. Nothing here waits for the network.
void conn_data(SocketRecord* rec, ModbusChannel* conn, SocketEventInfo* info) {
  auto* listener = static_cast<ModbusChannel*>(conn->peer);
  if (listener == nullptr) return;
  SlaveConn* sc = conn_of(conn);
  if (sc->waiting == 0) {
    ModbusFrame f{};
    const ModbusRx rx = conn->transport->receive(conn, rec, &f);
    if (rx == kMbRxCut) {
      if (sock_in_direct_callback()) {
        sock_defer_data(rec);  // dropped from the event thread
        return;
      }
      conn->transport->release(conn, rec);
      sock_drop_connection(rec);
      return;
    }
    if (rx != kMbRxWhole) {
      if (conn->collect.held > 0) park(info, os_countdown_left(&conn->collect.limit));
      return;
    }
    conn->collect.held = static_cast<uint16_t>(f.length);
  }
  if (busy(listener)) {
    if (sc->waiting == 0) sc->waiting = ++g_wait_order == 0 ? ++g_wait_order : g_wait_order;
    park(info, os_countdown_left(&listener->response));
    return;
  }
  conn_serve(listener, conn);
  mb_slave_take_next(listener);
}

// UDP: one datagram per request; while the channel is busy the datagrams
// wait in the socket's queue.
bool udp_take(ModbusChannel* ch, SocketRecord* rec, SocketEventInfo* info) {
  if (busy(ch)) {
    park(info, os_countdown_left(&ch->response));
    return false;
  }
  ModbusFrame f{};
  if (ch->transport->receive(ch, rec, &f) != kMbRxWhole) return false;
  if (ch->peer != nullptr) std::memcpy(ch->peer, &f.from, sizeof(f.from));
  MbSlaveRoute route{};
  route.channel = ch;
  route.framing = kMbFrameTcp;
  route.serial = serial_take(ch);
  route.to = f.from;
  os_countdown_start(ch->timeout, &ch->response);
  mb_slave_serve(ch, route, std::span<const uint8_t>(f.bytes, f.length));
  ch->transport->release(ch, rec);
  return true;
}

}  // namespace

void mb_slave_take_next(ModbusChannel* ch) {
  if (ch == nullptr || ch->transport == nullptr || busy(ch) || kind_of(ch->elem) != kElemMbTcpSlave) return;
  if (ch->transport == &kMbTransportUdp) {
    // Bounded: a datagram is taken only while the channel is free again.
    for (uint32_t i = 0; i < kMbPendingMax && !busy(ch) && udp_take(ch, ch->sock, nullptr); ++i) {
    }
    return;
  }
  // The connection that has waited longest takes its turn; a read is
  // answered at once, which leaves the listener free for the next one.
  while (!busy(ch)) {
    SlaveConn* next = nullptr;
    const uint32_t n = mb_channels != nullptr ? os_list_count(mb_channels) : 0;
    for (uint32_t i = 0; i < n; ++i) {
      auto* c = static_cast<ModbusChannel*>(os_list_get(mb_channels, i, nullptr));
      if (c == nullptr || c->peer != ch || c->master || c->elem != ch->elem || c == ch) continue;
      SlaveConn* sc = conn_of(c);
      if (sc->waiting != 0 && (next == nullptr || static_cast<int32_t>(sc->waiting - next->waiting) < 0)) next = sc;
    }
    if (next == nullptr) return;
    conn_serve(ch, &next->ch);
    // Its socket may hold its next request; the event thread collects it.
    sock_unpark(next->ch.sock);
  }
}

void mb_tcp_slave_accept(SocketRecord* rec, SocketEventInfo* info) {
  if (os_event_test(&evnCompletion) || rec == nullptr || info == nullptr) return;
  auto* listener = static_cast<ModbusChannel*>(rec->cfg.user_data);
  if (listener == nullptr) return;
  OsMutexGuard lock(&mutModbus);
  if (info->event == kSockEvAccepted) conn_accept(listener, info);
}

void mb_tcp_slave_conn_event(SocketRecord* rec, SocketEventInfo* info) {
  if (os_event_test(&evnCompletion) || rec == nullptr || info == nullptr) return;
  if (info->event == kSockEvData) {
    if (!mb_data_lock(rec)) return;
    if (auto* conn = static_cast<ModbusChannel*>(rec->cfg.user_data)) conn_data(rec, conn, info);
    os_mutex_unlock(&mutModbus);
    return;
  }
  OsMutexGuard lock(&mutModbus);
  auto* conn = static_cast<ModbusChannel*>(rec->cfg.user_data);
  if (conn != nullptr && info->event == kSockEvClosed) conn_closed(conn);
}

void mb_udp_slave_event(SocketRecord* rec, SocketEventInfo* info) {
  if (os_event_test(&evnCompletion) || rec == nullptr || info == nullptr) return;
  auto* ch = static_cast<ModbusChannel*>(rec->cfg.user_data);
  if (ch == nullptr || ch->transport == nullptr || !mb_data_lock(rec)) return;
  udp_take(ch, rec, info);
  os_mutex_unlock(&mutModbus);
}
