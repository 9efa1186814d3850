/*
 * Drives Modbus request and slave area elements through MbElemBench and checks their binding,
 * status, data exchange, sends and dumps. A test builds one element with its value elements, then
 * plays the remote side by writing register or bit blocks and the result and unanswered fields
 * directly. A bench run lets writing value elements take their inputs, then runs the request or
 * area, then the reading value elements, so a value can cross in a single run. Results are read
 * from the sink, the blocks, the send counter or the captured log. The last test looks at the
 * hooks in the type registry without a bench.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elements/elem_code.h"
#include "elements/mb_elem_bench.h"
#include "elements/registry.h"

namespace {

// Settings of the request and area types, from byte 6.
MkBytes read_cfg(uint8_t unit, uint8_t select, uint16_t start, uint16_t qty, uint8_t retry) {
  // The 16-bit fields go in low byte first: read_cfg(1, 0, 20, 16, 3) gives the bytes 1, 0, 20, 0,
  // 16, 0, 3.
  return mb_cat({{unit, select}, mb_u16(start), mb_u16(qty), {retry}});
}
// Which block the first pair describes depends on the type it is built with: the read block for
// kElemMbRwRegs, the write block for kElemMbSlaveRwArea.
MkBytes rw_cfg(uint8_t unit, uint16_t rs, uint16_t rq, uint16_t ws, uint16_t wq, uint8_t retry) {
  return mb_cat({{unit}, mb_u16(rs), mb_u16(rq), mb_u16(ws), mb_u16(wq), {retry}});
}
// There is no select byte here, and the only_on_write flag comes before the retry limit.
MkBytes write_cfg(uint8_t unit, uint16_t start, uint16_t qty, uint8_t only_on_write, uint8_t retry) {
  return mb_cat({{unit}, mb_u16(start), mb_u16(qty), {only_on_write, retry}});
}
// Areas answer a remote master instead of sending, so their record ends without a retry limit.
MkBytes area_cfg(uint8_t unit, uint8_t select, uint16_t start, uint16_t qty) {
  return mb_cat({{unit, select}, mb_u16(start), mb_u16(qty)});
}
MkBytes write_area_cfg(uint8_t unit, uint16_t start, uint16_t qty) {
  return mb_cat({{unit}, mb_u16(start), mb_u16(qty)});
}

template <typename T>
T *as(TagHeader *tag) {
  // Nothing checks the type at run time: T must start with the tag header and match the code the
  // tag was built with.
  return reinterpret_cast<T *>(tag);
}

// Bytes go in as they lie in the block, two per register from the first register on, so {0x00,
// 0x2A} sets it to 42 when read high byte first. A failed ASSERT leaves this helper before the
// copy, but it does not end the calling test.
void set_regs(ModbusRegBlock &b, std::initializer_list<uint8_t> bytes) {
  ASSERT_LE(bytes.size(), 2u * b.quantity);
  std::memcpy(b.regs, bytes.begin(), bytes.size());
}

// ---- binding ----

struct BindRow {
  const char *name;
  ElemCode type;
  MkBytes settings;
  uint8_t function;
  uint16_t start, quantity, byte_count;  // byte_count only for bit blocks
  uint8_t retry;
};

TEST(ModbusRequestBind, FunctionQuantityAndBlockFromTheRecord) {
  // Select 0 picks functions 2 and 4, and the nonzero selects in these rows pick 1 and 3. Bits are
  // rounded up to whole bytes: 16 take 2, 17 take 3 and 9 take 2. Area rows expect a retry limit
  // of 0, as their record carries none.
  const std::vector<BindRow> rows = {
      {"read bits, select 0: discrete inputs", kElemMbReadBits, read_cfg(1, 0, 20, 16, 3), 2, 20, 16, 2, 3},
      {"read bits, select 5: coils; 17 bits take 3 bytes", kElemMbReadBits, read_cfg(1, 5, 0, 17, 1), 1, 0, 17, 3, 1},
      {"read registers, select 0: input registers", kElemMbReadRegs, read_cfg(7, 0, 100, 10, 2), 4, 100, 10, 0, 2},
      {"read registers, select 1: holding registers", kElemMbReadRegs, read_cfg(7, 1, 100, 10, 2), 3, 100, 10, 0, 2},
      {"write bits", kElemMbWriteBits, write_cfg(2, 8, 9, 1, 4), 15, 8, 9, 2, 4},
      {"write registers", kElemMbWriteRegs, write_cfg(2, 8, 3, 0, 4), 16, 8, 3, 0, 4},
      {"read area, select 0", kElemMbSlaveArea, area_cfg(3, 0, 10, 4), 4, 10, 4, 0, 0},
      {"read area, select 2", kElemMbSlaveArea, area_cfg(3, 2, 10, 4), 3, 10, 4, 0, 0},
      {"write area", kElemMbSlaveWriteArea, write_area_cfg(3, 40, 6), 16, 40, 6, 0, 0},
  };
  for (const BindRow &row : rows) {
    SCOPED_TRACE(row.name);
    MbElemBench bench;
    // Built without the fake send, so the null check on send below sees what binding itself leaves
    // there.
    ASSERT_EQ(bench.build(row.type, row.settings, {}, false), 0);
    ModbusRequestElem *e = as<ModbusRequestElem>(MbElemBench::elem());
    EXPECT_EQ(e->req.function, row.function);
    EXPECT_EQ(e->req.retry_limit, row.retry);
    EXPECT_EQ(e->req.status, 0);
    EXPECT_EQ(e->req.send, nullptr);
    // Functions 1 and 2 keep their bits in a read block. Other rows ask for a write bit block, and
    // a null answer marks them as register rows, which the else branch handles.
    if (ModbusBitBlock *b =
            row.function == 1 || row.function == 2 ? mb_request_read_bits(e) : mb_request_write_bits(e)) {
      EXPECT_EQ(b->start, row.start);
      EXPECT_EQ(b->quantity, row.quantity);
      EXPECT_EQ(b->byte_count, row.byte_count);
      ASSERT_NE(b->bits, nullptr);
    } else {
      // The area types are tested before the function code because they share codes 3, 4 and 16
      // with the requests while their block lives in a different struct.
      const ModbusRegBlock *r = row.type == kElemMbSlaveArea        ? &as<ModbusSlaveAreaElem>(&e->head)->block
                                : row.type == kElemMbSlaveWriteArea ? &as<ModbusSlaveWriteAreaElem>(&e->head)->block
                                : row.function == 16                ? mb_request_write_regs(e)
                                                                    : mb_request_read_regs(e);
      EXPECT_EQ(r->start, row.start);
      EXPECT_EQ(r->quantity, row.quantity);
      ASSERT_NE(r->regs, nullptr);
      // A register takes two bytes, and a new block has to start zeroed, since later tests count
      // on the first change being their own.
      for (uint32_t k = 0; k < 2u * r->quantity; ++k) EXPECT_EQ(r->regs[k], 0);
    }
  }
}

TEST(ModbusRequestBind, PairedBlocksAndEmptyBlocks) {
  {
    MbElemBench bench;
    ASSERT_EQ(bench.build(kElemMbRwRegs, rw_cfg(1, 10, 2, 20, 3, 5), {}), 0);
    auto *e = as<ModbusRwRegsElem>(MbElemBench::elem());
    EXPECT_EQ(e->req.function, 23);
    EXPECT_EQ(e->read.start, 10);
    EXPECT_EQ(e->read.quantity, 2);
    EXPECT_EQ(e->write.start, 20);
    EXPECT_EQ(e->write.quantity, 3);
    // The two blocks need buffers of their own, or an answer read from the device would overwrite
    // values waiting to be written.
    EXPECT_NE(e->read.regs, e->write.regs);
  }
  {
    MbElemBench bench;
    // The same helper fills the record, but its first pair (30, 4) now lands in the write block
    // and its second (50, 0) in the read block.
    ASSERT_EQ(bench.build(kElemMbSlaveRwArea, rw_cfg(1, 30, 4, 50, 0, 0), {}), 0);
    auto *e = as<ModbusSlaveRwAreaElem>(MbElemBench::elem());
    EXPECT_EQ(e->req.function, 23);
    EXPECT_EQ(e->write.start,
              30);  // the block the remote master writes comes first
    EXPECT_EQ(e->write.quantity, 4);
    EXPECT_EQ(e->read.start, 50);
    EXPECT_EQ(e->read.quantity, 0);
    EXPECT_EQ(e->read.regs, nullptr);  // quantity 0: no buffer
  }
}

// ---- status ----

TEST(ModbusRequestStatus, UnansweredSendsTurnTheStatusToMinusOneAndAnAnswerBringsItBack) {
  MbElemBench bench;
  ASSERT_EQ(bench.build(kElemMbReadRegs, read_cfg(1, 1, 0, 2, 3), {{kElemMbRegRead, mb_reg_read_cfg(0, 0, 3, 0)}}), 0);
  ModbusRequest *r = MbElemBench::req();
  // The fake send adds one unanswered send per run, so run 4 starts with 3 of them, the retry
  // limit, and writes -1. Run 5 writes nothing because the status has not changed.
  const std::vector<std::optional<Value>> expected = {kNoWrite, kNoWrite, kNoWrite, vi(-1), kNoWrite};
  for (size_t run = 0; run < expected.size(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    bench.run(100 * static_cast<uint32_t>(run + 1));
    // Sending goes on after the status has turned to -1, which lets a device that comes back be
    // noticed.
    EXPECT_EQ(mb_sends(), run + 1);
    const auto got = MbElemBench::status_out();
    ASSERT_EQ(got.has_value(), expected[run].has_value());
    if (got) {
      EXPECT_TRUE(same_value(*got, *expected[run]));
    }
    // The value element hears of the status when it changes.
    if (run == 3) {
      // The register still holds 0, so what the value element passes on here is the worse quality,
      // not new data.
      EXPECT_TRUE(same_value(MbElemBench::value_out(0).value(), vu(0, kQualityComm)));
    }
  }
  // Both fields are set by hand because no result handler runs here. With the count back at 0 the
  // status returns to 0, and the value element writes its unchanged 0 again with good quality.
  r->result = 0;  // a data answer, as the result handler leaves it
  r->unanswered = 0;
  bench.run(1000);
  EXPECT_TRUE(same_value(MbElemBench::status_out().value(), vi(0)));
  EXPECT_TRUE(same_value(MbElemBench::value_out(0).value(), vu(0)));
}

TEST(ModbusRequestStatus, RetryLimitZeroGivesNoAnswerFromTheFirstRun) {
  MbElemBench bench;
  ASSERT_EQ(bench.build(kElemMbWriteRegs, write_cfg(1, 0, 1, 0, 0), {}), 0);
  // A limit of 0 tolerates no unanswered send, so -1 goes out at once. The second run repeats the
  // state and therefore writes nothing.
  bench.run(100);
  EXPECT_TRUE(same_value(MbElemBench::status_out().value(), vi(-1)));
  bench.run(200);
  EXPECT_FALSE(MbElemBench::status_out().has_value());
}

TEST(ModbusRequestStatus, AnExceptionReachesOutputTwoAndEveryValueElement) {
  MbElemBench bench;
  // The value elements sit on the first and the last bit of the 8, so both ends of the block are
  // covered.
  ASSERT_EQ(bench.build(kElemMbReadBits, read_cfg(1, 1, 0, 8, 3),
                        {{kElemMbBitRead, mb_bit_cfg(0)}, {kElemMbBitRead, mb_bit_cfg(7)}}),
            0);
  bench.run(100);
  // An exception is still an answer: the unanswered count goes back to 0 while result carries the
  // code that output 2 then shows.
  MbElemBench::req()->result = 2;
  MbElemBench::req()->unanswered = 0;
  bench.run(200);
  EXPECT_TRUE(same_value(MbElemBench::status_out().value(), vi(2)));
  EXPECT_TRUE(same_value(MbElemBench::value_out(0).value(), vb(false, kQualityComm)));
  EXPECT_TRUE(same_value(MbElemBench::value_out(1).value(), vb(false, kQualityComm)));
}

// ---- data and sends ----

TEST(ModbusReadRequest, ChangedDataReachesTheValueElementsOnce) {
  MbElemBench bench;
  // Value addresses are absolute: 100 is the block's first register, bytes 0 and 1, and 101 is
  // bytes 2 and 3. Data type 3 gives an unsigned value and 2 a signed one.
  ASSERT_EQ(
      bench.build(kElemMbReadRegs, read_cfg(1, 1, 100, 2, 3),
                  {{kElemMbRegRead, mb_reg_read_cfg(100, 0, 3, 0)}, {kElemMbRegRead, mb_reg_read_cfg(101, 0, 2, 0)}}),
      0);
  auto *e = as<ModbusReadRegsElem>(MbElemBench::elem());
  // Running once on the zeroed block first makes the bytes set next a change between two runs.
  bench.run(100);
  set_regs(e->read, {0x00, 0x2A, 0xFF, 0xFE});
  bench.run(200);
  EXPECT_TRUE(same_value(MbElemBench::value_out(0).value(), vu(42)));
  // 0xFFFE comes out as 65534, not as -2, although the value is of the signed kind.
  EXPECT_TRUE(same_value(MbElemBench::value_out(1).value(),
                         vi(0xFFFE)));  // one register widened with zeros
  bench.run(300);
  // The run arms the sink anew, so an empty result means that nothing was written in this run.
  EXPECT_FALSE(MbElemBench::value_out(0).has_value());
  EXPECT_FALSE(MbElemBench::value_out(1).has_value());
}

TEST(ModbusReadRequest, ReadWriteRequestTakesPendingValuesIntoItsWriteBlock) {
  MbElemBench bench;
  ASSERT_EQ(bench.build(kElemMbRwRegs, rw_cfg(1, 0, 1, 20, 2, 3), {{kElemMbRegWrite, mb_reg_write_cfg(21, 0, 0)}}), 0);
  auto *e = as<ModbusRwRegsElem>(MbElemBench::elem());
  // Register 21 is the second of a write block that starts at 20, so the value lands in bytes 2
  // and 3, high byte first with order 0. One run is enough because the writing value element runs
  // before the request collects.
  MbElemBench::give(0, vu(0xBEEF));
  bench.run(100);
  EXPECT_EQ(e->write.regs[2], 0xBE);
  EXPECT_EQ(e->write.regs[3], 0xEF);
  EXPECT_EQ(mb_sends(), 1u);
}

TEST(ModbusWriteRequest, OnlyOnWriteSendsWhenAValueWasPending) {
  for (uint8_t flag : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(flag ? "only on write" : "every run");
    MbElemBench bench;
    ASSERT_EQ(
        bench.build(kElemMbWriteRegs, write_cfg(1, 0, 2, flag, 3), {{kElemMbRegWrite, mb_reg_write_cfg(1, 0, 0)}}), 0);
    // No value is pending in these two runs: the plain request sends in both, and the one with the
    // flag set stays silent.
    bench.run(100);
    bench.run(200);
    EXPECT_EQ(mb_sends(), flag ? 0u : 2u);
    MbElemBench::give(0, vu(7));
    bench.run(300);
    EXPECT_EQ(mb_sends(), flag ? 1u : 3u);
    // Register 1 covers bytes 2 and 3, and the small value 7 shows in the low byte, which is byte
    // 3.
    EXPECT_EQ(as<ModbusWriteRegsElem>(MbElemBench::elem())->write.regs[3], 7);
  }
}

TEST(ModbusRequest, WithoutASendFunctionNothingIsSent) {
  MbElemBench bench;
  ASSERT_EQ(bench.build(kElemMbReadRegs, read_cfg(1, 1, 0, 1, 3), {}, false), 0);
  bench.run(100);
  // The count of unanswered sends is raised by the send function, so without one it stays 0 and
  // the run must pass over the null pointer.
  EXPECT_EQ(MbElemBench::req()->unanswered, 0);
}

// Output 1 may be wired to any element: only value elements are called, so
// a foreign record is never taken for a value element's.
TEST(ModbusRequest, OnlyValueElementsOnOutputOneAreCalled) {
  MbElemBench bench;
  // The retry limit of 0 makes the first run change the status, which is what has the request call
  // its value elements. The extra link goes to sink input 9, clear of the inputs that build wires
  // itself, and build replaces its id of 0.
  ASSERT_EQ(bench.build(kElemMbReadRegs, read_cfg(1, 1, 0, 1, 0), {{kElemMbRegRead, mb_reg_read_cfg(0, 0, 3, 0)}}, true,
                        {mk_link(0, kMbRequestId, 1, kBenchSinkId, 9)}),
            0);
  const Link *to_value = ElemBench::input_link(MbElemBench::value(0), 1);
  const Link *to_sink = ElemBench::input_link(MbElemBench::sink(), 9);
  ASSERT_NE(to_sink, nullptr);
  // The element at the far end of the link decides: a value element comes back as a pointer, the
  // sink as null.
  EXPECT_EQ(mb_value_of(to_value), reinterpret_cast<ModbusValueElem *>(MbElemBench::value(0)));
  EXPECT_EQ(mb_value_of(to_sink), nullptr);
  bench.run(100);
  EXPECT_TRUE(same_value(MbElemBench::value_out(0).value(), vu(0, kQualityComm)));
}

// ---- areas ----

TEST(ModbusArea, WrittenAreaReportsEachChangeWithGoodQuality) {
  MbElemBench bench;
  // The area starts at register 40, so the value at 41 reads bytes 2 and 3 of the block, which
  // become 0x0102.
  ASSERT_EQ(bench.build(kElemMbSlaveWriteArea, write_area_cfg(1, 40, 2),
                        {{kElemMbRegRead, mb_reg_read_cfg(41, 0, 3, 0)}}, false),
            0);
  auto *e = as<ModbusSlaveWriteAreaElem>(MbElemBench::elem());
  bench.run(100);
  set_regs(e->block, {0, 0, 0x01, 0x02});
  bench.run(200);
  EXPECT_TRUE(same_value(MbElemBench::value_out(0).value(), vu(0x0102)));
  EXPECT_FALSE(MbElemBench::status_out().has_value());
  bench.run(300);
  EXPECT_FALSE(MbElemBench::value_out(0).has_value());
}

TEST(ModbusArea, ReadWriteAreaReportsWritesAndTakesPendingValues) {
  // Registers 0 and 10 lie in different blocks: the remote master writes the first, which the
  // reading value element reports, and reads the second, which the writing value element fills.
  // Both directions are checked in the same run.
  MbElemBench bench;
  ASSERT_EQ(bench.build(kElemMbSlaveRwArea, rw_cfg(1, 0, 1, 10, 1, 0),
                        {{kElemMbRegRead, mb_reg_read_cfg(0, 0, 3, 0)}, {kElemMbRegWrite, mb_reg_write_cfg(10, 0, 0)}},
                        false),
            0);
  auto *e = as<ModbusSlaveRwAreaElem>(MbElemBench::elem());
  bench.run(100);
  set_regs(e->write, {0x12, 0x34});
  // Index 1 is the writing value element. It has its own source output, so the reading one gets
  // nothing from this.
  MbElemBench::give(1, vu(0x5678));
  bench.run(200);
  EXPECT_TRUE(same_value(MbElemBench::value_out(0).value(), vu(0x1234)));
  EXPECT_EQ(e->read.regs[0], 0x56);
  EXPECT_EQ(e->read.regs[1], 0x78);
}

TEST(ModbusArea, ReadAreaTakesPendingValues) {
  MbElemBench bench;
  ASSERT_EQ(
      bench.build(kElemMbSlaveArea, area_cfg(1, 1, 10, 2), {{kElemMbRegWrite, mb_reg_write_cfg(11, 0, 1)}}, false), 0);
  // Register 11 is the second one in an area that starts at 10, hence bytes 2 and 3 below.
  MbElemBench::give(0, vu(0xA1B2));
  bench.run(100);
  const auto *e = as<ModbusSlaveAreaElem>(MbElemBench::elem());
  EXPECT_EQ(e->block.regs[2], 0xB2);  // byte order 1: low byte first
  EXPECT_EQ(e->block.regs[3], 0xA1);
}

// A block of more than 127 registers is watched whole: a change in its last
// register is reported.
TEST(ModbusArea, LargeBlocksAreWatchedToTheirEnd) {
  MbElemBench bench;
  ASSERT_EQ(bench.build(kElemMbSlaveWriteArea, write_area_cfg(1, 0, 300),
                        {{kElemMbRegRead, mb_reg_read_cfg(299, 0, 3, 0)}}, false),
            0);
  auto *e = as<ModbusSlaveWriteAreaElem>(MbElemBench::elem());
  bench.run(100);
  // Register 299 takes bytes 598 and 599, and the low byte alone makes the value 9. A byte count
  // of 600 cut to 8 bits would be 88, and the change would go unseen.
  e->block.regs[599] = 9;
  bench.run(200);
  EXPECT_TRUE(same_value(MbElemBench::value_out(0).value(), vu(9)));
}

// ---- dump ----

TEST(ModbusDump, ListsEveryRegisterTenToALine) {
  MbElemBench bench;
  ASSERT_EQ(bench.build(kElemMbReadRegs, read_cfg(5, 1, 100, 12, 3), {}), 0);
  auto *e = as<ModbusReadRegsElem>(MbElemBench::elem());
  // The high byte carries the register's index and the low byte a fixed 0xA0, so a swapped byte or
  // a skipped register would show in the text.
  for (uint32_t k = 0; k < 12; ++k) {
    e->read.regs[2 * k] = static_cast<uint8_t>(k);
    e->read.regs[2 * k + 1] = 0xA0;
  }
  // Called directly, without a run. The range in the heading ends at start plus quantity, so 112
  // is one past the last register, 111.
  mb_dump_regs_rx(5, 3, 100, 12, &e->read);
  EXPECT_EQ(mb_log(),
            "Rx: Dev 5, Func 3, Regs 100..112\n"
            "[00A0][01A0][02A0][03A0][04A0][05A0][06A0][07A0][08A0][09A0]\n"
            "[0AA0][0BA0]\n"
            "End RX.\n");
}

TEST(ModbusDump, TheDumpSwitchDumpsChangedBlocks) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "switch on" : "switch off");
    MbElemBench bench;
    // The 18 flags take one line of 16 and one of 2. The extra link brings source output 5 to
    // input 1 of the request, which is the dump switch.
    ASSERT_EQ(bench.build(kElemMbReadBits, read_cfg(2, 0, 8, 18, 3), {}, true,
                          {mk_link(0, kBenchSourceId, 5, kMbRequestId, 1)}),
              0);
    ElemBench::deliver(ElemBench::top(kBenchSourceId), 5, vb(on));
    // 0x05 sets bits 0 and 2, and flags print lowest bit first, so the line starts with 101. The
    // block was zeroed at binding, which makes this a change.
    as<ModbusReadBitsElem>(MbElemBench::elem())->read.bits[0] = 0x05;
    bench.run(100);
    EXPECT_EQ(mb_log(), on ? "Rx: Dev 2, Func 2, Flags 8..26\n"
                             "1010000000000000\n"
                             "00\n"
                             "End RX.\n"
                           : "");
    // Emptying the log keeps the first dump from being counted against the second run.
    mb_log().clear();
    bench.run(200);  // unchanged: no dump
    EXPECT_EQ(mb_log(), "");
  }
}

}  // namespace

namespace {

// Request and area elements hide output 1 (structure, not values); value
// elements and the decoder accept every link and hide nothing.
TEST(ModbusRegistry, HooksByType) {
  // Clearing first keeps the result independent of what earlier tests registered.
  elem_types_clear();
  elem_types_register_all();
  for (ElemCode code : {kElemMbReadBits, kElemMbReadRegs, kElemMbRwRegs, kElemMbWriteBits, kElemMbWriteRegs,
                       kElemMbSlaveArea, kElemMbSlaveWriteArea, kElemMbSlaveRwArea}) {
    SCOPED_TRACE(unsigned(code));
    const ElemType* type = elem_type_find(code);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->link_accept, nullptr);
    ASSERT_NE(type->hidden_output, nullptr);
    // The null tag shows that the answer depends on the output number alone: 1 is hidden, 2 is
    // not.
    EXPECT_NE(type->hidden_output(nullptr, 1), 0);
    EXPECT_EQ(type->hidden_output(nullptr, 2), 0);
  }
  for (ElemCode code : {kElemSensorDecode, kElemMbRegRead, kElemMbRegWrite, kElemMbBitRead, kElemMbBitWrite}) {
    SCOPED_TRACE(unsigned(code));
    const ElemType* type = elem_type_find(code);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->hidden_output, nullptr);
    ASSERT_NE(type->link_accept, nullptr);
    EXPECT_EQ(type->link_accept(nullptr, 1, nullptr, 1), 1);
  }
  elem_types_clear();
}

}  // namespace
