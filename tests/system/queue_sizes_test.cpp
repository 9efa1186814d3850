// The socket event queue and the execution-task queues as the start sizes
// them from a built network of Modbus channels, requests and areas.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exsys.h"
#include "core/network_build.h"
#include "core/project_image.h"
#include "core/system/sys_start.h"
#include "core/tag_model.h"
#include "elements/elem_code.h"
#include "elements/modbus_elems.h"
#include "elements/registry.h"
#include "tools/composer.h"

namespace {

MkBytes ip_master(uint8_t udp) {
  MkBytes s;
  mk_put_text(s, "127.0.0.1");
  mk_put_u16(s, 502);
  mk_put_u8(s, udp);
  mk_put_u16(s, 500);
  return s;
}

MkBytes ip_slave(uint8_t udp, uint8_t max_conn) {
  MkBytes s;
  mk_put_u16(s, 502);
  mk_put_u8(s, udp);
  mk_put_u8(s, max_conn);
  mk_put_u16(s, 500);
  return s;
}

MkBytes rtu(const std::string& device) {
  MkBytes s;
  mk_put_text(s, device);
  for (uint8_t b : {uint8_t{3}, uint8_t{8}, uint8_t{0}, uint8_t{0}}) mk_put_u8(s, b);
  mk_put_u16(s, 500);
  mk_put_u8(s, 0);
  mk_put_u16(s, 4);
  mk_put_u8(s, 0);
  return s;
}

MkBytes read_regs() {
  MkBytes s{1, 1};
  mk_put_u16(s, 0);
  mk_put_u16(s, 2);
  mk_put_u8(s, 3);
  return s;
}

MkBytes read_area() {
  MkBytes s{1, 1};
  mk_put_u16(s, 0);
  mk_put_u16(s, 2);
  return s;
}

class QueueSizes : public ::testing::Test {
 protected:
  void SetUp() override {
    elem_types_clear();
    tag_tables_reset();
    elem_types_register_all();
  }
  void TearDown() override {
    tag_network_free();
    elem_types_clear();
  }
  void build(std::vector<MkTag> tags, std::vector<MkLink> links) {
    std::vector<MkSection> stream{mk_tag_list(std::move(tags))};
    if (!links.empty()) stream.push_back(mk_link_list(std::move(links)));
    image_ = mk_project_image(MkProject{MkInfo{}, std::move(stream)});
    ASSERT_EQ(tag_network_build(ProjectImage{image_.data(), static_cast<uint32_t>(image_.size())}), 0);
  }
  MkBytes image_;
};

TEST_F(QueueSizes, EventQueueCountsSocketUsersByTransport) {
  // TCP: 1 + master + slave limit 3; UDP: 1 + master + slave; RTU channels
  // use no socket, and a UDP slave's limit does not count.
  build({mk_tag(kElemTaskDef, 1, 100, 0), mk_tag(kElemMbTcpMaster, 2, 100, 0, ip_master(0)),
         mk_tag(kElemMbTcpSlave, 3, 100, 0, ip_slave(0, 3)), mk_tag(kElemMbTcpSlave, 4, 100, 0, ip_slave(1, 5)),
         mk_tag(kElemMbTcpMaster, 5, 100, 0, ip_master(1)), mk_tag(kElemMbRtuSlave, 6, 100, 0, rtu("/dev/null"))},
        {});
  EXPECT_EQ(sock_event_queue_size(), 4 * (1 + 1 + 3) + 2 * (1 + 2));
}

TEST_F(QueueSizes, EventQueueWithoutChannels) {
  build({mk_tag(kElemTaskDef, 1, 100, 0)}, {});
  EXPECT_EQ(sock_event_queue_size(), 4 + 2);
}

TEST_F(QueueSizes, TaskQueueHasRoomForItsModbusResults) {
  // Task 0: a read request and an area on the TCP slave (limit 3).
  // Task 1: an area on the RTU slave, one on the UDP slave (limit 2) and one
  // on no channel.
  build({mk_tag(kElemTaskDef, 1, 100, 0), mk_tag(kElemTaskDef, 2, 100, 1),
         mk_tag(kElemMbTcpMaster, 3, 100, 0, ip_master(0)), mk_tag(kElemMbTcpSlave, 4, 100, 0, ip_slave(0, 3)),
         mk_tag(kElemMbRtuSlave, 5, 100, 0, rtu("/dev/null")), mk_tag(kElemMbTcpSlave, 6, 100, 0, ip_slave(1, 2)),
         mk_tag(kElemMbReadRegs, 10, 100, 0, read_regs()), mk_tag(kElemMbSlaveArea, 11, 100, 0, read_area()),
         mk_tag(kElemMbSlaveArea, 12, 100, 1, read_area()), mk_tag(kElemMbSlaveArea, 13, 100, 1, read_area()),
         mk_tag(kElemMbSlaveArea, 14, 100, 1, read_area())},
        {mk_link(1, 3, 1, 10, 2), mk_link(2, 4, 1, 11, 2), mk_link(3, 5, 1, 12, 2), mk_link(4, 6, 1, 13, 2)});
  EXPECT_EQ(exsys_queue_length(0), 10 + 1 + 3);
  EXPECT_EQ(exsys_queue_length(1), 10 + 1 + 2);
  EXPECT_EQ(exsys_queue_length(2), 10);
}

}  // namespace
