// The session level over an in-memory pipe: the bytes the client writes and
// the broker's packets it reads are exact, and the clock is the test's.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "comm/mqtt/mqtt_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The broker side of the transport: reads take what is queued, without waiting.
struct Pipe {
  MqttNetwork net{.socket = nullptr, .mqttread = read, .mqttwrite = write};
  std::deque<uint8_t> in;
  Bytes out;
  bool write_fails = false;

  static Pipe* of(MqttNetwork* n) { return reinterpret_cast<Pipe*>(n); }
  static int32_t read(MqttNetwork* n, uint8_t* buf, int32_t len, uint32_t) {
    Pipe* p = of(n);
    int32_t got = 0;
    // Gives what is queued and returns at once, possibly with fewer bytes than asked or none,
    // which the client takes as a timeout. Broker answers must therefore be fed before the call
    // that reads them.
    while (got < len && !p->in.empty()) {
      buf[got++] = p->in.front();
      p->in.pop_front();
    }
    return got;
  }
  static int32_t write(MqttNetwork* n, const uint8_t* buf, int32_t len, uint32_t) {
    Pipe* p = of(n);
    if (p->write_fails) return -1;
    p->out.insert(p->out.end(), buf, buf + len);
    return len;
  }
  void feed(const Bytes& b) { in.insert(in.end(), b.begin(), b.end()); }
  // Empties out as it returns it, so each check sees just the bytes written since the last take().
  Bytes take() { return std::exchange(out, {}); }
};
static_assert(offsetof(Pipe, net) == 0);

// Starts at 1000 ms, and advance_to() subtracts that again to count seconds from the start of a
// test.
std::atomic<uint64_t> fake_ms{1000};
uint64_t fake_clock() { return fake_ms.load(); }

struct Received {
  std::string handler, topic, payload;
  int32_t qos;
};
std::vector<Received> received;

// The handlers get no context argument, so each passes its own name, and the tests can tell which
// one ran and in what order.
void record(const char* name, MqttMessageData* d) {
  const char* t = d->topicName->lenstring.data;
  received.push_back({name, std::string(t, static_cast<size_t>(d->topicName->lenstring.len)),
                      std::string(static_cast<const char*>(d->message->payload), d->message->payloadlen),
                      d->message->qos});
}
void handler_a(MqttMessageData* d) { record("a", d); }
void handler_b(MqttMessageData* d) { record("b", d); }

// Builds a PUBLISH as the broker sends it: header, remaining length, topic with a 16-bit length,
// packet id where needed, then the payload up to the end.
Bytes publish_packet(uint8_t header, const std::string& topic, uint16_t id, const std::string& payload) {
  Bytes body = {static_cast<uint8_t>(topic.size() >> 8), static_cast<uint8_t>(topic.size())};
  body.insert(body.end(), topic.begin(), topic.end());
  // Bits 1 and 2 of the header are the QoS, and a packet with QoS 0 has no id. 0x30 gives 0 and
  // skips it; 0x32 gives 1 and writes it, high byte first.
  if ((header >> 1) & 3) {
    body.push_back(static_cast<uint8_t>(id >> 8));
    body.push_back(static_cast<uint8_t>(id));
  }
  body.insert(body.end(), payload.begin(), payload.end());
  Bytes p = {header};
  uint8_t len[4];
  // The length takes one to four bytes. Topic "s/1" with payload "p0" has a body of 2 + 3 + 2 = 7
  // bytes, which fits in one.
  const int n = MQTTPacket_encode(len, static_cast<int>(body.size()));
  p.insert(p.end(), len, len + n);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

class MqttSession : public ::testing::Test {
 protected:
  Pipe pipe;
  OsBuffer sendbuf{}, readbuf{};
  MqttClient client{};

  void SetUp() override {
    received.clear();
    fake_ms = 1000;
    os_buf_init(&sendbuf, 5);
    os_buf_init(&readbuf, 5);
    ASSERT_TRUE(mqtt_client_init(&client, &pipe.net, 200, &sendbuf, &readbuf));
  }
  void TearDown() override {
    // Puts the real clock back for the tests that set a fake one, so it does not carry over into
    // the next test.
    os_tick_set_source(nullptr);
    // The client works on the two buffers, so it is freed before them.
    mqtt_client_free(&client);
    os_buf_free(&sendbuf);
    os_buf_free(&readbuf);
  }

  // Opens a session. The CONNACK with code 0 is queued first because the pipe does not wait, and
  // the final take() drops the CONNECT bytes so that tests start with empty output.
  void connect(uint16_t keepalive = 60) {
    MQTTPacket_connectData o = MQTTPacket_connectData_initializer;
    o.clientID.cstring = "c1";
    o.keepAliveInterval = keepalive;
    o.cleansession = 0;
    pipe.feed({0x20, 0x02, 0x00, 0x00});
    ASSERT_EQ(mqtt_connect(&client, &o), 0);
    ASSERT_EQ(mqtt_is_connected(&client), 1);
    pipe.take();
  }
  // Runs one cycle on a countdown of 0 ms. It returns the type of the packet it handled, or 0 when
  // nothing was queued.
  int32_t cycle() {
    OsCountdown cd;
    os_countdown_start(0, &cd);
    return mqtt_cycle(&client, &cd);
  }
};

// A refused packet has a negative length and becomes an empty vector, which then differs from the
// expected bytes.
Bytes serialised(int32_t n, OsBuffer* b) {
  if (n <= 0) return {};
  return Bytes(b->data, b->data + n);
}

TEST_F(MqttSession, SerialisersWriteExactPackets) {
  MQTTPacket_connectData v3 = MQTTPacket_connectData_initializer;
  v3.MQTTVersion = 3;
  v3.clientID.cstring = "id";
  v3.keepAliveInterval = 30;
  v3.cleansession = 0;
  v3.username.cstring = "";
  v3.password.cstring = "";
  // Flags 0xC0 announce a user name and a password: an empty text that is not null is still sent,
  // as length 0. The remaining length is 12 for the fixed part, 4 for the id and 2 + 2 for the
  // empty texts, so 20.
  const Bytes connect_v3 = {0x10, 20, 0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 3, 0xC0, 0, 30,
                            0, 2, 'i', 'd', 0, 0, 0, 0};
  EXPECT_EQ(serialised(mqtt_serialize_connect(&sendbuf, &v3), &sendbuf), connect_v3);

  MQTTPacket_connectData v4 = MQTTPacket_connectData_initializer;
  v4.clientID.cstring = "id";
  v4.willFlag = 1;
  v4.will.topicName.cstring = "r/w";
  v4.will.message.cstring = "x";
  v4.will.qos = 1;
  v4.will.retained = 1;
  // 0x2E is will retain 0x20, will QoS 1 as 0x08, will flag 0x04 and clean session 0x02. The name
  // and password were left null, so neither their flags nor their fields appear. 60 is the default
  // keep-alive.
  const Bytes connect_v4 = {0x10, 22, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x2E, 0, 60, 0, 2, 'i', 'd',
                            0, 3, 'r', '/', 'w', 0, 1, 'x'};
  EXPECT_EQ(serialised(mqtt_serialize_connect(&sendbuf, &v4), &sendbuf), connect_v4);

  char payload[] = "12.5";
  MqttMessage retained{0, 1, 0, 0, payload, 4};
  EXPECT_EQ(serialised(mqtt_serialize_publish(&sendbuf, "a/b", &retained), &sendbuf),
            (Bytes{0x31, 9, 0, 3, 'a', '/', 'b', '1', '2', '.', '5'}));
  // The first four fields are QoS, retained, dup and packet id. The header is 0x30 plus 8 for dup
  // and 2 for QoS 1, so 0x3A. Two of the four payload bytes are sent, since the given length
  // counts and not the text's end.
  MqttMessage qos1{1, 0, 1, 0x0102, payload, 2};
  EXPECT_EQ(serialised(mqtt_serialize_publish(&sendbuf, "t", &qos1), &sendbuf),
            (Bytes{0x3A, 7, 0, 1, 't', 1, 2, '1', '2'}));
  // MQTT fixes the low four bits of SUBSCRIBE and UNSUBSCRIBE at 2, hence 0x82 and 0xA2. Only
  // SUBSCRIBE has a QoS byte after the filter.
  EXPECT_EQ(serialised(mqtt_serialize_subscribe(&sendbuf, 2, "a/#", 0), &sendbuf),
            (Bytes{0x82, 8, 0, 2, 0, 3, 'a', '/', '#', 0}));
  EXPECT_EQ(serialised(mqtt_serialize_unsubscribe(&sendbuf, 7, "a/#"), &sendbuf),
            (Bytes{0xA2, 7, 0, 7, 0, 3, 'a', '/', '#'}));

  // A payload of 200 bytes takes a 2-byte remaining length.
  std::string big(200, 'z');
  MqttMessage large{0, 0, 0, 0, big.data(), 200};
  const Bytes p = serialised(mqtt_serialize_publish(&sendbuf, "t", &large), &sendbuf);
  // The body is 2 + 1 + 200 = 203 bytes. 203 is 1 * 128 + 75, so the first length byte is 75 with
  // the continuation bit, 0xCB, and the second is 1.
  ASSERT_EQ(p.size(), 1u + 2 + 3 + 200);
  EXPECT_EQ(p[1], 0x80 | (203 & 127));
  EXPECT_EQ(p[2], 1);
}

TEST_F(MqttSession, SerialisersRefuseWhatTheWireCannotCarry) {
  // One byte more than a 16-bit length can express; cut to 16 bits it would be written as 0.
  const std::string huge(65536, 't');
  MqttMessage m{0, 0, 0, 0, nullptr, 0};
  EXPECT_EQ(mqtt_serialize_publish(&sendbuf, huge.c_str(), &m), -1);
  EXPECT_EQ(mqtt_serialize_subscribe(&sendbuf, 2, huge.c_str(), 0), -1);
  // QoS has two bits on the wire, but MQTT forbids the value 3.
  MqttMessage bad_qos{3, 0, 0, 0, nullptr, 0};
  EXPECT_EQ(mqtt_serialize_publish(&sendbuf, "t", &bad_qos), -1);
  MQTTPacket_connectData o = MQTTPacket_connectData_initializer;
  o.clientID.cstring = huge.c_str();
  EXPECT_EQ(mqtt_serialize_connect(&sendbuf, &o), -1);
}

TEST_F(MqttSession, ConnectAnswersTheReturnCodeAndFailsWithoutConnack) {
  MQTTPacket_connectData o = MQTTPacket_connectData_initializer;
  o.clientID.cstring = "c1";
  pipe.feed({0x20, 0x02, 0x00, 0x05});
  // A refusal comes back as the broker's own code, here 5, which sets it apart from the -1 for a
  // missing answer. The session stays closed in both cases, so connecting can be tried again.
  EXPECT_EQ(mqtt_connect(&client, &o), 5);
  EXPECT_EQ(mqtt_is_connected(&client), 0);
  const Bytes sent = pipe.take();
  EXPECT_EQ(sent, serialised(mqtt_serialize_connect(&sendbuf, &o), &sendbuf));

  EXPECT_EQ(mqtt_connect(&client, &o), -1) << "no CONNACK within the timeout";
  pipe.feed({0x20, 0x02, 0x00, 0x00});
  // Null options stand for the defaults, among them a keep-alive of 60 s.
  EXPECT_EQ(mqtt_connect(&client, nullptr), 0);
  EXPECT_EQ(client.keepAliveInterval, 60u);
  EXPECT_EQ(mqtt_connect(&client, &o), -1) << "already connected";
}

TEST_F(MqttSession, PacketIdsStartAtTwoAndWrapPastZero) {
  connect();
  // A SUBACK with packet id 2 and granted QoS 0. The id is part of the check, since an answer with
  // another id makes the subscribe fail.
  pipe.feed({0x90, 0x03, 0x00, 0x02, 0x00});
  ASSERT_EQ(mqtt_subscribe(&client, "a", 0, handler_a), 0);
  Bytes sent = pipe.take();
  ASSERT_GE(sent.size(), 4u);
  // The remaining length fits in one byte here, so bytes 2 and 3 hold the packet id, high byte
  // first.
  EXPECT_EQ(sent[2] << 8 | sent[3], 2);

  // MQTT forbids packet id 0, so the id after 65535 is 1.
  client.next_packetid = 65535;
  pipe.feed({0x90, 0x03, 0x00, 0x01, 0x00});
  ASSERT_EQ(mqtt_subscribe(&client, "b", 0, handler_b), 0);
  sent = pipe.take();
  EXPECT_EQ(sent[2] << 8 | sent[3], 1);
}

TEST_F(MqttSession, RefusedOrForeignSubackFailsAndSetsNoHandler) {
  connect();
  // 0x80 in place of a granted QoS is the broker's refusal. The handler is registered only after
  // an accepted SUBACK, so the list stays empty.
  pipe.feed({0x90, 0x03, 0x00, 0x02, 0x80});
  EXPECT_EQ(mqtt_subscribe(&client, "a/#", 0, handler_a), -1);
  EXPECT_EQ(os_list_count(client.handlers), 0u);
  EXPECT_EQ(mqtt_is_connected(&client), 1) << "a refusal keeps the session";

  pipe.feed({0x90, 0x03, 0x00, 0x09, 0x00});  // another packet's id
  EXPECT_EQ(mqtt_subscribe(&client, "a/#", 0, handler_a), -1);
  EXPECT_EQ(os_list_count(client.handlers), 0u);

  EXPECT_EQ(mqtt_subscribe(&client, "a/#", 0, handler_a), -1) << "no SUBACK";
  EXPECT_EQ(mqtt_is_connected(&client), 0);
}

TEST_F(MqttSession, PublishWaitsForItsAcknowledgementByQos) {
  connect();
  char payload[] = "v";
  // QoS 0 needs no answer and uses no packet id, so the next message still gets 2, the first id.
  MqttMessage m0{0, 1, 0, 0, payload, 1};
  EXPECT_EQ(mqtt_publish(&client, "t", &m0), 0);
  EXPECT_EQ(pipe.take(), (Bytes{0x31, 4, 0, 1, 't', 'v'}));

  MqttMessage m1{1, 0, 0, 0, payload, 1};
  // The PUBACK for id 2. The client writes the id it chose into the caller's message, as the check
  // on m1.id shows.
  pipe.feed({0x40, 0x02, 0x00, 0x02});
  EXPECT_EQ(mqtt_publish(&client, "t", &m1), 0);
  EXPECT_EQ(m1.id, 2);
  pipe.take();

  // QoS 2: PUBREC is answered with PUBREL on the way to PUBCOMP.
  MqttMessage m2{2, 0, 0, 0, payload, 1};
  // Both answers are queued at once: 0x50 is PUBREC and 0x70 is PUBCOMP, each for id 3. The client
  // has to write its PUBREL between reading them.
  pipe.feed({0x50, 0x02, 0x00, 0x03, 0x70, 0x02, 0x00, 0x03});
  EXPECT_EQ(mqtt_publish(&client, "t", &m2), 0);
  const Bytes sent = pipe.take();
  ASSERT_GE(sent.size(), 4u);
  // Only the last four bytes are compared because the PUBLISH itself comes before them.
  EXPECT_EQ(Bytes(sent.end() - 4, sent.end()), (Bytes{0x62, 0x02, 0x00, 0x03}));

  MqttMessage m3{1, 0, 0, 0, payload, 1};
  pipe.feed({0x40, 0x02, 0x00, 0x99});  // acknowledges some other id
  // An acknowledgement for another id does not count. The wait for the right one runs out and the
  // session is closed, which also refuses the QoS 0 message after it.
  EXPECT_EQ(mqtt_publish(&client, "t", &m3), -1);
  EXPECT_EQ(mqtt_is_connected(&client), 0);
  EXPECT_EQ(mqtt_publish(&client, "t", &m0), -1) << "not connected";
}

// Two callers wait at once (the connection level releases the lock while
// waiting): answers that come together, in either order, reach both, and
// an old answer with a reused id is not taken for a new request.
TEST_F(MqttSession, AcknowledgementsAreKeptPerPacketId) {
  connect();
  char payload[] = "v";
  MqttMessage a{1, 0, 0, 0, payload, 1}, b{1, 0, 0, 0, payload, 1};
  const int32_t id_a = mqtt_publish_send(&client, "t", &a);
  const int32_t id_b = mqtt_publish_send(&client, "t", &b);
  ASSERT_GT(id_a, 0);
  ASSERT_GT(id_b, id_a);
  pipe.feed({0x40, 0x02, 0x00, static_cast<uint8_t>(id_b), 0x40, 0x02, 0x00, static_cast<uint8_t>(id_a)});
  EXPECT_EQ(cycle(), kMqttPuback);
  EXPECT_EQ(cycle(), kMqttPuback);
  EXPECT_TRUE(mqtt_ack_arrived(&client, kMqttPuback, static_cast<uint16_t>(id_a)));
  EXPECT_TRUE(mqtt_ack_arrived(&client, kMqttPuback, static_cast<uint16_t>(id_b)));
  EXPECT_FALSE(mqtt_ack_arrived(&client, kMqttPubcomp, static_cast<uint16_t>(id_a))) << "by type too";

  client.next_packetid = static_cast<uint32_t>(id_a) - 1;  // the id comes round again
  MqttMessage again{1, 0, 0, 0, payload, 1};
  ASSERT_EQ(mqtt_publish_send(&client, "t", &again), id_a);
  EXPECT_FALSE(mqtt_ack_arrived(&client, kMqttPuback, static_cast<uint16_t>(id_a)));

  EXPECT_EQ(mqtt_publish_send(&client, "a/+/b", &again), -1) << "a topic no broker takes";
  EXPECT_EQ(mqtt_is_connected(&client), 1) << "refused without closing the session";
}

TEST_F(MqttSession, WriteFailureClosesTheSession) {
  connect();
  // Set after connect(), so the session is open and the PUBLISH is the first write to fail.
  pipe.write_fails = true;
  char payload[] = "v";
  MqttMessage m{0, 1, 0, 0, payload, 1};
  EXPECT_EQ(mqtt_publish(&client, "t", &m), -1);
  EXPECT_EQ(mqtt_is_connected(&client), 0);
}

TEST_F(MqttSession, ReceivedPublishReachesEveryMatchingHandlerAndIsAcknowledged) {
  connect();
  // Topic s/1 matches the first and the third filter. handler_b also sits on "other", which must
  // not fire, so exactly two calls are expected, in the order of registration.
  ASSERT_EQ(mqtt_set_message_handler(&client, "s/+", handler_a), 0);
  ASSERT_EQ(mqtt_set_message_handler(&client, "other", handler_b), 0);
  ASSERT_EQ(mqtt_set_message_handler(&client, "s/#", handler_b), 0);

  pipe.feed(publish_packet(0x30, "s/1", 0, "p0"));
  EXPECT_EQ(cycle(), kMqttPublish);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].handler, "a");
  EXPECT_EQ(received[1].handler, "b");
  EXPECT_EQ(received[0].topic, "s/1");
  EXPECT_EQ(received[0].payload, "p0");
  EXPECT_TRUE(pipe.take().empty()) << "QoS 0 is not acknowledged";

  pipe.feed(publish_packet(0x32, "s/1", 0x0A0B, "p1"));
  EXPECT_EQ(cycle(), kMqttPublish);
  // PUBACK carries the id of the received message, high byte first.
  EXPECT_EQ(pipe.take(), (Bytes{0x40, 0x02, 0x0A, 0x0B}));

  // No filter matches "x", yet the QoS 2 exchange runs to its end: PUBLISH is answered with
  // PUBREC, and PUBREL with PUBCOMP. Without the answers a broker would go on waiting.
  pipe.feed(publish_packet(0x34, "x", 0x0C0D, "p2"));
  EXPECT_EQ(cycle(), kMqttPublish);
  EXPECT_EQ(pipe.take(), (Bytes{0x50, 0x02, 0x0C, 0x0D}));
  pipe.feed({0x62, 0x02, 0x0C, 0x0D});
  EXPECT_EQ(cycle(), kMqttPubrel);
  EXPECT_EQ(pipe.take(), (Bytes{0x70, 0x02, 0x0C, 0x0D}));
  // Two calls for the QoS 0 message and two for the QoS 1 message; "x" adds none.
  EXPECT_EQ(received.size(), 4u);
  EXPECT_EQ(mqtt_is_connected(&client), 1);
}

TEST_F(MqttSession, LengthInMoreBytesThanNeededStillFramesTheBody) {
  connect();
  ASSERT_EQ(mqtt_set_message_handler(&client, "t", handler_a), 0);
  // Remaining length 6 written in two bytes (0x86 0x00) and in three.
  const Bytes body = {0x00, 0x01, 't', 'x', 'y', 'z'};
  for (const Bytes& length : {Bytes{0x86, 0x00}, Bytes{0x86, 0x80, 0x00}}) {
    SCOPED_TRACE(testing::PrintToString(length));
    received.clear();
    Bytes packet = {0x30};
    packet.insert(packet.end(), length.begin(), length.end());
    packet.insert(packet.end(), body.begin(), body.end());
    // The body starts after the length bytes actually read. A client that took the shortest form
    // of 6, one byte, would start one or two bytes early and misread the topic.
    pipe.feed(packet);
    EXPECT_EQ(cycle(), kMqttPublish);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].topic, "t");
    EXPECT_EQ(received[0].payload, "xyz");
  }
}

TEST_F(MqttSession, PacketsABrokerNeverSendsCloseTheSession) {
  const Bytes cases[] = {
      {0xE0, 0x00},                          // DISCONNECT
      {0xC0, 0x00},                          // PINGREQ
      {0x36, 0x04, 0x00, 0x01, 't', 0x00},   // PUBLISH with QoS 3
      {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // five length bytes
      {0x30, 0x80, 0x80, 0x80, 0x01},        // 2 MiB announced, past the maximum
  };
  for (const Bytes& b : cases) {
    SCOPED_TRACE(testing::PrintToString(b));
    pipe.in.clear();
    connect();
    pipe.feed(b);
    EXPECT_NE(cycle(), kMqttPublish);
    EXPECT_EQ(mqtt_is_connected(&client), 0);
  }
}

TEST_F(MqttSession, PacketArrivingInPiecesIsCollectedAcrossCycles) {
  connect();
  ASSERT_EQ(mqtt_set_message_handler(&client, "t/#", handler_a), 0);
  const std::string payload(3000, 'p');
  const Bytes whole = publish_packet(0x30, "t/x", 0, payload);
  const Bytes next = publish_packet(0x30, "t/y", 0, "2");
  // Header byte, each length byte, then the body in uneven pieces, the
  // next packet's first byte riding with the last piece.
  const size_t cuts[] = {1, 2, 3, 10, 1500, whole.size()};
  size_t at = 0;
  for (size_t cut : cuts) {
    pipe.feed(Bytes(whole.begin() + static_cast<long>(at), whole.begin() + static_cast<long>(cut)));
    at = cut;
    if (cut == whole.size()) pipe.feed({next[0]});
    const int32_t rc = cycle();
    if (cut < whole.size()) {
      EXPECT_EQ(rc, 0) << "after " << cut << " bytes";
      EXPECT_TRUE(received.empty());
    } else {
      EXPECT_EQ(rc, kMqttPublish);
    }
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].topic, "t/x");
  EXPECT_EQ(received[0].payload, payload);
  pipe.feed(Bytes(next.begin() + 1, next.end()));
  EXPECT_EQ(cycle(), kMqttPublish);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].payload, "2");
  EXPECT_EQ(mqtt_is_connected(&client), 1);
}

TEST_F(MqttSession, ReadBufferGrowsWithTheBytesNotWithTheAnnouncedLength) {
  connect();
  ASSERT_EQ(mqtt_set_message_handler(&client, "t", handler_a), 0);
  // Exactly the maximum is taken; what the broker announces is not reserved
  // before the bytes are there.
  const uint32_t body = kMqttMaxPacketSize;
  Bytes packet = {0x30};
  uint8_t len[4];
  packet.insert(packet.end(), len, len + MQTTPacket_encode(len, static_cast<int>(body)));
  packet.insert(packet.end(), {0x00, 0x01, 't'});
  pipe.feed(packet);
  pipe.feed(Bytes(100, 'a'));
  EXPECT_EQ(cycle(), 0);
  EXPECT_LE(readbuf.capacity, 64u * 1024) << "storage follows the bytes that arrived";
  pipe.feed(Bytes(body - 3 - 100, 'b'));
  EXPECT_EQ(cycle(), kMqttPublish);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload.size(), body - 3);

  // 256 MiB announced: the session closes, nothing near that is reserved.
  received.clear();
  pipe.feed({0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x01, 't'});
  EXPECT_EQ(cycle(), kMqttBufferOverflow);
  EXPECT_EQ(mqtt_is_connected(&client), 0);
  EXPECT_LE(readbuf.capacity, 64u) << "the buffer is given back";
  EXPECT_TRUE(received.empty());
}

TEST_F(MqttSession, NothingReceivedIsNotAnError) {
  connect();
  // A quiet line gives 0, and the session stays open.
  EXPECT_EQ(cycle(), 0);
  pipe.feed({0xD0, 0x00});
  // Set by hand as if a PINGREQ had been sent; the queued PINGRESP must clear it.
  client.ping_outstanding = 1;
  EXPECT_EQ(mqtt_yield(&client, 0), kMqttPingresp);
  EXPECT_EQ(client.ping_outstanding, 0);
  EXPECT_EQ(mqtt_is_connected(&client), 1);
}

TEST_F(MqttSession, HandlersAreReplacedByFilterTextAndRemovedOnlyWhenPresent) {
  std::string filter = "a/b";  // a different pointer with the same text
  ASSERT_EQ(mqtt_set_message_handler(&client, "a/b", handler_a), 0);
  ASSERT_EQ(mqtt_set_message_handler(&client, filter.c_str(), handler_b), 0);
  ASSERT_EQ(os_list_count(client.handlers), 1u);
  auto* h = static_cast<MqttHandler*>(os_list_get(client.handlers, 0, nullptr));
  EXPECT_EQ(h->fp, handler_b);
  // These are char pointers, so addresses are compared. The client keeps the caller's pointer and
  // takes the newer one on a replacement, so the filter text must live as long as its handler.
  EXPECT_EQ(h->topicFilter, filter.c_str());
  // A null function removes the handler with that filter text, and -1 says that there was none.
  EXPECT_EQ(mqtt_set_message_handler(&client, "x", nullptr), -1);
  EXPECT_EQ(mqtt_set_message_handler(&client, "a/b", nullptr), 0);
  EXPECT_EQ(os_list_count(client.handlers), 0u);
}

TEST(MqttTopicMatch, FollowsTheWildcardRules) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  };
  // Less obvious rules: # also matches its parent level, so a/# takes "a", and it counts only at
  // the end. + takes exactly one level, which may be empty, as in "a/". A filter that starts with
  // a wildcard does not match topics starting with $.
  const Case cases[] = {
      {"a/b/c", "a/b/c", true},   {"a/+/c", "a/b/c", true},  {"a/+/c", "a/b/d", false},
      {"a/+/c", "a/b/c/d", false}, {"a/#", "a/b/c", true},   {"a/#", "a", true},
      {"#", "x/y", true},         {"#", "/x", true},         {"+", "/x", false},
      {"+/+", "/x", true},        {"a/+", "a", false},       {"a/+", "a/", true},
      {"a/b", "a/bc", false},     {"a/b/#", "a/bc", false},  {"+/b", "a/b", true},
      {"#", "$SYS/x", false},     {"+/x", "$SYS/x", false},  {"$SYS/#", "$SYS/x", true},
      {"a/#/c", "a/b/c", false},
  };
  for (const Case& c : cases) {
    // Counted and not NUL-terminated, as the read buffer holds it.
    std::string with_tail = std::string(c.topic) + "/tail";
    // For "a/b" the memory holds "a/b/tail" with a length of 3, so a matcher that reads past the
    // length sees another topic.
    MQTTString topic{nullptr, {static_cast<int>(std::strlen(c.topic)), with_tail.data()}};
    EXPECT_EQ(mqtt_topic_matches(c.filter, &topic), c.match ? 1 : 0) << c.filter << " vs " << c.topic;
  }
}

class MqttKeepAlive : public MqttSession {
 protected:
  void SetUp() override {
    // The base resets fake_ms to 1000, which makes second 0 of each test the moment before
    // connect().
    MqttSession::SetUp();
    os_tick_set_source(fake_clock);
  }
  // s is an absolute second of the test and not a step. After advance_to(19), advance_to(20) makes
  // one pass; a second already reached makes none.
  void advance_to(uint64_t s) {
    // One check per 100 ms would be exact; one per second is enough here.
    for (uint64_t t = (fake_ms - 1000) / 1000; t < s; ++t) {
      // The clock moves before the check, so advance_to(20) includes the check at second 20
      // itself.
      fake_ms += 1000;
      mqtt_keepalive(&client);
    }
  }
  // Counts the PINGREQs since the last call and empties the output. It steps in pairs, so it needs
  // output made up of two-byte packets.
  size_t pings() {
    size_t n = 0;
    const Bytes out = pipe.take();
    for (size_t i = 0; i + 1 < out.size(); i += 2)
      if (out[i] == 0xC0 && out[i + 1] == 0) ++n;
    return n;
  }
};

TEST_F(MqttKeepAlive, PingsAfterAThirdOfTheIntervalAndAnsweredPingsKeepTheSession) {
  connect(60);
  // A third of 60 s is 20 s: nothing is due at 19, and one ping goes out at 20.
  advance_to(19);
  EXPECT_EQ(pings(), 0u);
  advance_to(20);
  EXPECT_EQ(pings(), 1u);
  pipe.feed({0xD0, 0x00});
  EXPECT_EQ(cycle(), kMqttPingresp);
  advance_to(39);
  EXPECT_EQ(pings(), 0u);
  advance_to(40);
  EXPECT_EQ(pings(), 1u);
  pipe.feed({0xD0, 0x00});
  EXPECT_EQ(cycle(), kMqttPingresp);
  size_t answered = 0;
  // The pings at 20 and 40 are already counted above. Those at 60, 80 and so on up to 300 make
  // (300 - 60) / 20 + 1 = 13.
  for (uint64_t t = 41; t <= 300; ++t) {
    advance_to(t);
    if (pings() == 0) continue;
    ++answered;
    pipe.feed({0xD0, 0x00});
    EXPECT_EQ(cycle(), kMqttPingresp);
  }
  EXPECT_EQ(answered, 13u) << "one ping every 20 s of quiet";
  EXPECT_EQ(mqtt_is_connected(&client), 1) << "answered pings never close the session";
}

TEST_F(MqttKeepAlive, UnansweredPingClosesTheSessionOneIntervalLater) {
  connect(60);
  advance_to(20);
  EXPECT_EQ(pings(), 1u);
  // The first ping goes out at 20 and the limit is one interval of 60 s later, at 80. Pings
  // repeated in between do not move it, so 79 is still open.
  advance_to(79);
  EXPECT_GE(pings(), 1u) << "repeated at most every third while unanswered";
  EXPECT_EQ(mqtt_is_connected(&client), 1);
  advance_to(80);
  EXPECT_EQ(mqtt_is_connected(&client), 0);
}

TEST_F(MqttKeepAlive, NoPingWithKeepAliveZero) {
  // Keep-alive 0 turns the mechanism off in MQTT, so 500 quiet seconds bring neither a ping nor a
  // close.
  connect(0);
  advance_to(500);
  EXPECT_EQ(pings(), 0u);
  EXPECT_EQ(mqtt_is_connected(&client), 1);
}

}  // namespace
