// Modbus TCP against libmodbus on 127.0.0.1, in the same run:
//   - our slave and a libmodbus server, each read by the same libmodbus
//     client loop (125 holding registers per request), with 1 and 8 clients;
//   - our master channel polling a libmodbus server, beside a libmodbus
//     client loop polling the same server.
// Each benchmark alternates anchor and ours in rounds and reports both
// rates (requests a second, the median of the rounds) and ours / anchor.

#include <benchmark/benchmark.h>
#include <modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "comm/modbus/modbus.h"
#include "core/exsys.h"
#include "core/log.h"
#include "core/network_build.h"
#include "core/project_image.h"
#include "elements/elem_code.h"
#include "elements/registry.h"
#include "tools/composer.h"
#include "support/ports.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRegs = 125;
constexpr int kRounds = 5;
constexpr auto kWindow = std::chrono::milliseconds(400);

// ---- the libmodbus anchors ----

// A libmodbus server on one thread serving every connection through select,
// 200 holding registers.
class LibmodbusServer {
 public:
  explicit LibmodbusServer(uint16_t port) : port_(port) {
    ctx_ = modbus_new_tcp("127.0.0.1", port);
    map_ = modbus_mapping_new(0, 0, 200, 0);
    for (int i = 0; i < 200; ++i) map_->tab_registers[i] = static_cast<uint16_t>(1000 + i);
    listen_ = modbus_tcp_listen(ctx_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~LibmodbusServer() {
    stop_ = true;
    thread_.join();
    for (int fd : conns_) close(fd);
    if (listen_ >= 0) close(listen_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
  }
  bool ok() const { return listen_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  void run() {
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(listen_, &set);
      int top = listen_;
      for (int fd : conns_) {
        FD_SET(fd, &set);
        top = std::max(top, fd);
      }
      timeval tv{0, 50000};
      if (select(top + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
      if (FD_ISSET(listen_, &set)) {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_.push_back(fd);
      }
      for (size_t i = 0; i < conns_.size();) {
        const int fd = conns_[i];
        if (!FD_ISSET(fd, &set)) {
          ++i;
          continue;
        }
        modbus_set_socket(ctx_, fd);
        const int n = modbus_receive(ctx_, query);
        if (n > 0) modbus_reply(ctx_, query, n, map_);
        if (n < 0) {
          close(fd);
          conns_.erase(conns_.begin() + static_cast<long>(i));
          continue;
        }
        ++i;
      }
    }
  }

  uint16_t port_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int listen_ = -1;
  std::vector<int> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// n libmodbus clients, each reading 125 holding registers in a loop for the
// window; answers the requests a second of them all (0 on any failure).
double libmodbus_clients(uint16_t port, int n) {
  std::vector<modbus_t*> ctx(static_cast<size_t>(n));
  for (auto& c : ctx) {
    c = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(c, 1);
    modbus_set_response_timeout(c, 2, 0);
    if (modbus_connect(c) != 0) return 0;
  }
  // Connected clients warm up once before the clock starts.
  for (auto* c : ctx) {
    uint16_t regs[kRegs];
    if (modbus_read_registers(c, 0, kRegs, regs) != kRegs) {
      std::fprintf(stderr, "first read on %u failed: %s\n", port, modbus_strerror(errno));
      return 0;
    }
  }
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  const auto end = Clock::now() + kWindow;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (auto* c : ctx)
    threads.emplace_back([&, c] {
      uint16_t regs[kRegs];
      long count = 0;
      while (Clock::now() < end) {
        if (modbus_read_registers(c, 0, kRegs, regs) != kRegs) {
          std::fprintf(stderr, "read failed: %s\n", modbus_strerror(errno));
          failed = true;
          break;
        }
        ++count;
      }
      done += count;
    });
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto* c : ctx) {
    modbus_close(c);
    modbus_free(c);
  }
  return failed ? 0 : static_cast<double>(done.load()) / secs;
}

// ---- our run-time ----

MkBytes slave_settings(uint16_t port, uint8_t max_conn, uint16_t timeout) {
  MkBytes s;
  mk_put_u16(s, port);
  mk_put_u8(s, 0);
  mk_put_u8(s, max_conn);
  mk_put_u16(s, timeout);
  return s;
}

MkBytes master_settings(uint16_t port, uint16_t timeout) {
  MkBytes s;
  mk_put_text(s, "127.0.0.1");
  mk_put_u16(s, port);
  mk_put_u8(s, 0);
  mk_put_u16(s, timeout);
  return s;
}

// A built network with one execution task, the socket service and the
// Modbus channels, as the system start makes them.
class Runtime {
 public:
  Runtime(std::vector<MkTag> tags, std::vector<MkLink> links) {
    // Errors only: a line per connection would be measured too.
    dbg_force_all.store(0);
    dbg_set_mode(1);
    os_event_reset(&evnCompletion);
    elem_types_clear();
    tag_tables_reset();
    elem_types_register_all();
    exsys_register_hooks(nullptr);
    sock_init();
    const bool sockets = sock_start(os_prio_high(), 32, 64, 0, 0) == 1;
    tags.insert(tags.begin(), mk_tag(kElemTaskDef, 100, 10, 0));
    std::vector<MkSection> stream{mk_tag_list(std::move(tags))};
    if (!links.empty()) stream.push_back(mk_link_list(std::move(links)));
    image_ = mk_project_image(MkProject{MkInfo{}, std::move(stream)});
    ok_ = sockets && tag_network_build(ProjectImage{image_.data(), static_cast<uint32_t>(image_.size())}) == 0;
    ExsysTaskDesc desc{200, os_prio_normal, 512, 10, 8};
    exsys_start_tasks(1, &desc);
    mb_start();
  }
  ~Runtime() {
    os_event_set(&evnCompletion);
    exsys_stop_tasks();
    mb_stop();
    sock_close_all();
    (void)sock_stop();  // refuses only while evnCompletion is clear
    os_queue_wait_closed();
    tag_network_free();
    elem_types_clear();
    os_event_reset(&evnCompletion);
  }
  bool ok() const { return ok_; }
  ModbusChannel* channel(uint32_t i) {
    OsMutexGuard lock(&mutModbus);
    return static_cast<ModbusChannel*>(os_list_get(mb_channels, i, nullptr));
  }

 private:
  MkBytes image_;
  bool ok_ = false;
};

// A TCP slave with one read area of 200 registers for unit 1.
std::vector<MkTag> slave_tags(uint16_t port) {
  MkBytes area{1, 1};
  mk_put_u16(area, 0);
  mk_put_u16(area, 200);
  return {mk_tag(kElemMbTcpSlave, 1, 100, 0, slave_settings(port, 16, 1000)),
          mk_tag(kElemMbSlaveArea, 2, 10, 0, area)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& anchor,
            const char* what) {
  const double o = median(ours), a = median(anchor);
  state.counters["ours_per_s"] = o;
  state.counters["libmodbus_per_s"] = a;
  state.counters["ratio"] = a > 0 ? o / a : 0;
  std::printf("%-40s ours %9.0f/s  libmodbus %9.0f/s  ratio %.2f\n", what, o, a, a > 0 ? o / a : 0);
}

// Our slave and a libmodbus server, read by the same libmodbus clients.
void BM_TcpSlaveVsLibmodbusServer(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const uint16_t ours_port = support::free_tcp_port();
    Runtime rt(slave_tags(ours_port), {mk_link(10, 1, 1, 2, 2)});
    LibmodbusServer anchor(support::free_tcp_port());
    if (!rt.ok() || !anchor.ok()) {
      state.SkipWithError("setup failed");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<double> ours, theirs;
    for (int r = 0; r < kRounds; ++r) {
      theirs.push_back(libmodbus_clients(anchor.port(), clients));
      ours.push_back(libmodbus_clients(ours_port, clients));
      if (ours.back() == 0 || theirs.back() == 0) {
        state.SkipWithError("a client failed");
        return;
      }
    }
    char what[64];
    std::snprintf(what, sizeof(what), "TCP slave, %d client%s", clients, clients > 1 ? "s" : "");
    report(state, ours, theirs, what);
  }
}
BENCHMARK(BM_TcpSlaveVsLibmodbusServer)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Request records polled by the master channel, owned by the bench.
struct Poll {
  ModbusReadRegsElem elem{};
  uint16_t regs[kRegs]{};
};

// Our master channel keeps a backlog of read requests, so it polls the
// server back to back; answers a second over the window.
double master_poll(ModbusChannel* ch, std::vector<Poll>& polls) {
  long answered = 0;
  const auto end = Clock::now() + kWindow;
  const auto start = Clock::now();
  while (Clock::now() < end) {
    {
      // An answer sets the count to 0; sending leaves it as it is.
      OsMutexGuard lock(&mutModbus);
      for (Poll& p : polls) p.elem.req.unanswered = 1;
    }
    for (Poll& p : polls) (void)mb_master_send(&p.elem.head, ch);  // what comes back is counted below
    for (;;) {
      bool all = true;
      {
        OsMutexGuard lock(&mutModbus);
        for (const Poll& p : polls) all = all && p.elem.req.unanswered == 0;
      }
      if (all) break;
      if (Clock::now() > end + std::chrono::seconds(2)) return 0;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    answered += static_cast<long>(polls.size());
  }
  return static_cast<double>(answered) / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_TcpMasterVsLibmodbusClient(benchmark::State& state) {
  for (auto _ : state) {
    LibmodbusServer server(support::free_tcp_port());
    Runtime rt({mk_tag(kElemMbTcpMaster, 1, 100, 0, master_settings(server.port(), 1000))}, {});
    ModbusChannel* ch = rt.channel(0);
    if (!rt.ok() || !server.ok() || ch == nullptr || ch->sock == nullptr) {
      state.SkipWithError("setup failed");
      return;
    }
    const auto limit = Clock::now() + std::chrono::seconds(3);
    auto connected = [&] {
      OsMutexGuard lock(&mutexSocket);
      return ch->sock->connected != 0;
    };
    while (!connected() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<Poll> polls(kMbPendingMax);
    for (size_t i = 0; i < polls.size(); ++i) {
      Poll& p = polls[i];
      p.elem.head.id = static_cast<uint16_t>(100 + i);
      p.elem.req.unit_id = 1;
      p.elem.req.function = 3;
      p.elem.req.retry_limit = 3;
      p.elem.read = ModbusRegBlock{0, kRegs, reinterpret_cast<uint8_t*>(p.regs)};
    }
    std::vector<double> ours, theirs;
    for (int r = 0; r < kRounds; ++r) {
      theirs.push_back(libmodbus_clients(server.port(), 1));
      ours.push_back(master_poll(ch, polls));
      if (ours.back() == 0 || theirs.back() == 0) {
        state.SkipWithError("a poll failed");
        return;
      }
    }
    report(state, ours, theirs, "TCP master vs libmodbus client loop");
  }
}
BENCHMARK(BM_TcpMasterVsLibmodbusClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
