// Modbus slave requests from the wire against a fixed set of areas:
//   0 u8 bit 0 framing (0 TCP, 1 RTU), bit 1 append the frame's right CRC
//   (RTU; without it the frame's own last two bytes stand, mostly wrong)
//   1.. the request frame
// The frame goes through the parser, the area search and the checks; its
// body also goes straight to the reply builder of every area kind, as a
// posted copy would.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "comm/modbus/slave.h"
#include "core/exsys.h"
#include "core/log.h"
#include "elements/elem_code.h"
#include "elements/modbus_elems.h"

namespace {

constexpr ElemType kTcpSlaveType{.code = kElemMbTcpSlave};
constexpr ElemType kRtuSlaveType{.code = kElemMbRtuSlave};
constexpr ElemType kAreaType{.code = kElemMbSlaveArea};
constexpr ElemType kWriteAreaType{.code = kElemMbSlaveWriteArea};
constexpr ElemType kRwAreaType{.code = kElemMbSlaveRwArea};
constexpr ElemType kOtherType{.code = kElemAdd};

// One slave channel linked to five areas and one foreign element. The links and blocks point into
// the object itself, so it must not be copied or moved.
struct Areas {
  // A register takes two bytes, so the 200 registers of the large area fill a row of 400 exactly.
  uint8_t regs[6][400] = {};
  ModbusSlaveAreaElem small{}, large{}, empty{};
  ModbusSlaveWriteAreaElem written{};
  ModbusSlaveRwAreaElem rw{};
  TagHeader other{};
  TagHeader channel{};
  uint8_t configs[6][kLinkConfigSize] = {};
  Link links[6] = {};

  Areas() {
    auto area = [](ModbusRequestElem* e, const ElemType* type, uint8_t unit, uint8_t function) {
      e->head.type = type;
      e->req.unit_id = unit;
      e->req.function = function;
    };
    // The casts rely on every area record starting with the same head and request fields as
    // ModbusRequestElem.
    area(reinterpret_cast<ModbusRequestElem*>(&small), &kAreaType, 1, 3);
    // Covers registers 10 to 13. The empty area below has the same unit and function, so only the
    // address range tells the two apart.
    small.block = ModbusRegBlock{10, 4, regs[0]};
    area(reinterpret_cast<ModbusRequestElem*>(&large), &kAreaType, 1, 4);
    large.block = ModbusRegBlock{0, 200, regs[1]};
    area(reinterpret_cast<ModbusRequestElem*>(&empty), &kAreaType, 1, 3);
    empty.block = ModbusRegBlock{0, 0, nullptr};
    area(reinterpret_cast<ModbusRequestElem*>(&written), &kWriteAreaType, 1, 16);
    written.block = ModbusRegBlock{50, 4, regs[2]};
    area(reinterpret_cast<ModbusRequestElem*>(&rw), &kRwAreaType, 2, 23);
    // One element with two ranges: writes go to registers 0 to 9, reads come from 20 to 29.
    rw.write = ModbusRegBlock{0, 10, regs[3]};
    rw.read = ModbusRegBlock{20, 10, regs[4]};
    other.type = &kOtherType;  // not an area: must never be read as one
    TagHeader* targets[6] = {&small.head, &large.head, &empty.head, &written.head, &rw.head, &other};
    for (int i = 0; i < 6; ++i) {
      configs[i][4] = 1;  // source output 1
      links[i].config = configs[i];
      links[i].src = &channel;
      links[i].dst = targets[i];
    }
    // The channel finds its areas through this array, so the count must match its length.
    channel.out_first = links;
    channel.out_count = 6;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool once = [] {
    dbg_set_mode(0);
    return true;
  }();
  (void)once;
  static Areas areas;
  const bool rtu = data[0] & 1;
  // A mutated frame almost never keeps a right CRC: the harness adds one, so
  // that the RTU parse goes on past the check.
  const size_t given = size - 1;
  const size_t length = rtu && (data[0] & 2) ? given + 2 : given;
  // Exactly the frame, so a read past it is caught.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[length]);
  if (given > 0) std::memcpy(bytes.get(), data + 1, given);
  if (length > given) {
    const uint16_t crc = mb_crc16(bytes.get(), static_cast<uint32_t>(given));
    bytes[given] = static_cast<uint8_t>(crc);
    bytes[given + 1] = static_cast<uint8_t>(crc >> 8);
  }
  const std::span<const uint8_t> frame(bytes.get(), length);
  areas.channel.type = rtu ? &kRtuSlaveType : &kTcpSlaveType;

  ModbusChannel ch{};
  ch.elem = &areas.channel;
  os_buf_init(&ch.rx, 0);
  os_buf_init(&ch.tx, 0);
  MbSlaveRoute route{};
  route.channel = &ch;
  route.framing = rtu ? kMbFrameRtu : kMbFrameTcp;
  {
    OsMutexGuard lock(&mutModbus);
    mb_slave_serve(&ch, route, frame);
  }

  MbSlaveFrame f;
  if (mb_slave_parse(frame, route.framing, &f)) {
    ModbusRequestElem* targets[] = {reinterpret_cast<ModbusRequestElem*>(&areas.small),
                                    reinterpret_cast<ModbusRequestElem*>(&areas.empty),
                                    reinterpret_cast<ModbusRequestElem*>(&areas.written),
                                    reinterpret_cast<ModbusRequestElem*>(&areas.rw)};
    for (ModbusRequestElem* area : targets) {
      auto* copy = static_cast<uint8_t*>(std::malloc(f.body.size() + 1));
      if (copy == nullptr) break;
      if (!f.body.empty()) std::memcpy(copy, f.body.data(), f.body.size());
      ModbusSlaveRequest r{f.tid, area, static_cast<uint32_t>(f.body.size()), copy, route};
      (void)mb_slave_reply(0, kInvokeModbusSlave, sizeof(r), &r);  // frees the copy, whatever it answers
    }
  }
  os_buf_free(&ch.rx);
  os_buf_free(&ch.tx);
  return 0;
}
