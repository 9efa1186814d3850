// Round trip of one MQTT message through the run-time against a mosquitto
// broker on 127.0.0.1: a subscribe element linked to a publish element in a
// 1 ms task echoes what it receives. The anchor is a minimal libmosquitto
// client that echoes from its own network thread. One libmosquitto driver
// measures both, in alternating rounds within the same run, so the load of
// the machine weighs on both alike; the figures are medians and 90th
// percentiles of the single round trips, and ours over the anchor's.

#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "comm/mqtt/groups.h"
#include "comm/socket/socket.h"
#include "core/exsys.h"
#include "core/network_build.h"
#include "elements/elem_code.h"
#include "elements/mqtt.h"
#include "elements/registry.h"
#include "tools/composer.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 2000;  // per side
constexpr int kWarmup = 50;
constexpr int kAnswerMs = 2000;

// mosquitto on a free port, stopped by its pid.
struct BrokerProcess {
  pid_t pid = -1;
  uint16_t port = support::free_tcp_port();
  std::string conf = "/tmp/tarvend-mqtt-bench-" + std::to_string(getpid()) + ".conf";
  BrokerProcess() {
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    pid = support::spawn({"mosquitto", "-c", conf}, support::SpawnIo{.out = 1, .err = 2, .search_path = true});
  }
  ~BrokerProcess() {
    support::stop_pid(pid);
    unlink(conf.c_str());
  }
};

mosquitto* client_for(const char* id, uint16_t port, void* user) {
  mosquitto* m = mosquitto_new(id, true, user);
  if (!m) return nullptr;
  // The broker may still be starting.
  for (int i = 0; i < 100; ++i) {
    if (mosquitto_connect(m, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS) return m;
    usleep(20000);
  }
  mosquitto_destroy(m);
  return nullptr;
}

// The anchor: echoes "anchor/in" to "anchor/out" from its network thread.
void anchor_message(mosquitto* m, void*, const mosquitto_message* msg) {
  mosquitto_publish(m, nullptr, "bench/anchor/out", msg->payloadlen, msg->payload, 0, false);
}

// The driver: sends a number and waits for the same number to come back.
struct Driver {
  std::mutex mutex;
  std::condition_variable cv;
  std::string want;
  bool seen = false;
  Clock::time_point at;

  static void on_message(mosquitto*, void* user, const mosquitto_message* msg) {
    auto* d = static_cast<Driver*>(user);
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->seen || std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)) != d->want)
      return;
    d->seen = true;
    d->at = now;
    d->cv.notify_all();
  }

  // The round trip in µs, or -1 when no answer came.
  double round(mosquitto* m, const char* topic, const std::string& payload) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      want = payload;
      seen = false;
    }
    const auto t0 = Clock::now();
    mosquitto_publish(m, nullptr, topic, static_cast<int>(payload.size()), payload.data(), 0, false);
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::milliseconds(kAnswerMs), [&] { return seen; })) return -1;
    return std::chrono::duration<double, std::micro>(at - t0).count();
  }
};

MkBytes project(uint16_t port) {
  MkBytes conn;
  mk_put_text(conn, "127.0.0.1");
  mk_put_u16(conn, port);
  mk_put_text(conn, "tarvend-bench");
  mk_put_text(conn, "");
  mk_put_text(conn, "");
  mk_put_u16(conn, 30);
  mk_put_u16(conn, 2000);
  mk_put_u8(conn, 0);
  mk_put_u16(conn, 0);
  mk_put_text(conn, "");
  mk_put_text(conn, "");
  mk_put_text(conn, "bench/ours/");
  MkBytes sub;
  mk_put_text(sub, "in");
  mk_put_u8(sub, kValueUint);
  mk_put_u16(sub, 0);
  mk_put_u8(sub, 0);
  MkBytes pub;
  mk_put_text(pub, "out");
  mk_put_u8(pub, kMqttModeValue);
  std::vector<MkTag> tags = {mk_tag(kElemTaskDef, 90, 1, 0), mk_tag(kElemMqttConnection, 10, 1, 0, conn),
                             mk_tag(kElemMqttSubscribe, 11, 1, 0, sub), mk_tag(kElemMqttPublish, 12, 1, 0, pub)};
  std::vector<MkLink> links = {mk_link(1, 10, 1, 11, 1), mk_link(2, 10, 1, 12, 1), mk_link(3, 11, 1, 12, 2)};
  return mk_project_image(MkProject{MkInfo{}, {mk_tag_list(std::move(tags)), mk_link_list(std::move(links))}});
}

struct Stats {
  double median = 0, p90 = 0;
  int lost = 0;
};

Stats stats_of(std::vector<double> v, int lost) {
  Stats s;
  s.lost = lost;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
  return s;
}

void BM_MqttEchoRoundTrip(benchmark::State& state) {
  mosquitto_lib_init();
  BrokerProcess broker;
  Driver driver;
  mosquitto* anchor = client_for("bench-anchor", broker.port, nullptr);
  mosquitto* drive = client_for("bench-driver", broker.port, &driver);
  if (!anchor || !drive) {
    state.SkipWithError("mosquitto could not be started");
    return;
  }
  mosquitto_message_callback_set(anchor, anchor_message);
  mosquitto_message_callback_set(drive, Driver::on_message);
  mosquitto_subscribe(anchor, nullptr, "bench/anchor/in", 0);
  mosquitto_subscribe(drive, nullptr, "bench/anchor/out", 0);
  mosquitto_subscribe(drive, nullptr, "bench/ours/out", 0);
  mosquitto_loop_start(anchor);
  mosquitto_loop_start(drive);

  // The run-time's side, as the system start makes it.
  os_event_reset(&evnCompletion);
  sock_init();
  if (sock_start(os_prio_high(), 32, 64, 0, 0) != 1) {
    state.SkipWithError("socket service did not start");
    return;
  }
  elem_types_clear();
  elem_types_register_all();
  exsys_register_hooks(nullptr);
  MkBytes image = project(broker.port);  // the network works in place
  if (tag_network_build(ProjectImage{image.data(), static_cast<uint32_t>(image.size())}) != 0) {
    state.SkipWithError("project did not build");
    return;
  }
  const ExsysTaskDesc desc{32, os_prio_normal, 512, 1, 1};
  exsys_start_tasks(1, &desc);
  mqtt_grp_start_all();
  MqttConnElem* conn = mqtt_elem_conn_get(0);
  for (int i = 0; i < 500 && !(conn && conn->publish.load()); ++i) usleep(10000);

  std::vector<double> ours, anchors;
  int ours_lost = 0, anchor_lost = 0;
  uint32_t n = 1;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause(0, 1000);
  for (auto _ : state) {
    for (int i = 0; i < kWarmup + kRounds; ++i) {
      // A random pause puts each message at a random point of the task's
      // cycle; without it the rounds lock onto the cycle.
      usleep(static_cast<useconds_t>(pause(rng)));
      // Each side gets its own numbers: the subscribe element outputs only
      // a value that differs from the last.
      const double a = driver.round(drive, "bench/anchor/in", std::to_string(n++));
      const double o = driver.round(drive, "bench/ours/in", std::to_string(n++));
      if (i < kWarmup) continue;
      if (a < 0) ++anchor_lost; else anchors.push_back(a);
      if (o < 0) ++ours_lost; else ours.push_back(o);
    }
  }
  const Stats so = stats_of(ours, ours_lost), sa = stats_of(anchors, anchor_lost);
  std::printf("MQTT echo round trip over %d rounds each (alternating, same run, same driver):\n", kRounds);
  std::printf("  tarvend (1 ms task)    median %8.1f us   p90 %8.1f us   lost %d\n", so.median, so.p90, so.lost);
  std::printf("  libmosquitto echo      median %8.1f us   p90 %8.1f us   lost %d\n", sa.median, sa.p90, sa.lost);
  std::printf("  ratio                  median %8.2f x    p90 %8.2f x\n", so.median / sa.median, so.p90 / sa.p90);
  state.counters["ours_median_us"] = so.median;
  state.counters["ours_p90_us"] = so.p90;
  state.counters["anchor_median_us"] = sa.median;
  state.counters["anchor_p90_us"] = sa.p90;
  state.counters["median_ratio"] = so.median / sa.median;
  state.counters["p90_ratio"] = so.p90 / sa.p90;

  os_event_set(&evnCompletion);
  exsys_stop_tasks();
  mqtt_grp_stop_all();
  sock_close_all();
  (void)sock_stop();  // refuses only while evnCompletion is clear
  tag_network_free();
  elem_types_clear();
  mosquitto_loop_stop(anchor, true);
  mosquitto_loop_stop(drive, true);
  mosquitto_destroy(anchor);
  mosquitto_destroy(drive);
  mosquitto_lib_cleanup();
}
BENCHMARK(BM_MqttEchoRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
