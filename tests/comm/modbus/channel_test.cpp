// The channel start and stop over a built network.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/exsys.h"

#include "mb_fixture.h"

namespace mbtest {
namespace {

// Output 1 of a channel element may be wired to any element; only request
// and area records take the channel, so another type's record (and the
// instance behind it in its pool) is left as it was.
TEST_F(ModbusFixture, ChannelStartWritesOnlyIntoRequestRecords) {
  start({mk_tag(kTypeMbTcpMaster, 1, 100, 0, tcp_master_settings("127.0.0.1", 9, 7, 100)), mk_tag(21, 2, 100),
         mk_tag(21, 3, 100), mk_tag(kTypeMbTcpSlave, 4, 100, 0, MkBytes{0, 0, 7, 1, 100, 0}), mk_tag(21, 5, 100)},
        {mk_link(10, 1, 1, 2, 1), mk_link(11, 4, 1, 5, 1)});
  ASSERT_NE(channel(0), nullptr);
  const TagSpace space = tag_space_get();
  for (uint16_t id : {2, 3, 5}) {
    const TagHeader* tag = nullptr;
    for (uint16_t i = 0; i < space.count; ++i)
      if (space.tags[i]->id == id) tag = space.tags[i];
    ASSERT_NE(tag, nullptr) << id;
    // A no-op record is a bare header: a request head written into it would
    // land on the next instance.
    EXPECT_EQ(tag->type, elem_type_find(21)) << tag->id;
    EXPECT_EQ(tag->period, 100) << tag->id;
  }
}

// A master whose UDP flag is neither 0 nor 1 opens a socket but sends
// nothing; the request still counts.
TEST_F(ModbusFixture, MasterWithUnknownTransportFlagSendsNothing) {
  start({mk_tag(kTypeMbTcpMaster, 1, 100, 0, tcp_master_settings("127.0.0.1", 9, 7, 100))}, {}, true);
  ModbusChannel* ch = channel(0);
  ASSERT_NE(ch, nullptr);
  RegRequest r(7, 1, 3, 0, 1);
  EXPECT_EQ(mb_master_send(r.tag(), ch), 1);
  EXPECT_EQ(head_of(r.tag()).unanswered, 1);
  EXPECT_EQ(os_countdown_expired(&ch->response) != 0, true) << "nothing went out, nothing is awaited";
}

TEST_F(ModbusFixture, NothingIsSentOnceStopping) {
  start({mk_tag(kTypeMbRtuMaster, 1, 100, 0, rtu_settings("/nonexistent/tty", 3, 100, 0, 4))});
  ModbusChannel* ch = channel(0);
  ASSERT_NE(ch, nullptr);
  RegRequest r(7, 1, 3, 0, 1);
  os_event_set(&evnCompletion);
  EXPECT_EQ(mb_master_send(r.tag(), ch), 0);
  EXPECT_EQ(head_of(r.tag()).unanswered, 0);
  ModbusResult result{reinterpret_cast<ModbusRequestElem*>(r.tag()), 2, static_cast<uint8_t*>(std::malloc(2))};
  EXPECT_EQ(mb_master_result(0, kInvokeModbusData, sizeof(result), &result), 255);  // the copy is freed
  EXPECT_EQ(mb_master_result(0, kInvokeModbusData, 0, nullptr), 255);
}

}  // namespace
}  // namespace mbtest
