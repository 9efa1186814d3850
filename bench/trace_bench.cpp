// Realtime trace against a real tool on loopback: a 10 ms task whose 10,000
// links change at every pass, traced by a client that reads as fast as it
// can. The anchor is the same task in the same process without the trace:
// passes_ratio is the passes per second with the trace over those without,
// reported the share of the notices the passes produced that reached the
// tool (both goals: at least 0.95 and 1).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "bench/chain_project.h"
#include "comm/socket/socket.h"
#include "comm/tuning/port.h"
#include "core/exsys.h"
#include "core/log.h"
#include "core/network_build.h"
#include "elements/elem_code.h"
#include "elements/registry.h"
#include "platform/os_queue.h"
#include "tools/composer.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kLinks = 10000;
constexpr uint32_t kCycleMs = 10;
constexpr auto kWindow = 3s;
constexpr uint8_t kTypeCounter = 250;  // the bench's own: writes its run count

// ---- the counter element ----

struct CounterTag {
  TagHeader head;
  std::atomic<uint32_t> runs;
};
std::deque<CounterTag> g_counters;
uint16_t g_counted = 0;

void counter_exec(TagHeader* tag, uint32_t) {
  auto* c = reinterpret_cast<CounterTag*>(tag);
  const uint32_t n = c->runs.fetch_add(1) + 1;
  tag_write_output(tag, 1, value_make_u32(kValueUint, 0, n));
}
TagHeader* counter_bind(TagConfig cfg) {
  if (cfg.empty() || cfg[0] != kTypeCounter) return nullptr;
  CounterTag& c = g_counters.emplace_back();
  return tag_init_common(&c.head, cfg) != 0 ? &c.head : nullptr;
}
void counter_count(uint8_t code) {
  if (code == kTypeCounter) ++g_counted;
}
void counter_alloc(uint8_t code, uint16_t* n, uint32_t* slots, uint16_t* params) {
  *n = code == kTypeCounter ? g_counted : 0;
  *slots = *n;
  *params = 0;
}
const ElemType kCounterType{
    .code = kTypeCounter, .exec = counter_exec, .bind = counter_bind, .count = counter_count, .alloc = counter_alloc};

// The counter feeds a chain of float sums: every link changes every pass.
bool build(MkBytes& image) {
  tag_network_free();
  elem_types_clear();
  elem_types_register_all();
  if (elem_type_register(&kCounterType) == 0xFF) return false;
  g_counters.clear();
  g_counted = 0;
  const ElemCode sum[] = {kElemAdd};
  image = chain_project_image(kTypeCounter, kLinks, sum);
  return !image.empty() && tag_network_build(ProjectImage{image.data(), static_cast<uint32_t>(image.size())}) == 0 &&
         g_counters.size() == 1;
}

// ---- the tool ----

// Reads everything the device sends and counts the value notices in it from
// the first notice of the counter's link (the first of each pass) on; the
// counter's values tell how many passes those notices came from.
struct Tool {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> notices{0};
  std::atomic<uint32_t> first_pass{0};
  std::atomic<uint32_t> last_pass{0};
  std::atomic<bool> bad{false};
  std::thread reader;

  bool connect_to(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    reader = std::thread([this] { read_loop(); });
    return true;
  }
  void read_loop() {
    std::vector<uint8_t> buf(1 << 20);
    size_t have = 0;
    while (!stop.load()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t r = recv(fd, buf.data() + have, buf.size() - have, 0);
      if (r <= 0) break;
      have += static_cast<size_t>(r);
      size_t pos = 0;
      while (have - pos >= 2 && have - pos >= size_t(buf[pos + 1]) + 2) {
        if (buf[pos] != 0x33) {
          bad = true;
          return;
        }
        const uint8_t* f = &buf[pos];
        if (f[2] == 11) {
          const uint16_t link = static_cast<uint16_t>(f[4] | f[5] << 8);
          const uint32_t value = uint32_t(f[10]) | uint32_t(f[11]) << 8 | uint32_t(f[12]) << 16 | uint32_t(f[13]) << 24;
          if (link == 2) {
            if (first_pass.load() == 0) first_pass = value;
            last_pass = value;
          }
          if (first_pass.load() != 0) notices.fetch_add(1, std::memory_order_relaxed);
        }
        pos += size_t(buf[pos + 1]) + 2;
      }
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(pos), buf.begin() + static_cast<std::ptrdiff_t>(have),
                buf.begin());
      have -= pos;
    }
  }
  void send_frame(std::initializer_list<uint8_t> f) {
    const std::vector<uint8_t> b(f);
    if (::send(fd, b.data(), b.size(), MSG_NOSIGNAL) != ssize_t(b.size())) bad = true;
  }
  ~Tool() {
    stop = true;
    if (reader.joinable()) reader.join();
    if (fd >= 0) close(fd);
  }
};

// ---- the device side ----

TuningHooks services() {
  TuningHooks h{};
  h.read_file = [](uint16_t, uint32_t* size, uint8_t*) -> uint8_t {
    *size = 0;
    return 5;
  };
  h.write_file = [](uint16_t, uint32_t, const uint8_t*) -> uint8_t { return 12; };
  h.max_file_size = []() -> uint32_t { return 16384; };
  h.restart = []() -> uint8_t { return 10; };
  h.set_trace_mode = exsys_set_trace_mode;
  h.prep_con = exsys_ctrl_prep_con;
  h.forced_con = [](uint8_t s, uint16_t l, uint8_t m, CompactValue v) -> uint8_t {
    return static_cast<uint8_t>(exsys_ctrl_forced_con(s, l, m, v));
  };
  h.tag_param = [](uint8_t s, uint16_t t, uint8_t n, uint8_t w, CompactValue v) -> uint8_t {
    return static_cast<uint8_t>(exsys_ctrl_tag_param(s, t, n, w, v));
  };
  h.get_trace_mode = []() -> uint8_t { return static_cast<uint8_t>(exsys_get_trace_mode()); };
  h.config_ctrl = [](uint8_t) -> uint8_t { return 32; };
  h.project_info = [](uint32_t*, const uint8_t**) -> int32_t { return -1; };
  return h;
}


uint32_t passes_in(std::chrono::milliseconds span) {
  const uint32_t before = g_counters.front().runs.load();
  std::this_thread::sleep_for(span);
  return g_counters.front().runs.load() - before;
}

void BM_RealtimeTrace10kLinks(benchmark::State& state) {
  dbg_force_all.store(0);
  dbg_set_mode(0);
  os_event_reset(&evnCompletion);
  MkBytes image;
  if (!build(image)) {
    state.SkipWithError("network build failed");
    return;
  }
  sock_init();
  if (sock_start(os_prio_high(), 32, 64, 0, 0) != 1) {
    state.SkipWithError("socket service did not start");
    return;
  }
  TuningPortSeam seam;
  seam.local_addr = "127.0.0.1";
  tuning_port_set_seam(seam);
  const uint16_t port = support::free_tcp_port();
  os_thread_join(tuning_port_start(0, port, services()));
  exsys_register_hooks(&tuning_exsys_hooks());
  const ExsysTaskDesc desc{16, os_prio_normal, 512, kCycleMs, kCycleMs * 8 / 10};
  exsys_start_tasks(1, &desc);

  double plain = 0, traced = 0, reported = 0;
  bool tool_ok = true;
  for (auto _ : state) {
    plain = passes_in(std::chrono::duration_cast<std::chrono::milliseconds>(kWindow)) / 3.0;
    Tool tool;
    if (!tool.connect_to(port)) {
      state.SkipWithError("tool could not connect");
      break;
    }
    for (int i = 0; i < 200 && !tuning_session.active.load(); ++i) std::this_thread::sleep_for(5ms);
    tool.send_frame({0x33, 2, 9, 1});  // realtime trace on
    for (int i = 0; i < 200 && exsys_get_trace_mode() != kTraceRealtime; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);  // past the first pass, which reports every link
    const uint32_t p0 = g_counters.front().runs.load();
    std::this_thread::sleep_for(kWindow);
    const uint32_t p1 = g_counters.front().runs.load();
    tool.send_frame({0x33, 2, 10, 2});  // trace off, between two passes
    for (int i = 0; i < 200 && exsys_get_trace_mode() != kTraceOff; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);  // the last notices on their way
    traced = (p1 - p0) / std::chrono::duration<double>(kWindow).count();
    const uint32_t passes = tool.last_pass.load() - tool.first_pass.load() + 1;
    reported = double(tool.notices.load()) / (double(passes) * kLinks);
    tool_ok = !tool.bad.load() && tuning_session.active.load() == 1;
    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
  }
  state.counters["passes_per_s_plain"] = plain;
  state.counters["passes_per_s_traced"] = traced;
  state.counters["passes_ratio"] = plain > 0 ? traced / plain : 0;
  state.counters["reported_share"] = reported;
  state.counters["notices_per_s"] = traced * kLinks;
  state.counters["session_kept"] = tool_ok ? 1 : 0;

  os_event_set(&evnCompletion);
  exsys_stop_tasks();
  sock_close_all();
  (void)sock_stop();  // refuses only while evnCompletion is clear
  os_queue_wait_closed();
  tuning_session_end();
  os_event_reset(&evnCompletion);
  tag_network_free();
  elem_types_clear();
}

}  // namespace

BENCHMARK(BM_RealtimeTrace10kLinks)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
