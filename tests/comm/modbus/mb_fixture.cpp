/*
 * Runs a complete Modbus runtime inside the test process and supplies the requests and the Python
 * slave that the tests talk to. SetUp prepares empty tables, start() turns tags into a project
 * image, builds the network from it and starts one task and the channels, and TearDown stops
 * whatever start() got running. The request constructors fill elements by hand, outside that
 * network, and tests pass them straight to the master. Because answers arrive on other threads,
 * request state is read and marked under mutModbus, socket state under mutexSocket.
 */
#include "mb_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/exsys.h"
#include "core/network_build.h"
#include "core/project_image.h"
#include "elements/elem_code.h"
#include "elements/registry.h"
#include "platform/os_thread.h"

namespace mbtest {

namespace {

// The pymodbus peer, written out once per test process.
constexpr const char* kPeerScript = R"PEER("""Modbus slave peer for the master tests: TCP or UDP on 127.0.0.1, or RTU on a device.

Usage: mb_peer.py tcp|udp PORT  |  mb_peer.py rtu DEVICE
Unit 1 holds registers 1000 + i, input registers 2000 + i, coils set at every
third address and discrete inputs at every odd one, for addresses 0..199.
Prints "ready" once it serves.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import StartAsyncSerialServer, StartAsyncTcpServer, StartAsyncUdpServer
from pymodbus.transaction import ModbusRtuFramer

SIZE = 200


def context():
    unit = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [i % 2 for i in range(SIZE)]),
        co=ModbusSequentialDataBlock(0, [1 if i % 3 == 0 else 0 for i in range(SIZE)]),
        hr=ModbusSequentialDataBlock(0, [1000 + i for i in range(SIZE)]),
        ir=ModbusSequentialDataBlock(0, [2000 + i for i in range(SIZE)]),
        zero_mode=True,
    )
    return ModbusServerContext(slaves={1: unit}, single=False)


async def main():
    mode, where = sys.argv[1], sys.argv[2]
    ctx = context()
    if mode == "tcp":
        server = await StartAsyncTcpServer(context=ctx, address=("127.0.0.1", int(where)), defer_start=True)
    elif mode == "udp":
        server = await StartAsyncUdpServer(context=ctx, address=("127.0.0.1", int(where)), defer_start=True)
    else:
        server = await StartAsyncSerialServer(
            context=ctx, framer=ModbusRtuFramer, port=where, baudrate=9600, defer_start=True
        )
        await server.start()
    task = asyncio.create_task(server.serve_forever())
    await asyncio.sleep(0.2)
    print("ready", flush=True)
    await task


if __name__ == "__main__":
    logging.disable(logging.CRITICAL)
    asyncio.run(main())
)PEER";

}  // namespace

// Written on first use and removed when the test process ends.
struct PeerScriptFile {
  // The process id keeps test processes running in parallel from overwriting or deleting each
  // other's script.
  std::string path = "/tmp/tarvend_mb_peer_" + std::to_string(getpid()) + ".py";
  PeerScriptFile() {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f != nullptr) {
      std::fputs(kPeerScript, f);
      std::fclose(f);
    }
  }
  ~PeerScriptFile() { unlink(path.c_str()); }
};

// The local static is initialised once even if threads race here, and its destructor runs at
// normal process exit.
std::string peer_script() {
  static const PeerScriptFile file;
  return file.path;
}

bool sock_is_connected(const ModbusChannel* ch) {
  OsMutexGuard g(&mutexSocket);
  return ch->sock && ch->sock->connected != 0;
}

void ModbusFixture::SetUp() {
  os_event_reset(&evnCompletion);
  uart_mutex_init();
  elem_types_clear();
  tag_tables_reset();
  elem_types_register_all();
  exsys_register_hooks(nullptr);
}

// The flags matter because a failed ASSERT leaves start() early: if the network build fails,
// sockets_ is set but tasks_ and channels_ are not. The network is freed only after tasks and
// channels have stopped, since channels point at its elements.
void ModbusFixture::TearDown() {
  os_event_set(&evnCompletion);
  if (tasks_) exsys_stop_tasks();
  if (channels_) mb_stop();
  if (sockets_) {
    sock_close_all();
    EXPECT_EQ(sock_stop(), 1);
  }
  os_queue_wait_closed();
  tag_network_free();
  elem_types_clear();
  os_event_reset(&evnCompletion);
}

// A failed ASSERT returns from this function only, not from the test, so callers check channel()
// afterwards.
void ModbusFixture::start(std::vector<MkTag> tags, std::vector<MkLink> links, bool sockets) {
  if (sockets) {
    sock_init();
    ASSERT_EQ(sock_start(os_prio_high(), 32, 64, 0, 0), 1);
    sockets_ = true;
  }
  // The caller's tags follow one task definition, matching the single task started below.
  tags.insert(tags.begin(), mk_tag(kElemTaskDef, 100, 10, 0));
  std::vector<MkSection> stream{mk_tag_list(std::move(tags))};
  if (!links.empty()) stream.push_back(mk_link_list(std::move(links)));
  // ProjectImage is just a pointer and a length, so the bytes live in a member that outlasts this
  // call.
  image_ = mk_project_image(MkProject{MkInfo{}, std::move(stream)});
  ASSERT_EQ(tag_network_build(ProjectImage{image_.data(), static_cast<uint32_t>(image_.size())}), 0);
  ExsysTaskDesc desc{
      .queue_length = 200, .priority = os_prio_normal, .stack_size = 512, .cycle = 10, .reduced_cycle = 8};
  exsys_start_tasks(1, &desc);
  tasks_ = true;
  mb_start();
  channels_ = true;
}

// The lock covers the lookup only; tests go on using the pointer until TearDown stops the
// channels.
ModbusChannel* ModbusFixture::channel(uint32_t i) {
  OsMutexGuard lock(&mutModbus);
  return static_cast<ModbusChannel*>(os_list_get(mb_channels, i, nullptr));
}

// Fields carry no names, so order and width are the format: after the host come port (2 bytes),
// udp (1) and timeout (2).
MkBytes tcp_master_settings(const std::string& host, uint16_t port, uint8_t udp, uint16_t timeout) {
  MkBytes s;
  mk_put_text(s, host);
  mk_put_u16(s, port);
  mk_put_u8(s, udp);
  mk_put_u16(s, timeout);
  return s;
}

MkBytes slave_settings(uint16_t port, uint8_t udp, uint8_t max_conn, uint16_t timeout) {
  MkBytes s;
  mk_put_u16(s, port);
  mk_put_u8(s, udp);
  mk_put_u8(s, max_conn);
  mk_put_u16(s, timeout);
  return s;
}

// baud is a code, not a rate: 3 gives 9600 bit/s. With gap_ms 0, gap counts characters: 4 of 10
// bits each make 4166 us. With gap_ms 1 it is milliseconds: 5 ms at 960 characters a second is
// 4.8, taken as 5 characters, or 5208 us.
MkBytes rtu_settings(const std::string& device, uint8_t baud, uint16_t timeout, uint8_t gap_ms, uint16_t gap) {
  MkBytes s;
  mk_put_text(s, device);
  mk_put_u8(s, baud);
  mk_put_u8(s, 8);
  mk_put_u8(s, 0);
  mk_put_u8(s, 0);
  mk_put_u16(s, timeout);
  mk_put_u8(s, gap_ms);
  mk_put_u16(s, gap);
  mk_put_u8(s, 0);
  return s;
}

namespace {

// Task 0 is the only task start() runs.
void head_init(TagHeader* head, ModbusRequest* req, uint16_t id, uint8_t unit, uint8_t function, uint8_t retry) {
  head->id = id;
  head->task = 0;
  req->unit_id = unit;
  req->function = function;
  req->retry_limit = retry;
}

// High byte first, as Modbus sends registers: 0xABCD becomes 0xAB, 0xCD.
std::vector<uint8_t> regs_bytes(const std::vector<uint16_t>& values) {
  std::vector<uint8_t> out;
  for (uint16_t v : values) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace

// elem.read points into data, which must therefore not be resized; a copied request would still
// point at the original's bytes.
RegRequest::RegRequest(uint16_t id, uint8_t unit, uint8_t function, uint16_t start, uint16_t quantity,
                       uint8_t retry)
    : data(2u * quantity) {
  head_init(&elem.head, &elem.req, id, unit, function, retry);
  elem.read = ModbusRegBlock{start, quantity, data.data()};
}

WriteRegsRequest::WriteRegsRequest(uint16_t id, uint8_t unit, uint16_t start, std::vector<uint16_t> values)
    : data(regs_bytes(values)) {
  head_init(&elem.head, &elem.req, id, unit, 16, 3);
  elem.write = ModbusRegBlock{start, static_cast<uint16_t>(values.size()), data.data()};
}

// Bits are rounded up to whole bytes: 10 bits take (10 + 7) / 8 = 2.
BitsRequest::BitsRequest(uint16_t id, uint8_t unit, uint8_t function, uint16_t start, uint16_t quantity)
    : data((quantity + 7u) / 8u) {
  head_init(&elem.head, &elem.req, id, unit, function, 3);
  elem.read = ModbusBitBlock{start, quantity, static_cast<uint16_t>(data.size()), data.data()};
}

// Separate buffers keep the answer from overwriting the values to be written.
RwRequest::RwRequest(uint16_t id, uint8_t unit, uint16_t rstart, uint16_t rquantity, uint16_t wstart,
                     std::vector<uint16_t> values)
    : rdata(2u * rquantity), wdata(regs_bytes(values)) {
  head_init(&elem.head, &elem.req, id, unit, 23, 3);
  elem.read = ModbusRegBlock{rstart, rquantity, rdata.data()};
  elem.write = ModbusRegBlock{wstart, static_cast<uint16_t>(values.size()), wdata.data()};
}

// Returns a copy made while the lock is held. The cast needs head and req to lie at the start of
// each request element.
ModbusRequest head_of(TagHeader* request) {
  OsMutexGuard lock(&mutModbus);
  return reinterpret_cast<ModbusRequestElem*>(request)->req;
}

// Call this before sending: a new request's count is already 0 and would look answered, while
// marking after the send could overwrite the 0 set by a fast answer.
void mark_awaiting(TagHeader* request) {
  OsMutexGuard lock(&mutModbus);
  reinterpret_cast<ModbusRequestElem*>(request)->req.unanswered = kAwaitingMark;
}

}  // namespace mbtest
