/*
 * Drives the MQTT elements through built networks, with no broker and no client thread. A test
 * reports the connection up or down by calling its callbacks, which also hand it two recording
 * functions. Topic elements publish through the connection, and the recorded topic and payload
 * pairs are compared. Incoming texts enter by the receive path or by the latest-value slot and are
 * checked at the sink after a run. The recorder is one global, reset before each test, and the
 * static tag lookups refer to the network built last.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/network_build.h"
#include "elements/elem_bench_fixture.h"
#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/json.h"
#include "elements/mqtt.h"
#include "platform/os_time.h"

namespace {

// The fixture's build adds tags with these ids itself. The tests number their own from 11 up to
// stay clear of them.
constexpr uint16_t kSource = 1;
constexpr uint16_t kSink = 3;
constexpr uint16_t kConn = 10;

using Sent = std::pair<std::string, std::string>;

// Stands in for the group: records what the elements publish and subscribe.
struct FakeGroup {
  std::vector<Sent> published;
  std::vector<std::string> subscribed;
  // What fake_publish returns. 0 counts as sent, while -1 leaves the element with its value still
  // to send.
  int32_t answer = 0;
} fake;

int32_t fake_publish(MqttConnElem*, const char* topic, const char* payload) {
  // Copies are stored, because the texts belong to the caller and may be gone or reused when a
  // test compares them.
  fake.published.emplace_back(topic, payload);
  return fake.answer;
}
int32_t fake_subscribe(MqttConnElem*, const char* topic) {
  fake.subscribed.emplace_back(topic);
  return 1;
}

struct ConnSettings {
  std::string root;
  std::string will = "";
};

// The record has no field names, so the order of these calls is the format. The topic root comes
// last, and a record that ends before it leaves the root empty.
MkBytes conn_cfg(const ConnSettings& c = {}) {
  MkBytes b;
  mk_put_text(b, "127.0.0.1");
  mk_put_u16(b, 1883);
  mk_put_text(b, "client");
  mk_put_text(b, "user");
  mk_put_text(b, "secret");
  mk_put_u16(b, 30);
  mk_put_u16(b, 2000);
  mk_put_u8(b, 0);
  // The length of the certificate. With 0 no certificate bytes follow, and the will comes next.
  mk_put_u16(b, 0);
  mk_put_text(b, c.will);
  mk_put_text(b, "gone");
  mk_put_text(b, c.root);
  return b;
}
// The timeout is in milliseconds, and 0 means none. With write_back at 1, good values received
// without a timeout replace the constant on input 1.
MkBytes sub_cfg(std::string_view topic, uint8_t type, uint16_t timeout = 0, uint8_t write_back = 0) {
  MkBytes b;
  mk_put_text(b, topic);
  mk_put_u8(b, type);
  mk_put_u16(b, timeout);
  mk_put_u8(b, write_back);
  return b;
}
MkBytes pub_cfg(std::string_view topic, uint8_t mode) {
  MkBytes b;
  mk_put_text(b, topic);
  mk_put_u8(b, mode);
  return b;
}
// The off text comes before the on text in the record. If the off text is empty, switching off
// sends nothing.
MkBytes text_cfg(std::string_view topic, std::string_view off, std::string_view on) {
  MkBytes b;
  mk_put_text(b, topic);
  mk_put_text(b, off);
  mk_put_text(b, on);
  return b;
}
MkBytes topic_cfg(std::string_view topic) {
  MkBytes b;
  mk_put_text(b, topic);
  return b;
}

// The fourth argument of mk_tag is the task number that publish_all selects by, so the connection
// belongs to task 0.
MkTag conn_tag(const ConnSettings& c = {}) { return mk_tag(kElemMqttConnection, kConn, 100, 0, conn_cfg(c)); }
// The connection's output 1 into input 1 of a topic element.
MkLink on_conn(uint16_t id, uint16_t topic) { return mk_link(id, kConn, 1, topic, 1); }

// Holds one network and the helpers that drive it. An element runs when a test steps it, so the
// test decides the order and can leave an element unrun.
class MqttElemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paired with the call in TearDown. The recorder is reset here because it is global and would
    // carry entries over from the test before.
    os_time_text_init();
    fake = FakeGroup{};
  }
  void TearDown() override { os_time_text_done(); }

  // The connection, the source (1) and the sink (3) around the given tags.
  void build(std::vector<MkTag> tags, std::vector<MkLink> links, std::vector<MkParam> params = {},
             const ConnSettings& c = {}) {
    // The connection goes in first and the source and sink last, so a test lists just what it
    // adds. A failed ASSERT below leaves this helper but not the calling test.
    tags.insert(tags.begin(), conn_tag(c));
    tags.push_back(mk_tag(kBenchSource, kSource, 100));
    tags.push_back(mk_tag(kBenchSink, kSink, 100));
    std::vector<MkSection> stream{mk_tag_list(std::move(tags)), mk_link_list(std::move(links))};
    if (!params.empty()) stream.push_back(mk_param_list(std::move(params)));
    ASSERT_EQ(bench_.build(std::move(stream)), 0);
  }
  static TagHeader* tag(uint16_t id) { return ElemBench::top(id); }
  static MqttConnElem* conn() { return mqtt_elem_as_conn(tag(kConn)); }
  static MqttTopicElem* topic(uint16_t id) { return mqtt_elem_as_topic(tag(id)); }
  // Reports a connection as the client would. The elements publish through the functions passed
  // here, and the subscriptions are made during this call, before any run.
  static void connect() { conn()->on_connected(conn(), fake_publish, fake_subscribe); }
  // A payload as the topic's receive hook takes it, straight from the client.
  static void receive(uint16_t id, const char* text) { topic(id)->hook.receive(topic(id), text); }
  // Puts a value on one output of the source, from where it reaches the inputs linked to it. The
  // receiving elements act on it at their next step.
  static void feed(uint8_t output, const Value& v) { ElemBench::deliver(tag(kSource), output, v); }
  // Runs the tag once and answers what reached sink input n.
  static std::optional<Value> step(uint16_t id, uint32_t now, uint8_t n = 1) {
    // Arming first makes the sink forget earlier writes, so an empty answer means that this run
    // wrote nothing.
    ElemBench::arm(tag(kSink));
    ElemBench::run(tag(id), now);
    return ElemBench::written(tag(kSink), n);
  }
  // Empties the list while reading it, so the next call returns just what was sent in between.
  static std::vector<Sent> take_published() { return std::exchange(fake.published, {}); }

  ElemBench bench_;
};

::testing::AssertionResult wrote(const std::optional<Value>& got, const std::optional<Value>& want) {
  // Past this check both sides hold a value or neither does, so testing want is enough for both.
  if (got.has_value() != want.has_value())
    return ::testing::AssertionFailure() << (got ? "wrote a value" : "wrote nothing");
  return want ? same_value(*got, *want) : ::testing::AssertionSuccess();
}
// As a macro it reports a failure at the calling line and lets more text be streamed after it.
#define EXPECT_WRITE(got, want) EXPECT_TRUE(wrote(got, want))

TEST_F(MqttElemTest, SubscribeTurnsTheTextIntoItsDataType) {
  struct Row {
    uint8_t type;
    const char* text;
    Value out;
  };
  // A number is taken as far as it goes. Leftover characters, even one blank, make the quality bad
  // but keep the number, as with 42 from 42abc. 4294967296 is 2 to the power of 32 and would wrap
  // to 0, so the expected UINT32_MAX tells saturation from wrapping.
  const Row rows[] = {
      {kValueUint, "17", vu(17)},
      {kValueUint, "42abc", vu(42, kQualityFault)},
      {kValueBool, "0", vb(false)},
      {kValueBool, "5", vb(true)},
      {kValueInt, "-12", vi(-12)},
      {kValueFloat, "2.5", vf(2.5f)},
      {kValueFloat, "2.5 ", vf(2.5f, kQualityFault)},
      // No number at all is as bad as trailing characters, never a good 0.
      {kValueInt, "", vi(0, kQualityFault)},
      {kValueUint, "abc", vu(0, kQualityFault)},
      // Beyond 32 bits the number saturates as on the 32-bit target; it never wraps.
      {kValueInt, "3000000000", vi(INT32_MAX)},
      {kValueInt, "-3000000000", vi(INT32_MIN)},
      {kValueUint, "4294967296", vu(UINT32_MAX)},
      {kValueUint, "99999999999999999999", vu(UINT32_MAX)},
      {kValueUint, "-1", vu(UINT32_MAX)},
      {kValueUint, "-4294967296", vu(UINT32_MAX)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("\"") + row.text + "\" as type " + std::to_string(row.type));
    // Each row gets a new network, so no message or value of another type is left over from the
    // row before.
    ElemBench local;
    ASSERT_EQ(local.build({mk_tag_list({conn_tag(), mk_tag(kElemMqttSubscribe, 11, 100, 0, sub_cfg("t", row.type)),
                                        mk_tag(kBenchSink, kSink, 100)}),
                           mk_link_list({on_conn(1, 11), mk_link(2, 11, 1, kSink, 1)})}),
              0);
    EXPECT_WRITE(step(11, 100), std::nullopt);
    EXPECT_WRITE(step(11, 200), std::nullopt) << "nothing before a message";
    conn()->on_message(topic(11), row.text);
    EXPECT_WRITE(step(11, 300), row.out);
    EXPECT_WRITE(step(11, 400), std::nullopt) << "a message is put out once";
  }
}

// With 1000 ms, the value put out at 200 would expire at 1200. The one at 900 moves the end to
// 1900, so 1800 is still quiet and 1900 gives 0 with good quality. receive carries no time, so the
// count starts at the run that puts the value out.
TEST_F(MqttElemTest, SubscribeTimeoutFallsToZeroAndRestartsWithEachValue) {
  build({mk_tag(kElemMqttSubscribe, 11, 100, 0, sub_cfg("t", kValueInt, 1000))},
        {on_conn(1, 11), mk_link(2, 11, 1, kSink, 1)});
  step(11, 100);
  receive(11, "5");
  EXPECT_WRITE(step(11, 200), vi(5));
  receive(11, "6");
  EXPECT_WRITE(step(11, 900), vi(6));
  EXPECT_WRITE(step(11, 1800), std::nullopt) << "restarted at 900";
  EXPECT_WRITE(step(11, 1900), vi(0));
  EXPECT_WRITE(step(11, 3000), std::nullopt) << "falls once";
}

TEST_F(MqttElemTest, SubscribeWritesGoodValuesBackWithoutATimeout) {
  // The flag is global and may hold a change from before, which would spoil the checks for 0 and 1
  // below.
  config_changed_set(0);
  // The three start from the same constant 4: write-back without a timeout, write-back with one,
  // and neither. Only the first may store what it receives.
  build({mk_tag(kElemMqttSubscribe, 11, 100, 0, sub_cfg("a", kValueInt, 0, 1)),
         mk_tag(kElemMqttSubscribe, 12, 100, 0, sub_cfg("b", kValueInt, 500, 1)),
         mk_tag(kElemMqttSubscribe, 13, 100, 0, sub_cfg("c", kValueInt, 0, 0))},
        {on_conn(1, 11), on_conn(2, 12), on_conn(3, 13), mk_link(4, 11, 1, kSink, 1), mk_link(5, 12, 1, kSink, 2),
         mk_link(6, 13, 1, kSink, 3)},
        {mk_const(1, 11, 1, ci(4)), mk_const(2, 12, 1, ci(4)), mk_const(3, 13, 1, ci(4))});
  // Reads the constant on input 1 from the configuration, so it shows what was stored and not what
  // the element put out.
  auto stored = [](uint16_t id) {
    return compact_u32(param_cfg(*elem_const(tag(id), 1)).value);
  };
  EXPECT_WRITE(step(11, 100, 1), vi(4));
  EXPECT_WRITE(step(12, 100, 2), std::nullopt) << "a timeout starts without the stored value";
  EXPECT_WRITE(step(13, 100, 3), vi(4));

  receive(11, "9x");
  EXPECT_WRITE(step(11, 200, 1), vi(9, kQualityFault));
  EXPECT_EQ(stored(11), 4u) << "a bad value is not stored";
  EXPECT_EQ(config_changed_get(), 0);
  for (uint16_t id : {11, 12, 13}) receive(id, "42");
  EXPECT_WRITE(step(11, 300, 1), vi(42));
  EXPECT_WRITE(step(12, 300, 2), vi(42));
  EXPECT_WRITE(step(13, 300, 3), vi(42));
  EXPECT_EQ(stored(11), 42u);
  EXPECT_EQ(stored(12), 4u) << "not with a timeout";
  EXPECT_EQ(stored(13), 4u) << "not without the flag";
  EXPECT_EQ(config_changed_get(), 1);
  EXPECT_WRITE(step(11, 400, 1), std::nullopt) << "the write-back is no change from the tool";

  // A constant written by the tool is put out, and starts the timeout.
  ElemBench::write_const(tag(12), 1, ci(-3));
  // Put out at 400, so the 500 ms of this element end at 900.
  EXPECT_WRITE(step(12, 400, 2), vi(-3));
  EXPECT_WRITE(step(12, 900, 2), vi(0));

  // The image now carries the 42 that was written back, and a network built from it puts out 42 on
  // its first run with no message received. ProjectImage is given a pointer and a size, so the
  // copy stays in scope until the last step.
  MkBytes image = bench_.image();
  ElemBench restarted;
  ASSERT_EQ(tag_network_build(ProjectImage{image.data(), static_cast<uint32_t>(image.size())}), 0);
  EXPECT_WRITE(step(11, 100, 1), vi(42));
}

TEST_F(MqttElemTest, PublishValueSendsByModeOnceConnected) {
  // One publisher for each of four modes, plus one with mode 9, which the element does not know.
  // All five take the same source output.
  build({mk_tag(kElemMqttPublish, 11, 100, 0, pub_cfg("v", kMqttModeValue)),
         mk_tag(kElemMqttPublish, 12, 100, 0, pub_cfg("q", kMqttModeQuality)),
         mk_tag(kElemMqttPublish, 13, 100, 0, pub_cfg("j", kMqttModeJson)),
         mk_tag(kElemMqttPublish, 14, 100, 0, pub_cfg("d", kMqttModeLocalTime)),
         mk_tag(kElemMqttPublish, 15, 100, 0, pub_cfg("x", 9))},
        {on_conn(1, 11), on_conn(2, 12), on_conn(3, 13), on_conn(4, 14), on_conn(5, 15), mk_link(6, kSource, 1, 11, 2),
         mk_link(7, kSource, 1, 12, 2), mk_link(8, kSource, 1, 13, 2), mk_link(9, kSource, 1, 14, 2),
         mk_link(10, kSource, 1, 15, 2)});
  const uint16_t ids[] = {11, 12, 13, 14, 15};
  // The value arrives while there is no connection. The runs at 100 have to mark it as pending and
  // keep it for later.
  feed(1, vf(1.23456f, kQualityComm));
  for (uint16_t id : ids) step(id, 100);
  EXPECT_TRUE(take_published().empty()) << "not connected";
  for (uint16_t id : ids) EXPECT_EQ(topic(id)->pending, 1) << id;

  connect();
  for (uint16_t id : ids) step(id, 200);
  const std::vector<Sent> sent = take_published();
  ASSERT_EQ(sent.size(), 4u) << "an unknown mode sends nothing";
  // The decimals are cut after the third, not rounded: 1.23456 gives 1.234, where rounding would
  // give 1.235.
  EXPECT_EQ(sent[0], (Sent{"v", "1.234"}));
  EXPECT_EQ(sent[1], (Sent{"q", "2"}));
  char utc[kOsTimeTextMsSize];
  char local[kOsTimeTextMsSize];
  // The expected texts are made from the stamps that the elements kept, so the comparison does not
  // depend on the clock. The JSON form uses UTC, and the plain time form uses local time.
  os_time_text_utc_ms(topic(13)->part.pub.stamp, utc);
  os_time_text_local_ms(topic(14)->part.pub.stamp, local);
  EXPECT_EQ(sent[2], (Sent{"j", std::string("{\"value\": 1.234, \"quality\": 2, \"timestamp\": \"") + utc + "\"}"}));
  // The expected and the sent text come from the same formatter, so its layout has to be checked
  // separately.
  EXPECT_TRUE(std::regex_match(utc, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3})"))) << utc;
  EXPECT_EQ(sent[3], (Sent{"d", local}));
  EXPECT_EQ(topic(11)->pending, 0);
  // An unknown mode does not count as sent, so the value stays marked as pending.
  EXPECT_EQ(topic(15)->pending, 1);

  for (uint16_t id : ids) step(id, 300);
  EXPECT_TRUE(take_published().empty()) << "nothing new";
  // The value reaches all five publishers, but only 11 is stepped, so one message is expected.
  feed(1, vi(-7));
  step(11, 400);
  EXPECT_EQ(take_published(), (std::vector<Sent>{{"v", "-7"}}));
}

TEST_F(MqttElemTest, FailedPublishIsRetriedAndDisconnectHoldsValues) {
  build({mk_tag(kElemMqttPublish, 11, 100, 0, pub_cfg("v", kMqttModeValue))},
        {on_conn(1, 11), mk_link(2, kSource, 1, 11, 2)});
  connect();
  // A failed publish leaves the value pending, so both runs below try to send it. The first answer
  // of 0 ends that, and the run at 400 is quiet.
  fake.answer = -1;
  feed(1, vu(5));
  step(11, 100);
  step(11, 200);
  EXPECT_EQ(take_published().size(), 2u) << "tried on every run";
  fake.answer = 0;
  step(11, 300);
  EXPECT_EQ(take_published(), (std::vector<Sent>{{"v", "5"}}));
  step(11, 400);
  EXPECT_TRUE(take_published().empty());

  // While disconnected, the run at 500 does not even call the publish function. The 6 waits in the
  // element and goes out at the first run after the reconnect.
  conn()->on_disconnected(conn());
  feed(1, vu(6));
  step(11, 500);
  EXPECT_TRUE(take_published().empty());
  connect();
  step(11, 600);
  EXPECT_EQ(take_published(), (std::vector<Sent>{{"v", "6"}}));
}

TEST_F(MqttElemTest, PublishBeforeAnyValueSendsTheZeroOfBool) {
  build({mk_tag(kElemMqttPublish, 11, 100, 0, pub_cfg("v", kMqttModeValue)),
         mk_tag(kElemMqttPublish, 12, 100, 0, pub_cfg("d", kMqttModeLocalTime))},
        {on_conn(1, 11), on_conn(2, 12), mk_link(3, kSource, 1, 11, 2), mk_link(4, kSource, 1, 12, 2)});
  connect();
  // This sends without a run and before a value has arrived. The untouched value prints as 0, and
  // its time stamp is zero.
  conn()->publish_all(conn(), 0);
  char date0[kOsTimeTextMsSize];
  // Local time depends on the zone of the machine, so the expected text is computed and not
  // spelled out.
  os_time_text_local_ms(OsTimeVal{0, 0}, date0);
  EXPECT_EQ(take_published(), (std::vector<Sent>{{"v", "0"}, {"d", date0}}));
}

TEST_F(MqttElemTest, PublishTextSendsOnEachChangeOfTheSwitch) {
  build({mk_tag(kElemMqttPublishText, 11, 100, 0, text_cfg("s", "off", "on")),
         mk_tag(kElemMqttPublishText, 12, 100, 0, text_cfg("e", "", "on"))},
        {on_conn(1, 11), on_conn(2, 12), mk_link(3, kSource, 1, 11, 2), mk_link(4, kSource, 1, 12, 2)});
  connect();
  // The first run takes 0 as the starting state. Off followed by off is no change, so nothing is
  // sent.
  feed(1, vu(0));
  step(11, 100);
  step(12, 100);
  EXPECT_TRUE(take_published().empty()) << "not on the first run with 0";
  // A non-zero number counts as on. So 2.0 switches, and the 1 after it does not, although both
  // the value and its type have changed.
  const std::pair<Value, std::vector<Sent>> changes[] = {
      {vf(2.0f), {{"s", "on"}, {"e", "on"}}},
      {vu(1), {}},
      {vb(false), {{"s", "off"}}},  // an empty text is not sent
  };
  uint32_t now = 200;
  for (const auto& [v, want] : changes) {
    feed(1, v);
    step(11, now);
    step(12, now);
    now += 100;
    EXPECT_EQ(take_published(), want);
    // The empty off text is settled without a publish. If it stayed pending, later runs would keep
    // trying to send it.
    EXPECT_EQ(topic(12)->pending, 0);
  }
}

TEST_F(MqttElemTest, ConnectionReportsItsStateAndLogFlag) {
  build({mk_tag(kElemMqttSubscribe, 11, 100, 0, sub_cfg("t", kValueInt))},
        {on_conn(1, 11), mk_link(2, kConn, 2, kSink, 2)}, {mk_const(1, kConn, 1, cb(true))});
  // Output 2 is a sum of 1 for connected and 2 for the log flag. The four steps of this test give
  // 2, 3, 1 and 0.
  EXPECT_WRITE(step(kConn, 100, 2), vu(2));
  EXPECT_EQ(conn()->log.load(), 1);
  connect();
  EXPECT_WRITE(step(kConn, 200, 2), vu(3));
  ElemBench::write_const(tag(kConn), 1, cb(false));
  EXPECT_WRITE(step(kConn, 300, 2), vu(1));
  conn()->on_disconnected(conn());
  EXPECT_WRITE(step(kConn, 400, 2), vu(0));
  // Disconnecting takes the publish function away, so there is nothing to send through until the
  // next connect.
  EXPECT_EQ(conn()->publish.load(), nullptr);
  // Output 1, to which the topic elements link, is reported as hidden. The state on output 2 is
  // not.
  EXPECT_EQ(tag(kConn)->type->hidden_output(tag(kConn), 1), 1);
  EXPECT_EQ(tag(kConn)->type->hidden_output(tag(kConn), 2), 0);
}

TEST_F(MqttElemTest, LogFlagFollowsInputTwoWhenItIsLinked) {
  // The source has given nothing yet, so the linked input 2 reads as off although the constant on
  // input 1 is on.
  build({}, {mk_link(1, kSource, 1, kConn, 2), mk_link(2, kConn, 2, kSink, 2)}, {mk_const(1, kConn, 1, cb(true))});
  EXPECT_WRITE(step(kConn, 100, 2), vu(0)) << "the input wins over the constant";
  // 7 is taken as on. The 2 expected next is the log flag without a connection.
  feed(1, vu(7));
  EXPECT_WRITE(step(kConn, 200, 2), vu(2));
}

// What the client's thread hands over waits in the element's slot: a newer
// payload replaces an older one the task has not taken, and each is taken
// once, at the element's next run.
TEST_F(MqttElemTest, ReceivedPayloadsKeepOnlyTheNewestUntilTheTaskTakesIt) {
  build({mk_tag(kElemMqttSubscribe, 11, 100, 0, sub_cfg("t", kValueUint)),
         mk_tag(kElemMqttSubscribe, 12, 100, 0, sub_cfg("u", kValueUint))},
        {on_conn(1, 11), on_conn(2, 12), mk_link(3, 11, 1, kSink, 1), mk_link(4, 12, 1, kSink, 2)});
  step(11, 100);
  step(12, 100);
  // The slot takes the text over, so each offer hands in its own heap copy and nothing in the test
  // frees it.
  auto offer = [](uint16_t id, const std::string& text) { mqtt_topic_offer(topic(id), strdup(text.c_str())); };
  // No run happens during the loop, so 19999 payloads are replaced before they are taken, and the
  // replaced texts have to be freed as well.
  for (int i = 1; i <= 20000; ++i) offer(11, std::to_string(i));
  offer(12, "7");
  EXPECT_WRITE(step(11, 200), vu(20000)) << "the last of the burst";
  EXPECT_WRITE(step(11, 300), std::nullopt) << "taken once";
  EXPECT_WRITE(step(12, 300, 2), vu(7)) << "the other element lost nothing";
  offer(11, "5");
  EXPECT_WRITE(step(11, 400), vu(5));
  // A payload left in a slot is freed with the network (the leak check sees it).
  offer(11, "left");
  mqtt_topic_offer(topic(kConn), strdup("x"));  // not a subscriber: dropped
}

TEST_F(MqttElemTest, RefusedPublishTopicsSendNothingAndTheOthersStillDo) {
  // Elements 11 and 13 have wildcards in their topics and 14 has an empty one. Element 15 has a
  // wildcard too, but it subscribes, so three are refused.
  build({mk_tag(kElemMqttPublish, 11, 100, 0, pub_cfg("bad/+/out", kMqttModeValue)),
         mk_tag(kElemMqttPublish, 12, 100, 0, pub_cfg("good", kMqttModeValue)),
         mk_tag(kElemMqttPublishText, 13, 100, 0, text_cfg("all/#", "off", "on")),
         mk_tag(kElemMqttPublish, 14, 100, 0, pub_cfg("", kMqttModeValue)),
         mk_tag(kElemMqttSubscribe, 15, 100, 0, sub_cfg("in/+", kValueUint))},
        {on_conn(1, 11), on_conn(2, 12), on_conn(3, 13), on_conn(4, 14), on_conn(5, 15),
         mk_link(6, kSource, 1, 11, 2), mk_link(7, kSource, 1, 12, 2), mk_link(8, kSource, 1, 13, 2),
         mk_link(9, kSource, 1, 14, 2)});
  // Takes the client's place in judging a topic: an empty text or one with a wildcard gets 0,
  // others get 1.
  auto publishable = [](const char* t) -> uint8_t {
    return t[0] != '\0' && std::strpbrk(t, "+#") == nullptr ? 1 : 0;
  };
  EXPECT_EQ(mqtt_conn_refuse_topics(conn(), publishable), 3) << "subscribe filters may hold wildcards";
  EXPECT_EQ(mqtt_conn_refuse_topics(conn(), publishable), 0) << "each is found once";
  connect();
  feed(1, vu(9));
  for (uint16_t id : {11, 12, 13, 14}) step(id, 100);
  // A refused topic has to stay quiet on this path as well as in the normal runs above. 255
  // selects the elements of all tasks.
  conn()->publish_all(conn(), 255);
  const std::vector<Sent> sent = take_published();
  // The loop below would pass on an empty list, so this makes sure that something was sent.
  EXPECT_FALSE(sent.empty());
  for (const Sent& s : sent) EXPECT_EQ(s.first, "good") << s.second;
}

TEST_F(MqttElemTest, LogFlagIsKnownBeforeTheFirstRunWhenInputTwoIsUnconnected) {
  build({}, {}, {mk_const(1, kConn, 1, cb(true))});
  // No step comes before this call, so the flag can come only from the constant on input 1.
  mqtt_conn_log_preset(conn());
  EXPECT_EQ(conn()->log.load(), 1) << "the connection has not run yet";

  // After this build conn() finds the connection of the second network. Its input 2 is linked, so
  // the constant no longer decides.
  ElemBench linked;
  ASSERT_EQ(linked.build({mk_tag_list({conn_tag(), mk_tag(kBenchSource, kSource, 100)}),
                          mk_link_list({mk_link(1, kSource, 1, kConn, 2)}),
                          mk_param_list({mk_const(1, kConn, 1, cb(true))})}),
            0);
  mqtt_conn_log_preset(conn());
  EXPECT_EQ(conn()->log.load(), 0) << "a linked input is only known when the task runs";
}

TEST_F(MqttElemTest, TopicRootPrefixesOnceAndSubscriptionsFindExactTopics) {
  build({mk_tag(kElemMqttSubscribe, 11, 100, 0, sub_cfg("temp", kValueInt)),
         mk_tag(kElemMqttJsonSubscribe, 12, 100, 0, topic_cfg("doc")),
         mk_tag(kElemMqttPublish, 13, 100, 0, pub_cfg("out", 0)),
         mk_tag(kElemMqttSubscribe, 14, 100, 0, sub_cfg("", kValueInt))},
        {on_conn(1, 11), on_conn(2, 12), on_conn(3, 13), on_conn(4, 14)}, {}, ConnSettings{"plant/"});
  EXPECT_EQ(mqtt_elem_count(), 1);
  // There is one connection, so index 1 is past the end and gives null.
  EXPECT_EQ(mqtt_elem_conn_get(1), nullptr);
  // Asked for twice on purpose: a repeated call must not add the root again and make
  // plant/plant/temp.
  ASSERT_EQ(mqtt_elem_conn_get(0), conn());
  ASSERT_EQ(mqtt_elem_conn_get(0), conn());
  EXPECT_STREQ(topic(11)->topic, "plant/temp");
  EXPECT_STREQ(topic(13)->topic, "plant/out");
  EXPECT_STREQ(topic(14)->topic, "") << "an empty topic stays empty";

  connect();
  // Plain and JSON subscribers are both included, and the publisher is not. The empty topic is
  // passed on as it stands, without the root.
  EXPECT_EQ(fake.subscribed, (std::vector<std::string>{"plant/temp", "plant/doc", ""}));
  EXPECT_EQ(mqtt_elem_find_sub("plant/temp"), topic(11));
  EXPECT_EQ(mqtt_elem_find_sub("plant/doc"), topic(12));
  EXPECT_EQ(mqtt_elem_find_sub("temp"), nullptr);
  EXPECT_EQ(mqtt_elem_find_sub("plant/out"), nullptr) << "publishers are not subscriptions";
  // The search compares the texts and does not treat its argument as a filter, which would have
  // matched plant/temp.
  EXPECT_EQ(mqtt_elem_find_sub("plant/+"), nullptr);
  // Follows the link on input 1 back to its source, which is what ties a topic element to its
  // connection.
  EXPECT_EQ(tag_input1_source(tag(11)), tag(kConn));
  EXPECT_EQ(tag_input1_source(tag(kConn)), nullptr);
}

TEST_F(MqttElemTest, PublishAllSendsOnlyTheTasksOwnElements) {
  // Publisher a is in task 0, b and the subscriber c in task 1. The subscriber has nothing to
  // send, so a call for task 1 concerns b alone.
  build({mk_tag(kElemMqttPublish, 11, 100, 0, pub_cfg("a", 0)), mk_tag(kElemMqttPublish, 12, 100, 1, pub_cfg("b", 0)),
         mk_tag(kElemMqttSubscribe, 13, 100, 1, sub_cfg("c", kValueInt))},
        {on_conn(1, 11), on_conn(2, 12), on_conn(3, 13)});
  // Without a publish function the call still marks the task's publisher as pending, so the
  // request is not lost.
  conn()->publish_all(conn(), 1);
  EXPECT_TRUE(take_published().empty()) << "no publish function yet";
  EXPECT_EQ(topic(12)->pending, 1);
  connect();
  conn()->publish_all(conn(), 1);
  EXPECT_EQ(take_published(), (std::vector<Sent>{{"b", "0"}}));
  EXPECT_EQ(topic(12)->pending, 0);
  // 255 covers both tasks, so a is sent too. The value of b went out just before and is sent
  // again, as this call does not wait for a change.
  conn()->publish_all(conn(), 255);
  EXPECT_EQ(take_published(), (std::vector<Sent>{{"a", "0"}, {"b", "0"}}));
}

TEST_F(MqttElemTest, JsonPublishSendsEachNewDocumentOnce) {
  MkBytes member;
  mk_put_text(member, "t");
  mk_put_u8(member, 0);
  // Output 1 of the root feeds the publisher, and output 2 ties the member to the root. The
  // member's value comes from the source.
  build({mk_tag(kElemMqttJsonPublish, 11, 100, 0, topic_cfg("doc")), mk_tag(kElemJsonComposeRoot, 20, 100),
         mk_tag(kElemJsonValueMember, 21, 100, 0, member)},
        {on_conn(1, 11), mk_link(2, 20, 1, 11, 2), mk_link(3, 20, 2, 21, 1), mk_link(4, kSource, 1, 21, 2)});
  connect();
  step(11, 100);
  EXPECT_TRUE(take_published().empty()) << "no document yet";
  feed(1, vi(3));
  // The order matters: the member takes the value, the root composes the document from it, and the
  // publisher then sends the finished text.
  step(21, 200);
  step(20, 200);
  fake.answer = -1;
  step(11, 200);
  step(11, 300);
  EXPECT_EQ(take_published().size(), 2u) << "a failed publish is tried again";
  fake.answer = 0;
  step(11, 400);
  EXPECT_EQ(take_published(), (std::vector<Sent>{{"doc", R"({"t":3})"}}));
  step(11, 500);
  EXPECT_TRUE(take_published().empty()) << "the same document goes once";
  conn()->on_disconnected(conn());
  // Called directly with no connection, the send hook answers kMqttNotNow.
  EXPECT_EQ(topic(11)->hook.send(topic(11)), kMqttNotNow);
}

TEST_F(MqttElemTest, JsonReceiveParsesIntoItsRoot) {
  MkBytes reader;
  mk_put_text(reader, "v");
  mk_put_u8(reader, kValueInt);
  mk_put_u16(reader, 0);
  mk_put_u8(reader, 0);
  build({mk_tag(kElemMqttJsonSubscribe, 11, 100, 0, topic_cfg("in")), mk_tag(kElemJsonParseRoot, 20, 100),
         mk_tag(kElemJsonValueReader, 21, 100, 0, reader)},
        {on_conn(1, 11), mk_link(2, 20, 1, 11, 2), mk_link(3, 20, 2, 21, 1), mk_link(4, 21, 1, kSink, 1)});
  // The reader's first run is done before a message arrives, so the writes checked below come from
  // the messages.
  step(21, 100);
  // on_message parses on the spot: the reader gets the 12 at its next run although element 11 has
  // not run at all.
  conn()->on_message(topic(11), R"({"v":12})");
  EXPECT_WRITE(step(21, 200), vi(12));
  // A text that does not parse gives the reader nothing new, and the earlier 12 is not put out
  // again.
  conn()->on_message(topic(11), "not json");
  EXPECT_WRITE(step(21, 300), std::nullopt);
  // From the latest-value slot, taken by the element's own run.
  mqtt_topic_offer(topic(11), strdup(R"({"v":13})"));
  mqtt_topic_offer(topic(11), strdup(R"({"v":14})"));
  step(11, 400);
  EXPECT_WRITE(step(21, 400), vi(14));
}

// Records cut anywhere, and a certificate that claims more than the record
// holds, bind without reading past the record.
TEST_F(MqttElemTest, ShortRecordsBindWithinTheirBytes) {
  MkBytes full = conn_cfg(ConnSettings{"root/", "w"});
  // The cut goes from no bytes at all to the full record, so the end falls at every position,
  // inside texts and numbers alike. Each record still has to build and give a connection.
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    MkTag t = mk_tag(kElemMqttConnection, kConn, 100, 0, MkBytes(full.begin(), full.begin() + cut));
    ElemBench local;
    ASSERT_EQ(local.build({mk_tag_list({t})}), 0);
    ASSERT_NE(conn(), nullptr);
  }
  // Well formed up to the certificate's length, which claims 5000 bytes while the record holds 10
  // more.
  MkBytes lying;
  mk_put_text(lying, "h");
  mk_put_u16(lying, 1);
  for (int i = 0; i < 3; ++i) mk_put_text(lying, "");
  mk_put_u16(lying, 1);
  mk_put_u16(lying, 1);
  mk_put_u8(lying, 1);
  mk_put_u16(lying, 5000);
  mk_put_bytes(lying, std::vector<uint8_t>(10, 'x'));
  ElemBench local;
  ASSERT_EQ(local.build({mk_tag_list({mk_tag(kElemMqttConnection, kConn, 100, 0, lying)})}), 0);
  // The false claim drops the certificate as a whole instead of clipping it to 10 bytes, and the
  // topic root behind it stays empty.
  EXPECT_EQ(conn()->cert_length, 0);
  EXPECT_EQ(conn()->cert, nullptr);
  EXPECT_STREQ(conn()->topic_root, "");
}

}  // namespace
