// Modbus channels: made from the channel elements at start, with their
// socket or serial port, and handed to the requests and areas they serve.

#include <cstdlib>
#include <cstring>

#include "comm/modbus/modbus.h"
#include "core/log.h"
#include "elements/elem_code.h"
#include "platform/os_thread.h"

OsList* mb_channels = nullptr;

// ---- transports ----

namespace {

// A TCP frame goes whole: sock_send may take only part of it when the
// socket's buffer is full, and the rest follows within the timeout.
[[nodiscard]] int32_t tcp_send(ModbusChannel* ch, SocketRecord* rec, const uint8_t* frame, uint32_t length,
                               const SocketAddr*) {
  if (rec == nullptr) return -1;
  uint32_t sent = 0;
  OsCountdown limit{};
  bool limited = false;
  while (sent < length) {
    const int32_t n = sock_send(rec, frame + sent, length - sent);
    if (n < 0) break;
    sent += static_cast<uint32_t>(n);
    if (sent == length) break;
    if (!limited) {
      os_countdown_start(ch->timeout, &limit);
      limited = true;
    } else if (os_countdown_expired(&limit) != 0) {
      break;
    }
    // On the select thread nothing may wait: a peer that does not read has
    // its stream cut rather than left with half a frame.
    if (sock_in_direct_callback()) {
      sock_drop_connection(rec);
      return -1;
    }
    if (n == 0) os_sleep_ms(1);
  }
  return sent > 0 ? static_cast<int32_t>(sent) : -1;
}

// MBAP head (6 bytes), then as many bytes as its length field says; only
// what has arrived is taken, the rest waits for the next data event. A frame
// must be whole within the channel's timeout from its first byte.
[[nodiscard]] ModbusRx tcp_receive(ModbusChannel* ch, SocketRecord* rec, ModbusFrame* frame) {
  ModbusCollect& c = ch->collect;
  for (;;) {
    const uint32_t need = c.held < kMbapHead ? kMbapHead : kMbapHead + (uint32_t{c.bytes[4]} << 8 | c.bytes[5]);
    // No Modbus frame is longer; the stream cannot be resynchronised.
    if (need > kMbTcpFrameMax) return kMbRxCut;
    if (c.held >= need) {
      frame->bytes = c.bytes;
      frame->length = need;
      return kMbRxWhole;
    }
    const int32_t n = rec != nullptr ? sock_recv_bytes(rec, c.bytes + c.held, need - c.held, 0) : -1;
    if (n <= 0) break;
    if (c.held == 0) os_countdown_start(ch->timeout, &c.limit);
    c.held = static_cast<uint16_t>(c.held + n);
  }
  return c.held > 0 && os_countdown_expired(&c.limit) != 0 ? kMbRxCut : kMbRxNone;
}

void tcp_release(ModbusChannel* ch, SocketRecord*) { ch->collect.held = 0; }

[[nodiscard]] int32_t udp_send(ModbusChannel*, SocketRecord* rec, const uint8_t* frame, uint32_t length,
                               const SocketAddr* to) {
  if (rec == nullptr || to == nullptr) return -1;
  return sock_sendto(rec, frame, length, to);
}

// A datagram is one frame, read in place while it stays queued.
[[nodiscard]] ModbusRx udp_receive(ModbusChannel*, SocketRecord* rec, ModbusFrame* frame) {
  uint8_t* data = nullptr;
  const int32_t n = rec != nullptr ? sock_recv_peek(rec, &data, &frame->from) : -1;
  if (n <= 0 || data == nullptr) return kMbRxNone;
  frame->bytes = data;
  frame->length = static_cast<uint32_t>(n);
  return kMbRxWhole;
}

// Takes the datagram that receive read in place off the queue.
void udp_release(ModbusChannel*, SocketRecord* rec) { (void)sock_recv_from_wait(rec, nullptr, nullptr, nullptr, 0); }

[[nodiscard]] int32_t rtu_send(ModbusChannel* ch, SocketRecord*, const uint8_t* frame, uint32_t length,
                               const SocketAddr*) {
  return uart_send(ch->uart, frame, length) != 0 ? static_cast<int32_t>(length) : -1;
}

// The bytes the serial events collected up to the frame end.
[[nodiscard]] ModbusRx rtu_receive(ModbusChannel* ch, SocketRecord*, ModbusFrame* frame) {
  uint32_t length = 0;
  const uint8_t* bytes = os_buf_unread(&ch->rx, &length);
  if (ch->rx_overflow || bytes == nullptr || length == 0) return kMbRxNone;
  frame->bytes = bytes;
  frame->length = length;
  return kMbRxWhole;
}

void rtu_release(ModbusChannel* ch, SocketRecord*) {
  (void)os_buf_set(&ch->rx, nullptr, 0);  // emptying cannot fail
  ch->rx_overflow = 0;
}

}  // namespace

bool mb_data_lock(SocketRecord* rec) {
  if (!sock_in_direct_callback()) {
    os_mutex_lock(&mutModbus);
    return true;
  }
  if (os_mutex_try_lock(&mutModbus) != 0) return true;
  sock_defer_data(rec);
  return false;
}

constexpr ModbusTransport kMbTransportTcp{kMbFrameTcp, tcp_send, tcp_receive, tcp_release};
constexpr ModbusTransport kMbTransportUdp{kMbFrameTcp, udp_send, udp_receive, udp_release};
constexpr ModbusTransport kMbTransportRtu{kMbFrameRtu, rtu_send, rtu_receive, rtu_release};

// ---- channels ----

namespace {

constexpr int32_t kReleaseMaster = 2;
constexpr int32_t kReleaseSlave = 1;

uint8_t kind_of(const TagHeader* tag) {
  return tag != nullptr && tag->type != nullptr ? static_cast<uint8_t>(tag->type->code) : 0;
}

bool is_request_type(uint8_t code) {
  return code == kElemMbReadBits || code == kElemMbReadRegs || code == kElemMbRwRegs || code == kElemMbWriteBits ||
         code == kElemMbWriteRegs;
}

bool is_area_type(uint8_t code) {
  return code == kElemMbSlaveArea || code == kElemMbSlaveWriteArea || code == kElemMbSlaveRwArea;
}

// Gap in characters: a gap given in ms is turned into characters at the
// port's rate, rounded up by one.
uint16_t rtu_gap_chars(const ModbusRtuElem* e, const UartSettings& s) {
  if (e->gap_ms == 0) return e->gap;
  const uint32_t bits = s.data_bits + 2 + (std::strcmp(s.stop_bits, "1") != 0 ? 1 : 0);
  const uint64_t chars = static_cast<uint64_t>(s.baud / bits) * e->gap / 1000 + 1;
  return chars > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(chars);
}

void open_rtu(ModbusChannel* ch, const ModbusRtuElem* e) {
  UartSettings s{};
  s.baud = uart_baud_by_index(e->baud);
  s.data_bits = e->data_bits;
  s.parity = uart_parity_name(e->parity);
  s.stop_bits = uart_stopbits_name(e->stop_bits);
  s.rts = e->rts;
  s.gap_chars = rtu_gap_chars(e, s);
  int32_t error = 0;
  ch->uart = uart_open(e->device, mb_serial_event, ch, &s, &error);
  if (ch->uart == nullptr) dbg_printf("Error:%d on create port:\"%s\"\n", error, e->device);
}

void open_tcp_master(ModbusChannel* ch, const ModbusTcpMasterElem* e) {
  SocketConfig cfg{};
  const bool ok =
      e->udp == 0
          ? sock_cfg_init_addr(kSockClient, kReleaseMaster, e->port, e->host, mb_tcp_master_event, ch, &cfg) != nullptr
          : sock_cfg_init_addr(kSockUdp, kReleaseMaster, 0, e->host, mb_udp_master_event, ch, &cfg) != nullptr;
  // An answer is taken where it arrives, without a thread hand-off.
  sock_cfg_set_direct(kSockDirectData, &cfg);
  if (ok) ch->sock = sock_open(&cfg, nullptr);
}

void open_tcp_slave(ModbusChannel* ch, const ModbusTcpSlaveElem* e) {
  SocketConfig cfg{};
  bool ok = false;
  if (e->udp == 0) {
    ok = sock_cfg_init_addr(kSockListener, kReleaseSlave, e->port, "0.0.0.0", mb_tcp_slave_accept, ch, &cfg) &&
         sock_cfg_set_max_conn(e->max_conn, &cfg);
  } else {
    ok = sock_cfg_init_addr(kSockUdp, kReleaseSlave, e->port, "0.0.0.0", mb_udp_slave_event, ch, &cfg) != nullptr;
    sock_cfg_set_direct(kSockDirectData, &cfg);
    if (e->udp == 1) ch->peer = std::calloc(1, sizeof(SocketAddr));
  }
  if (ok) ch->sock = sock_open(&cfg, nullptr);
}

[[nodiscard]] ModbusChannel* channel_make(TagHeader* tag) {
  auto* ch = static_cast<ModbusChannel*>(std::calloc(1, sizeof(ModbusChannel)));
  if (ch == nullptr) return nullptr;
  os_buf_init(&ch->rx, 0);
  os_buf_init(&ch->tx, 0);
  ch->elem = tag;
  switch (kind_of(tag)) {
    case kElemMbTcpMaster: {
      const auto* e = reinterpret_cast<const ModbusTcpMasterElem*>(tag);
      ch->timeout = e->timeout;
      ch->master = 1;
      // Any other UDP flag opens the socket but sends nothing.
      ch->transport = e->udp == 0 ? &kMbTransportTcp : e->udp == 1 ? &kMbTransportUdp : nullptr;
      ch->pending = os_queue_new(kMbPendingMax, sizeof(ModbusRequestElem*));
      open_tcp_master(ch, e);
      break;
    }
    case kElemMbTcpSlave: {
      const auto* e = reinterpret_cast<const ModbusTcpSlaveElem*>(tag);
      ch->timeout = e->timeout;
      ch->transport = e->udp == 0 ? &kMbTransportTcp : &kMbTransportUdp;
      open_tcp_slave(ch, e);
      break;
    }
    case kElemMbRtuMaster: {
      const auto* e = reinterpret_cast<const ModbusRtuElem*>(tag);
      ch->timeout = e->timeout;
      ch->master = 1;
      ch->transport = &kMbTransportRtu;
      ch->pending = os_queue_new(kMbPendingMax, sizeof(ModbusRequestElem*));
      open_rtu(ch, e);
      break;
    }
    case kElemMbRtuSlave:
      ch->transport = &kMbTransportRtu;
      open_rtu(ch, reinterpret_cast<const ModbusRtuElem*>(tag));
      break;
    default:
      break;
  }
  return ch;
}

// Only request elements (on a master) and area elements (on a slave) take
// the channel: output 1 may be wired to anything, and writing a request head
// into another type's record would corrupt it.
void channel_hand_out(ModbusChannel* ch, TagHeader* tag) {
  const uint8_t kind = kind_of(tag);
  const bool master = kind == kElemMbTcpMaster || kind == kElemMbRtuMaster;
  for (uint16_t i = 0; i < tag->out_count; ++i) {
    Link* link = tag->out_first + i;
    if (link->dst == nullptr || link_cfg(*link).src_out != 1) continue;
    const uint8_t target = kind_of(link->dst);
    auto* req = reinterpret_cast<ModbusRequestElem*>(link->dst);
    if (master && is_request_type(target)) {
      req->req.send = mb_master_send;
      req->req.channel = ch;
    } else if (!master && is_area_type(target)) {
      req->req.channel = ch;
    }
  }
}

void channel_free(ModbusChannel* ch) {
  os_queue_close(&ch->pending);
  os_buf_free(&ch->rx);
  os_buf_free(&ch->tx);
  std::free(ch);
}

}  // namespace

void mb_start() {
  mb_channels = os_list_new(8, 8);
  // mutModbus is initialised statically: the execution tasks run (and take
  // it in the slave areas' exec) before the channels start, so it is never
  // initialised again here.
  const TagSpace space = tag_space_get();
  for (uint16_t i = 0; i < space.count; ++i) {
    TagHeader* tag = space.tags[i];
    if (!mb_is_channel_elem(tag)) continue;
    ModbusChannel* ch = channel_make(tag);
    if (ch == nullptr) continue;
    os_countdown_clear(&ch->response);
    bool listed = false;
    {
      OsMutexGuard lock(&mutModbus);
      listed = os_list_append(mb_channels, ch, 0) >= 0;
      if (listed) channel_hand_out(ch, tag);
    }
    if (!listed) {
      // Not listed, so never stopped: take it back now, outside mutModbus,
      // since closing the socket takes mutexCallCB, which comes first.
      uart_close(&ch->uart);
      sock_close(ch->sock);
      std::free(ch->peer);
      channel_free(ch);
    }
  }
}

void mb_stop() {
  if (mb_channels == nullptr) return;
  for (;;) {
    ModbusChannel* ch = nullptr;
    {
      OsMutexGuard lock(&mutModbus);
      if (os_list_count(mb_channels) == 0) break;
      ch = static_cast<ModbusChannel*>(os_list_get(mb_channels, 0, nullptr));
      (void)os_list_remove(mb_channels, 0);  // the list is not empty
    }
    if (ch == nullptr) continue;
    // Transports first, without mutModbus: their callbacks return at once
    // now that evnCompletion is set, and the serial close joins its threads.
    uart_close(&ch->uart);
    if (ch->sock != nullptr) {
      if (ch->sock->cfg.type == kSockUdp) {
        std::free(ch->peer);
        ch->peer = nullptr;
      }
      sock_close(ch->sock);
      ch->sock = nullptr;
    }
    // A callback that was already inside leaves before the channel goes.
    OsMutexGuard lock(&mutModbus);
    channel_free(ch);
  }
  OsMutexGuard lock(&mutModbus);
  os_list_destroy(&mb_channels);
}

void mb_serial_event(UartEvent* event, void* user) {
  if (os_event_test(&evnCompletion) || event == nullptr || user == nullptr) return;
  auto* ch = static_cast<ModbusChannel*>(user);
  OsMutexGuard lock(&mutModbus);
  if (event->event == kUartEvData) {
    uint32_t held = 0;
    os_buf_unread(&ch->rx, &held);
    // Bytes beyond the largest frame make the frame unusable; they are not
    // kept, so a noisy line cannot grow the buffer without end.
    if (ch->rx_overflow || held + event->length > kMbRtuFrameMax)
      ch->rx_overflow = 1;
    else if (event->data != nullptr && event->length != 0 && !os_buf_append(&ch->rx, event->data, event->length))
      ch->rx_overflow = 1;  // bytes that could not be kept spoil the frame as well
    return;
  }
  if (event->event != kUartEvFrameEnd) return;
  ModbusFrame frame{};
  if (kMbTransportRtu.receive(ch, nullptr, &frame) == kMbRxWhole) {
    if (ch->master)
      (void)mb_master_parse(ch, frame.bytes, frame.length, kMbFrameRtu);  // a refused answer is dropped
    else
      mb_rtu_slave_request(ch, frame.bytes, frame.length);
  }
  kMbTransportRtu.release(ch, nullptr);
  if (ch->master) mb_master_send_next(ch);
}
