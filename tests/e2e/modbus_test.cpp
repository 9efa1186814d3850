// The real run-time's Modbus channels on 127.0.0.1 against pymodbus: a TCP
// slave read and written by a pymodbus client, a TCP master reading from a
// pymodbus server, and no channel at all in project-file mode.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/runtime_fixture.h"
#include "e2e/tuning_client.h"
#include "elements/elem_code.h"

namespace {

constexpr int kStartMs = 5000;
constexpr int kReplyMs = 2000;
constexpr int kPeerMs = 10000;  // pymodbus takes a while to import

constexpr const char* kStarted = "System started...\r\n";
// The system's interpreter, which has pymodbus.
constexpr const char* kPython = "/usr/bin/python3";

// Value types.
constexpr uint8_t kUint = 3;

// Modbus client: each argument is one step, each step prints one line.
//   r,ADDR,V...       read holding registers until they hold V... (5 s)
//   w,ADDR,V...       write multiple registers
//   x,ADDR,COUNT,CODE a read that must be refused with exception CODE
constexpr const char* kClientScript = R"PY(import logging
import sys
import time

from pymodbus.client import ModbusTcpClient


def main():
    c = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=2, retries=0)
    c.connect()
    for step in sys.argv[2:]:
        kind, addr, *rest = step.split(",")
        addr, rest = int(addr), [int(v) for v in rest]
        if kind == "r":
            got, end = None, time.monotonic() + 5
            while got != rest and time.monotonic() < end:
                rr = c.read_holding_registers(addr, len(rest), slave=1)
                got = None if rr.isError() else list(rr.registers)
                if got != rest:
                    time.sleep(0.05)
            print(step, "ok" if got == rest else "got %s" % got, flush=True)
        elif kind == "w":
            rr = c.write_registers(addr, rest, slave=1)
            print(step, "ok" if not rr.isError() else "error", flush=True)
        else:
            rr = c.read_holding_registers(addr, rest[0], slave=1)
            code = getattr(rr, "exception_code", None) if rr.isError() else None
            print(step, "ok" if code == rest[1] else "got %s" % code, flush=True)
    c.close()
    print("done", flush=True)


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    main()
)PY";

// Modbus server: unit 1 holds registers 1000 + i at 0..99; prints "ready".
constexpr const char* kServerScript = R"PY(import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import StartAsyncTcpServer


async def main():
    unit = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [1000 + i for i in range(100)]), zero_mode=True)
    ctx = ModbusServerContext(slaves={1: unit}, single=False)
    server = await StartAsyncTcpServer(context=ctx, address=("127.0.0.1", int(sys.argv[1])), defer_start=True)
    task = asyncio.create_task(server.serve_forever())
    await asyncio.sleep(0.2)
    print("ready", flush=True)
    await task


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    asyncio.run(main())
)PY";

MkBytes bytes(std::initializer_list<uint8_t> b) { return MkBytes(b); }

// The tags every project needs: task 0 every 20 ms and a system element
// without a network log target.
std::vector<MkTag> base_tags() {
  MkBytes sys;
  mk_put_text(sys, "");
  mk_put_u16(sys, 0);
  mk_put_i16(sys, 0);
  return {mk_tag(kElemTaskDef, 1, 20, 0, bytes({0})), mk_tag(kElemSys, 2, 0, 0, sys)};
}

MkBytes image_of(std::vector<MkTag> tags, std::vector<MkLink> links, std::vector<MkParam> params) {
  MkProject proj;
  proj.info.size = 32;
  proj.stream = {mk_tag_list(std::move(tags)), mk_link_list(std::move(links)), mk_param_list(std::move(params))};
  return mk_project_image(proj);
}

// Slave project. Unit 1 serves registers 0..1 for reading (function 3) and
// register 10 for writing (function 16): register 0 holds the stored value
// of tag 13 (constant 1), register 1 that value plus what was written to 10.
constexpr uint16_t kSlaveConstTag = 13;
constexpr uint32_t kSlaveConst = 1234;

MkBytes slave_image(uint16_t port, uint8_t connections = 2, uint16_t timeout = 200) {
  MkBytes slave;
  mk_put_u16(slave, port);
  mk_put_u8(slave, 0);  // TCP
  mk_put_u8(slave, connections);
  mk_put_u16(slave, timeout);
  MkBytes read_area = bytes({1, 1});  // unit 1, function 3
  mk_put_u16(read_area, 0);
  mk_put_u16(read_area, 2);
  MkBytes write_area = bytes({1});
  mk_put_u16(write_area, 10);
  mk_put_u16(write_area, 1);
  auto reg_write = [](uint16_t addr) {
    MkBytes s;
    mk_put_u16(s, addr);
    mk_put_u8(s, 0);  // one register
    mk_put_u8(s, 0);  // high byte first
    return s;
  };
  MkBytes reg_read;
  mk_put_u16(reg_read, 10);
  for (uint8_t b : {uint8_t{0}, kUint, uint8_t{0}}) mk_put_u8(reg_read, b);

  std::vector<MkTag> tags = base_tags();
  for (MkTag t : {mk_tag(kElemMbTcpSlave, 10, 20, 0, slave), mk_tag(kElemMbSlaveArea, 11, 20, 0, read_area),
                  mk_tag(kElemMbSlaveWriteArea, 12, 20, 0, write_area),
                  mk_tag(kElemStoredValue, kSlaveConstTag, 20, 0, bytes({kUint, 0})),
                  mk_tag(kElemMbRegWrite, 14, 20, 0, reg_write(0)), mk_tag(kElemMbRegRead, 15, 20, 0, reg_read),
                  mk_tag(kElemAdd, 16, 20, 0, bytes({kUint})), mk_tag(kElemMbRegWrite, 17, 20, 0, reg_write(1))})
    tags.push_back(t);
  std::vector<MkLink> links{
      mk_link(1, 10, 1, 11, 2),  mk_link(2, 10, 1, 12, 2),  // channel -> areas
      mk_link(3, 11, 1, 14, 1),  mk_link(4, 13, 1, 14, 2),  // register 0 <- constant
      mk_link(5, 12, 1, 15, 1),                             // register 10 -> value
      mk_link(6, 13, 1, 16, 1),  mk_link(7, 15, 1, 16, 2),  // sum
      mk_link(8, 11, 1, 17, 1),  mk_link(9, 16, 1, 17, 2),  // register 1 <- sum
  };
  return image_of(tags, links, {mk_param(1, kSlaveConstTag, 1, kUint, kSlaveConst)});
}

// Master project: registers 5..6 of unit 1 read every 50 ms; register 6
// goes through a value element into the stored value of tag 13, which keeps
// it in its constant 1.
constexpr uint16_t kMasterSinkTag = 13;

MkBytes master_image(uint16_t server_port) {
  MkBytes master;
  mk_put_text(master, "127.0.0.1");
  mk_put_u16(master, server_port);
  mk_put_u8(master, 0);  // TCP
  mk_put_u16(master, 500);
  MkBytes request = bytes({1, 1});  // unit 1, function 3
  mk_put_u16(request, 5);
  mk_put_u16(request, 2);
  mk_put_u8(request, 3);
  MkBytes reg_read;
  mk_put_u16(reg_read, 6);
  for (uint8_t b : {uint8_t{0}, kUint, uint8_t{0}}) mk_put_u8(reg_read, b);

  std::vector<MkTag> tags = base_tags();
  for (MkTag t : {mk_tag(kElemMbTcpMaster, 10, 50, 0, master), mk_tag(kElemMbReadRegs, 11, 50, 0, request),
                  mk_tag(kElemMbRegRead, 12, 20, 0, reg_read),
                  mk_tag(kElemStoredValue, kMasterSinkTag, 20, 0, bytes({kUint, 1}))})
    tags.push_back(t);
  std::vector<MkLink> links{mk_link(1, 10, 1, 11, 2), mk_link(2, 11, 1, 12, 1), mk_link(3, 12, 1, 13, 1)};
  return image_of(tags, links, {mk_param(1, kMasterSinkTag, 1, kUint, 0)});
}

class ModbusE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    port_ = support::free_tcp_port();
    mb_port_ = support::other_free_tcp_port({port_});
    ASSERT_NE(port_, 0);
    ASSERT_NE(mb_port_, 0);
    ASSERT_TRUE(mk_write_file(dir_.file("client.py"), as_bytes(kClientScript)));
    ASSERT_TRUE(mk_write_file(dir_.file("server.py"), as_bytes(kServerScript)));
  }

  static std::vector<uint8_t> as_bytes(const char* text) {
    const std::string s(text);
    return std::vector<uint8_t>(s.begin(), s.end());
  }

  void start_runtime(RtProcess& rt, const std::string& dir_or_file) {
    ASSERT_TRUE(rt.start(e2e_args(dir_or_file, port_), dir_.file("rt.log")));
    ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  }

  // Runs the client's steps against the slave port; its output.
  std::string run_client(const std::vector<std::string>& steps, const std::string& log) {
    std::vector<std::string> args{kPython, dir_.file("client.py"), std::to_string(mb_port_)};
    args.insert(args.end(), steps.begin(), steps.end());
    return e2e_run_peer(args, dir_.file(log), kPeerMs);
  }


  E2eDir dir_;
  uint16_t port_ = 0;
  uint16_t mb_port_ = 0;
};

TEST_F(ModbusE2e, SlaveServesReadsAndWritesOfAPymodbusClient) {
  ASSERT_TRUE(e2e_write_slots(dir_.path(), slave_image(mb_port_)));
  RtProcess rt;
  start_runtime(rt, dir_.path());

  const std::string out =
      run_client({"r,0,1234,1234", "w,10,66", "r,0,1234,1300", "x,1,2,2"}, "client1.log");
  for (const char* line : {"r,0,1234,1234 ok", "w,10,66 ok", "r,0,1234,1300 ok", "x,1,2,2 ok", "done"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out << rt.log();

  // A new constant from the tuning link reaches both registers.
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  EXPECT_EQ(tc.write_param(kSlaveConstTag, 1, 2000, kReplyMs), 0);
  const std::string again = run_client({"r,0,2000,2066"}, "client2.log");
  EXPECT_NE(again.find("r,0,2000,2066 ok"), std::string::npos) << again;
  tc.close();

  e2e_stop_runtime(rt);
  EXPECT_FALSE(support::port_accepts(mb_port_));
}

TEST_F(ModbusE2e, MasterReadsAPymodbusServerIntoAValueElement) {
  RtProcess server;
  ASSERT_TRUE(server.start({kPython, dir_.file("server.py"), std::to_string(mb_port_)}, dir_.file("server.log")));
  ASSERT_TRUE(server.wait_log("ready", 1, kPeerMs)) << server.log();

  ASSERT_TRUE(e2e_write_slots(dir_.path(), master_image(mb_port_)));
  RtProcess rt;
  start_runtime(rt, dir_.path());
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));

  std::optional<uint32_t> got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
  while ((got = tc.read_param(kMasterSinkTag, 1, kReplyMs)) != 1006u && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got, 1006u) << rt.log();
  tc.close();

  e2e_stop_runtime(rt);
  server.stop();
}

// Eight masters send a request one byte every 150 ms, slower than the
// slave's 1000 ms for a whole request. Meanwhile a well-behaved master gets
// every answer at once and the tuning link takes every connect.
TEST_F(ModbusE2e, TricklingMastersStopNeitherTheSlaveNorTheTuningLink) {
  ASSERT_TRUE(e2e_write_slots(dir_.path(), slave_image(mb_port_, 10, 1000)));
  RtProcess rt;
  start_runtime(rt, dir_.path());
  const int good = support::tcp_connect(mb_port_);
  ASSERT_GE(good, 0);
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(support::tcp_connect(mb_port_));
    ASSERT_GE(slow.back(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const uint8_t frame[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2};
  size_t sent = 0;
  int answered = 0, tuned = 0;
  auto next_byte = std::chrono::steady_clock::now();
  const auto end = next_byte + std::chrono::milliseconds(1200);
  while (std::chrono::steady_clock::now() < end) {
    if (std::chrono::steady_clock::now() >= next_byte && sent < sizeof(frame)) {
      for (int fd : slow) send(fd, &frame[sent], 1, MSG_NOSIGNAL);
      ++sent;
      next_byte += std::chrono::milliseconds(150);
    }
    if (answered < 3) {
      const uint8_t req[] = {0, static_cast<uint8_t>(10 + answered), 0, 0, 0, 6, 1, 3, 0, 0, 0, 2};
      send(good, req, sizeof(req), MSG_NOSIGNAL);
      pollfd p{good, POLLIN, 0};
      uint8_t reply[64];
      if (poll(&p, 1, 300) == 1 && recv(good, reply, sizeof(reply), 0) == 13 && reply[1] == req[1]) ++answered;
    }
    if (tuned < 3) {
      TuningClient tc;
      if (tc.connect(port_, 300) && tc.run_state(300) > 0) ++tuned;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answered, 3) << rt.log();
  EXPECT_EQ(tuned, 3) << rt.log();
  close(good);
  for (int fd : slow) close(fd);
  e2e_stop_runtime(rt);
}

// A project file runs without channels: the slave port never opens.
TEST_F(ModbusE2e, ProjectFileStartsNoChannel) {
  ASSERT_TRUE(mk_write_file(dir_.file("p.bin"), slave_image(mb_port_)));
  RtProcess rt;
  start_runtime(rt, dir_.file("p.bin"));
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  EXPECT_FALSE(support::port_accepts(mb_port_));
  tc.close();
  e2e_stop_runtime(rt);
}

// Listens on 127.0.0.1:port; true when something connects within timeout_ms.
bool someone_connects(int listener, int timeout_ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int listen_on(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A master channel in a project file never connects out; the same project
// from the slots connects at once, so the silence is the mode's doing.
TEST_F(ModbusE2e, ProjectFileStartsNoMasterChannel) {
  const int listener = listen_on(mb_port_);
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(mk_write_file(dir_.file("p.bin"), master_image(mb_port_)));
  {
    RtProcess rt;
    start_runtime(rt, dir_.file("p.bin"));
    EXPECT_FALSE(someone_connects(listener, 1500)) << rt.log();
    e2e_stop_runtime(rt);
  }
  ASSERT_TRUE(e2e_write_slots(dir_.path(), master_image(mb_port_)));
  RtProcess rt;
  ASSERT_TRUE(rt.start(e2e_args(dir_.path(), port_), dir_.file("rt2.log")));
  ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  EXPECT_TRUE(someone_connects(listener, kStartMs)) << rt.log();
  e2e_stop_runtime(rt);
  close(listener);
}

}  // namespace
