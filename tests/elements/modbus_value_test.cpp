/*
 * Runs the Modbus value elements and the sensor decoder inside a small network and checks what
 * reaches their outputs or the request's data block. A test builds one request element with value
 * elements under it from packed settings, writes block bytes or gives an input value, then calls
 * run with a rising millisecond time. The bench's accessors are static and hand out pointers that
 * are cast to the element type just built, so they are used after the build and between runs.
 * Register blocks are byte arrays in which register n starts at byte 2n.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elements/elem_code.h"
#include "elements/mb_elem_bench.h"

namespace {

// The two 16-bit fields are the block's first address and its length. Value elements use absolute
// addresses, so address 11 in a block from 10 is byte 2 of the data.
MkBytes regs_req(uint16_t start, uint16_t qty) { return mb_cat({{1, 1}, mb_u16(start), mb_u16(qty), {3}}); }
MkBytes bits_req(uint16_t start, uint16_t qty) { return mb_cat({{1, 1}, mb_u16(start), mb_u16(qty), {3}}); }
MkBytes write_req(uint16_t start, uint16_t qty, uint8_t only_on_write) {
  return mb_cat({{1}, mb_u16(start), mb_u16(qty), {only_on_write, 3}});
}
MkBytes write_area(uint16_t start, uint16_t qty) { return mb_cat({{1}, mb_u16(start), mb_u16(qty)}); }

// Valid after a build with kElemMbReadRegs, since the cast checks nothing. The reference points
// into the live element, so bytes stored through it are what the next run decodes.
ModbusRegBlock &read_regs() { return reinterpret_cast<ModbusReadRegsElem *>(MbElemBench::elem())->read; }

// ---- register read ----

struct RegReadRow {
  const char *name;
  MkBytes settings;  // address, 32-bit flag, data type, byte order; block 10..13
  std::vector<uint8_t> bytes;
  std::optional<Value> out;
};

// Address 11 starts at byte 2 here. Under byte order 1 the bytes 34 12 78 56 become the registers
// 0x1234 and 0x5678, and the first is the high half: 0x12345678. A pair at 13 would need register
// 14, past the block's four, so nothing is put out although register 13 holds data.
TEST(ModbusRegRead, DecodesByTypeWidthAndByteOrder) {
  const std::vector<RegReadRow> rows = {
      {"FF FF as signed is 65535, not -1", mb_reg_read_cfg(10, 0, kValueInt, 0), {0xFF, 0xFF}, vi(65535)},
      {"40 48 F5 C3 as a float pair is 3.14",
       mb_reg_read_cfg(10, 1, kValueFloat, 0),
       {0x40, 0x48, 0xF5, 0xC3},
       vf(3.14f)},
      {"byte order 1 swaps each register",
       mb_reg_read_cfg(11, 1, kValueUint, 1),
       {0, 0, 0x34, 0x12, 0x78, 0x56},
       vu(0x12345678)},
      {"bool of a non-zero register", mb_reg_read_cfg(12, 0, kValueBool, 0), {0, 0, 0, 0, 0x80, 0x00}, vb(true)},
      {"a pair at the last register never updates",
       mb_reg_read_cfg(13, 1, kValueUint, 0),
       {0, 0, 0, 0, 0, 0, 0x12, 0x34},
       kNoWrite},
      {"an address before the block does nothing", mb_reg_read_cfg(9, 0, kValueUint, 0), {0x12, 0x34}, kNoWrite},
      {"an unknown data type changes nothing", mb_reg_read_cfg(10, 0, 7, 0), {0x12, 0x34}, kNoWrite},
  };
  for (const RegReadRow &row : rows) {
    SCOPED_TRACE(row.name);
    MbElemBench bench;
    ASSERT_EQ(bench.build(kElemMbReadRegs, regs_req(10, 4), {{kElemMbRegRead, row.settings}}), 0);
    // The first run meets the untouched block. The bytes go in after it, so the checked output
    // belongs to the second pass.
    bench.run(100);
    std::memcpy(read_regs().regs, row.bytes.data(), row.bytes.size());
    bench.run(200);
    const auto got = MbElemBench::value_out(0);
    // A mismatch ends the test here, so row.out is dereferenced below just when it holds a value.
    ASSERT_EQ(got.has_value(), row.out.has_value());
    if (got) {
      EXPECT_TRUE(same_value(*got, *row.out));
    }
  }
}

TEST(ModbusRegRead, StatusSetsAndClearsQuality) {
  MbElemBench bench;
  ASSERT_EQ(bench.build(kElemMbReadRegs, regs_req(0, 1), {{kElemMbRegRead, mb_reg_read_cfg(0, 0, kValueUint, 0)}}), 0);
  bench.run(100);
  // The index counts bytes: 1 is the low byte of register 0, which makes that register 5.
  read_regs().regs[1] = 5;
  bench.run(200);
  EXPECT_TRUE(same_value(MbElemBench::value_out(0).value(), vu(5)));
  // With result at 2 the output keeps its last number and changes its quality, so 5 is put out
  // again as 5 with kQualityComm and not as 0.
  MbElemBench::req()->result = 2;
  MbElemBench::req()->unanswered = 0;
  bench.run(300);
  EXPECT_TRUE(same_value(MbElemBench::value_out(0).value(), vu(5, kQualityComm)));
  // The block is not touched again, so the change of quality alone has to cause the new write.
  MbElemBench::req()->result = 0;
  bench.run(400);
  EXPECT_TRUE(same_value(MbElemBench::value_out(0).value(), vu(5)));
}

// ---- register write ----

struct RegWriteRow {
  const char *name;
  MkBytes settings;  // block 20..22
  uint32_t value;
  // All six bytes of the three registers, so a write that spills into a neighbour fails the
  // comparison too.
  std::vector<uint8_t> block;
};

// Address 22 is byte 4 of the block. As a single register it takes 0x5678 from 0x12345678. As a
// pair it would need register 23, so nothing is written, not even the half that would fit.
TEST(ModbusRegWrite, EncodesByWidthAndByteOrder) {
  const std::vector<RegWriteRow> rows = {
      {"pair, byte order 0", mb_reg_write_cfg(20, 1, 0), 0x12345678, {0x12, 0x34, 0x56, 0x78, 0, 0}},
      {"pair, byte order 1", mb_reg_write_cfg(20, 1, 1), 0x12345678, {0x34, 0x12, 0x78, 0x56, 0, 0}},
      {"single register takes the low 16 bits", mb_reg_write_cfg(22, 0, 0), 0x12345678, {0, 0, 0, 0, 0x56, 0x78}},
      {"a pair at the last register writes nothing", mb_reg_write_cfg(22, 1, 0), 0x12345678, {0, 0, 0, 0, 0, 0}},
  };
  for (const RegWriteRow &row : rows) {
    SCOPED_TRACE(row.name);
    MbElemBench bench;
    ASSERT_EQ(bench.build(kElemMbWriteRegs, write_req(20, 3, 0), {{kElemMbRegWrite, row.settings}}), 0);
    // The value is delivered before the first run, so that one run is enough to carry it into the
    // block.
    MbElemBench::give(0, vu(row.value));
    bench.run(100);
    const auto *e = reinterpret_cast<ModbusWriteRegsElem *>(MbElemBench::elem());
    EXPECT_EQ(std::vector<uint8_t>(e->write.regs, e->write.regs + 6), row.block);
  }
}

// The value word goes in as stored: a float is written as its bits.
TEST(ModbusRegWrite, TakesTheValueWordWithoutConversion) {
  MbElemBench bench;
  ASSERT_EQ(bench.build(kElemMbWriteRegs, write_req(0, 2, 0), {{kElemMbRegWrite, mb_reg_write_cfg(0, 1, 0)}}), 0);
  MbElemBench::give(0, vf(1.0f));
  bench.run(100);
  const auto *e = reinterpret_cast<ModbusWriteRegsElem *>(MbElemBench::elem());
  // 1.0f has the bit pattern 0x3F800000. A conversion to an integer would have left 00 00 00 01
  // instead.
  EXPECT_EQ(std::vector<uint8_t>(e->write.regs, e->write.regs + 4), (std::vector<uint8_t>{0x3F, 0x80, 0, 0}));
}

// Under a write request that sends only on writes, a value of bad quality
// is not taken; without the flag it is.
TEST(ModbusValueWrite, BadQualityIsDroppedOnlyUnderOnlyOnWrite) {
  struct Row {
    const char *name;
    ElemCode request, value;
    MkBytes request_cfg, value_cfg;
    // Repeats the flag already packed into request_cfg, because the expectations need it unpacked.
    // The two must agree in every row.
    uint8_t only_on_write;
  };
  const std::vector<Row> rows = {
      {"bits, only on write", kElemMbWriteBits, kElemMbBitWrite, write_req(0, 8, 1), mb_bit_cfg(3), 1},
      {"bits, every run", kElemMbWriteBits, kElemMbBitWrite, write_req(0, 8, 0), mb_bit_cfg(3), 0},
      {"registers, only on write", kElemMbWriteRegs, kElemMbRegWrite, write_req(0, 1, 1), mb_reg_write_cfg(0, 0, 0), 1},
      {"registers, every run", kElemMbWriteRegs, kElemMbRegWrite, write_req(0, 1, 0), mb_reg_write_cfg(0, 0, 0), 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    MbElemBench bench;
    ASSERT_EQ(bench.build(row.request, row.request_cfg, {{row.value, row.value_cfg}}), 0);
    MbElemBench::give(0, vu(1, kQualityComm));
    bench.run(100);
    const ModbusValueElem *v = reinterpret_cast<ModbusValueElem *>(MbElemBench::value(0));
    const uint8_t *data = row.request == kElemMbWriteBits
                              ? reinterpret_cast<ModbusWriteBitsElem *>(MbElemBench::elem())->write.bits
                              : reinterpret_cast<ModbusWriteRegsElem *>(MbElemBench::elem())->write.regs;
    // Bit 3 lies in byte 0 as 0x08, while the register value 1 has its low byte in byte 1.
    const uint8_t landed = row.request == kElemMbWriteBits ? data[0] : data[1];
    EXPECT_EQ(landed, row.only_on_write ? 0 : (row.request == kElemMbWriteBits ? 0x08 : 0x01));
    // A refused value is consumed as well, so it does not wait for a later run.
    EXPECT_FALSE(mb_value_pending(v));
    // The rows expect 0, 1, 0 and 1 sends, so the count has to start anew with each bench.
    EXPECT_EQ(mb_sends(), row.only_on_write ? 0u : 1u);
  }
}

TEST(ModbusValueWrite, NothingWithoutANewValueOrWithoutTheStructuralLink) {
  MbElemBench bench;
  ASSERT_EQ(bench.build(kElemMbWriteRegs, write_req(0, 1, 1), {{kElemMbRegWrite, mb_reg_write_cfg(0, 0, 0)}}), 0);
  // No value was given before this run, so nothing becomes pending and the request, which sends
  // only on writes, stays quiet.
  bench.run(100);
  EXPECT_FALSE(mb_value_pending(reinterpret_cast<ModbusValueElem *>(MbElemBench::value(0))));
  EXPECT_EQ(mb_sends(), 0u);
}

// ---- bits ----

TEST(ModbusBit, ReadsAndWritesEveryBitOfALargeBlock) {
  {
    // 300 bits take 38 bytes, the last one half used. The two elements sit at offsets 260 and 4,
    // which would coincide if an offset were cut to 8 bits.
    MbElemBench bench;
    ASSERT_EQ(bench.build(kElemMbReadBits, bits_req(100, 300),
                          {{kElemMbBitRead, mb_bit_cfg(100 + 260)}, {kElemMbBitRead, mb_bit_cfg(100 + 4)}}),
              0);
    auto *e = reinterpret_cast<ModbusReadBitsElem *>(MbElemBench::elem());
    ASSERT_EQ(e->read.byte_count, 38);
    bench.run(100);
    e->read.bits[260 / 8] = 1u << (260 % 8);  // only bit 260: bit 4 (260 mod 256) stays clear
    bench.run(200);
    EXPECT_TRUE(same_value(MbElemBench::value_out(0).value(), vb(true)));
    EXPECT_FALSE(MbElemBench::value_out(1).has_value());
  }
  // The reader's bench ended with its block, so the static accessors now mean the writer. Offset
  // 290 is bit 2 of byte 36. Cut to 8 bits it would be 34, in byte 4, which is checked to stay 0.
  MbElemBench writer;
  ASSERT_EQ(writer.build(kElemMbWriteBits, write_req(0, 300, 0), {{kElemMbBitWrite, mb_bit_cfg(290)}}), 0);
  auto *w = reinterpret_cast<ModbusWriteBitsElem *>(MbElemBench::elem());
  MbElemBench::give(0, vb(true));
  writer.run(100);
  EXPECT_EQ(w->write.bits[290 / 8], 1u << (290 % 8));
  EXPECT_EQ(w->write.bits[(290 % 256) / 8], 0);
  // False has to clear the bit that the run before has set, not merely skip setting it.
  MbElemBench::give(0, vb(false));
  writer.run(200);
  EXPECT_EQ(w->write.bits[290 / 8], 0);
}

// A bit element under a register request (and a register element under a
// bit request) is given a block of the other kind and leaves it alone.
TEST(ModbusBit, ABlockOfTheOtherKindIsLeftAlone) {
  {
    MbElemBench bench;
    ASSERT_EQ(bench.build(kElemMbReadRegs, regs_req(0, 2), {{kElemMbBitRead, mb_bit_cfg(0)}}), 0);
    bench.run(100);
    // Non-zero data, so that an element reading the registers as bits would have something to put
    // out.
    read_regs().regs[1] = 0xFF;
    bench.run(200);
    EXPECT_FALSE(MbElemBench::value_out(0).has_value());
  }
  MbElemBench other;
  ASSERT_EQ(other.build(kElemMbWriteBits, write_req(0, 8, 0), {{kElemMbRegWrite, mb_reg_write_cfg(0, 0, 0)}}), 0);
  // All 16 bits are set, so a stray register write would show in byte 0 of the bit block.
  MbElemBench::give(0, vu(0xFFFF));
  other.run(100);
  EXPECT_EQ(reinterpret_cast<ModbusWriteBitsElem *>(MbElemBench::elem())->write.bits[0], 0);
}

// ---- sensor decoder ----

// Record at register 4 of a write area 0..19: sensor 0x1234, channel 2,
// ident 7.
MkBytes sensor_cfg(uint16_t timeout_s) { return mb_cat({mb_u16(4), mb_u16(0x1234), {2, 7}, mb_u16(timeout_s)}); }

// Lays a record of 17 bytes at register 4, which is byte 8: sequence, id, channel, ident, flags,
// count and five 16-bit values, low bytes first. Id 0x1234 goes in as 34 12. Slots without a given
// value become 0. The count is stored as passed, so a test can claim more values than the record
// has room for.
void put_record(uint8_t seq, uint16_t id, uint8_t channel, uint8_t ident, uint8_t count, std::vector<int16_t> vals) {
  uint8_t *p = reinterpret_cast<ModbusSlaveWriteAreaElem *>(MbElemBench::elem())->block.regs + 8;
  p[0] = seq;
  p[1] = static_cast<uint8_t>(id);
  p[2] = static_cast<uint8_t>(id >> 8);
  p[3] = channel;
  p[4] = ident;
  p[5] = 0xA5;
  p[6] = count;
  for (size_t n = 0; n < 5; ++n) {
    const int16_t v = n < vals.size() ? vals[n] : 0;
    p[7 + 2 * n] = static_cast<uint8_t>(v);
    // Going through uint16_t makes the shift work on the plain bit pattern: -2 is 0xFFFE and is
    // stored as FE FF.
    p[8 + 2 * n] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
  }
}

// Builds a write area of 20 registers with one decoder under it. Outputs 2 to 6 are linked to the
// sink inputs 12 to 16, and output 1 is read at sink input 2.
class SensorDecode : public ::testing::Test {
 protected:
  void build(uint16_t timeout_s) {
    std::vector<MkLink> outs;
    for (uint8_t n = 2; n <= 6; ++n) outs.push_back(mk_link(0, kMbValueId, n, kBenchSinkId, uint8_t(10 + n)));
    ASSERT_EQ(bench_.build(kElemMbSlaveWriteArea, write_area(0, 20), {{kElemSensorDecode, sensor_cfg(timeout_s)}},
                           false, outs),
              0);
  }
  void run(uint32_t now) { bench_.run(now); }
  // value() throws if the output was not written, so a missing write fails the test. Use wrote to
  // check for silence.
  static Value out(uint8_t n) { return ElemBench::written(MbElemBench::sink(), n == 1 ? 2 : uint8_t(10 + n)).value(); }
  static bool wrote(uint8_t n) {
    return ElemBench::written(MbElemBench::sink(), n == 1 ? 2 : uint8_t(10 + n)).has_value();
  }

  MbElemBench bench_;
};

// The area reports a written record in its run; the decoder, run after it,
// drives its outputs in the same pass.
TEST_F(SensorDecode, TakesTheCountedValuesOfAMatchingRecordOnce) {
  build(0);
  run(100);  // the first run: values 0 with good quality
  for (uint8_t n = 1; n <= 5; ++n) EXPECT_TRUE(same_value(out(n), vi(0)));
  put_record(1, 0x1234, 2, 7, 5, {10, 20, 30, 40, 50});
  run(200);
  for (uint8_t n = 1; n <= 5; ++n) EXPECT_TRUE(same_value(out(n), vi(10 * n)));
  // put_record sets slots 4 and 5 to 0, so the 40 and 50 expected below come from the earlier
  // record and not from this one.
  put_record(2, 0x1234, 2, 7, 3, {-1, -2, -3});
  run(300);
  EXPECT_TRUE(same_value(out(1), vi(-1)));
  EXPECT_TRUE(same_value(out(3), vi(-3)));
  EXPECT_TRUE(same_value(out(4), vi(40)));  // beyond the count: kept
  EXPECT_TRUE(same_value(out(5), vi(50)));
  // The values differ while the number does not, which shows that the sequence number alone makes
  // a record new.
  put_record(2, 0x1234, 2, 7, 3, {7, 7, 7});  // the same sequence number again
  run(400);
  EXPECT_FALSE(wrote(1));
}

// The first three rows each differ from the configured sensor in one field. The last one matches
// but claims 6 values where a record holds 5. The sequence number rises every time, so a skip
// cannot come from a repeated number.
TEST_F(SensorDecode, RecordsOfOtherSensorsOrTooManyValuesAreSkipped) {
  build(0);
  run(100);
  const struct {
    uint16_t id;
    uint8_t channel, ident, count;
  } rows[] = {{0x1235, 2, 7, 1}, {0x1234, 3, 7, 1}, {0x1234, 2, 8, 1}, {0x1234, 2, 7, 6}};
  uint8_t seq = 10;
  uint32_t now = 100;
  for (const auto &row : rows) {
    put_record(seq++, row.id, row.channel, row.ident, row.count, {99});
    run(now += 100);
    EXPECT_FALSE(wrote(1));
  }
}

TEST_F(SensorDecode, QualityTwoFromTheTimeoutAfterTheLastRecord) {
  build(10);
  run(100);
  // With a timeout set, the outputs count as timed out until a first record arrives.
  EXPECT_TRUE(same_value(out(1), vi(0, kQualityComm)));
  put_record(1, 0x1234, 2, 7, 1, {5});
  run(200);
  EXPECT_TRUE(same_value(out(1), vi(5)));
  // The record was taken at 200, so the 10 seconds end at 10200. Here 9999 ms have passed.
  run(10199);
  EXPECT_FALSE(wrote(1));
  run(10200);
  EXPECT_TRUE(same_value(out(1), vi(5, kQualityComm)));
  run(10300);
  EXPECT_TRUE(same_value(out(5), vi(0, kQualityComm)));
  put_record(2, 0x1234, 2, 7, 1, {6});
  run(10400);
  EXPECT_TRUE(same_value(out(1), vi(6)));
}

TEST_F(SensorDecode, LogsEachNewSequenceWhileTheSwitchIsOn) {
  build(0);
  MbElemBench::give(0, vb(true));
  run(100);
  EXPECT_TRUE(same_value(out(6), vu(1)));
  // This is not the configured sensor 0x1234: the log takes records of other sensors too, although
  // the value outputs ignore them.
  put_record(3, 0x00AB, 1, 2, 2, {-5, 6});
  run(200);
  EXPECT_EQ(mb_log(),
            "Sensor: 0x00AB, Channel: 1, Ident: 2\nflags = 0xA5,val1 "
            "= -5,val2 = 6,val3 = 0,val4 = 0,val5 = 0\n");
  mb_log().clear();
  put_record(3, 0x00AB, 1, 2, 2, {-5, 7});  // same sequence: not logged again
  run(300);
  EXPECT_EQ(mb_log(), "");
  MbElemBench::give(0, vb(false));
  run(400);
  EXPECT_TRUE(same_value(out(6), vu(0)));
  // The sequence number is new, so the silence can come only from the switch.
  put_record(4, 0x00AB, 1, 2, 2, {1, 2});
  run(500);
  EXPECT_EQ(mb_log(), "");
}

// A record needs 9 registers from its address to the block's end.
TEST(SensorDecodeBlock, ARecordCutByTheBlockEndIsNotRead) {
  MbElemBench bench;
  // The record starts at register 4 and needs the registers up to 12, while a block of 12 ends at
  // 11.
  ASSERT_EQ(bench.build(kElemMbSlaveWriteArea, write_area(0, 12), {{kElemSensorDecode, sensor_cfg(0)}}, false), 0);
  bench.run(100);
  uint8_t *regs = reinterpret_cast<ModbusSlaveWriteAreaElem *>(MbElemBench::elem())->block.regs;
  // This matches the configured sensor and counts one value, 9, so it would be put out if the
  // length were not checked. Its 16 bytes end exactly at the block's 24th byte.
  const uint8_t rec[16] = {1, 0x34, 0x12, 2, 7, 0, 1, 9, 0};
  std::memcpy(regs + 8, rec, sizeof(rec));
  bench.run(200);
  EXPECT_FALSE(MbElemBench::value_out(0).has_value());
}

}  // namespace
