// The client against a real mosquitto broker on 127.0.0.1 (a plain and a TLS
// listener on free ports, certificates made by openssl), with mosquitto_sub
// and mosquitto_pub as the other clients. Every process started here is
// stopped by its pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "comm/mqtt/mqtt_client.h"
#include "comm/mqtt/broker_harness.h"
#include "comm/socket/sock_harness.h"
#include "core/log.h"
#include "platform/os_queue.h"

namespace {

using namespace socktest;
using namespace mqtttest;

// One broker serves the whole suite, so its retained messages and sessions carry over from test to
// test. The tests therefore keep to topics and client ids of their own.
Broker broker;

// What the callbacks saw; they run on the socket service's event thread.
struct Seen {
  // Guards messages only; the two counters are atomics, so a test can poll them without the lock.
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> messages;
  std::atomic<int> connects{0}, closes{0};
} seen;

// The same callback reports both directions, so the connection is asked for its state: connected
// counts as a connect, anything else as a close.
void on_change(MqttConnection* c) {
  (mqtt_conn_is_connected(c) ? seen.connects : seen.closes)++;
}

// Topic and payload come with explicit lengths and are copied by them; neither needs a terminator,
// and zero bytes in a payload would be kept.
void on_message(MqttMessageData* d) {
  std::lock_guard<std::mutex> g(seen.m);
  seen.messages.emplace_back(
      std::string(d->topicName->lenstring.data, static_cast<size_t>(d->topicName->lenstring.len)),
      std::string(static_cast<const char*>(d->message->payload), d->message->payloadlen));
}

class MqttBroker : public SocketServiceTest {
 protected:
  static void SetUpTestSuite() { broker.start("tarvend-mqtt-ca"); }
  static void TearDownTestSuite() { broker.stop(); }

  void SetUp() override {
    // The skip leaves SetUp before anything is initialised, but GoogleTest still calls TearDown,
    // which is why that repeats the check on broker.ok.
    if (!broker.ok) GTEST_SKIP() << "mosquitto or openssl could not be started";
    SocketServiceTest::SetUp();
    ASSERT_EQ(mqtt_init(os_prio_normal()), 1);
    // seen is shared by the whole suite. It is reset before this test opens a connection, so the
    // exact counts in the tests start from zero.
    seen.connects = 0;
    seen.closes = 0;
    seen.messages.clear();
  }
  void TearDown() override {
    if (!broker.ok) return;
    // Completion is signalled first, then the client goes down, and the socket service it runs on
    // goes last. Several tests leave connections open, so mqtt_deinit has to succeed with those
    // still there.
    os_event_set(&evnCompletion);
    EXPECT_EQ(mqtt_deinit(), 1);
    SocketServiceTest::TearDown();
  }

  // Texts of the connect options must outlive the connection.
  std::string client_id = "tv-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 16);

  // Null for will means no will, null for id means the fixture's client_id. A caller that passes
  // its own texts must keep them alive as long as the connection. The result is null when
  // mqtt_params rejects port or host.
  MqttConnection* open(uint16_t port, SocketTls* tls = nullptr, const char* will = nullptr,
                       const char* id = nullptr, const char* host = "127.0.0.1") {
    MQTTPacket_connectData o = MQTTPacket_connectData_initializer;
    o.MQTTVersion = 3;
    o.clientID.cstring = id ? id : client_id.c_str();
    o.keepAliveInterval = 10;
    // The broker keeps the session under the client id, and a second connection with the same id
    // would throw out the first. Tests with several connections at once must give each its own id.
    o.cleansession = 0;
    if (will) {
      o.willFlag = 1;
      o.will.topicName.cstring = will;
      o.will.message.cstring = "gone";
      o.will.retained = 1;  // a subscriber that comes later still sees it
    }
    SocketConfig cfg;
    if (!mqtt_params(port, host, &cfg)) return nullptr;
    return mqtt_conn_create(&cfg, tls, &o, on_change, 2000);
  }

  static bool connected(MqttConnection* c) {
    return eventually([&] { return mqtt_conn_is_connected(c) == 1; }, 5s);
  }

  // The payload is taken by value to have a writable buffer that lives until mqtt_conn_publish
  // returns. The message is retained, so a subscriber started afterwards still gets it.
  static int32_t publish(MqttConnection* c, const char* topic, std::string payload) {
    MqttMessage m{0, 1, 0, 0, payload.data(), static_cast<uint32_t>(payload.size())};
    return mqtt_conn_publish(c, topic, &m);
  }

  // mosquitto_sub ends after one message or after wait_s seconds. The read is given a second more,
  // 4000 ms for a wait of 3, so the tool's own limit comes first and a missing message shows as
  // empty text.
  static std::string sub_once(const char* topic, int wait_s) {
    Child sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.plain), "-t", topic,
               "-C", "1", "-W", std::to_string(wait_s)});
    return sub.output(wait_s * 1000 + 1000);
  }

  // Waits for mosquitto_pub before returning, so messages of consecutive calls reach the broker in
  // the order of the calls.
  static void pub(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                     std::to_string(broker.plain)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child p(argv);
    p.output(3000);
  }
};

TEST_F(MqttBroker, PublishesRetainedValuesThatALaterSubscriberReads) {
  MqttConnection* c = open(broker.plain);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(connected(c));
  EXPECT_EQ(seen.connects.load(), 1);
  ASSERT_EQ(publish(c, "tv/retained/a", "12.5"), 1);
  EXPECT_EQ(sub_once("tv/retained/a", 3), "12.5\n");
  EXPECT_EQ(mqtt_conn_destroy(c), 1);
  EXPECT_EQ(mqtt_conn_destroy(c), 0) << "no longer in the list";
}

TEST_F(MqttBroker, SubscribedMessagesReachTheHandlerWholeEvenWhenLarge) {
  MqttConnection* c = open(broker.plain);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(connected(c));
  ASSERT_EQ(mqtt_conn_subscribe(c, "tv/in/+", 0, on_message), 1);

  pub({"-t", "tv/in/a", "-m", "hello"});
  std::string big(150000, 'x');
  // Every seventh byte gets a letter that depends on its position: a at 0, h at 7, o at 14, c at
  // 28. The pattern repeats only after 182 bytes, so chunks joined in the wrong order or at the
  // wrong offset are likely to show.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  const std::string file = broker.dir + "/big.bin";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // mosquitto_pub opens it.
  std::ofstream(file, std::ios::binary) << big;
  pub({"-t", "tv/in/big", "-f", file});
  // A small message after the large one shows that the client still finds the packet boundaries.
  pub({"-t", "tv/in/z", "-m", "last"});

  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> g(seen.m);
        return seen.messages.size() >= 3;
      },
      5s));
  EXPECT_EQ(mqtt_conn_is_connected(c), 1);
  std::lock_guard<std::mutex> g(seen.m);
  ASSERT_EQ(seen.messages.size(), 3u);
  EXPECT_EQ(seen.messages[0], (std::pair<std::string, std::string>{"tv/in/a", "hello"}));
  EXPECT_EQ(seen.messages[1].first, "tv/in/big");
  // Compared outside the macro so that a failure prints the size and not 150000 bytes.
  EXPECT_TRUE(seen.messages[1].second == big) << "size " << seen.messages[1].second.size();
  EXPECT_EQ(seen.messages[2], (std::pair<std::string, std::string>{"tv/in/z", "last"}));
}

TEST_F(MqttBroker, WillGoesOutOnALostLinkButNotAfterDisconnect) {
  MqttConnection* lost = open(broker.plain, nullptr, "tv/will/lost", "tv-will-lost");
  MqttConnection* orderly = open(broker.plain, nullptr, "tv/will/orderly", "tv-will-orderly");
  ASSERT_NE(lost, nullptr);
  ASSERT_NE(orderly, nullptr);
  ASSERT_TRUE(connected(lost));
  ASSERT_TRUE(connected(orderly));

  EXPECT_EQ(mqtt_conn_destroy(orderly), 1);
  // Cuts the socket underneath the client, so no DISCONNECT goes out and the broker has to publish
  // the will; destroying the other connection ended its session in order.
  sock_drop_connection(lost->socket);
  // The wills are retained, so whatever the broker sent is seen here.
  Child sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.plain), "-t",
             "tv/will/#", "-v", "-W", "2"});
  // Without -C the subscriber listens for its full 2 seconds, so a will of the orderly connection
  // would appear here too and break the exact comparison.
  const std::string out = sub.output(3000);
  EXPECT_EQ(out, "tv/will/lost gone\n");
  // At least one, because the count may also include the connection destroyed above.
  EXPECT_TRUE(eventually([&] { return seen.closes.load() >= 1; }, 2s));
  EXPECT_EQ(mqtt_conn_is_connected(lost), 0);
}

TEST_F(MqttBroker, TlsConnectionToABrokerOfTheGivenCaCarriesPackets) {
  SocketTls tls{};
  ASSERT_EQ(sock_tls_client_ctx_mem(kTlsV12, reinterpret_cast<const uint8_t*>(broker.ca_pem.data()),
                                    static_cast<uint32_t>(broker.ca_pem.size()), &tls),
            &tls);
  ASSERT_NE(tls.ctx, nullptr);
  MqttConnection* c = open(broker.tls, &tls);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(connected(c));
  ASSERT_EQ(mqtt_conn_subscribe(c, "tv/tls/in", 0, on_message), 1);
  ASSERT_EQ(publish(c, "tv/tls/out", "over tls"), 1);
  // sub_once reads from the plain listener, so the message has crossed from the TLS listener to
  // the other one inside the broker.
  EXPECT_EQ(sub_once("tv/tls/out", 3), "over tls\n");
  pub({"-t", "tv/tls/in", "-m", "back"});
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> g(seen.m);
        return seen.messages.size() == 1 && seen.messages[0].second == "back";
      },
      3s));
}

std::mutex log_mutex;
std::string log_seen;
uint8_t capture_log(const char* data, uint32_t len) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_seen.append(data, len);
  return 1;
}
// Returns a copy, so the text can be searched while other threads go on logging.
std::string log_text() {
  std::lock_guard<std::mutex> lock(log_mutex);
  return log_seen;
}

// Every listener's certificate chains to the project's CA; only those that
// name the broker as the project gives it are accepted.
TEST_F(MqttBroker, TlsAcceptsOnlyACertificateThatNamesTheBroker) {
  struct Case {
    const char* what;
    const char* host;
    uint16_t port;
    bool accepted;
  };
  // The position in this table ties everything together: case i uses conns[i] and the client id
  // tv-name-i, by which the broker's log is searched at the end.
  const Case cases[] = {
      {"right IP in the SAN", "127.0.0.1", broker.tls, true},
      {"right name in the SAN", "localhost", broker.tls_dns, true},
      {"no SAN, right common name", "localhost", broker.tls_cn, true},
      {"the SAN names another host", "127.0.0.1", broker.tls_dns, false},
      {"the SAN names another host, the CN would match", "localhost", broker.tls_other, false},
      {"a name against an IP-only SAN", "localhost", broker.tls, false},
      {"no SAN, the CN names another host", "127.0.0.1", broker.tls_cn, false},
  };
  dbg_set_sender(capture_log);
  std::vector<MqttConnection*> conns;
  for (const Case& c : cases) {
    SocketTls tls{};
    ASSERT_EQ(sock_tls_client_ctx_mem(kTlsV12, reinterpret_cast<const uint8_t*>(broker.ca_pem.data()),
                                      static_cast<uint32_t>(broker.ca_pem.size()), &tls),
              &tls);
    ASSERT_NE(tls.ctx, nullptr);
    // A deque does not move its elements when it grows, so earlier c_str() pointers stay valid;
    // static keeps them past the test body, until TearDown has closed the connections.
    static std::deque<std::string> ids;  // the options point at them for the session
    ids.push_back("tv-name-" + std::to_string(conns.size()));
    conns.push_back(open(c.port, &tls, nullptr, ids.back().c_str(), c.host));
    ASSERT_NE(conns.back(), nullptr) << c.what;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].accepted) {
      EXPECT_TRUE(connected(conns[i])) << cases[i].what;
    }
  }
  // The refused ones had their handshakes meanwhile; give the last a moment.
  std::this_thread::sleep_for(500ms);
  // Checked only after the accepted ones are up: right after opening, no connection need be
  // established yet and the check would prove nothing.
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].accepted) {
      EXPECT_EQ(mqtt_conn_is_connected(conns[i]), 0) << cases[i].what;
    }
  }
  const std::string log = log_text();
  dbg_set_sender(nullptr);
  EXPECT_NE(log.find("SSL server certificate is not issued for 127.0.0.1: "), std::string::npos) << log;
  EXPECT_NE(log.find("SSL server certificate is not issued for localhost: "), std::string::npos) << log;
  // mosquitto saw no CONNECT from a refused client.
  const std::string broker_log = read_file(broker.dir + "/broker.log");
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The space after the id keeps tv-name-1 from matching tv-name-10 should the table grow that
    // far.
    const bool seen_by_broker = broker_log.find("tv-name-" + std::to_string(i) + " ") != std::string::npos;
    EXPECT_EQ(seen_by_broker, cases[i].accepted) << cases[i].what;
  }
}

TEST_F(MqttBroker, UnknownConnectionsAreNotTouchedAndTheLockProbeSeesAHolder) {
  // Never created by the client, so it is not in its list; each call must answer 0.
  MqttConnection bogus{};
  MqttMessage m{0, 0, 0, 0, nullptr, 0};
  EXPECT_EQ(mqtt_conn_publish(&bogus, "t", &m), 0);
  EXPECT_EQ(mqtt_conn_subscribe(&bogus, "t", 0, on_message), 0);
  EXPECT_EQ(mqtt_conn_is_connected(&bogus), 0);
  EXPECT_EQ(mqtt_conn_destroy(&bogus), 0);
  EXPECT_EQ(mqtt_init(os_prio_normal()), 0) << "already initialised";

  OsCountdown cd;
  os_countdown_start(50, &cd);
  EXPECT_EQ(mqtt_lock_check(&cd), 0);
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    OsMutexGuard g(&mutMQTTSock);
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  // Started afresh, since the first countdown has been running since before the holder thread was
  // made.
  os_countdown_start(50, &cd);
  // Must not become an ASSERT: leaving the test here would destroy a thread that is still
  // joinable, which ends the program.
  EXPECT_EQ(mqtt_lock_check(&cd), 1);
  release = true;
  holder.join();
}

}  // namespace
