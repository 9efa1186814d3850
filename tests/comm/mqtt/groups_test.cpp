// The MQTT groups end to end: a project of connection and topic elements on
// a running execution task, against a mosquitto broker on 127.0.0.1 (plain,
// TLS and password listeners on free ports) with mosquitto_pub and
// mosquitto_sub as the other clients. Every process started here is stopped
// by its pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "comm/mqtt/groups.h"
#include "comm/mqtt/broker_harness.h"
#include "comm/socket/sock_harness.h"
#include "core/exsys.h"
#include "core/log.h"
#include "core/network_build.h"
#include "elements/elem_code.h"
#include "elements/registry.h"
#include "platform/os_queue.h"
#include "tools/composer.h"

namespace {

using namespace socktest;
using namespace mqtttest;

// The broker's password file and connection 20 both use this pair, while connection 40 goes to the
// same listener without it and must be refused.
constexpr const char* kUser = "tvuser";
constexpr const char* kPassword = "tv-secret-word";

Broker broker;

// Guards g_log, which the log sender fills while a test is polling it.
std::mutex g_log_mutex;
std::string g_log;

// Pieces are joined into one string, so a line that arrives over several calls is still found by
// log_has().
uint8_t capture_log(const char* data, uint32_t len) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.append(data, len);
  return 1;
}
// Returns a copy, so the search runs without holding the lock that the log sender needs.
std::string log_text() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_log;
}
bool log_has(const std::string& line) { return log_text().find(line) != std::string::npos; }
// The log is cleared only in SetUp, so a line that was written before this call counts too.
bool log_waits_for(const std::string& line, std::chrono::milliseconds limit = 5s) {
  return eventually([&] { return log_has(line); }, limit);
}

struct ConnSpec {
  uint16_t id;
  uint16_t port;
  std::string root;
  std::string will;
  // 0 is a plain connection. 1 with a usable CA text opens TLS (33), while 4 with that same CA
  // must be refused (32).
  uint8_t tls = 0;
  std::string cert;
  std::string user = "";
  std::string password = "";
};

MkTag conn_tag(const ConnSpec& c) {
  MkBytes b;
  mk_put_text(b, "127.0.0.1");
  mk_put_u16(b, c.port);
  mk_put_text(b, "tv-grp-" + std::to_string(c.id) + "-" + std::to_string(getpid()));
  mk_put_text(b, c.user);
  mk_put_text(b, c.password);
  mk_put_u16(b, 10);
  mk_put_u16(b, 2000);
  mk_put_u8(b, c.tls);
  mk_put_u16(b, static_cast<uint16_t>(c.cert.size()));
  mk_put_bytes(b, std::span(reinterpret_cast<const uint8_t*>(c.cert.data()), c.cert.size()));
  mk_put_text(b, c.will);
  mk_put_text(b, "gone");
  mk_put_text(b, c.root);
  return mk_tag(kElemMqttConnection, c.id, 20, 0, std::move(b));
}
MkTag sub_tag(uint16_t id, std::string_view topic) {
  MkBytes b;
  mk_put_text(b, topic);
  mk_put_u8(b, kValueUint);
  mk_put_u16(b, 0);
  mk_put_u8(b, 0);
  return mk_tag(kElemMqttSubscribe, id, 20, 0, std::move(b));
}
MkTag pub_tag(uint16_t id, std::string_view topic, uint8_t mode) {
  MkBytes b;
  mk_put_text(b, topic);
  mk_put_u8(b, mode);
  return mk_tag(kElemMqttPublish, id, 20, 0, std::move(b));
}

// Connections: 10 plain (will "status"), 20 with a password and no will,
// 30 to 32 with TLS settings that cannot be honoured, 33 over TLS, 40
// refused. 11 subscribes "in" and feeds the publishers 12 (value), 13
// (quality), 16 and 17 (topics no broker takes), 21 (on 20) and 34 (on 33);
// 14 subscribes a filter and feeds 15; 22 subscribes "in" on 20 and feeds 23.
class MqttGroups : public SocketServiceTest {
 protected:
  // One broker serves the whole suite, so retained messages of one test are still there in the
  // next; root_ keeps the tests apart.
  static void SetUpTestSuite() { broker.start("tv-grp-ca", kUser, kPassword); }
  static void TearDownTestSuite() { broker.stop(); }

  void SetUp() override {
    if (!broker.ok) GTEST_SKIP() << "mosquitto, mosquitto_passwd or openssl could not be started";
    SocketServiceTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      g_log.clear();
    }
    dbg_set_sender(capture_log);
    root_ = "tvg" + std::to_string(getpid()) + "/" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    elem_types_clear();
    elem_types_register_all();
    exsys_register_hooks(nullptr);
    const std::string bad_pem = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
    const std::vector<ConnSpec> conns = {
        {10, broker.plain, root_ + "a/", "status"},
        {20, broker.auth, root_ + "b/", "", 0, "", kUser, kPassword},
        {30, broker.tls, root_ + "c/", "", 1, bad_pem},
        {31, broker.tls, root_ + "d/", "", 1, ""},
        {32, broker.tls, root_ + "e/", "", 4, broker.ca_pem},
        {33, broker.tls, root_ + "f/", "", 1, broker.ca_pem},
        {40, broker.auth, root_ + "g/", "status"},
    };
    std::vector<MkTag> tags{mk_tag(kElemTaskDef, 90, 20, 0)};
    std::vector<MkLink> links;
    std::vector<MkParam> params;
    uint16_t link = 1;
    for (const ConnSpec& c : conns) {
      tags.push_back(conn_tag(c));
      params.push_back(mk_param(c.id, c.id, 1, kValueBool, 1));  // log flag on
    }
    auto on = [&](uint16_t conn, uint16_t topic) { links.push_back(mk_link(link++, conn, 1, topic, 1)); };
    auto feed = [&](uint16_t from, uint16_t to) { links.push_back(mk_link(link++, from, 1, to, 2)); };
    tags.push_back(sub_tag(11, "in"));
    tags.push_back(pub_tag(12, "echo", kMqttModeValue));
    tags.push_back(pub_tag(13, "echoq", kMqttModeQuality));
    tags.push_back(sub_tag(14, "wild/+"));
    tags.push_back(pub_tag(15, "wildecho", kMqttModeValue));
    tags.push_back(pub_tag(16, "bad/+/out", kMqttModeValue));
    tags.push_back(pub_tag(17, "", kMqttModeValue));
    tags.push_back(pub_tag(21, "auth", kMqttModeValue));
    tags.push_back(sub_tag(22, "in"));
    tags.push_back(pub_tag(23, "echo", kMqttModeValue));
    tags.push_back(pub_tag(34, "tls", kMqttModeValue));
    for (uint16_t t : {11, 12, 13, 14, 15, 16, 17}) on(10, t);
    for (uint16_t t : {21, 22, 23}) on(20, t);
    on(33, 34);
    for (uint16_t t : {12, 13, 16, 17, 21, 34}) feed(11, t);
    feed(14, 15);
    feed(22, 23);
    params.insert(params.end(), extra_params_.begin(), extra_params_.end());
    image_ = mk_project_image(MkProject{MkInfo{}, {mk_tag_list(std::move(tags)), mk_link_list(std::move(links)),
                                                   mk_param_list(std::move(params))}});
    ASSERT_EQ(tag_network_build(ProjectImage{image_.data(), static_cast<uint32_t>(image_.size())}), 0);
    const ExsysTaskDesc desc{
        .queue_length = 20, .priority = os_prio_normal, .stack_size = 512, .cycle = cycle_ms_, .reduced_cycle = 16};
    exsys_start_tasks(1, &desc);
    tasks_ = true;
    ASSERT_EQ(mqtt_elem_count(), 7);
    mqtt_grp_start_all();
    groups_ = true;
    // Known before the sessions come up, whether or not the task ran yet.
    for (uint16_t i = 0; i < 7; ++i) EXPECT_EQ(conn(i)->log.load(), 1) << i;
  }

  void TearDown() override {
    if (!broker.ok) return;
    // The orderly stop's order: tasks, then the groups, then the sockets.
    os_event_set(&evnCompletion);
    // A test that has stopped the tasks or the groups itself clears the flag, and they are not
    // stopped a second time here.
    if (tasks_) exsys_stop_tasks();
    if (groups_) mqtt_grp_stop_all();
    SocketServiceTest::TearDown();
    tag_network_free();
    elem_types_clear();
    // Removed last, so the lines logged during the stop are still captured.
    dbg_set_sender(nullptr);
  }

  static MqttConnElem* conn(uint16_t n) { return mqtt_elem_conn_get(n); }
  // Searches by element id, because mqtt_elem_conn_get() takes an index. Returns nullptr when no
  // connection has the id.
  static MqttConnElem* conn_by_id(uint16_t id) {
    for (uint16_t i = 0; i < mqtt_elem_count(); ++i)
      if (conn(i)->head.id == id) return conn(i);
    return nullptr;
  }

  // payload holds the tool's own options, such as {"-m", "42"} or {"-f", file}. output() waits up
  // to 3 s for the tool to end, so messages from consecutive calls keep their order.
  static void pub(const std::string& topic, const std::vector<std::string>& payload) {
    std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.plain), "-t",
                                     topic};
    argv.insert(argv.end(), payload.begin(), payload.end());
    Child(argv).output(3000);
  }
  // The retained text of a topic: one message or nothing within a second.
  static std::string retained(const std::string& topic) {
    Child sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.plain), "-t", topic, "-C", "1",
               "-W", "1"});
    return sub.output(2000);
  }
  // mosquitto_sub ends each message with a newline, hence the one added here. A topic with nothing
  // retained reads as an empty string and does not match, so the poll goes on.
  static bool retained_becomes(const std::string& topic, const std::string& text) {
    return eventually([&] { return retained(topic) == text + "\n"; }, 5s);
  }

  uint32_t cycle_ms_ = 20;
  std::vector<MkParam> extra_params_;
  std::string root_;
  MkBytes image_;
  bool tasks_ = false;
  bool groups_ = false;
};

// Each value makes the full round: mosquitto_pub to the broker, to subscriber 11, over the links
// to the publishers, and back to the broker, where mosquitto_sub reads it as a retained message.
TEST_F(MqttGroups, MessagesTravelThroughTheElementsToEveryConnection) {
  for (int id : {10, 20, 33}) ASSERT_TRUE(log_waits_for("MQTT client on group id:" + std::to_string(id) + " ready\n"));
  EXPECT_TRUE(retained_becomes(root_ + "a/echo", "0")) << "sent on connecting, before any value";

  // Matched only by the wildcard filter: no element has that topic.
  pub(root_ + "a/wild/x", {"-m", "5"});
  pub(root_ + "a/in", {"-m", "42"});
  EXPECT_TRUE(retained_becomes(root_ + "a/echo", "42"));
  EXPECT_EQ(retained(root_ + "a/echoq"), "0\n");
  EXPECT_EQ(retained(root_ + "b/auth"), "42\n") << "over the password listener";
  EXPECT_TRUE(retained_becomes(root_ + "f/tls", "42")) << "over TLS";
  // wild/x was sent before "in", so by the time 42 has been echoed the client has had the 5 as
  // well. The 0 shows that a filter element does not take values from the topics its wildcard
  // matches.
  EXPECT_EQ(retained(root_ + "a/wildecho"), "0\n");

  // A payload past 65535 bytes arrives whole: the spaces after the number
  // make it a bad value.
  const std::string file = broker.dir + "/long.txt";
  // The file has 1 + 65536 = 65537 bytes. A length cut to 16 bits would be 1, leaving a lone "7"
  // that is a good value, so quality 1 shows that the spaces arrived too.
  std::ofstream(file, std::ios::binary) << "7" << std::string(65536, ' ');
  pub(root_ + "a/in", {"-f", file});
  EXPECT_TRUE(retained_becomes(root_ + "a/echoq", "1"));
  // The number in front is still taken as the value, although its quality is bad.
  EXPECT_EQ(retained(root_ + "a/echo"), "7\n");

  EXPECT_TRUE(log_has("Subscribe topic " + root_ + "a/in result 1\n"));
  EXPECT_TRUE(log_has("Received topic: " + root_ + "a/in; Data: 42\n"));
  EXPECT_TRUE(log_has("Sending topic: " + root_ + "a/echo; Data: 42\n"));
  EXPECT_EQ(log_text().find(kPassword), std::string::npos) << "credentials are never logged";

  MqttConnElem* a = conn_by_id(10);
  // Empty data is refused with a log line and a result of 0, as is an empty topic on subscribing.
  EXPECT_EQ(mqtt_grp_publish(a, (root_ + "a/x").c_str(), ""), 0);
  EXPECT_TRUE(log_has("Empty topic name or data on public to group id:10\n"));
  EXPECT_EQ(mqtt_grp_subscribe(a, ""), 0);
  EXPECT_TRUE(log_has("Empty topic name on subscribe to group id:10\n"));
  EXPECT_EQ(mqtt_grp_exsys_event(0, kInvokeMqttMessage, 0, nullptr), 255);
  // While the system stops a publish is not counted as sent.
  os_event_set(&evnCompletion);
  EXPECT_NE(mqtt_grp_publish(a, (root_ + "a/x").c_str(), "1"), 0);
}

TEST_F(MqttGroups, TlsThatCannotBeHonouredOpensNothing) {
  // Once 33 is ready, the lines of 30 to 32 are looked up without waiting, and a missing
  // "Starting" line means that the group was not started.
  ASSERT_TRUE(log_waits_for("MQTT client on group id:33 ready\n"));
  EXPECT_TRUE(log_has("ACTIVATED SA cert for group id:33\n"));
  EXPECT_TRUE(log_has("Starting MQTT on group id:33...\n"));
  // Three different reasons to refuse: 30 has a malformed certificate, 31 has none, and 32 has a
  // good one with setting 4. None of them falls back to a connection without TLS, so the pointer
  // stays null.
  for (uint16_t id : {30, 31, 32}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(log_has("ERROR ACTIVATE SA cert for group id:" + std::to_string(id) + "\n"));
    EXPECT_FALSE(log_has("Starting MQTT on group id:" + std::to_string(id)));
    EXPECT_EQ(conn_by_id(id)->connection.load(), nullptr);
  }
  EXPECT_NE(conn_by_id(33)->connection.load(), nullptr);

  // The stop reports every logging group, also those that never got a socket.
  os_event_set(&evnCompletion);
  exsys_stop_tasks();
  // Cleared because this test does the stop itself; TearDown would otherwise repeat it.
  tasks_ = false;
  mqtt_grp_stop_all();
  groups_ = false;
  for (uint16_t id : {30, 31, 32, 33}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(log_has("Closing Socket MQTT Grp id: " + std::to_string(id) + "...\n"));
    EXPECT_TRUE(log_has("Close Socket MQTT Grp id: " + std::to_string(id) + "\n"));
  }
}

TEST_F(MqttGroups, RefusedLoginOnlyDisconnectsAndALostLinkSendsTheWill) {
  ASSERT_TRUE(log_waits_for("MQTT client on group id:10 ready\n"));
  ASSERT_TRUE(log_waits_for("MQTT client on group id:20 ready\n"));
  EXPECT_TRUE(log_waits_for("MQTT client on group id:40 disconnected\n"));
  EXPECT_FALSE(log_has("MQTT client on group id:40 connected"));
  EXPECT_TRUE(log_has("MQTT broker refused group id:40: return code 5, not authorized\n")) << log_text();
  EXPECT_EQ(conn_by_id(40)->publish.load(), nullptr);

  // A retained marker comes only once the subscription stands, so the wills
  // below cannot be sent before the subscriber is there.
  pub(root_ + "probe/status", {"-r", "-m", "ready"});
  Child sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.plain), "-t", root_ + "+/status", "-v",
             "-W", "4"});
  ASSERT_TRUE(sub.wait_line(root_ + "probe/status ready\n", 3000));
  for (uint16_t id : {10, 20}) sock_drop_connection(conn_by_id(id)->connection.load()->socket);
  // The will goes to the root followed by the will topic; 20 has none.
  EXPECT_EQ(sub.output(3000), root_ + "a/status gone\n");
  EXPECT_TRUE(log_waits_for("MQTT client on group id:10 disconnected\n"));
  EXPECT_TRUE(eventually([] { return conn_by_id(10)->publish.load() == nullptr; }, 2s));
}

TEST_F(MqttGroups, PublishTopicsNoBrokerTakesAreRefusedOnceAndTheConnectionKeepsWorking) {
  ASSERT_TRUE(log_waits_for("MQTT client on group id:10 ready\n"));
  const std::string bad = "Invalid publish topic \"" + root_ + "a/bad/+/out\" of element id:16 on group id:10";
  const std::string empty = "Invalid publish topic \"\" of element id:17 on group id:10";
  for (int i = 1; i <= 3; ++i) {
    pub(root_ + "a/in", {"-m", std::to_string(i * 11)});
    EXPECT_TRUE(retained_becomes(root_ + "a/echo", std::to_string(i * 11)));
  }
  const std::string log = log_text();
  EXPECT_FALSE(log_has("MQTT client on group id:10 disconnected")) << "the broker never closed the session";
  for (const std::string& line : {bad, empty}) {
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once: " << line;
  }
  EXPECT_EQ(log.find("Sending topic: " + root_ + "a/bad/"), std::string::npos);
}

// 20,000 messages in a burst on one connection: the element ends with the
// last of them, and a message of another connection of the same task that
// arrives meanwhile is not lost.
TEST_F(MqttGroups, BurstKeepsItsLastValueAndAnotherConnectionLosesNothing) {
  // Subscribed, not only connected: a message before its SUBACK is not delivered.
  ASSERT_TRUE(log_waits_for("Subscribe topic " + root_ + "a/in result 1\n"));
  ASSERT_TRUE(log_waits_for("Subscribe topic " + root_ + "b/in result 1\n"));
  for (int burst = 1; burst <= 3; ++burst) {
    SCOPED_TRACE(burst);
    const int last = burst * 100000 + 20000;
    Child flood({"sh", "-c",
                 "seq " + std::to_string(burst * 100000 + 1) + " " + std::to_string(last) +
                     " | mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.plain) + " -t " + root_ +
                     "a/in -l"});
    std::vector<std::string> auth = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.auth),
                                     "-u", kUser, "-P", kPassword, "-t", root_ + "b/in", "-m",
                                     std::to_string(burst)};
    Child(auth).output(5000);
    flood.output(15000);
    // Bounded generously: a sanitizer build under load takes seconds per burst.
    EXPECT_TRUE(eventually([&] { return retained(root_ + "a/echo") == std::to_string(last) + "\n"; }, 15s));
    EXPECT_TRUE(eventually(
        [&] {
          Child sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.auth), "-u", kUser, "-P",
                     kPassword, "-t", root_ + "b/echo", "-C", "1", "-W", "1"});
          return sub.output(2000) == std::to_string(burst) + "\n";
        },
        15s));
  }
  EXPECT_FALSE(log_has("MQTT client on group id:10 disconnected"));
  // One wake waits per subscriber, however long the burst: the queue of 20
  // never fills.
  EXPECT_FALSE(log_has("Queue for ExSys task0 is full"));
}

// Passes 6 s apart: a received value still leaves through the publish
// elements it feeds at once, between two passes.
class MqttGroupsSlowTask : public MqttGroups {
 protected:
  static constexpr uint32_t kCycleMs = 6000;
  void SetUp() override {
    cycle_ms_ = kCycleMs;
    // Subscriber 11 puts its stored value out at its first run.
    extra_params_ = {mk_param(111, 11, 1, kValueUint, 99)};
    MqttGroups::SetUp();
  }
};

TEST_F(MqttGroupsSlowTask, ReceivedValueLeavesBetweenPasses) {
  ASSERT_TRUE(log_waits_for("Subscribe topic " + root_ + "a/in result 1\n", 10s));
  ASSERT_TRUE(log_waits_for("Subscribe topic " + root_ + "b/in result 1\n", 10s));
  // The first pass has run, a poll (some 50 ms) ago at most.
  ASSERT_TRUE(eventually([&] { return retained(root_ + "a/echo") == "99\n"; }, 15s));
  const auto first_pass_seen = std::chrono::steady_clock::now();
  pub(root_ + "a/in", {"-m", "4711"});
  Child({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.auth), "-u", kUser, "-P", kPassword, "-t",
         root_ + "b/in", "-m", "815"})
      .output(3000);
  EXPECT_TRUE(eventually([&] { return retained(root_ + "a/echo") == "4711\n"; }, 4s));
  // The other connection's subscriber feeds its own publisher.
  EXPECT_TRUE(eventually(
      [&] {
        Child sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.auth), "-u", kUser, "-P",
                   kPassword, "-t", root_ + "b/echo", "-C", "1", "-W", "1"});
        return sub.output(2000) == "815\n";
      },
      4s));
  // Both came well before the second pass, a cycle after the first.
  EXPECT_LT(std::chrono::steady_clock::now() - first_pass_seen, std::chrono::milliseconds(kCycleMs - 1000));
}

}  // namespace
