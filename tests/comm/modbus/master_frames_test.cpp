// Master frames, answer checks and the pending queue, on channels without a
// transport: nothing leaves the process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "comm/modbus/modbus.h"
#include "elements/elem_code.h"
#include "mb_fixture.h"

namespace mbtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds one frame in a fresh buffer and copies its unread bytes out before os_buf_free releases
// them. A refused build comes back as the single byte 0xEE; no real frame is that short, so a test
// can compare both outcomes in the same way.
Bytes built(TagHeader* request, ModbusFraming framing) {
  OsBuffer out;
  os_buf_init(&out, 0);
  Bytes b;
  if (mb_build_request(reinterpret_cast<ModbusRequestElem*>(request), framing, &out)) {
    uint32_t n = 0;
    const uint8_t* p = os_buf_unread(&out, &n);
    b.assign(p, p + n);
  } else {
    b = {0xEE};  // no frame
  }
  os_buf_free(&out);
  return b;
}

// Appends the checksum low byte first, the order RTU uses on the line: a CRC of 0x1284 goes out as
// 0x84, 0x12.
Bytes with_crc(Bytes b) {
  const uint16_t crc = mb_crc16(b.data(), static_cast<uint32_t>(b.size()));
  b.push_back(static_cast<uint8_t>(crc));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  return b;
}

TEST(ModbusFrames, RequestsOverTcpAndRtu) {
  RegRequest read(7, 1, 3, 100, 10);
  // The six bytes before the unit are the transaction id 7, protocol 0 and a length of 6, which
  // counts the unit, the function and two 16-bit fields. Start 100 is 0x0064 and quantity 10 is
  // 0x000A, high byte first.
  EXPECT_EQ(built(read.tag(), kMbFrameTcp), (Bytes{0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x64, 0x00, 0x0A}));
  // The CRC is spelt out here, so this line pins mb_crc16 itself. Expectations made with with_crc
  // use that same function and would follow a change in it.
  EXPECT_EQ(built(read.tag(), kMbFrameRtu), (Bytes{0x01, 0x03, 0x00, 0x64, 0x00, 0x0A, 0x84, 0x12}));

  BitsRequest coils(0x0102, 9, 1, 19, 17);
  EXPECT_EQ(built(coils.tag(), kMbFrameTcp), (Bytes{0x01, 0x02, 0, 0, 0, 6, 9, 1, 0x00, 0x13, 0x00, 0x11}));

  WriteRegsRequest write(3, 2, 0x10, {0x1234, 0xABCD});
  // Length 11 is unit 1, function 1, start 2, quantity 2, byte count 1 and data 4.
  EXPECT_EQ(built(write.tag(), kMbFrameTcp),
            (Bytes{0, 3, 0, 0, 0, 11, 2, 16, 0x00, 0x10, 0x00, 0x02, 4, 0x12, 0x34, 0xAB, 0xCD}));
  EXPECT_EQ(built(write.tag(), kMbFrameRtu), with_crc({2, 16, 0x00, 0x10, 0x00, 0x02, 4, 0x12, 0x34, 0xAB, 0xCD}));

  // Filled in by hand: 10 bits from address 20 take 2 bytes, and the bit bytes go out in the order
  // they are stored.
  ModbusWriteBitsElem bits{};
  uint8_t bit_bytes[2] = {0xCD, 0x01};
  bits.req.unit_id = 1;
  bits.req.function = 15;
  bits.write = ModbusBitBlock{20, 10, 2, bit_bytes};
  EXPECT_EQ(built(&bits.head, kMbFrameRtu), with_crc({1, 15, 0x00, 0x14, 0x00, 0x0A, 2, 0xCD, 0x01}));

  RwRequest rw(5, 1, 3, 6, 14, {0x00FF, 0x00FF, 0x00FF});
  // Read start and quantity come before write start and quantity. Length 17 is 2 for unit and
  // function, 4 for the read part, 4 for the write part, 1 for the byte count and 6 for the data.
  EXPECT_EQ(built(rw.tag(), kMbFrameTcp), (Bytes{0, 5, 0, 0, 0, 17, 1, 23, 0x00, 0x03, 0x00, 0x06, 0x00, 0x0E, 0x00,
                                                 0x03, 6, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF}));
}

// No frame for a function without a body, nor for a block whose bytes would
// not fit the one-byte count (the count would not match what follows).
TEST(ModbusFrames, NoFrameWhenTheBodyCannotBeWritten) {
  RegRequest odd(1, 1, 5, 0, 1);
  EXPECT_EQ(built(odd.tag(), kMbFrameTcp), Bytes{0xEE});
  // 128 registers make 256 bytes, one more than a byte count can hold; 127 make 254 and still fit.
  WriteRegsRequest too_many(1, 1, 0, std::vector<uint16_t>(128, 7));
  EXPECT_EQ(built(too_many.tag(), kMbFrameRtu), Bytes{0xEE});
  WriteRegsRequest most(1, 1, 0, std::vector<uint16_t>(127, 7));
  // Unit and function, then start, quantity and byte count, then the data, then the CRC.
  EXPECT_EQ(built(most.tag(), kMbFrameRtu).size(), 2u + 5u + 254u + 2u);
}

// An RTU master channel without a port: the countdown runs after every
// send, so the queue can be watched.
constexpr ElemType kRtuType{.code = kElemMbRtuMaster};

class BareChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    os_event_reset(&evnCompletion);
    elem_.head.type = &kRtuType;
    ch_ = static_cast<ModbusChannel*>(std::calloc(1, sizeof(ModbusChannel)));
    ch_->elem = &elem_.head;
    ch_->master = 1;
    ch_->transport = &kMbTransportRtu;
    ch_->timeout = 60000;
    ch_->pending = os_queue_new(kMbPendingMax, sizeof(ModbusRequestElem*));
    os_buf_init(&ch_->rx, 0);
    os_buf_init(&ch_->tx, 0);
  }
  void TearDown() override {
    os_queue_close(&ch_->pending);
    os_queue_wait_closed();
    os_buf_free(&ch_->rx);
    os_buf_free(&ch_->tx);
    std::free(ch_);
  }
  // One whole RTU frame as the serial receive thread delivers it.
  void receive(const Bytes& frame) {
    UartEvent data{kUartEvData, static_cast<uint32_t>(frame.size()), frame.data()};
    mb_serial_event(&data, ch_);
    UartEvent end{kUartEvFrameEnd, 0, nullptr};
    mb_serial_event(&end, ch_);
  }
  uint32_t queued() { return os_queue_count(ch_->pending); }

  ModbusRtuElem elem_{};
  ModbusChannel* ch_ = nullptr;
};

TEST_F(BareChannel, AnswersAreCheckedAgainstTheAwaitedRequest) {
  RegRequest regs(7, 1, 3, 100, 2);
  BitsRequest bits(8, 1, 2, 0, 10);
  WriteRegsRequest write(9, 1, 0x10, {1, 2});
  struct Case {
    const char* name;
    TagHeader* request;
    Bytes frame;  // RTU without the CRC, unless raw
    bool accepted;
    bool raw = false;
  };
  // The awaited request sets the measure: 2 registers need a byte count of 4, 10 bits need 2, and
  // a write echo must repeat start 0x0010 and quantity 2. An exception is function 3 with the top
  // bit set, 0x83, plus a code; it is accepted because it does answer the request.
  const std::vector<Case> cases = {
      {"registers", regs.tag(), {1, 3, 4, 0, 1, 0, 2}, true},
      {"extra bytes behind the data", regs.tag(), {1, 3, 4, 0, 1, 0, 2, 9}, true},
      {"byte count not 2 x quantity", regs.tag(), {1, 3, 2, 0, 1}, false},
      {"data cut short", regs.tag(), {1, 3, 4, 0, 1, 0}, false},
      {"other unit", regs.tag(), {2, 3, 4, 0, 1, 0, 2}, false},
      {"other function", regs.tag(), {1, 4, 4, 0, 1, 0, 2}, false},
      {"exception", regs.tag(), {1, 0x83, 2}, true},
      {"exception without its code", regs.tag(), {1, 0x83}, false},
      {"bad CRC", regs.tag(), {1, 3, 4, 0, 1, 0, 2, 0, 0}, false, true},
      {"shorter than 4 bytes", regs.tag(), {1, 3, 0}, false, true},
      {"bits", bits.tag(), {1, 2, 2, 0x55, 0x01}, true},
      {"bits count mismatch", bits.tag(), {1, 2, 1, 0x55}, false},
      {"write echo", write.tag(), {1, 16, 0x00, 0x10, 0x00, 0x02}, true},
      {"write echo other address", write.tag(), {1, 16, 0x00, 0x11, 0x00, 0x02}, false},
      {"write echo cut short", write.tag(), {1, 16, 0x00, 0x10, 0x00}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, because an accepted answer clears it and the next frame would then
    // be refused for want of a request.
    ch_->awaiting = reinterpret_cast<ModbusRequestElem*>(c.request);
    // A correct CRC leaves the named fault as the only ground for refusal; raw cases bring their
    // own last two bytes.
    const Bytes frame = c.raw ? c.frame : with_crc(c.frame);
    OsMutexGuard lock(&mutModbus);
    EXPECT_EQ(mb_master_parse(ch_, frame.data(), static_cast<uint32_t>(frame.size()), kMbFrameRtu), c.accepted);
  }
  // The last case is refused and so leaves its request awaited; clear it by hand to try a good
  // answer with none.
  ch_->awaiting = nullptr;
  const Bytes answer = with_crc({1, 3, 4, 0, 1, 0, 2});
  EXPECT_FALSE(mb_master_parse(ch_, answer.data(), static_cast<uint32_t>(answer.size()), kMbFrameRtu))
      << "nothing awaited";
}

TEST_F(BareChannel, TcpFormChecksTransactionProtocolAndLength) {
  RegRequest regs(7, 1, 4, 0, 1);
  ch_->awaiting = reinterpret_cast<ModbusRequestElem*>(regs.tag());
  const Bytes good{0, 7, 0, 0, 0, 5, 1, 4, 2, 0x12, 0x34};
  const Bytes other_tid{0, 99, 0, 0, 0, 5, 1, 4, 2, 0x12, 0x34};
  const Bytes bad_proto{0, 7, 0, 1, 0, 5, 1, 4, 2, 0x12, 0x34};
  const Bytes bad_length{0, 7, 0, 0, 0, 6, 1, 4, 2, 0x12, 0x34};
  OsMutexGuard lock(&mutModbus);
  EXPECT_FALSE(mb_master_parse(ch_, other_tid.data(), static_cast<uint32_t>(other_tid.size()), kMbFrameTcp));
  EXPECT_TRUE(mb_master_parse(ch_, good.data(), static_cast<uint32_t>(good.size()), kMbFrameTcp));
  ch_->awaiting = reinterpret_cast<ModbusRequestElem*>(regs.tag());
  EXPECT_FALSE(mb_master_parse(ch_, bad_proto.data(), static_cast<uint32_t>(bad_proto.size()), kMbFrameTcp));
  EXPECT_FALSE(mb_master_parse(ch_, bad_length.data(), static_cast<uint32_t>(bad_length.size()), kMbFrameTcp));
  EXPECT_FALSE(mb_master_parse(ch_, good.data(), 7, kMbFrameTcp));
}

// A second request waits for the first one's answer; 128 wait at most.
TEST_F(BareChannel, RequestsQueueBehindTheAwaitedOneAndAdvanceOnEachFrame) {
  RegRequest first(1, 1, 3, 0, 1);
  RegRequest second(2, 1, 3, 10, 1);
  // The idle channel takes the first request as the awaited one without queueing it; the second
  // finds the countdown running and has to wait.
  EXPECT_EQ(mb_master_send(first.tag(), ch_), 1);
  EXPECT_EQ(ch_->awaiting, reinterpret_cast<ModbusRequestElem*>(first.tag()));
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(mb_master_send(second.tag(), ch_), 1);
  EXPECT_EQ(queued(), 1u);

  // Any whole frame, even one that is refused, sends the oldest queued one.
  receive({0xFF});
  EXPECT_EQ(ch_->awaiting, reinterpret_cast<ModbusRequestElem*>(second.tag()));
  EXPECT_EQ(queued(), 0u);
  // Unit, function and byte count would suit the second request, but there is no CRC, so the frame
  // is refused.
  receive({1, 3, 2, 0, 5});
  EXPECT_NE(os_countdown_expired(&ch_->response), 0) << "idle once nothing is queued";
  EXPECT_EQ(ch_->awaiting, reinterpret_cast<ModbusRequestElem*>(second.tag())) << "a refused frame answers nothing";

  // The channel and its queue keep pointers to requests, so all of them are in place before the
  // first send and the vector must not grow afterwards.
  std::vector<RegRequest> many;
  many.reserve(130);
  for (uint16_t i = 0; i < 130; ++i) many.emplace_back(static_cast<uint16_t>(100 + i), 1, 3, i, 1);
  // The return value tells that a frame could be built, not that it was sent or queued: the
  // dropped request gets 1 as well.
  for (RegRequest& r : many) EXPECT_EQ(mb_master_send(r.tag(), ch_), 1);
  EXPECT_EQ(queued(), kMbPendingMax) << "one awaited, 128 queued, the last dropped";
  EXPECT_EQ(head_of(many.back().tag()).unanswered, 1) << "a dropped frame still counts";

  // Function 5 has no frame here, so the send returns 0 and the count stays untouched.
  RegRequest none(9, 1, 5, 0, 1);
  EXPECT_EQ(mb_master_send(none.tag(), ch_), 0);
  EXPECT_EQ(head_of(none.tag()).unanswered, 0);
}

// A frame that is refused (line noise, a stray answer) leaves the channel
// idle but still waiting for its request: the real answer that follows is
// taken. Once answered, nothing is awaited any more.
TEST_F(BareChannel, ARefusedFrameKeepsTheAwaitedRequest) {
  RegRequest r(1, 1, 3, 0, 1);
  EXPECT_EQ(mb_master_send(r.tag(), ch_), 1);
  receive({0xFF});
  // The CRC is right but unit 2 is not the one asked. The queue is empty, so neither refused frame
  // brings another request forward.
  receive(with_crc({2, 3, 2, 0, 5}));
  EXPECT_EQ(ch_->awaiting, reinterpret_cast<ModbusRequestElem*>(r.tag()));
  const Bytes answer = with_crc({1, 3, 2, 0, 5});
  OsMutexGuard lock(&mutModbus);
  EXPECT_TRUE(mb_master_parse(ch_, answer.data(), static_cast<uint32_t>(answer.size()), kMbFrameRtu));
  EXPECT_EQ(ch_->awaiting, nullptr);
}

// Each timeout counts once, seen by the next send of the channel.
TEST_F(BareChannel, UnansweredCountClimbsTo255ThenCyclesFromTheRetryLimit) {
  RegRequest r(1, 1, 3, 0, 1, 3);
  ch_->timeout = 0;  // every send finds the previous one timed out
  std::vector<uint8_t> seen;
  for (int i = 0; i < 260; ++i) {
    EXPECT_EQ(mb_master_send(r.tag(), ch_), 1);  // sent, queued or dropped: all count as done
    seen.push_back(head_of(r.tag()).unanswered);
  }
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[1], 1);
  EXPECT_EQ(seen[254], 254);
  EXPECT_EQ(seen[255], 255);
  EXPECT_EQ(seen[256], 3);
  EXPECT_EQ(seen[257], 4);
}

// A line that never goes quiet cannot grow the receive buffer past one frame.
TEST_F(BareChannel, OversizedRtuBurstIsNotKept) {
  // Three bursts make 600 bytes with no frame end between them; the limit is checked after each
  // one, since the buffer must stay bounded while the burst goes on.
  const Bytes noise(200, 0x11);
  for (int i = 0; i < 3; ++i) {
    UartEvent data{kUartEvData, static_cast<uint32_t>(noise.size()), noise.data()};
    mb_serial_event(&data, ch_);
    uint32_t held = 0;
    os_buf_unread(&ch_->rx, &held);
    EXPECT_LE(held, kMbRtuFrameMax);
  }
  EXPECT_EQ(ch_->rx_overflow, 1);
  UartEvent end{kUartEvFrameEnd, 0, nullptr};
  mb_serial_event(&end, ch_);
  EXPECT_EQ(ch_->rx_overflow, 0) << "the next frame starts afresh";
}

}  // namespace
}  // namespace mbtest
