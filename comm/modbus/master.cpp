// Modbus master: request frames, the one-at-a-time send with its pending
// queue, answer checks and the results posted to the request's task.

#include <cstdlib>
#include <cstring>

#include "comm/modbus/modbus.h"
#include "core/byte_cursor.h"
#include "core/exsys.h"
#include "core/log.h"
#include "platform/os_thread.h"

namespace {

// A request body's byte count is one byte on the wire, so the largest frame
// is the MBAP head, the 23 head fields and 255 data bytes.
constexpr uint32_t kMbFrameMax = 7 + 1 + 8 + 1 + 255;
constexpr uint8_t kMbException = 0x80;

struct FrameWriter {
  uint8_t buf[kMbFrameMax + 2];
  uint32_t n = 0;
  void u8(uint8_t v) { buf[n++] = v; }
  void u16(uint16_t v) {
    buf[n++] = static_cast<uint8_t>(v >> 8);
    buf[n++] = static_cast<uint8_t>(v);
  }
  void bytes(const uint8_t* p, uint32_t len) {
    if (len != 0) std::memcpy(buf + n, p, len);
    n += len;
  }
};

// A block whose data would not fit the one-byte count (or is missing) makes
// no frame: its count would not match the bytes behind it.
[[nodiscard]] bool put_regs(FrameWriter& w, const ModbusRegBlock* block) {
  const uint32_t count = 2u * block->quantity;
  if (count > 255 || (count != 0 && block->regs == nullptr)) return false;
  w.u8(static_cast<uint8_t>(count));
  w.bytes(block->regs, count);
  return true;
}

[[nodiscard]] bool put_bits(FrameWriter& w, const ModbusBitBlock* block) {
  const uint32_t count = block->byte_count;
  if (count > 255 || (count != 0 && block->bits == nullptr)) return false;
  w.u8(static_cast<uint8_t>(count));
  w.bytes(block->bits, count);
  return true;
}

// PDU body behind the function code:
//   1, 2, 3, 4  u16 start, u16 quantity
//   15          u16 start, u16 quantity, u8 byte count, the bit bytes
//   16          u16 start, u16 quantity, u8 byte count = 2 * quantity, registers
//   23          u16 read start, u16 read quantity, u16 write start,
//               u16 write quantity, u8 byte count = 2 * write quantity, registers
[[nodiscard]] bool put_body(FrameWriter& w, ModbusRequestElem* req) {
  switch (req->req.function) {
    case 1:
    case 2: {
      const ModbusBitBlock* b = mb_request_read_bits(req);
      w.u16(b->start);
      w.u16(b->quantity);
      return true;
    }
    case 3:
    case 4: {
      const ModbusRegBlock* b = mb_request_read_regs(req);
      w.u16(b->start);
      w.u16(b->quantity);
      return true;
    }
    case 15: {
      const ModbusBitBlock* b = mb_request_write_bits(req);
      w.u16(b->start);
      w.u16(b->quantity);
      return put_bits(w, b);
    }
    case 16: {
      const ModbusRegBlock* b = mb_request_write_regs(req);
      w.u16(b->start);
      w.u16(b->quantity);
      return put_regs(w, b);
    }
    case 23: {
      const ModbusRegBlock* r = mb_request_read_regs(req);
      const ModbusRegBlock* b = mb_request_write_regs(req);
      w.u16(r->start);
      w.u16(r->quantity);
      w.u16(b->start);
      w.u16(b->quantity);
      return put_regs(w, b);
    }
    default:
      return false;
  }
}

ModbusFraming channel_framing(const ModbusChannel* ch) {
  return ch->transport != nullptr ? ch->transport->framing : kMbFrameTcp;
}

// One frame onto the channel's transport: bytes taken, 0 or -1 when nothing
// went (no transport, no socket, a failed send).
[[nodiscard]] int32_t transmit(ModbusChannel* ch, const uint8_t* frame, uint32_t length) {
  if (ch->transport == nullptr) return -1;
  if (ch->transport == &kMbTransportUdp) {
    SocketAddr to{};
    const auto* e = reinterpret_cast<const ModbusTcpMasterElem*>(ch->elem);
    if (ch->sock == nullptr || sock_addr_with_port(&ch->sock->cfg, e->port, &to) == nullptr) return -1;
    return ch->transport->send(ch, ch->sock, frame, length, &to);
  }
  return ch->transport->send(ch, ch->sock, frame, length, nullptr);
}

// A request that will get no answer: 255 becomes the retry limit.
void count_unanswered(ModbusRequestElem* req) {
  req->req.unanswered = req->req.unanswered == 255 ? req->req.retry_limit : req->req.unanswered + 1;
}

// The frame went out and its answer is awaited; a frame that could not go
// out counts as unanswered at once, since no answer can come. RTU hands the
// frame to the port's writer, so its time runs whatever the port reported.
[[nodiscard]] bool await_answer(ModbusChannel* ch, ModbusRequestElem* req, int32_t sent) {
  ch->awaiting = req;
  if (sent > 0 || channel_framing(ch) == kMbFrameRtu) {
    os_countdown_start(ch->timeout, &ch->response);
    return true;
  }
  count_unanswered(req);
  ch->awaiting = nullptr;
  return false;
}

// The awaited request's time has run out: it counts as unanswered, once.
void expire_awaited(ModbusChannel* ch) {
  if (ch->awaiting == nullptr || os_countdown_expired(&ch->response) == 0) return;
  count_unanswered(ch->awaiting);
  ch->awaiting = nullptr;
}

// The oldest queued frame goes out and becomes the awaited one; 0 when none
// is queued, which leaves the channel idle.
uint32_t send_next(ModbusChannel* ch) {
  // Idle, but the awaited request stays: a refused frame (noise, a stray
  // answer) must not make its real answer be dropped.
  if (ch->pending == nullptr) {
    os_countdown_clear(&ch->response);
    return 0;
  }
  for (;;) {
    uint8_t* frame = nullptr;
    ModbusRequestElem* item = nullptr;
    const uint32_t length = os_queue_head_size(ch->pending, &frame, &item);
    if (length == 0 || frame == nullptr) {
      os_countdown_clear(&ch->response);
      return 0;
    }
    const int32_t sent = transmit(ch, frame, length);
    (void)os_queue_get(ch->pending, nullptr, nullptr, nullptr, 0, nullptr);  // drops the head it sent
    if (await_answer(ch, item, sent)) return length;
  }
}

// A result that a socket callback posts once it has released mutModbus, so
// that the request's task does not wake only to wait for the lock.
struct DeferredResult {
  ModbusResult result;
  uint8_t code;
};
thread_local DeferredResult* t_deferred = nullptr;

void invoke_result(uint8_t code, ModbusResult& result) {
  if (exsys_invoke(result.request->head.task, code, sizeof(result), &result, mb_master_result) == 0)
    std::free(result.data);
}

void post_result(ModbusRequestElem* req, uint8_t code, uint16_t count, const uint8_t* data) {
  ModbusResult result{req, count, nullptr};
  if (code == kInvokeModbusData && count > 0) {
    result.data = static_cast<uint8_t*>(std::malloc(count));
    if (result.data == nullptr) return;
    std::memcpy(result.data, data, count);
  }
  if (t_deferred != nullptr && t_deferred->code == 0) {
    t_deferred->result = result;
    t_deferred->code = code;
    return;
  }
  invoke_result(code, result);
}

}  // namespace

void mb_master_send_next(ModbusChannel* ch) { send_next(ch); }

// MBAP form over TCP and UDP:
//   0 u16 transaction id = the request's tag id   2 u16 protocol id 0
//   4 u16 length = frame length - 6   6 u8 unit id   7 u8 function   8 body
// RTU form: 0 u8 unit id   1 u8 function   2 body   then CRC-16, low byte first
bool mb_build_request(const ModbusRequestElem* request, ModbusFraming framing, OsBuffer* out) {
  auto* req = const_cast<ModbusRequestElem*>(request);
  if (req == nullptr || out == nullptr) return false;
  FrameWriter w;
  if (framing == kMbFrameTcp) {
    w.u16(req->head.id);
    w.u16(0);
    w.u16(0);  // length, filled below
  }
  w.u8(req->req.unit_id);
  w.u8(req->req.function);
  if (!put_body(w, req)) return false;
  if (framing == kMbFrameTcp) {
    const uint16_t len = static_cast<uint16_t>(w.n - 6);
    w.buf[4] = static_cast<uint8_t>(len >> 8);
    w.buf[5] = static_cast<uint8_t>(len);
  } else {
    const uint16_t crc = mb_crc16(w.buf, w.n);
    w.u8(static_cast<uint8_t>(crc));
    w.u8(static_cast<uint8_t>(crc >> 8));
  }
  return os_buf_set(out, w.buf, w.n) != 0;
}

uint8_t mb_master_send(TagHeader* request, ModbusChannel* ch) {
  if (os_event_test(&evnCompletion) || request == nullptr || ch == nullptr) return 0;
  auto* req = reinterpret_cast<ModbusRequestElem*>(request);
  OsMutexGuard lock(&mutModbus);
  if (!mb_build_request(req, channel_framing(ch), &ch->tx)) {
    (void)os_buf_set(&ch->tx, nullptr, 0);  // emptying cannot fail
    return 0;
  }
  uint32_t length = 0;
  const uint8_t* frame = os_buf_unread(&ch->tx, &length);
  expire_awaited(ch);
  const bool waiting = os_countdown_expired(&ch->response) == 0;
  if (waiting || send_next(ch) > 0) {
    // Joining the queue is no failure; a full queue drops the frame, and a
    // dropped frame is never answered.
    if (ch->pending == nullptr || os_queue_put(ch->pending, frame, length, &req, 0, nullptr) == 0)
      count_unanswered(req);
  } else {
    // A frame that did not go out is counted as unanswered there.
    (void)await_answer(ch, req, transmit(ch, frame, length));
  }
  (void)os_buf_set(&ch->tx, nullptr, 0);  // emptying cannot fail
  return 1;
}

bool mb_master_stale(const ModbusChannel* ch, const uint8_t* frame, uint32_t length) {
  if (ch == nullptr || frame == nullptr || channel_framing(ch) != kMbFrameTcp || length < 2) return false;
  const uint16_t tid = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
  return ch->awaiting == nullptr || tid != ch->awaiting->head.id;
}

// Answer bodies, behind unit id and function code:
//   1, 2       u8 byte count = the read block's, the bit bytes
//   3, 4, 23   u8 byte count = 2 * read quantity, the registers
//   15, 16     u16 start, u16 quantity, both the write block's
//   f | 0x80   u8 exception code
bool mb_master_parse(ModbusChannel* ch, const uint8_t* frame, uint32_t length, ModbusFraming framing) {
  if (ch == nullptr || frame == nullptr) return false;
  ByteCursor c = byte_cursor_make(frame, length);
  ModbusRequestElem* req = ch->awaiting;
  if (framing == kMbFrameTcp) {
    // The transaction id is the request's tag id: an answer to an earlier
    // request that timed out must never land in the one awaited now.
    uint16_t tid = 0, proto = 0, len = 0;
    if (length < 8 || !byte_cursor_u16be(c, &tid) || !byte_cursor_u16be(c, &proto) ||
        !byte_cursor_u16be(c, &len) || proto != 0 || len + 6u != length || req == nullptr || tid != req->head.id)
      return false;
  } else {
    if (length < 4) return false;
    const uint16_t crc = mb_crc16(frame, length - 2);
    if (frame[length - 2] != static_cast<uint8_t>(crc) || frame[length - 1] != static_cast<uint8_t>(crc >> 8))
      return false;
    c = byte_cursor_make(frame, length - 2);
  }
  uint8_t unit = 0, function = 0;
  if (req == nullptr || !byte_cursor_u8(c, &unit) || !byte_cursor_u8(c, &function)) return false;
  if (unit != req->req.unit_id || (function & 0x7F) != req->req.function) return false;

  if (function & kMbException) {
    uint8_t code = 0;
    if (!byte_cursor_u8(c, &code)) return false;
    post_result(req, kInvokeModbusException, code, nullptr);
    ch->awaiting = nullptr;  // answered: a repeat of the answer is not taken again
    return true;
  }
  uint8_t count = 0;
  uint16_t start = 0, quantity = 0;
  switch (function) {
    case 1:
    case 2: {
      const ModbusBitBlock* b = mb_request_read_bits(req);
      if (!byte_cursor_u8(c, &count) || count != b->byte_count || byte_cursor_left(c) < count) return false;
      break;
    }
    case 3:
    case 4:
    case 23: {
      const ModbusRegBlock* b = mb_request_read_regs(req);
      if (!byte_cursor_u8(c, &count) || count != 2u * b->quantity || byte_cursor_left(c) < count) return false;
      break;
    }
    case 15: {
      const ModbusBitBlock* b = mb_request_write_bits(req);
      if (!byte_cursor_u16be(c, &start) || !byte_cursor_u16be(c, &quantity) || start != b->start ||
          quantity != b->quantity)
        return false;
      break;
    }
    case 16: {
      const ModbusRegBlock* b = mb_request_write_regs(req);
      if (!byte_cursor_u16be(c, &start) || !byte_cursor_u16be(c, &quantity) || start != b->start ||
          quantity != b->quantity)
        return false;
      break;
    }
    default:
      return false;
  }
  post_result(req, kInvokeModbusData, count, byte_cursor_here(c));
  ch->awaiting = nullptr;
  return true;
}

uint8_t mb_master_result(uint8_t, uint8_t code, uint32_t size, void* payload) {
  if (payload == nullptr || size < sizeof(ModbusResult)) return 255;
  ModbusResult r;
  std::memcpy(&r, payload, sizeof(r));
  if (os_event_test(&evnCompletion) || r.request == nullptr) {
    std::free(r.data);
    return 255;
  }
  OsMutexGuard lock(&mutModbus);
  ModbusRequestElem* req = r.request;
  if (code == kInvokeModbusData) {
    if (r.count > 0 && r.data != nullptr) {
      // The check matched the count to the block; the copy stays inside it.
      if (ModbusBitBlock* b = mb_request_read_bits(req)) {
        if (b->bits != nullptr) std::memcpy(b->bits, r.data, r.count < b->byte_count ? r.count : b->byte_count);
      } else if (ModbusRegBlock* rb = mb_request_read_regs(req)) {
        const uint32_t room = 2u * rb->quantity;
        if (rb->regs != nullptr) std::memcpy(rb->regs, r.data, r.count < room ? r.count : room);
      }
    }
    std::free(r.data);
    req->req.result = 0;
    req->req.unanswered = 0;
  } else if (code == kInvokeModbusException) {
    req->req.result = static_cast<uint8_t>(r.count);
    req->req.unanswered = 0;
  }
  return 0;
}

namespace {

// Takes every whole answer that has arrived. An answer with another
// transaction id is stale: dropped without advancing the channel, so the
// awaited request keeps waiting for its own. Part of an answer waits in the
// channel for the next data event; the callback asks to be called again when
// its time runs out, and an answer still cut short then drops the connection.
void master_receive(ModbusChannel* ch, SocketRecord* rec, SocketEventInfo* info) {
  for (;;) {
    ModbusFrame f{};
    const ModbusRx rx = ch->transport->receive(ch, rec, &f);
    if (rx == kMbRxCut) {
      if (sock_in_direct_callback()) {
        sock_defer_data(rec);  // dropped from the event thread
        return;
      }
      // The awaited answer will not come over this connection.
      ch->transport->release(ch, rec);
      if (ch->awaiting != nullptr) count_unanswered(ch->awaiting);
      ch->awaiting = nullptr;
      os_countdown_clear(&ch->response);
      sock_drop_connection(rec);
      return;
    }
    if (rx != kMbRxWhole) {
      if (ch->collect.held > 0) {
        info->event = 0;
        const uint32_t left = os_countdown_left(&ch->collect.limit);
        info->value = left > 0 ? left : 1;
      }
      return;
    }
    const bool stale = mb_master_stale(ch, f.bytes, f.length);
    if (stale && sock_in_direct_callback()) {
      sock_defer_data(rec);  // logged from the event thread
      return;
    }
    if (stale) {
      if (dbg_info_on())
        dbg_printf("Modbus master: stale answer dropped, transaction id:%u\n",
                   static_cast<unsigned>(f.bytes[0] << 8 | f.bytes[1]));
    } else {
      (void)mb_master_parse(ch, f.bytes, f.length, kMbFrameTcp);  // a refused answer is dropped
    }
    ch->transport->release(ch, rec);
    if (stale) continue;
    // The next request goes out before the result is posted.
    send_next(ch);
    // One result waits for the lock's release; data still queued is
    // announced again at once.
    if (t_deferred != nullptr && t_deferred->code != 0) return;
  }
}

ModbusChannel* master_of(SocketRecord* rec, SocketEventInfo* info) {
  if (os_event_test(&evnCompletion) || rec == nullptr || info == nullptr) return nullptr;
  auto* ch = static_cast<ModbusChannel*>(rec->cfg.user_data);
  return ch != nullptr && ch->transport != nullptr ? ch : nullptr;
}

// Runs the receive under mutModbus and posts its result after.
void master_receive_posting(ModbusChannel* ch, SocketRecord* rec, SocketEventInfo* info) {
  DeferredResult deferred{};
  if (!mb_data_lock(rec)) return;
  t_deferred = &deferred;
  master_receive(ch, rec, info);
  t_deferred = nullptr;
  os_mutex_unlock(&mutModbus);
  if (deferred.code != 0) invoke_result(deferred.code, deferred.result);
}

}  // namespace

void mb_tcp_master_event(SocketRecord* rec, SocketEventInfo* info) {
  ModbusChannel* ch = master_of(rec, info);
  if (ch == nullptr) return;
  if (info->event == kSockEvData) {
    master_receive_posting(ch, rec, info);
  } else if (info->event == kSockEvConnected || info->event == kSockEvClosed) {
    OsMutexGuard lock(&mutModbus);
    ch->collect.held = 0;  // a new connection starts a new stream
  }
}

void mb_udp_master_event(SocketRecord* rec, SocketEventInfo* info) {
  ModbusChannel* ch = master_of(rec, info);
  if (ch == nullptr) return;
  master_receive_posting(ch, rec, info);
}
