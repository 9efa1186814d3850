/*
 * Checks how the settings records of Modbus channel elements turn into bound fields, how the links
 * on a channel's output 1 are walked, and what the CRC gives. The binding tests pack a record
 * field by field, build it on an ElemBench and read the result back from the tag looked up by its
 * id. The link tests share one small wiring made in SetUp, so the build has to succeed before they
 * take pointers to tags or links.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"
#include "elements/modbus_elems.h"

namespace {

// The order of the puts is the record's layout. The device text comes first and varies in length,
// so the fields behind it have no fixed offset.
MkBytes rtu_settings(const std::string& device, uint8_t baud, uint8_t bits, uint8_t parity, uint8_t stop,
                     uint16_t timeout, uint8_t gap_ms, uint16_t gap, uint8_t rts) {
  MkBytes s;
  mk_put_text(s, device);
  mk_put_u8(s, baud);
  mk_put_u8(s, bits);
  mk_put_u8(s, parity);
  mk_put_u8(s, stop);
  mk_put_u16(s, timeout);
  mk_put_u8(s, gap_ms);
  mk_put_u16(s, gap);
  mk_put_u8(s, rts);
  return s;
}

TEST(ModbusChannelElem, BindsEachKindsRecord) {
  MkBytes master;
  mk_put_text(master, "10.0.0.5");
  mk_put_u16(master, 502);
  mk_put_u8(master, 1);
  mk_put_u16(master, 750);
  // A 16-bit 0 takes the place of the host text: the host binds as an empty string, and the port
  // behind it still reads 1502.
  MkBytes empty_host;
  mk_put_u16(empty_host, 0);
  mk_put_u16(empty_host, 1502);
  mk_put_u8(empty_host, 0);
  mk_put_u16(empty_host, 300);
  MkBytes slave;
  mk_put_u16(slave, 5020);
  mk_put_u8(slave, 0);
  mk_put_u8(slave, 0);  // limit 0 counts as 1
  mk_put_u16(slave, 2000);

  ElemBench bench;
  ASSERT_EQ(bench.build({mk_tag_list({
                mk_tag(kElemMbTcpMaster, 1, 100, 0, master),
                mk_tag(kElemMbTcpMaster, 2, 100, 0, empty_host),
                mk_tag(kElemMbTcpSlave, 3, 100, 0, slave),
                mk_tag(kElemMbRtuMaster, 4, 100, 0, rtu_settings("/dev/ttyS1", 3, 8, 0, 0, 500, 0, 4, 1)),
                mk_tag(kElemMbRtuSlave, 5, 100, 0, rtu_settings("/dev/ttyUSB0", 7, 7, 2, 2, 0, 1, 3, 0)),
            })}),
            0);

  // The cast relies on the tag header opening the element's struct and on id 1 having been built
  // as a TCP master.
  const auto* m = reinterpret_cast<const ModbusTcpMasterElem*>(ElemBench::top(1));
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->host, "10.0.0.5");
  EXPECT_EQ(m->port, 502);
  EXPECT_EQ(m->udp, 1);
  EXPECT_EQ(m->timeout, 750);

  const auto* e = reinterpret_cast<const ModbusTcpMasterElem*>(ElemBench::top(2));
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->host, "");
  EXPECT_EQ(e->port, 1502);
  EXPECT_EQ(e->timeout, 300);

  const auto* s = reinterpret_cast<const ModbusTcpSlaveElem*>(ElemBench::top(3));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->port, 5020);
  EXPECT_EQ(s->max_conn, 1);
  EXPECT_EQ(s->timeout, 2000);

  const auto* r = reinterpret_cast<const ModbusRtuElem*>(ElemBench::top(4));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->device, "/dev/ttyS1");
  EXPECT_EQ(r->baud, 3);
  EXPECT_EQ(r->data_bits, 8);
  EXPECT_EQ(r->parity, 0);
  EXPECT_EQ(r->stop_bits, 0);
  EXPECT_EQ(r->timeout, 500);
  EXPECT_EQ(r->gap_ms, 0);
  EXPECT_EQ(r->gap, 4);
  EXPECT_EQ(r->rts, 1);

  const auto* rs = reinterpret_cast<const ModbusRtuElem*>(ElemBench::top(5));
  ASSERT_NE(rs, nullptr);
  EXPECT_STREQ(rs->device, "/dev/ttyUSB0");
  EXPECT_EQ(rs->baud, 7);
  EXPECT_EQ(rs->data_bits, 7);
  EXPECT_EQ(rs->parity, 2);
  EXPECT_EQ(rs->stop_bits, 2);
  EXPECT_EQ(rs->gap_ms, 1);
  EXPECT_EQ(rs->gap, 3);

  for (uint16_t id = 1; id <= 5; ++id) EXPECT_TRUE(mb_is_channel_elem(ElemBench::top(id))) << id;
}

// A record cut short reads its missing fields as 0 and its text as empty.
TEST(ModbusChannelElem, ShortRecordReadsZeros) {
  // The text has 10 characters but declares 40. It is dropped whole, not kept as a 10-character
  // piece, and the numbers behind it read 0.
  MkBytes cut;
  mk_put_text(cut, "/dev/ttyS0", true, 40);  // declared past the record's end
  ElemBench bench;
  ASSERT_EQ(bench.build({mk_tag_list({mk_tag(kElemMbRtuMaster, 1, 100, 0, cut)})}), 0);
  const auto* r = reinterpret_cast<const ModbusRtuElem*>(ElemBench::top(1));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->device, "");
  EXPECT_EQ(r->timeout, 0);
  EXPECT_EQ(r->rts, 0);
}

// The report callback has no context argument, so the count lives at file scope and a test must
// zero it before use.
uint32_t g_reports = 0;
uint8_t count_report(uint16_t, uint8_t, const Value&) {
  ++g_reports;
  return 0;
}

// Output 1 of a channel element is wiring: it is never reported, and the
// walk over it skips links of other outputs and wraps round.
class ModbusChannelLinks : public ::testing::Test {
 protected:
  // Links 10 and 12 leave output 1 for tags 2 and 4. Link 11 leaves output 2 for tag 3 and sits
  // between them, so a walk that ignored the output number would stop at tag 3. Tag 5 has no
  // links.
  void SetUp() override {
    ASSERT_EQ(bench_.build({mk_tag_list({mk_tag(kElemMbTcpMaster, 1, 100, 0, {}), mk_tag(kElemNoop, 2, 100),
                                         mk_tag(kElemNoop, 3, 100), mk_tag(kElemNoop, 4, 100),
                                         mk_tag(kElemMbTcpSlave, 5, 100)}),
                            mk_link_list({mk_link(10, 1, 1, 2, 1), mk_link(11, 1, 2, 3, 1), mk_link(12, 1, 1, 4, 1)})}),
              0);
    chan_ = ElemBench::top(1);
    ASSERT_NE(chan_, nullptr);
    // A test steps to out_first + 1, which needs all three links in place.
    ASSERT_EQ(chan_->out_count, 3);
  }
  ElemBench bench_;
  TagHeader* chan_ = nullptr;
};

// Null starts the walk at the first output-1 link, and a link passed in gives the next one after
// it: tag 2, then tag 4, then tag 2 again.
TEST_F(ModbusChannelLinks, NextRequestWalksOutputOneAndWraps) {
  Link* first = chan_->out_first;
  Link* a = mb_next_request(chan_, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->dst, ElemBench::top(2));
  Link* b = mb_next_request(chan_, a);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->dst, ElemBench::top(4));  // output 2's link skipped
  EXPECT_EQ(mb_next_request(chan_, b), a);
  // From the output-2 link the walk goes on to the next output-1 link.
  EXPECT_EQ(mb_next_request(chan_, first + 1), b);
  // No outgoing links at all: none.
  EXPECT_EQ(mb_next_request(ElemBench::top(5), nullptr), nullptr);
}

TEST_F(ModbusChannelLinks, StructuralLinksAreNeverReported) {
  g_reports = 0;
  // Two of the three links leave output 1, so a report that did not filter them would count 3.
  tag_out_links_report(chan_, count_report, 1);
  // Only the link on output 2 is an ordinary one.
  EXPECT_EQ(g_reports, 1u);
}

TEST(ModbusCrc, MatchesTheModbusCheckValues) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(mb_crc16(check, sizeof(check)), 0x4B37);
  const uint8_t read[] = {0x01, 0x03, 0x00, 0x64, 0x00, 0x0A};
  EXPECT_EQ(mb_crc16(read, sizeof(read)), 0x1284);  // on the wire 84 12
  // With no bytes to cover, the CRC stays at its start value.
  EXPECT_EQ(mb_crc16(read, 0), 0xFFFF);
  // Blocks longer than 255 bytes are covered whole: a change at byte 300 shows.
  std::vector<uint8_t> block(400, 0x5A);
  // A length of 400 cut to 8 bits would be 144 and end before byte 300. A single flipped bit is
  // certain to change a CRC, so the inequality cannot fail by chance.
  const uint16_t before = mb_crc16(block.data(), 400);
  block[300] ^= 1;
  EXPECT_NE(mb_crc16(block.data(), 400), before);
}

}  // namespace
