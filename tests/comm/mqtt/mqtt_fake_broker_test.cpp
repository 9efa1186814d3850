// The client against scripted brokers on 127.0.0.1 that misbehave on
// purpose (silent, hostile, slow), next to a real mosquitto broker: nothing a
// broker does may hold the socket service's event thread, and nothing it
// announces may claim memory ahead of its bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/mqtt/broker_harness.h"
#include "comm/mqtt/mqtt_client.h"
#include "comm/socket/sock_harness.h"

namespace {

using namespace socktest;
using namespace mqtttest;
using Clock = std::chrono::steady_clock;

Broker broker;

struct Seen {
  std::mutex m;
  std::vector<std::string> payloads;
  std::atomic<int> connects{0}, closes{0};
} seen;

void on_change(MqttConnection* c) { (mqtt_conn_is_connected(c) ? seen.connects : seen.closes)++; }

void on_message(MqttMessageData* d) {
  std::lock_guard<std::mutex> g(seen.m);
  seen.payloads.emplace_back(static_cast<const char*>(d->message->payload), d->message->payloadlen);
}

size_t payload_count() {
  std::lock_guard<std::mutex> g(seen.m);
  return seen.payloads.size();
}

const Bytes kConnackOk = {0x20, 0x02, 0x00, 0x00};

class MqttFakeBroker : public SocketServiceTest {
 protected:
  static void SetUpTestSuite() { broker.start("tv-fake-ca"); }
  static void TearDownTestSuite() { broker.stop(); }

  void SetUp() override {
    SocketServiceTest::SetUp();
    ASSERT_EQ(mqtt_init(os_prio_normal()), 1);
    seen.connects = 0;
    seen.closes = 0;
    seen.payloads.clear();
  }
  void TearDown() override {
    os_event_set(&evnCompletion);
    EXPECT_EQ(mqtt_deinit(), 1);
    SocketServiceTest::TearDown();
  }

  static MqttConnection* open(uint16_t port, const char* id, uint32_t command_timeout_ms) {
    MQTTPacket_connectData o = MQTTPacket_connectData_initializer;
    o.MQTTVersion = 3;
    o.clientID.cstring = id;
    o.keepAliveInterval = 10;
    o.cleansession = 0;
    SocketConfig cfg;
    if (!mqtt_params(port, "127.0.0.1", &cfg)) return nullptr;
    return mqtt_conn_create(&cfg, nullptr, &o, on_change, command_timeout_ms);
  }
};

// A broker that takes CONNECT and never answers: while the client waits for
// its CONNACK, another connection's messages and both lock probes go on as
// if nothing waited; once the command timeout has passed the client gives up.
TEST_F(MqttFakeBroker, SilentBrokerHoldsNoOtherConnection) {
  if (!broker.ok) GTEST_SKIP() << "mosquitto or openssl could not be started";
  constexpr uint32_t kTimeoutMs = 3000;
  std::atomic<bool> got_connect{false}, closed{false};
  std::atomic<int64_t> closed_after_ms{-1};
  FakeBroker silent([&](int fd, int n) {
    if (n > 0) return;  // later attempts are not looked at
    const Bytes p = read_packet(fd, 2000);
    if (p.empty() || p[0] != 0x10) return;
    const auto at = Clock::now();
    got_connect = true;
    closed = closed_within(fd, static_cast<int>(kTimeoutMs) + 2000);
    closed_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at).count();
  });
  MqttConnection* waiting = open(silent.port(), "tv-silent", kTimeoutMs);
  MqttConnection* other = open(broker.plain, "tv-beside-silent", kTimeoutMs);
  ASSERT_NE(waiting, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(eventually([&] { return mqtt_conn_is_connected(other) == 1; }, 5s));
  ASSERT_EQ(mqtt_conn_subscribe(other, "tv/fake/rt", 0, on_message), 1);
  ASSERT_TRUE(eventually([&] { return got_connect.load(); }, 5s));

  // Each round trip through the broker takes milliseconds; a held event
  // thread would stretch one to the rest of the command timeout.
  const auto waited_from = Clock::now();
  int64_t slowest_ms = 0;
  for (int i = 0; i < 10; ++i) {
    std::string payload = "v" + std::to_string(i);
    MqttMessage m{1, 0, 0, 0, payload.data(), static_cast<uint32_t>(payload.size())};
    const auto t0 = Clock::now();
    ASSERT_EQ(mqtt_conn_publish(other, "tv/fake/rt", &m), 1) << "QoS 1: PUBACK awaited";
    ASSERT_TRUE(eventually([&] { return payload_count() == static_cast<size_t>(i + 1); }, 5s));
    slowest_ms = std::max<int64_t>(
        slowest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    OsCountdown cd;
    os_countdown_start(100, &cd);
    EXPECT_EQ(sock_locks_check(&cd), 0) << "mutexCallCB is free";
    os_countdown_start(100, &cd);
    EXPECT_EQ(mqtt_lock_check(&cd), 0) << "mutMQTTSock is free";
  }
  EXPECT_LT(slowest_ms, 1000);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waited_from).count(),
            static_cast<int64_t>(kTimeoutMs))
      << "the rounds ran while the CONNACK was still awaited";

  ASSERT_TRUE(eventually([&] { return closed_after_ms.load() >= 0; }, 7s));
  EXPECT_TRUE(closed.load()) << "the client gives up on the silent broker";
  EXPECT_GE(closed_after_ms.load(), static_cast<int64_t>(kTimeoutMs) - 200);
  EXPECT_EQ(mqtt_conn_is_connected(waiting), 0);
  EXPECT_EQ(mqtt_conn_is_connected(other), 1);
  EXPECT_EQ(mqtt_conn_destroy(waiting), 1);
}

// A broker that refuses and closes at once, as mosquitto does: the refusal
// is read although the close follows right behind it, and the client tries
// again later.
TEST_F(MqttFakeBroker, RefusalRightBeforeTheCloseIsStillRead) {
  FakeBroker refusing([&](int fd, int) {
    if (read_packet(fd, 2000).empty()) return;
    send_bytes(fd, {0x20, 0x02, 0x00, 0x04});
  });
  MqttConnection* c = open(refusing.port(), "tv-refused", 2000);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(eventually([] { return seen.closes.load() >= 1; }, 5s));
  {
    OsMutexGuard g(&mutMQTTSock);
    EXPECT_EQ(c->client.connack_rc, 4);
    EXPECT_STREQ(mqtt_connack_text(c->client.connack_rc), "bad user name or password");
  }
  EXPECT_EQ(seen.connects.load(), 0);
  EXPECT_EQ(mqtt_conn_destroy(c), 1);
}

// A packet whose length field claims 256 MiB closes the session at once: the
// client neither reserves it nor waits for it.
TEST_F(MqttFakeBroker, HugeAnnouncedPacketClosesTheSessionAtOnce) {
  std::atomic<bool> closed{false};
  std::atomic<int64_t> closed_after_ms{-1};
  FakeBroker hostile([&](int fd, int n) {
    if (n > 0) return;
    if (read_packet(fd, 2000).empty()) return;
    send_bytes(fd, kConnackOk);
    std::this_thread::sleep_for(200ms);  // the session is up first
    const auto at = Clock::now();
    Bytes huge = {0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x01, 't'};
    huge.resize(huge.size() + 60000, 'x');
    send_bytes(fd, huge);
    closed = closed_within(fd, 6000);
    closed_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at).count();
  });
  MqttConnection* c = open(hostile.port(), "tv-hostile", 5000);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(eventually([] { return seen.connects.load() == 1; }, 5s));
  ASSERT_TRUE(eventually([&] { return closed_after_ms.load() >= 0; }, 8s));
  EXPECT_TRUE(closed.load());
  EXPECT_LT(closed_after_ms.load(), 1000) << "not after the 5 s command timeout";
  EXPECT_TRUE(eventually([] { return seen.closes.load() >= 1; }, 2s));
  OsMutexGuard g(&mutMQTTSock);
  EXPECT_LE(c->readbuf.capacity, 64u * 1024);
}

// CONNACK, SUBACK and a large PUBLISH arrive in pieces with pauses between
// them: each is collected across socket events and handled once whole.
TEST_F(MqttFakeBroker, PacketsInPiecesAreCollectedAcrossEvents) {
  const std::string payload(5000, 'q');
  std::atomic<bool> suback_sent{false};
  FakeBroker slow([&](int fd, int n) {
    if (n > 0) return;
    if (read_packet(fd, 2000).empty()) return;
    send_bytes(fd, {0x20});
    std::this_thread::sleep_for(100ms);
    send_bytes(fd, {0x02, 0x00, 0x00});
    const Bytes sub = read_packet(fd, 3000);
    if (sub.size() < 4 || sub[0] != 0x82) return;
    send_bytes(fd, {0x90, 0x03});
    std::this_thread::sleep_for(50ms);
    send_bytes(fd, {sub[2], sub[3], 0x00});
    suback_sent = true;
    Bytes pub = {0x30};
    const size_t rem = 2 + 8 + payload.size();
    pub.push_back(static_cast<uint8_t>(0x80 | (rem & 127)));
    pub.push_back(static_cast<uint8_t>(rem >> 7));
    for (uint8_t b : {0x00, 0x08}) pub.push_back(b);
    for (char ch : std::string("tv/split")) pub.push_back(static_cast<uint8_t>(ch));
    pub.insert(pub.end(), payload.begin(), payload.end());
    const size_t cuts[] = {2, 7, 3000, pub.size()};
    size_t at = 0;
    for (size_t cut : cuts) {
      send_bytes(fd, Bytes(pub.begin() + static_cast<long>(at), pub.begin() + static_cast<long>(cut)));
      at = cut;
      std::this_thread::sleep_for(50ms);
    }
    closed_within(fd, 3000);
  });
  MqttConnection* c = open(slow.port(), "tv-slow", 2000);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(eventually([&] { return mqtt_conn_is_connected(c) == 1; }, 5s));
  ASSERT_EQ(mqtt_conn_subscribe(c, "tv/split", 0, on_message), 1);
  ASSERT_TRUE(eventually([] { return payload_count() == 1; }, 3s));
  EXPECT_EQ(mqtt_conn_is_connected(c), 1);
  EXPECT_EQ(mqtt_conn_destroy(c), 1);  // lets the script see the close
  std::lock_guard<std::mutex> g(seen.m);
  EXPECT_EQ(seen.payloads[0], payload);
}

}  // namespace
