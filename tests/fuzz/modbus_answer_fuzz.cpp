// Modbus answers from the wire against an awaited request of any function:
//   0 u8 bit 0 framing (0 TCP, 1 RTU), bits 1..3 request kind, bit 4 append
//        the frame's right CRC (RTU; without it the frame's own last two
//        bytes stand, mostly wrong)
//   1 u8 unit id   2 u16 quantity (big-endian)   4.. the answer frame
// RTU frames also go through the serial receive path in two bursts.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "comm/modbus/modbus.h"
#include "core/exsys.h"
#include "core/log.h"
#include "elements/elem_code.h"

namespace {

constexpr ElemType kTcpType{.code = kElemMbTcpMaster};
constexpr ElemType kRtuType{.code = kElemMbRtuMaster};
constexpr uint8_t kFunctions[8] = {3, 4, 1, 2, 16, 15, 23, 7};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static bool once = [] {
    dbg_set_mode(0);
    return true;
  }();
  (void)once;
  const bool rtu = data[0] & 1;
  const uint8_t function = kFunctions[(data[0] >> 1) & 7];
  const uint16_t quantity = static_cast<uint16_t>(data[2] << 8 | data[3]) % 300;
  // A mutated frame almost never keeps a right CRC: the harness adds one, so
  // that the RTU parse goes on past the check.
  std::vector<uint8_t> bytes(data + 4, data + size);
  if (rtu && (data[0] & 0x10)) {
    const uint16_t crc = mb_crc16(bytes.data(), static_cast<uint32_t>(bytes.size()));
    bytes.push_back(static_cast<uint8_t>(crc));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
  }
  // Exactly the frame, so a read past it is caught.
  std::unique_ptr<uint8_t[]> owned(new uint8_t[bytes.size()]);
  if (!bytes.empty()) std::memcpy(owned.get(), bytes.data(), bytes.size());
  const uint8_t* frame = owned.get();
  const uint32_t length = static_cast<uint32_t>(bytes.size());

  // Every request record is as large as the largest one; blocks sized from quantity.
  ModbusRwRegsElem rw{};
  std::vector<uint8_t> read(2u * quantity + 1), write(2u * quantity + 1);
  auto* req = reinterpret_cast<ModbusRequestElem*>(&rw);
  req->req.unit_id = data[1];
  req->req.function = function;
  if (ModbusBitBlock* b = mb_request_read_bits(req)) *b = ModbusBitBlock{0, quantity, static_cast<uint16_t>((quantity + 7) / 8), read.data()};
  if (ModbusRegBlock* b = mb_request_read_regs(req)) *b = ModbusRegBlock{0, quantity, read.data()};
  if (ModbusBitBlock* b = mb_request_write_bits(req)) *b = ModbusBitBlock{5, quantity, static_cast<uint16_t>((quantity + 7) / 8), write.data()};
  if (ModbusRegBlock* b = mb_request_write_regs(req)) *b = ModbusRegBlock{5, quantity, write.data()};

  ModbusRtuElem elem{};
  elem.head.type = rtu ? &kRtuType : &kTcpType;
  ModbusChannel ch{};
  ch.elem = &elem.head;
  os_buf_init(&ch.rx, 0);
  os_buf_init(&ch.tx, 0);
  ch.awaiting = req;
  {
    OsMutexGuard lock(&mutModbus);
    (void)mb_master_parse(&ch, frame, length, rtu ? kMbFrameRtu : kMbFrameTcp);  // taken or refused, both fine
  }
  if (rtu) {
    ch.awaiting = req;
    const uint32_t half = length / 2;
    UartEvent a{kUartEvData, half, frame};
    mb_serial_event(&a, &ch);
    UartEvent b{kUartEvData, length - half, frame + half};
    mb_serial_event(&b, &ch);
    UartEvent end{kUartEvFrameEnd, 0, nullptr};
    mb_serial_event(&end, &ch);
  }
  // A result as the task would get it, with a copy of the frame as its data.
  ModbusResult result{req, static_cast<uint16_t>(length), nullptr};
  if (length > 0) {
    result.data = static_cast<uint8_t*>(std::malloc(length));
    std::memcpy(result.data, frame, length);
  }
  (void)mb_master_result(0, kInvokeModbusData, sizeof(result), &result);  // frees the copy, whatever it answers
  os_buf_free(&ch.rx);
  os_buf_free(&ch.tx);
  return 0;
}
