// Modbus slave hot paths: the area search over many areas of one unit, and
// the reply of a full read built in the area's task.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/modbus/slave.h"
#include "core/exsys.h"
#include "elements/elem_code.h"

namespace {

constexpr ElemType kRtuSlaveType{.code = kElemMbRtuSlave};
constexpr ElemType kAreaType{.code = kElemMbSlaveArea};

std::vector<uint8_t> rtu(std::vector<uint8_t> f) {
  const uint16_t crc = mb_crc16(f.data(), static_cast<uint32_t>(f.size()));
  f.push_back(static_cast<uint8_t>(crc));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

// n areas of unit 1, each 10 registers, one after the other from 0; the
// request asks past the last one, so every area is checked and the answer
// is exception 2 (sent nowhere: the channel has no port).
void BM_SlaveAreaSearch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<ModbusSlaveAreaElem> areas(n);
  std::vector<std::vector<uint8_t>> regs(n, std::vector<uint8_t>(20));
  std::vector<std::vector<uint8_t>> configs(n, std::vector<uint8_t>(kLinkConfigSize));
  std::vector<Link> links(n);
  TagHeader channel{};
  channel.type = &kRtuSlaveType;
  for (size_t i = 0; i < n; ++i) {
    areas[i].head.type = &kAreaType;
    areas[i].req.unit_id = 1;
    areas[i].req.function = 3;
    areas[i].block = ModbusRegBlock{static_cast<uint16_t>(10 * i), 10, regs[i].data()};
    configs[i][4] = 1;
    links[i] = Link{configs[i].data(), &channel, &areas[i].head, 0, {}, {}};
  }
  channel.out_first = links.data();
  channel.out_count = static_cast<uint8_t>(n);
  ModbusChannel ch{};
  ch.elem = &channel;
  os_buf_init(&ch.rx, 0);
  os_buf_init(&ch.tx, 0);
  MbSlaveRoute route{};
  route.channel = &ch;
  route.framing = kMbFrameRtu;
  const uint16_t past = static_cast<uint16_t>(10 * n);
  const std::vector<uint8_t> frame = rtu({1, 3, static_cast<uint8_t>(past >> 8), static_cast<uint8_t>(past), 0, 2});
  for (auto _ : state) {
    OsMutexGuard lock(&mutModbus);
    mb_slave_serve(&ch, route, frame);
  }
  os_buf_free(&ch.rx);
  os_buf_free(&ch.tx);
}
BENCHMARK(BM_SlaveAreaSearch)->Arg(1)->Arg(16)->Arg(255);

// 125 registers read out of the area into an RTU reply with its CRC.
void BM_SlaveReplyRead125(benchmark::State& state) {
  std::vector<uint8_t> regs(2 * 125, 0x5A);
  ModbusSlaveAreaElem area{};
  area.head.type = &kAreaType;
  area.req.unit_id = 1;
  area.req.function = 3;
  area.block = ModbusRegBlock{0, 125, regs.data()};
  TagHeader channel{};
  channel.type = &kRtuSlaveType;
  ModbusChannel ch{};
  ch.elem = &channel;
  os_buf_init(&ch.tx, 0);
  const uint8_t body[4] = {0, 0, 0, 125};
  for (auto _ : state) {
    auto* copy = static_cast<uint8_t*>(std::malloc(sizeof(body)));
    std::memcpy(copy, body, sizeof(body));
    ModbusSlaveRequest r{0, reinterpret_cast<ModbusRequestElem*>(&area), sizeof(body), copy,
                         MbSlaveRoute{&ch, nullptr, 0, {}, kMbFrameRtu}};
    benchmark::DoNotOptimize(mb_slave_reply(0, kInvokeModbusSlave, sizeof(r), &r));
  }
  os_buf_free(&ch.tx);
}
BENCHMARK(BM_SlaveReplyRead125);

}  // namespace
