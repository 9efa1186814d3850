// Modbus master hot paths: building a request frame, checking an answer and
// the CRC over a full RTU frame.

#include <benchmark/benchmark.h>

#include <vector>

#include "comm/modbus/modbus.h"
#include "elements/elem_code.h"

namespace {

constexpr ElemType kRtuType{.code = kElemMbRtuMaster};

void BM_BuildWriteRegsRtu(benchmark::State& state) {
  std::vector<uint8_t> regs(2 * 123, 0x5A);
  ModbusWriteRegsElem e{};
  e.req.unit_id = 1;
  e.req.function = 16;
  e.write = ModbusRegBlock{0, 123, regs.data()};
  OsBuffer out;
  os_buf_init(&out, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mb_build_request(reinterpret_cast<ModbusRequestElem*>(&e), kMbFrameRtu, &out));
  }
  os_buf_free(&out);
}
BENCHMARK(BM_BuildWriteRegsRtu);

// An answer for another unit: checked (CRC included) and dropped, so nothing
// is posted and only the check is measured.
void BM_CheckRtuAnswer(benchmark::State& state) {
  std::vector<uint8_t> regs(2 * 125);
  ModbusReadRegsElem e{};
  e.req.unit_id = 1;
  e.req.function = 3;
  e.read = ModbusRegBlock{0, 125, regs.data()};
  ModbusRtuElem elem{};
  elem.head.type = &kRtuType;
  ModbusChannel ch{};
  ch.elem = &elem.head;
  ch.awaiting = reinterpret_cast<ModbusRequestElem*>(&e);
  std::vector<uint8_t> frame{2, 3, 250};
  frame.resize(3 + 250, 0x11);
  const uint16_t crc = mb_crc16(frame.data(), static_cast<uint32_t>(frame.size()));
  frame.push_back(static_cast<uint8_t>(crc));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  for (auto _ : state) {
    benchmark::DoNotOptimize(mb_master_parse(&ch, frame.data(), static_cast<uint32_t>(frame.size()), kMbFrameRtu));
  }
}
BENCHMARK(BM_CheckRtuAnswer);

void BM_Crc16(benchmark::State& state) {
  std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(mb_crc16(bytes.data(), static_cast<uint32_t>(bytes.size())));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(8)->Arg(254);

}  // namespace
