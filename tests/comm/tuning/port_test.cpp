// The tuning port on loopback: one client at a time, frames gathered across
// segments, the heartbeat drop, the end of a session and whole-frame sends.

#include "comm/tuning/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/exsys.h"
#include "core/log.h"
#include "fake_hooks.h"
#include "platform/os_queue.h"
#include "support/ports.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// What the run-time hooks saw, shared by the event thread and the test.
struct PortWorld {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<std::string> log;
  Bytes written;
  // restart answers these in turn, then 0.
  std::vector<uint8_t> restart_codes;
  // get_trace_mode waits while this is set.
  std::atomic<bool> hold_trace_query{false};

  void note(std::string s) {
    {
      std::lock_guard<std::mutex> g(m);
      calls.push_back(std::move(s));
    }
    cv.notify_all();
  }
  size_t count(const std::string& call) {
    std::lock_guard<std::mutex> g(m);
    size_t n = 0;
    for (auto& c : calls) n += c == call;
    return n;
  }
  bool wait_call(const std::string& call, size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, [&] {
      size_t k = 0;
      for (auto& c : calls) k += c == call;
      return k >= n;
    });
  }
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> g(m);
    return logged_locked(text);
  }
  bool wait_logged(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, [&] { return logged_locked(text); });
  }
  bool logged_locked(const std::string& text) const {
    for (auto& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

PortWorld* world = nullptr;

uint8_t log_sink(const char* data, uint32_t len) {
  {
    std::lock_guard<std::mutex> g(world->m);
    world->log.emplace_back(data, len);
  }
  world->cv.notify_all();
  return 1;
}

TuningHooks world_hooks() {
  TuningHooks h{};
  h.read_file = [](uint16_t, uint32_t* size, uint8_t*) -> uint8_t {
    *size = 0;
    return 5;
  };
  h.write_file = [](uint16_t type, uint32_t length, const uint8_t* data) -> uint8_t {
    {
      std::lock_guard<std::mutex> g(world->m);
      world->written.assign(data, data + length);
    }
    world->note("write(" + std::to_string(type) + "," + std::to_string(length) + ")");
    return 0;
  };
  h.max_file_size = []() -> uint32_t { return 16384; };
  h.restart = []() -> uint8_t {
    uint8_t code = 0;
    {
      std::lock_guard<std::mutex> g(world->m);
      if (!world->restart_codes.empty()) {
        code = world->restart_codes.front();
        world->restart_codes.erase(world->restart_codes.begin());
      }
    }
    world->note("restart");
    return code;
  };
  h.set_trace_mode = [](uint8_t seq, uint8_t request, uint32_t arg) -> uint8_t {
    world->note("trace(" + std::to_string(seq) + "," + std::to_string(request) + "," +
                std::to_string(arg) + ")");
    return 0;
  };
  h.prep_con = [](uint8_t, uint16_t, uint8_t, uint8_t, uint16_t) -> uint8_t { return 0; };
  h.forced_con = [](uint8_t, uint16_t, uint8_t, CompactValue) -> uint8_t { return 0; };
  h.tag_param = [](uint8_t, uint16_t, uint8_t, uint8_t, CompactValue) -> uint8_t { return 0; };
  h.get_trace_mode = []() -> uint8_t {
    for (int i = 0; i < 300 && world->hold_trace_query.load(); ++i)
      std::this_thread::sleep_for(10ms);
    world->note("get_trace");
    return 3;
  };
  h.config_ctrl = [](uint8_t command) -> uint8_t {
    world->note("config(" + std::to_string(command) + ")");
    return 0;
  };
  h.project_info = [](uint32_t*, const uint8_t**) -> int32_t { return -1; };
  return h;
}

// A client of the port: reads whole frames with a bounded wait.
struct ToolClient {
  int fd = -1;

  bool connect_to(uint16_t port, int rcvbuf = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void send_bytes(const Bytes& b) const {
    ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // 1 data ready, 0 closed by the device, -1 nothing within ms.
  int wait_readable(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? 1 : 0;
  }
  bool read_exact(uint8_t* out, size_t n, int ms) const {
    size_t got = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      ssize_t r = recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // The next frame, or empty when none came within ms.
  Bytes frame(int ms = 2000) const {
    uint8_t head[2];
    if (!read_exact(head, 2, ms)) return {};
    Bytes f(head, head + 2);
    f.resize(static_cast<size_t>(head[1]) + 2);
    if (!read_exact(f.data() + 2, head[1], ms)) return {};
    return f;
  }
  // Waits until the device closes the connection (reading away any data).
  bool closed_within(int ms) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        uint8_t buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return true;
      }
    }
    return false;
  }
  void close_now() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  ~ToolClient() { close_now(); }
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Bytes kTraceQuery = tuning_frame(24, 1);
const Bytes kTraceReply = {kTuningStart, 3, 25, 1, 3};

Bytes apply_frame(uint8_t seq) { return tuning_frame(26, seq, {0}); }
Bytes ok_result(uint8_t seq) { return {kTuningStart, 3, 7, seq, 0}; }

// Download start: type, total, chunk length, more, chunk.
Bytes download_start(uint8_t seq, uint32_t total, const Bytes& chunk, uint8_t more) {
  Bytes body;
  put_le16(body, 1);
  put_le32(body, total);
  put_le32(body, static_cast<uint32_t>(chunk.size()));
  body.push_back(more);
  body.insert(body.end(), chunk.begin(), chunk.end());
  return tuning_frame(1, seq, body);
}

class TuningPortTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kTestHeartbeatMs = 20;
  PortWorld w;
  uint16_t port = 0;

  void SetUp() override {
    world = &w;
    dbg_set_sender(log_sink);
    dbg_force_all.store(1);
    os_event_reset(&evnCompletion);
    sock_init();
    ASSERT_EQ(sock_start(os_prio_high(), 32, 64, 0, 0), 1);
    seam(kTuningHeartbeatMs * 10);  // long enough to stay out of the way
  }
  void TearDown() override {
    sock_close_all();
    os_event_set(&evnCompletion);
    EXPECT_EQ(sock_stop(), 1);
    os_queue_wait_closed();
    // Callbacks stand still once the stop is set; end the session by hand so
    // no heartbeat outlives the test.
    tuning_session_end();
    os_event_reset(&evnCompletion);
    tuning_port_set_seam(TuningPortSeam{});
    dbg_set_sender(nullptr);
    world = nullptr;
  }
  void seam(uint32_t heartbeat_ms) {
    TuningPortSeam s;
    s.local_addr = "127.0.0.1";
    s.heartbeat_ms = heartbeat_ms;
    tuning_port_set_seam(s);
  }
  void start_port() {
    port = support::free_tcp_port();
    OsThread t = tuning_port_start(0, port, world_hooks());
    ASSERT_NE(t, OsThread{});
    os_thread_join(t);
    ASSERT_NE(tuning_port_listener(), nullptr);
  }
  // Connects and waits for the session to be up.
  void connect(ToolClient& c) {
    ASSERT_TRUE(c.connect_to(port));
    for (int i = 0; i < 200 && !tuning_session.active.load(); ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(tuning_session.active.load(), 1);
  }
};

TEST_F(TuningPortTest, FramesAreGatheredAcrossSegmentsAndRunInOrder) {
  start_port();
  ToolClient c;
  connect(c);
  EXPECT_TRUE(w.wait_logged("Client from 127.0.0.1 ", 2s));

  // Split inside the header and inside the body: one run, at the second part.
  const Bytes apply = apply_frame(2);
  c.send_bytes(Bytes(apply.begin(), apply.begin() + 1));
  std::this_thread::sleep_for(50ms);
  c.send_bytes(Bytes(apply.begin() + 1, apply.begin() + 3));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.count("config(0)"), 0u);
  c.send_bytes(Bytes(apply.begin() + 3, apply.end()));
  EXPECT_EQ(c.frame(), ok_result(2));
  EXPECT_EQ(w.count("config(0)"), 1u);

  // Three frames and the start of a fourth in one segment.
  const Bytes fourth = apply_frame(9);
  c.send_bytes(cat({kTraceQuery, apply_frame(7), kTraceQuery, Bytes(fourth.begin(), fourth.begin() + 2)}));
  EXPECT_EQ(c.frame(), kTraceReply);
  EXPECT_EQ(c.frame(), ok_result(7));
  EXPECT_EQ(c.frame(), kTraceReply);
  c.send_bytes(Bytes(fourth.begin() + 2, fourth.end()));
  EXPECT_EQ(c.frame(), ok_result(9));
  EXPECT_EQ(w.count("config(0)"), 3u);
  EXPECT_EQ(w.count("get_trace"), 2u);
}

TEST_F(TuningPortTest, SecondClientIsRefusedWhileOneIsServed) {
  start_port();
  ToolClient first;
  connect(first);

  // The listener stops listening while its one connection is open, so the
  // second tool is refused or closed at once.
  ToolClient second;
  if (second.connect_to(port)) {
    second.send_bytes(kTraceQuery);
    EXPECT_TRUE(second.closed_within(2000));
  }
  first.send_bytes(kTraceQuery);
  EXPECT_EQ(first.frame(), kTraceReply);
  EXPECT_EQ(w.count("get_trace"), 1u);

  // An accept that reaches the port anyway is left to the service to close.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  SocketConfig tmpl{};
  SocketEventInfo info{};
  info.event = kSockEvAccepted;
  info.value = static_cast<uint32_t>(pair[0]);
  info.pointer = &tmpl;
  tuning_on_connection(tuning_port_listener(), &info);
  EXPECT_TRUE(w.logged("Client socket is busy\n"));
  EXPECT_EQ(tmpl.callback, nullptr);  // not adopted
  close(pair[0]);
  close(pair[1]);
  first.send_bytes(kTraceQuery);
  EXPECT_EQ(first.frame(), kTraceReply);

  // Once the first has gone, the next tool is served.
  first.close_now();
  ASSERT_TRUE(w.wait_call("trace(0,0,0)", 1, 2s));
  ToolClient third;
  ASSERT_TRUE(third.connect_to(port));
  third.send_bytes(kTraceQuery);
  EXPECT_EQ(third.frame(), kTraceReply);
}

TEST_F(TuningPortTest, SilentClientIsDroppedAfterTenTicks) {
  seam(kTestHeartbeatMs);
  start_port();

  // A tool that keeps talking stays well past ten periods.
  ToolClient busy;
  connect(busy);
  for (int i = 0; i < 20; ++i) {
    busy.send_bytes(kTraceQuery);
    ASSERT_EQ(busy.frame(), kTraceReply);
    std::this_thread::sleep_for(std::chrono::milliseconds(kTestHeartbeatMs));
  }
  EXPECT_EQ(w.count("trace(0,0,0)"), 0u);
  busy.close_now();
  ASSERT_TRUE(w.wait_call("trace(0,0,0)", 1, 2s));

  // A silent one goes after a little more than ten.
  ToolClient silent;
  connect(silent);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(silent.closed_within(3000));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(kTestHeartbeatMs * 9));
  ASSERT_TRUE(w.wait_call("trace(0,0,0)", 2, 2s));
  EXPECT_TRUE(w.wait_logged(" disconnected\n", 2s));
  EXPECT_EQ(tuning_session.active.load(), 0);
}

// The silence limit counted tick by tick, without a clock: ten silent ticks
// are allowed, the eleventh closes, every later one closes again, and any
// executed frame (even one the link refuses) starts the count afresh.
TEST(TuningHeartbeat, EleventhSilentTickClosesAndEveryLaterOneAgain) {
  static int closes = 0;
  closes = 0;
  TuningHooks hooks{};
  hooks.close_client = []() -> int32_t {
    ++closes;
    return 0;
  };
  tuning_set_hooks(hooks);
  tuning_session.silent_ticks.store(0);

  auto ticks = [](int n) {
    for (int i = 0; i < n; ++i) tuning_heartbeat_tick();
  };
  ticks(kTuningSilentTicksMax);
  EXPECT_EQ(closes, 0);
  ticks(1);
  EXPECT_EQ(closes, 1);
  ticks(1);
  EXPECT_EQ(closes, 2);

  const Bytes unknown = {kTuningStart, 2, 0, 1};  // command 0: unknown, answered 3
  uint16_t consumed = 0;
  EXPECT_EQ(tuning_dispatch(static_cast<uint16_t>(unknown.size()), unknown.data(), consumed), kTuningUnknownCommand);
  EXPECT_EQ(consumed, unknown.size());
  ticks(kTuningSilentTicksMax);
  EXPECT_EQ(closes, 2);
  ticks(1);
  EXPECT_EQ(closes, 3);

  // A count that would pass 255 stays at its top and keeps closing.
  ticks(300);
  EXPECT_EQ(closes, 303);
  EXPECT_EQ(kTuningSilentTicksMax, 10);
  tuning_set_hooks(TuningHooks{});
}

TEST_F(TuningPortTest, DisconnectMidDownloadLeavesNoTransfer) {
  start_port();
  const Bytes first_half(100, 0xA1);
  {
    ToolClient c;
    connect(c);
    c.send_bytes(download_start(1, 200, first_half, 1));
    EXPECT_EQ(c.frame(), (Bytes{kTuningStart, 2, 5, 1}));
  }
  ASSERT_TRUE(w.wait_call("trace(0,0,0)", 1, 2s));
  EXPECT_EQ(tuning_session.xfer.buffer, nullptr);
  EXPECT_EQ(tuning_session.xfer.position, 0u);

  // The next tool's last chunk finds no transfer to complete.
  ToolClient next;
  connect(next);
  Bytes body;
  put_le16(body, 0);
  put_le32(body, 100);
  body.push_back(0);
  body.insert(body.end(), 100, 0xB2);
  next.send_bytes(tuning_frame(4, 2, body));
  Bytes reply = next.frame();
  ASSERT_EQ(reply.size(), 5u);
  EXPECT_NE(reply[4], kTuningOk);
  // A fresh download goes through whole.
  const Bytes file(50, 0xC3);
  next.send_bytes(download_start(3, 50, file, 0));
  EXPECT_EQ(next.frame(), ok_result(3));
  EXPECT_EQ(w.count("write(1,200)"), 0u);
  EXPECT_EQ(w.count("write(1,50)"), 1u);
  std::lock_guard<std::mutex> g(w.m);
  EXPECT_EQ(w.written, file);
}

TEST_F(TuningPortTest, RetryAfterHookFailureSkipsFramesAlreadyRun) {
  start_port();
  ToolClient c;
  connect(c);
  {
    std::lock_guard<std::mutex> g(w.m);
    w.restart_codes = {0xFD};  // out of memory once
  }
  // Hold the event thread inside the first frame while the next segments
  // queue up, so the retry finds the third segment waiting.
  w.hold_trace_query = true;
  c.send_bytes(kTraceQuery);
  std::this_thread::sleep_for(100ms);
  c.send_bytes(cat({apply_frame(2), tuning_frame(8, 3)}));
  std::this_thread::sleep_for(150ms);
  c.send_bytes(apply_frame(4));
  std::this_thread::sleep_for(150ms);
  w.hold_trace_query = false;

  EXPECT_EQ(c.frame(), kTraceReply);
  EXPECT_EQ(c.frame(), ok_result(2));
  EXPECT_EQ(c.frame(), (Bytes{kTuningStart, 3, 6, 3, 0xFD}));  // the failed try is answered
  EXPECT_EQ(c.frame(), ok_result(3));
  EXPECT_EQ(c.frame(), ok_result(4));
  EXPECT_EQ(w.count("config(0)"), 2u);  // frame 2 once, not again on the retry
  EXPECT_EQ(w.count("restart"), 2u);
  EXPECT_EQ(tuning_session.active.load(), 1);
}

TEST_F(TuningPortTest, FailureTwiceOrBadBytesDropTheClient) {
  struct Case {
    const char* name;
    std::vector<uint8_t> restart_codes;
    Bytes bytes;
    size_t configs;
  };
  const Case cases[] = {
      {"hook fails with nothing more to retry", {0xFD}, cat({apply_frame(1), tuning_frame(8, 2)}),
       1},
      {"wrong start byte", {}, cat({apply_frame(1), Bytes{0x55, 2, 24, 1}}), 1},
  };
  start_port();
  size_t ended = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard<std::mutex> g(w.m);
      w.restart_codes = k.restart_codes;
      w.calls.clear();
      w.log.clear();
    }
    ToolClient c;
    connect(c);
    c.send_bytes(k.bytes);
    EXPECT_TRUE(c.closed_within(2000));
    ASSERT_TRUE(w.wait_call("trace(0,0,0)", 1, 2s));
    EXPECT_EQ(w.count("config(0)"), k.configs);
    EXPECT_TRUE(w.logged("Error tuning received block\n"));
    ++ended;
  }
  EXPECT_EQ(ended, 2u);
}

TEST_F(TuningPortTest, FrameTheSocketCannotTakeFailsAndDropsTheClient) {
  start_port();
  ToolClient c;
  ASSERT_TRUE(c.connect_to(port, 2048));
  for (int i = 0; i < 200 && !tuning_session.active.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(tuning_session.active.load(), 1);

  // The tool reads nothing: the socket fills and a frame goes out short.
  Value v{};
  uint8_t r = 0;
  int sent = 0;
  for (; sent < 2000000 && r == 0; ++sent) r = tuning_notify_value(7, 0, v);
  EXPECT_EQ(r, kTuningNotSent);
  EXPECT_GT(sent, 1);
  EXPECT_TRUE(c.closed_within(3000));
  ASSERT_TRUE(w.wait_call("trace(0,0,0)", 1, 2s));
  // Nothing goes out once the session is over.
  EXPECT_EQ(tuning_notify_value(7, 0, v), kTuningNotSent);
  EXPECT_EQ(tuning_client_write(5, ok_result(1).data()), kTuningNotSent);
}

// Passes of numbered notices: link id = the notice's number, value = its pass.
std::vector<ExsysNotice> pass_notices(uint32_t pass, uint32_t per_pass) {
  std::vector<ExsysNotice> run;
  for (uint32_t i = 0; i < per_pass; ++i) {
    const uint32_t n = pass * per_pass + i;
    run.push_back(ExsysNotice{static_cast<uint16_t>(n), uint8_t(n % 2),
                              Value{2, uint16_t(n % 16), {uint8_t(pass), uint8_t(pass >> 8), 0, 0}}});
  }
  return run;
}

Bytes notice_bytes(const ExsysNotice& e) {
  return {kTuningStart, 12, 11, 0, uint8_t(e.link_id), uint8_t(e.link_id >> 8), e.forced, e.value.type,
          uint8_t(e.value.quality), uint8_t(e.value.quality >> 8), e.value.raw[0], e.value.raw[1],
          e.value.raw[2], e.value.raw[3]};
}

// A reading tool with a small receive buffer: the socket often takes a run
// only in part, and what it leaves waits for the next write. Every notice
// arrives whole, once and in order.
TEST_F(TuningPortTest, TracePassesArriveByteIdenticalAndInOrder) {
  start_port();
  ToolClient c;
  ASSERT_TRUE(c.connect_to(port, 4096));
  for (int i = 0; i < 200 && !tuning_session.active.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(tuning_session.active.load(), 1);
  constexpr uint32_t kPasses = 40, kPerPass = 1500;
  Bytes expected;
  for (uint32_t p = 0; p < kPasses; ++p)
    for (const ExsysNotice& e : pass_notices(p, kPerPass)) {
      const Bytes b = notice_bytes(e);
      expected.insert(expected.end(), b.begin(), b.end());
    }
  Bytes got(expected.size());
  std::atomic<bool> read_ok{false};
  std::thread reader([&] { read_ok = c.read_exact(got.data(), got.size(), 10000); });
  for (uint32_t p = 0; p < kPasses; ++p) {
    const std::vector<ExsysNotice> run = pass_notices(p, kPerPass);
    ASSERT_EQ(tuning_notify_values(run.data(), kPerPass), 0) << "pass " << p;
    std::this_thread::sleep_for(2ms);
  }
  // Whatever the socket still had to take goes out with later pushes.
  for (int i = 0; i < 2000 && !read_ok.load(); ++i) {
    (void)tuning_notify_values(nullptr, 0);  // only pushes: the reader judges what arrived
    std::this_thread::sleep_for(5ms);
  }
  reader.join();
  ASSERT_TRUE(read_ok.load());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(tuning_session.active.load(), 1);
}

// A tool that stops reading: the passes go on handing over their notices,
// none waits, and the hand-over that finds the waiting room full ends the
// session there and then. What reached the tool is whole frames in order.
TEST_F(TuningPortTest, StalledToolIsDroppedAtTheFirstPassThatDoesNotFit) {
  start_port();
  ToolClient c;
  ASSERT_TRUE(c.connect_to(port, 4096));
  for (int i = 0; i < 200 && !tuning_session.active.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(tuning_session.active.load(), 1);
  constexpr uint32_t kPerPass = 1000;
  uint32_t refused_at = 0;
  for (uint32_t p = 0; p < 2000; ++p) {
    const std::vector<ExsysNotice> run = pass_notices(p, kPerPass);
    if (tuning_notify_values(run.data(), kPerPass) != 0) {
      refused_at = p;
      break;
    }
    ASSERT_EQ(tuning_session.active.load(), 1) << "pass " << p;
  }
  ASSERT_GT(refused_at, 0u);
  EXPECT_TRUE(w.wait_logged("Tuning client cannot keep up, dropped\n", 2s));
  // The room holds more than a dozen such passes beyond the socket's own.
  EXPECT_GE(refused_at * kPerPass * 14, kTuningOutBuffer);
  const std::vector<ExsysNotice> next = pass_notices(refused_at + 1, kPerPass);
  EXPECT_EQ(tuning_notify_values(next.data(), kPerPass), kTuningNotSent);

  // The tool reads what it was given: whole notices, numbered without a gap.
  uint32_t n = 0;
  Bytes f;
  while (!(f = c.frame(500)).empty()) {
    ASSERT_EQ(f.size(), 14u);
    ASSERT_EQ(f, notice_bytes(pass_notices(n / kPerPass, kPerPass)[n % kPerPass])) << "notice " << n;
    ++n;
  }
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, refused_at * kPerPass);
  ASSERT_TRUE(w.wait_call("trace(0,0,0)", 1, 2s)) << "the session's end switches the trace off";
}

TEST_F(TuningPortTest, ListenerRetriesWhileThePortIsTaken) {
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t l = sizeof a;
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &l);

  OsThread t = tuning_port_start(1, ntohs(a.sin_port), world_hooks());
  ASSERT_NE(t, OsThread{});
  EXPECT_EQ(tuning_port_tuning_only(), 1);
  EXPECT_TRUE(w.wait_logged("Error create tuning port\n", 2s));
  EXPECT_EQ(tuning_port_listener(), nullptr);
  // The stop ends the retries without waiting out the pause.
  auto t0 = std::chrono::steady_clock::now();
  os_event_set(&evnCompletion);
  os_thread_join(t);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(tuning_port_listener(), nullptr);
  close(taken);
}

}  // namespace
