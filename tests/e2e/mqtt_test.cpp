// The real run-time's MQTT groups on 127.0.0.1 against a mosquitto broker
// of the test's own: a publish fed by a sum, a subscribe whose value is
// stored and published back, and no group at all in project-file mode.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/runtime_fixture.h"
#include "e2e/tuning_client.h"
#include "elements/elem_code.h"

namespace {

constexpr int kStartMs = 5000;
constexpr int kReplyMs = 2000;
constexpr int kBrokerMs = 5000;

constexpr const char* kStarted = "System started...\r\n";
constexpr const char* kBroker = "/usr/sbin/mosquitto";
constexpr const char* kSub = "/usr/bin/mosquitto_sub";
constexpr const char* kPub = "/usr/bin/mosquitto_pub";

// Value types.
constexpr uint8_t kBool = 0;
constexpr uint8_t kUint = 3;

constexpr uint16_t kConnTag = 10;
constexpr uint16_t kConstTag = 11;
constexpr uint16_t kSubTag = 12;
constexpr uint32_t kConst = 40;
constexpr uint32_t kSubStart = 2;  // the subscribe element's stored value

MkBytes bytes(std::initializer_list<uint8_t> b) { return MkBytes(b); }

// Task 0 every 20 ms and a system element without a network log target.
std::vector<MkTag> base_tags() {
  MkBytes sys;
  mk_put_text(sys, "");
  mk_put_u16(sys, 0);
  mk_put_i16(sys, 0);
  return {mk_tag(kElemTaskDef, 1, 20, 0, bytes({0})), mk_tag(kElemSys, 2, 0, 0, sys)};
}

// One connection to 127.0.0.1:broker_port with the topic root "plant/":
// "cmd" is subscribed (unsigned, written back into its constant), "total"
// publishes the constant 40 plus the received value and "echo" the
// received value itself.
MkBytes mqtt_image(uint16_t broker_port) {
  MkBytes conn;
  mk_put_text(conn, "127.0.0.1");
  mk_put_u16(conn, broker_port);
  mk_put_text(conn, "tarvend-e2e");
  mk_put_text(conn, "");  // user name
  mk_put_text(conn, "");  // password
  mk_put_u16(conn, 10);   // keep-alive s
  mk_put_u16(conn, 2000);
  mk_put_u8(conn, 0);     // plain TCP
  mk_put_u16(conn, 0);    // no CA certificate
  mk_put_text(conn, "");  // no will
  mk_put_text(conn, "");
  mk_put_text(conn, "plant/");
  MkBytes sub;
  mk_put_text(sub, "cmd");
  mk_put_u8(sub, kUint);
  mk_put_u16(sub, 0);  // no timeout
  mk_put_u8(sub, 1);   // write back
  auto publish = [](const char* topic) {
    MkBytes p;
    mk_put_text(p, topic);
    mk_put_u8(p, 0);  // the value's text
    return p;
  };

  std::vector<MkTag> tags = base_tags();
  for (MkTag t : {mk_tag(kElemMqttConnection, kConnTag, 20, 0, conn),
                  mk_tag(kElemStoredValue, kConstTag, 20, 0, bytes({kUint, 0})),
                  mk_tag(kElemMqttSubscribe, kSubTag, 20, 0, sub),
                  mk_tag(kElemAdd, 13, 20, 0, bytes({kUint})), mk_tag(kElemMqttPublish, 14, 20, 0, publish("total")),
                  mk_tag(kElemMqttPublish, 15, 20, 0, publish("echo"))})
    tags.push_back(t);
  std::vector<MkLink> links{
      mk_link(1, kConnTag, 1, kSubTag, 1), mk_link(2, kConnTag, 1, 14, 1), mk_link(3, kConnTag, 1, 15, 1),
      mk_link(4, kConstTag, 1, 13, 1),     mk_link(5, kSubTag, 1, 13, 2),  // sum
      mk_link(6, 13, 1, 14, 2),            mk_link(7, kSubTag, 1, 15, 2),
  };
  MkProject proj;
  proj.info.size = 32;
  proj.stream = {mk_tag_list(std::move(tags)), mk_link_list(std::move(links)),
                 mk_param_list({mk_param(1, kConnTag, 1, kBool, 1), mk_param(2, kConstTag, 1, kUint, kConst),
                                mk_param(3, kSubTag, 1, kUint, kSubStart)})};
  return mk_project_image(proj);
}

class MqttE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    port_ = support::free_tcp_port();
    broker_port_ = support::other_free_tcp_port({port_});
    ASSERT_NE(port_, 0);
    ASSERT_NE(broker_port_, 0);
    const std::string conf = "listener " + std::to_string(broker_port_) +
                             " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\n"
                             "log_type all\nconnection_messages true\n";
    ASSERT_TRUE(mk_write_file(dir_.file("mosquitto.conf"), std::vector<uint8_t>(conf.begin(), conf.end())));
    ASSERT_TRUE(broker_.start({kBroker, "-c", dir_.file("mosquitto.conf")}, dir_.file("broker.log")));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBrokerMs);
    while (!support::port_accepts(broker_port_) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(support::port_accepts(broker_port_)) << broker_.log();
  }

  void TearDown() override { broker_.stop(); }

  void start_runtime(RtProcess& rt, const std::string& dir_or_file) {
    ASSERT_TRUE(rt.start(e2e_args(dir_or_file, port_), dir_.file("rt.log")));
    ASSERT_TRUE(rt.wait_log(kStarted, 1, kStartMs)) << rt.log();
  }

  // The retained payload of topic, read by mosquitto_sub within a second.
  std::string retained(const std::string& topic) {
    RtProcess sub;
    const std::string log = dir_.file("sub" + std::to_string(++runs_) + ".log");
    if (!sub.start({kSub, "-h", "127.0.0.1", "-p", std::to_string(broker_port_), "-t", topic, "-C", "1", "-W", "1"},
                   log))
      return {};
    // Exit 0 only when a message came; otherwise it printed why not.
    if (sub.wait_exit(2000) != 0) return {};
    std::string out = sub.log();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // Waits until topic's retained payload is want; the last payload seen.
  std::string wait_retained(const std::string& topic, const std::string& want) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBrokerMs);
    while ((got = retained(topic)) != want && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return got;
  }

  bool publish(const std::string& topic, const std::string& payload) {
    RtProcess pub;
    if (!pub.start({kPub, "-h", "127.0.0.1", "-p", std::to_string(broker_port_), "-t", topic, "-m", payload},
                   dir_.file("pub" + std::to_string(++runs_) + ".log")))
      return false;
    return pub.wait_exit(2000) == 0;
  }


  E2eDir dir_;
  RtProcess broker_;
  uint16_t port_ = 0;
  uint16_t broker_port_ = 0;
  int runs_ = 0;
};

TEST_F(MqttE2e, PublishesSumAndTakesSubscribedValue) {
  ASSERT_TRUE(e2e_write_slots(dir_.path(), mqtt_image(broker_port_)));
  RtProcess rt;
  start_runtime(rt, dir_.path());

  // The first run outputs the stored value of the subscribe element.
  EXPECT_EQ(wait_retained("plant/total", "42"), "42") << rt.log() << broker_.log();
  EXPECT_EQ(wait_retained("plant/echo", "2"), "2") << rt.log();

  // Only the full topic under the root is subscribed.
  ASSERT_TRUE(broker_.wait_log("tarvend-e2e 0 plant/cmd", 1, kBrokerMs)) << broker_.log();
  ASSERT_TRUE(publish("plant/cmd", "17"));
  EXPECT_EQ(wait_retained("plant/total", "57"), "57") << rt.log();
  EXPECT_EQ(wait_retained("plant/echo", "17"), "17") << rt.log();

  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  EXPECT_EQ(tc.read_param(kSubTag, 1, kReplyMs), 17u);  // written back

  // A new constant from the tuning link goes out as a new total.
  EXPECT_EQ(tc.write_param(kConstTag, 1, 100, kReplyMs), 0);
  EXPECT_EQ(wait_retained("plant/total", "117"), "117") << rt.log();
  tc.close();

  e2e_stop_runtime(rt);
  EXPECT_TRUE(rt.log().find("Stop MQTT.") != std::string::npos) << rt.log();
}

// The group connects again after the broker comes back, and publishes what it holds.
TEST_F(MqttE2e, ReconnectsToARestartedBroker) {
  ASSERT_TRUE(e2e_write_slots(dir_.path(), mqtt_image(broker_port_)));
  RtProcess rt;
  start_runtime(rt, dir_.path());
  EXPECT_EQ(wait_retained("plant/total", "42"), "42") << rt.log();
  broker_.stop();
  ASSERT_TRUE(rt.wait_log("MQTT client on group id:10 disconnected", 1, kBrokerMs)) << rt.log();

  // A fresh broker without persistence holds no retained message until the group sends again.
  ASSERT_TRUE(broker_.start({kBroker, "-c", dir_.file("mosquitto.conf")}, dir_.file("broker2.log")));
  ASSERT_TRUE(rt.wait_log("MQTT client on group id:10 connected", 1, 3 * kBrokerMs)) << rt.log();
  EXPECT_EQ(wait_retained("plant/total", "42"), "42") << rt.log();
  e2e_stop_runtime(rt);
}

// A project file runs without groups: the broker never sees a client.
TEST_F(MqttE2e, ProjectFileStartsNoGroup) {
  ASSERT_TRUE(mk_write_file(dir_.file("p.bin"), mqtt_image(broker_port_)));
  RtProcess rt;
  start_runtime(rt, dir_.file("p.bin"));
  TuningClient tc;
  ASSERT_TRUE(tc.connect(port_, kStartMs));
  EXPECT_EQ(tc.read_param(kSubTag, 1, kReplyMs), kSubStart);  // the project runs
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rt.log().find("Starting MQTT"), std::string::npos) << rt.log();
  EXPECT_EQ(broker_.log().find("tarvend-e2e"), std::string::npos) << broker_.log();
  EXPECT_EQ(retained("plant/total"), "");
  tc.close();
  e2e_stop_runtime(rt);
}

}  // namespace
