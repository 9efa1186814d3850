// The slave on channels made by mb_start from a built network, replies sent
// by a running task: raw frames over UDP and TCP on 127.0.0.1, and a real
// pymodbus client over TCP, UDP and RTU (a socat pty pair).

#include "comm/modbus/slave.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/exsys.h"
#include "elements/elem_code.h"
#include "mb_fixture.h"

namespace mbtest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kSlaveTimeout = 150;  // ms

MkBytes read_area(uint8_t unit, uint8_t select, uint16_t start, uint16_t qty) {
  MkBytes s{unit, select};
  mk_put_u16(s, start);
  mk_put_u16(s, qty);
  return s;
}
MkBytes write_area(uint8_t unit, uint16_t start, uint16_t qty) {
  MkBytes s{unit};
  mk_put_u16(s, start);
  mk_put_u16(s, qty);
  return s;
}
MkBytes rw_area(uint8_t unit, uint16_t ws, uint16_t wq, uint16_t rs, uint16_t rq) {
  MkBytes s{unit};
  for (uint16_t v : {ws, wq, rs, rq}) mk_put_u16(s, v);
  return s;
}

// The areas every test serves, ids 2..6, on the channel element with id 1.
//   2: unit 1, function 3, registers 10..13 holding 1, 2, 3, 4
//   3: unit 1, function 3, registers 100..299 holding 100 + i
//   4: unit 1, function 16, registers 50..53
//   5: unit 2, read/write: written 0..9, read 20..29 holding 0x2000 + i
//   6: unit 3, function 4, registers 0..1
std::vector<MkTag> area_tags() {
  return {mk_tag(kElemMbSlaveArea, 2, 10, 0, read_area(1, 1, 10, 4)),
          mk_tag(kElemMbSlaveArea, 3, 10, 0, read_area(1, 1, 100, 200)),
          mk_tag(kElemMbSlaveWriteArea, 4, 10, 0, write_area(1, 50, 4)),
          mk_tag(kElemMbSlaveRwArea, 5, 10, 0, rw_area(2, 0, 10, 20, 10)),
          mk_tag(kElemMbSlaveArea, 6, 10, 0, read_area(3, 0, 0, 2))};
}

std::vector<MkLink> area_links() {
  std::vector<MkLink> links;
  for (uint16_t id = 2; id <= 6; ++id) links.push_back(mk_link(id, 1, 1, id, 2));
  return links;
}

TagHeader* tag_by_id(uint16_t id) {
  const TagSpace space = tag_space_get();
  for (uint16_t i = 0; i < space.count; ++i)
    if (space.tags[i]->id == id) return space.tags[i];
  return nullptr;
}

void fill(ModbusRegBlock& b, uint16_t first) {
  for (uint16_t i = 0; i < b.quantity; ++i) {
    b.regs[2 * i] = static_cast<uint8_t>((first + i) >> 8);
    b.regs[2 * i + 1] = static_cast<uint8_t>(first + i);
  }
}

// Area blocks are written under mutModbus (the task reads them under it).
void fill_areas() {
  OsMutexGuard lock(&mutModbus);
  auto& a2 = reinterpret_cast<ModbusSlaveAreaElem*>(tag_by_id(2))->block;
  for (uint16_t i = 0; i < 4; ++i) a2.regs[2 * i + 1] = static_cast<uint8_t>(i + 1);
  fill(reinterpret_cast<ModbusSlaveAreaElem*>(tag_by_id(3))->block, 100);
  fill(reinterpret_cast<ModbusSlaveRwAreaElem*>(tag_by_id(5))->read, 0x2000);
}

Bytes regs_of(const ModbusRegBlock& b) {
  OsMutexGuard lock(&mutModbus);
  return Bytes(b.regs, b.regs + 2u * b.quantity);
}

// MBAP frame around a PDU.
Bytes mbap(uint16_t tid, const Bytes& pdu, uint16_t protocol = 0) {
  Bytes f{static_cast<uint8_t>(tid >> 8),          static_cast<uint8_t>(tid),
          static_cast<uint8_t>(protocol >> 8),     static_cast<uint8_t>(protocol),
          static_cast<uint8_t>((pdu.size()) >> 8), static_cast<uint8_t>(pdu.size())};
  for (uint8_t b : pdu) f.push_back(b);
  return f;
}

// A test peer socket on 127.0.0.1.
class Peer {
 public:
  explicit Peer(int type) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  bool connect_to(uint16_t port) {
    sockaddr_in a = addr(port);
    return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  bool send_to(uint16_t port, const Bytes& b) {
    sockaddr_in a = addr(port);
    return sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
           static_cast<ssize_t>(b.size());
  }
  void no_delay() {
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  // True once the other end has closed, within ms.
  bool closed_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    uint8_t buf[64];
    return ::recv(fd_, buf, sizeof(buf), 0) <= 0;
  }
  bool send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
  // One datagram or what a stream has within ms; empty when nothing came.
  Bytes recv(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    uint8_t buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }

 private:
  static sockaddr_in addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_;
};

class SlaveNet : public ModbusFixture {
 protected:
  void start_slave(uint8_t udp, uint16_t timeout = kSlaveTimeout) {
    port_ = udp ? support::free_udp_port() : support::free_tcp_port();
    std::vector<MkTag> tags{mk_tag(kElemMbTcpSlave, 1, 100, 0, slave_settings(port_, udp, 2, timeout))};
    for (MkTag& t : area_tags()) tags.push_back(t);
    start(tags, area_links(), true);
    ASSERT_NE(channel(0), nullptr);
    ASSERT_NE(channel(0)->sock, nullptr);
    fill_areas();
  }
  // Lets a busy channel run out its timeout.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(kSlaveTimeout + 60)); }

  uint16_t port_ = 0;
};

struct FrameCase {
  const char* name;
  Bytes pdu;    // unit id, function code, body
  Bytes reply;  // expected reply PDU; empty: no reply at all
};

const std::vector<FrameCase>& frame_cases() {
  static const std::vector<FrameCase> cases = {
      {"read 2 at 10", {1, 3, 0, 10, 0, 2}, {1, 3, 4, 0, 1, 0, 2}},
      {"read 5 at 10 fits no area", {1, 3, 0, 10, 0, 5}, {1, 0x83, 2}},
      {"quantity 0", {1, 3, 0, 10, 0, 0}, {1, 0x83, 3}},
      {"quantity 126 inside the large area", {1, 3, 0, 100, 0, 126}, {1, 0x83, 3}},
      {"only the second area holds 150..152", {1, 3, 0, 150, 0, 3}, {1, 3, 6, 0, 150, 0, 151, 0, 152}},
      {"function 4 where unit 1 serves only 3 and 16", {1, 4, 0, 10, 0, 1}, {1, 0x84, 1}},
      {"function 6 is not served", {1, 6, 0, 10, 0, 1}, {1, 0x86, 1}},
      {"unit 9 has no area", {9, 3, 0, 10, 0, 1}, {}},
      {"write 3 with byte count 5, in range", {1, 16, 0, 50, 0, 3, 5, 0, 0, 0, 0, 0}, {1, 0x90, 3}},
      {"write 3 with byte count 5, out of range", {1, 16, 0, 52, 0, 3, 5, 0, 0, 0, 0, 0}, {1, 0x90, 2}},
      {"write body shorter than its byte count", {1, 16, 0, 50, 0, 2, 4, 0, 7}, {}},
      {"read/write, read range outside", {2, 23, 0, 40, 0, 1, 0, 0, 0, 1, 2, 0, 0}, {2, 0x97, 2}},
      {"read/write, write quantity 0", {2, 23, 0, 20, 0, 1, 0, 0, 0, 0, 0}, {2, 0x97, 3}},
      {"input registers of unit 3", {3, 4, 0, 0, 0, 2}, {3, 4, 4, 0, 0, 0, 0}},
  };
  return cases;
}

TEST_F(SlaveNet, UdpFramesGetTheirRepliesAndExceptions) {
  start_slave(1);
  Peer peer(SOCK_DGRAM);
  uint16_t tid = 0x4100;
  for (const FrameCase& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    ++tid;
    ASSERT_TRUE(peer.send_to(port_, mbap(tid, c.pdu)));
    const Bytes got = peer.recv(c.reply.empty() ? kSlaveTimeout : 1000);
    EXPECT_EQ(got, c.reply.empty() ? Bytes{} : mbap(tid, c.reply));
    // A refused or unanswered request keeps the channel busy to its timeout.
    if (c.reply.empty() || (c.reply[1] & 0x80) != 0) settle();
  }
}

TEST_F(SlaveNet, UdpWritesLandInTheAreas) {
  start_slave(1);
  Peer peer(SOCK_DGRAM);
  ASSERT_TRUE(peer.send_to(port_, mbap(1, {1, 16, 0, 51, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD})));
  EXPECT_EQ(peer.recv(1000), mbap(1, {1, 16, 0, 51, 0, 2}));
  EXPECT_EQ(regs_of(reinterpret_cast<ModbusSlaveWriteAreaElem*>(tag_by_id(4))->block),
            (Bytes{0, 0, 0x12, 0x34, 0xAB, 0xCD, 0, 0}));
  ASSERT_TRUE(peer.send_to(port_, mbap(2, {2, 23, 0, 21, 0, 2, 0, 9, 0, 1, 2, 0xBE, 0xEF})));
  EXPECT_EQ(peer.recv(1000), mbap(2, {2, 23, 4, 0x20, 0x01, 0x20, 0x02}));
  const Bytes written = regs_of(reinterpret_cast<ModbusSlaveRwAreaElem*>(tag_by_id(5))->write);
  EXPECT_EQ(written[18], 0xBE);
  EXPECT_EQ(written[19], 0xEF);
}

TEST_F(SlaveNet, BadFramesAreIgnored) {
  start_slave(1);
  Peer peer(SOCK_DGRAM);
  const std::vector<Bytes> bad = {
      mbap(1, {1, 3, 0, 10, 0, 1}, 1),             // protocol id 1
      Bytes{0, 1, 0, 0, 0, 9, 1, 3, 0, 10, 0, 1},  // length field too large
      Bytes{0, 1, 0, 0, 0, 1, 1},                  // shorter than 8 bytes
  };
  for (const Bytes& f : bad) {
    ASSERT_TRUE(peer.send_to(port_, f));
    EXPECT_EQ(peer.recv(kSlaveTimeout), Bytes{});
    settle();
  }
  ASSERT_TRUE(peer.send_to(port_, mbap(7, {1, 3, 0, 11, 0, 1})));
  EXPECT_EQ(peer.recv(1000), mbap(7, {1, 3, 2, 0, 2}));
}

TEST_F(SlaveNet, TcpServesEachConnectionInTurn) {
  start_slave(0);
  Peer a(SOCK_STREAM), b(SOCK_STREAM);
  ASSERT_TRUE(a.connect_to(port_));
  ASSERT_TRUE(b.connect_to(port_));
  ASSERT_TRUE(a.send(mbap(1, {1, 3, 0, 10, 0, 2})));
  EXPECT_EQ(a.recv(1000), mbap(1, {1, 3, 4, 0, 1, 0, 2}));
  // A request no area answers keeps the listener busy; b's request waits
  // until the timeout has run out and is then served.
  ASSERT_TRUE(a.send(mbap(2, {9, 3, 0, 10, 0, 1})));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.send(mbap(3, {1, 3, 0, 12, 0, 1})));
  EXPECT_EQ(b.recv(1000), mbap(3, {1, 3, 2, 0, 3}));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(kSlaveTimeout / 2));
  EXPECT_EQ(a.recv(50), Bytes{});
}

// Holds the task for a while, so that a reply comes after its request's
// timeout.
uint8_t hold_task(uint8_t, uint8_t, uint32_t, void*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kSlaveTimeout));
  return 0;
}

// A reply that outlives its request's timeout is not sent to the master
// whose request the listener took next; that master gets its own reply.
// (Reads are answered at once; a write goes through the area's task.)
TEST_F(SlaveNet, ALateReplyNeverReachesTheNextConnection) {
  start_slave(0);
  Peer a(SOCK_STREAM), b(SOCK_STREAM);
  ASSERT_TRUE(a.connect_to(port_));
  ASSERT_TRUE(b.connect_to(port_));
  ASSERT_TRUE(a.send(mbap(1, {1, 3, 0, 10, 0, 1})));
  EXPECT_EQ(a.recv(1000), mbap(1, {1, 3, 2, 0, 1}));
  const uint8_t none = 0;
  ASSERT_EQ(exsys_invoke(0, 250, 1, &none, hold_task), 1);
  ASSERT_TRUE(a.send(mbap(2, {1, 16, 0, 50, 0, 1, 2, 0, 7})));
  std::this_thread::sleep_for(std::chrono::milliseconds(kSlaveTimeout + 30));
  ASSERT_TRUE(b.send(mbap(3, {1, 3, 0, 12, 0, 1})));
  EXPECT_EQ(b.recv(1000), mbap(3, {1, 3, 2, 0, 3}));
  EXPECT_EQ(b.recv(100), Bytes{});
  EXPECT_EQ(a.recv(100), Bytes{});
}

uint8_t hold_task_briefly(uint8_t, uint8_t, uint32_t, void*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

// A master that hangs up while its request is served gets no reply, but the
// listener is free again once the reply was dropped, not only at its timeout.
TEST_F(SlaveNet, AClosedConnectionsReplyStillFreesTheListener) {
  constexpr uint16_t kLong = 1500;
  start_slave(0, kLong);
  Peer b(SOCK_STREAM);
  ASSERT_TRUE(b.connect_to(port_));
  {
    Peer a(SOCK_STREAM);
    ASSERT_TRUE(a.connect_to(port_));
    const uint8_t none = 0;
    ASSERT_EQ(exsys_invoke(0, 250, 1, &none, hold_task_briefly), 1);
    ASSERT_TRUE(a.send(mbap(1, {1, 16, 0, 50, 0, 1, 2, 0, 7})));  // a write: served by the task
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reply has been dropped
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.send(mbap(2, {1, 3, 0, 12, 0, 1})));
  EXPECT_EQ(b.recv(kLong + 500), mbap(2, {1, 3, 2, 0, 3}));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(kLong / 2));
}

// A request may arrive in pieces; it is served once whole within the timeout.
TEST_F(SlaveNet, TcpRequestInPiecesIsCollected) {
  start_slave(0);
  Peer a(SOCK_STREAM);
  ASSERT_TRUE(a.connect_to(port_));
  a.no_delay();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // adopted and watched by now
  const Bytes frame = mbap(5, {1, 3, 0, 10, 0, 2});
  const size_t cuts[] = {0, 3, 7, 10, frame.size()};  // inside the head, across it, inside the PDU
  for (size_t k = 0; k + 1 < std::size(cuts); ++k) {
    ASSERT_TRUE(a.send(Bytes(frame.begin() + cuts[k], frame.begin() + cuts[k + 1])));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  EXPECT_EQ(a.recv(1000), mbap(5, {1, 3, 4, 0, 1, 0, 2}));
}

TEST_F(SlaveNet, TcpRequestCutShortDropsTheConnection) {
  start_slave(0);
  Peer a(SOCK_STREAM);
  ASSERT_TRUE(a.connect_to(port_));
  ASSERT_TRUE(a.send(Bytes{0, 1, 0, 0, 0, 6, 1, 3}));  // 4 bytes of the PDU missing
  EXPECT_TRUE(a.closed_within(2000));
}

// ---- a real client ----

constexpr const char* kClientScript = R"PY("""Modbus client for the slave tests.

Usage: mb_client.py tcp|udp PORT  |  mb_client.py rtu DEVICE
Prints one line per step.
"""
import logging
import sys

from pymodbus.client import ModbusSerialClient, ModbusTcpClient, ModbusUdpClient


def show(name, rr):
    if rr.isError():
        print(name, "exception", getattr(rr, "exception_code", "?"), flush=True)
    else:
        print(name, list(getattr(rr, "registers", [])), flush=True)


def main():
    mode, where = sys.argv[1], sys.argv[2]
    if mode == "tcp":
        c = ModbusTcpClient("127.0.0.1", port=int(where), timeout=2, retries=0)
    elif mode == "udp":
        c = ModbusUdpClient("127.0.0.1", port=int(where), timeout=2, retries=0)
    else:
        c = ModbusSerialClient(where, baudrate=9600, timeout=2, retries=0)
    c.connect()
    show("read", c.read_holding_registers(10, 2, slave=1))
    show("write", c.write_registers(51, [7, 8], slave=1))
    show("rw", c.readwrite_registers(read_address=20, read_count=3, write_address=4, write_registers=[0x1234], unit=2))
    show("bad", c.read_holding_registers(12, 3, slave=1))
    c.close()
    print("done", flush=True)


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    main()
)PY";

// Written on first use and removed when the test process ends.
struct ClientScriptFile {
  std::string path = "/tmp/tarvend_mb_client_" + std::to_string(getpid()) + ".py";
  ClientScriptFile() {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f != nullptr) {
      std::fputs(kClientScript, f);
      std::fclose(f);
    }
  }
  ~ClientScriptFile() { unlink(path.c_str()); }
};

std::string client_script() {
  static const ClientScriptFile file;
  return file.path;
}

void expect_client_run(Child& client) {
  EXPECT_TRUE(client.wait_line("read [1, 2]", 5000));
  EXPECT_TRUE(client.wait_line("write []", 5000));
  EXPECT_TRUE(client.wait_line("rw [8192, 8193, 8194]", 5000));
  EXPECT_TRUE(client.wait_line("bad exception 2", 5000));
  EXPECT_TRUE(client.wait_line("done", 5000));
  EXPECT_EQ(regs_of(reinterpret_cast<ModbusSlaveWriteAreaElem*>(tag_by_id(4))->block), (Bytes{0, 0, 0, 7, 0, 8, 0, 0}));
  const Bytes written = regs_of(reinterpret_cast<ModbusSlaveRwAreaElem*>(tag_by_id(5))->write);
  EXPECT_EQ(written[8], 0x12);
  EXPECT_EQ(written[9], 0x34);
}

class SlavePeer : public SlaveNet, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(SlavePeer, PymodbusClientReadsAndWrites) {
  const uint8_t udp = GetParam();
  start_slave(udp);
  Child client;
  ASSERT_TRUE(client.start({kPython, client_script(), udp ? "udp" : "tcp", std::to_string(port_)}));
  expect_client_run(client);
  client.stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, SlavePeer, ::testing::Values(uint8_t{0}, uint8_t{1}),
                         [](const ::testing::TestParamInfo<uint8_t>& info) { return info.param ? "Udp" : "Tcp"; });

class SlaveRtu : public ModbusFixture {
 protected:
  PtyPair pty_;
};

TEST_F(SlaveRtu, PymodbusClientOverAPtyPair) {
  ASSERT_TRUE(pty_.open());
  std::vector<MkTag> tags{mk_tag(kElemMbRtuSlave, 1, 100, 0, rtu_settings(pty_.near(), 3, 0, 0, 4))};
  for (MkTag& t : area_tags()) tags.push_back(t);
  start(tags, area_links());
  ASSERT_NE(channel(0), nullptr);
  ASSERT_NE(channel(0)->uart, nullptr);
  fill_areas();
  Child client;
  ASSERT_TRUE(client.start({kPython, client_script(), "rtu", pty_.far()}));
  expect_client_run(client);
  client.stop();
}

Bytes with_crc(Bytes f) {
  const uint16_t crc = mb_crc16(f.data(), static_cast<uint32_t>(f.size()));
  f.push_back(static_cast<uint8_t>(crc));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

// The far end of the pty pair, raw: what it reads until the line is quiet.
class PtyEnd {
 public:
  explicit PtyEnd(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios t{};
    if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~PtyEnd() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(const Bytes& b) { return write(fd_, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }
  Bytes recv(int first_ms) {
    Bytes got;
    int wait = first_ms;
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, wait) > 0) {
      uint8_t buf[256];
      const ssize_t n = read(fd_, buf, sizeof(buf));
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
      wait = 50;
    }
    return got;
  }

 private:
  int fd_;
};

// RTU has no busy state: every frame is answered (or not) on its own.
TEST_F(SlaveRtu, RawFramesGetTheirRepliesAndExceptions) {
  ASSERT_TRUE(pty_.open());
  std::vector<MkTag> tags{mk_tag(kElemMbRtuSlave, 1, 100, 0, rtu_settings(pty_.near(), 3, 0, 0, 4))};
  for (MkTag& t : area_tags()) tags.push_back(t);
  start(tags, area_links());
  ASSERT_NE(channel(0)->uart, nullptr);
  fill_areas();
  PtyEnd far(pty_.far());
  ASSERT_TRUE(far.ok());
  for (const FrameCase& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(far.send(with_crc(c.pdu)));
    EXPECT_EQ(far.recv(c.reply.empty() ? 150 : 1000), c.reply.empty() ? Bytes{} : with_crc(c.reply));
  }
  Bytes bad = with_crc({1, 3, 0, 10, 0, 2});
  bad.back() ^= 0xFF;
  ASSERT_TRUE(far.send(bad));
  EXPECT_EQ(far.recv(150), Bytes{});
}

// ---- the frame parser ----

TEST(SlaveParse, RtuFramesNeedTheirCrc) {
  Bytes f{1, 3, 0, 10, 0, 2};
  const uint16_t crc = mb_crc16(f.data(), static_cast<uint32_t>(f.size()));
  f.push_back(static_cast<uint8_t>(crc));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  MbSlaveFrame out;
  ASSERT_TRUE(mb_slave_parse(f, kMbFrameRtu, &out));
  EXPECT_EQ(out.unit, 1);
  EXPECT_EQ(out.function, 3);
  EXPECT_EQ(Bytes(out.body.begin(), out.body.end()), (Bytes{0, 10, 0, 2}));
  f[7] ^= 1;
  EXPECT_FALSE(mb_slave_parse(f, kMbFrameRtu, &out));
  EXPECT_FALSE(mb_slave_parse(Bytes{1, 3, 0}, kMbFrameRtu, &out));
  // A frame of more than 256 bytes is checked over all its bytes.
  Bytes big(300, 0x55);
  const uint16_t big_crc = mb_crc16(big.data(), 298);
  big[298] = static_cast<uint8_t>(big_crc);
  big[299] = static_cast<uint8_t>(big_crc >> 8);
  EXPECT_TRUE(mb_slave_parse(big, kMbFrameRtu, &out));
  big[10] ^= 1;
  EXPECT_FALSE(mb_slave_parse(big, kMbFrameRtu, &out));
}

}  // namespace
}  // namespace mbtest
