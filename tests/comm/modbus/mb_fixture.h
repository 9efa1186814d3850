#pragma once

// Shared pieces of the Modbus tests: child processes (the pymodbus peer and
// socat) started and stopped by pid, a network with channel elements and a
// running execution task, and request records made by the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "comm/modbus/modbus.h"
#include "tools/composer.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/wait.h"

namespace mbtest {

using support::Child;

using support::PtyPair;

// The system's interpreter: the first python3 on PATH is another one.
constexpr const char* kPython = "/usr/bin/python3";
std::string peer_script();

using support::wait_for;
// Whether the channel's socket is connected, read under mutexSocket as the
// socket threads write it.
bool sock_is_connected(const ModbusChannel* ch);

// A built network (the registered element library plus one task definition)
// with one running execution task, and optionally the socket service.
class ModbusFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Builds the tags (a task definition with id 100 is added), starts task 0,
  // then mb_start.
  void start(std::vector<MkTag> tags, std::vector<MkLink> links = {}, bool sockets = false);
  ModbusChannel* channel(uint32_t i);

  MkBytes image_;
  bool tasks_ = false;
  bool sockets_ = false;
  bool channels_ = false;
};

MkBytes tcp_master_settings(const std::string& host, uint16_t port, uint8_t udp, uint16_t timeout);
MkBytes rtu_settings(const std::string& device, uint8_t baud, uint16_t timeout, uint8_t gap_ms, uint16_t gap);
MkBytes slave_settings(uint16_t port, uint8_t udp, uint8_t max_conn, uint16_t timeout);

// Request records as the request elements hold them, owned by the test.
struct RegRequest {
  ModbusReadRegsElem elem{};
  std::vector<uint8_t> data;
  RegRequest(uint16_t id, uint8_t unit, uint8_t function, uint16_t start, uint16_t quantity, uint8_t retry = 3);
  TagHeader* tag() { return &elem.head; }
  // Read under mutModbus, as the task writes the answer into the block.
  uint16_t reg(uint16_t i) const {
    OsMutexGuard lock(&mutModbus);
    return static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
  }
};

struct WriteRegsRequest {
  ModbusWriteRegsElem elem{};
  std::vector<uint8_t> data;
  WriteRegsRequest(uint16_t id, uint8_t unit, uint16_t start, std::vector<uint16_t> values);
  TagHeader* tag() { return &elem.head; }
};

struct BitsRequest {
  ModbusReadBitsElem elem{};
  std::vector<uint8_t> data;
  BitsRequest(uint16_t id, uint8_t unit, uint8_t function, uint16_t start, uint16_t quantity);
  TagHeader* tag() { return &elem.head; }
};

struct RwRequest {
  ModbusRwRegsElem elem{};
  std::vector<uint8_t> rdata;
  std::vector<uint8_t> wdata;
  RwRequest(uint16_t id, uint8_t unit, uint16_t rstart, uint16_t rquantity, uint16_t wstart,
            std::vector<uint16_t> values);
  TagHeader* tag() { return &elem.head; }
};

// The request's head, read under mutModbus.
ModbusRequest head_of(TagHeader* request);

// Sending no longer changes the unanswered count (only a timeout does), so a
// test that waits for an answer marks the request first: the answer sets
// the count back to 0.
constexpr uint8_t kAwaitingMark = 200;
void mark_awaiting(TagHeader* request);

}  // namespace mbtest
