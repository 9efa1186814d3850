/*
 * Checks the MQTT packet kit against hand-written bytes. Writers are compared byte for byte or by
 * computed length, and parsers get both good packets and ones that are cut, mislabelled or wrong
 * about their length. The tests hold no shared state beyond a constant table of length encodings,
 * and small helpers build the two forms of text the kit accepts. Parsers are expected to return 1
 * on success and 0 on refusal, while length functions return -1 for what cannot be encoded.
 */
#include "libs/mqttpacket/mqtt_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The NUL-terminated form; the counted part stays empty.
MQTTString text(const char* s) { return MQTTString{s, {0, nullptr}}; }
// The pointer-and-length form, which needs no terminator and may name just the front of a longer
// text.
MQTTString counted(const char* s, int len) { return MQTTString{nullptr, {len, s}}; }

int size_of(const Bytes& b) { return static_cast<int>(b.size()); }

struct RemCase {
  int value;
  Bytes encoded;
};

// The boundaries where the encoding gains a byte, and the largest value.
const RemCase kRemCases[] = {
    {0, {0x00}},
    {127, {0x7F}},
    {128, {0x80, 0x01}},
    {16383, {0xFF, 0x7F}},
    {16384, {0x80, 0x80, 0x01}},
    {2097151, {0xFF, 0xFF, 0x7F}},
    {2097152, {0x80, 0x80, 0x80, 0x01}},
    {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
};

// Each encoded byte carries seven bits, lowest group first, and its top bit says another follows.
// So 128 becomes 0x80 0x01: a zero group with the flag, then 1 * 128. The total packet length adds
// the header byte and the length bytes, giving 1 + 2 + 128 = 131.
TEST(MqttRemainingLength, EncodesDecodesAndSizesEveryBoundary) {
  for (const RemCase& c : kRemCases) {
    SCOPED_TRACE(c.value);
    unsigned char buf[8] = {};
    ASSERT_EQ(MQTTPacket_encode(buf, c.value), size_of(c.encoded));
    EXPECT_EQ(Bytes(buf, buf + c.encoded.size()), c.encoded);
    int value = -1;
    EXPECT_EQ(MQTTPacket_decodeBuf(c.encoded.data(), size_of(c.encoded), &value), size_of(c.encoded));
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(MQTTPacket_len(c.value), 1 + size_of(c.encoded) + c.value);
  }
}

TEST(MqttRemainingLength, RefusesValuesAndBytesOutsideTheEncoding) {
  unsigned char buf[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  // This is 2 to the power 28, the first value that four groups of seven bits cannot hold.
  EXPECT_EQ(MQTTPacket_encode(buf, 268435456), 0);
  EXPECT_EQ(MQTTPacket_encode(buf, -1), 0);
  EXPECT_EQ(buf[0], 0xAA) << "nothing written for a value that does not fit";

  // The fourth byte still announces another, and the format allows no more than four; the cut
  // sample instead ends while a byte is still due.
  const Bytes five = {0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  const Bytes cut = {0x80, 0x80};
  int value = -1;
  EXPECT_EQ(MQTTPacket_decodeBuf(five.data(), size_of(five), &value), 0);
  EXPECT_EQ(MQTTPacket_decodeBuf(cut.data(), size_of(cut), &value), 0);
  EXPECT_EQ(MQTTPacket_decodeBuf(cut.data(), 0, &value), 0);
  // After refusals the output reads 0, not the -1 it started with.
  EXPECT_EQ(value, 0);
}

// The first byte holds the type in its high four bits and flags in the low four. PUBREL is type 6
// with the flag bits 0010 that the protocol fixes, hence 0x62; dup adds 8, turning PUBCOMP's 0x70
// into 0x78. The packet id follows high byte first.
TEST(MqttFixedPackets, AcksPingAndDisconnectAreByteExact) {
  struct Case {
    unsigned char type, dup;
    unsigned short id;
    Bytes want;
  };
  const Case cases[] = {
      {kMqttPuback, 0, 0x1234, {0x40, 0x02, 0x12, 0x34}},
      {kMqttPubrec, 0, 1, {0x50, 0x02, 0x00, 0x01}},
      {kMqttPubrel, 0, 65535, {0x62, 0x02, 0xFF, 0xFF}},
      {kMqttPubcomp, 1, 0x0102, {0x78, 0x02, 0x01, 0x02}},
  };
  for (const Case& c : cases) {
    unsigned char buf[4];
    ASSERT_EQ(MQTTSerialize_ack(buf, 4, c.type, c.dup, c.id), 4);
    EXPECT_EQ(Bytes(buf, buf + 4), c.want);
  }
  unsigned char buf[4];
  EXPECT_EQ(MQTTSerialize_ack(buf, 3, kMqttPuback, 0, 1), MQTTPACKET_BUFFER_TOO_SHORT);
  ASSERT_EQ(MQTTSerialize_pingreq(buf, 2), 2);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0xC0, 0x00}));
  ASSERT_EQ(MQTTSerialize_disconnect(buf, 2), 2);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0xE0, 0x00}));
  EXPECT_LE(MQTTSerialize_pingreq(buf, 1), 0);
  EXPECT_LE(MQTTSerialize_disconnect(nullptr, 2), 0);
}

// Every text costs its bytes plus a two-byte length, so "abc" counts 5. The fixed part of CONNECT
// is 10 bytes with the protocol name "MQTT" and 12 with the older, two letters longer "MQIsdp" of
// version 3.
TEST(MqttLengths, CountEveryFieldAndRefuseTextsTooLongForTheirPrefix) {
  MQTTPacket_connectData o = MQTTPacket_connectData_initializer;
  o.clientID = text("abc");
  EXPECT_EQ(MQTTSerialize_connectLength(&o), 10 + 5);
  o.MQTTVersion = 3;
  EXPECT_EQ(MQTTSerialize_connectLength(&o), 12 + 5);
  o.username = text("");  // present though empty
  o.password = counted("pw", 2);
  o.willFlag = 1;
  o.will.topicName = text("w/t");
  o.will.message = text("bye");
  // Fixed part 12, client id 5, will topic 5, will message 5, empty user name 2 and password 4
  // make 33.
  EXPECT_EQ(MQTTSerialize_connectLength(&o), 12 + 5 + 5 + 5 + 2 + 4);

  // One byte more than a 16-bit length can express; the next text is the longest that fits.
  const std::string huge(65536, 'x');
  const std::string largest(65535, 'x');
  o = MQTTPacket_connectData_initializer;
  o.clientID = text(huge.c_str());
  EXPECT_EQ(MQTTSerialize_connectLength(&o), -1);
  o.clientID = text(largest.c_str());
  EXPECT_EQ(MQTTSerialize_connectLength(&o), 10 + 2 + 65535);

  EXPECT_EQ(MQTTSerialize_publishLength(0, text("a/b"), 10), 5 + 10);
  // QoS 1 adds the two-byte packet id, which QoS 0 does not carry.
  EXPECT_EQ(MQTTSerialize_publishLength(1, text("a/b"), 10), 5 + 2 + 10);
  EXPECT_EQ(MQTTSerialize_publishLength(0, text(huge.c_str()), 1), -1);
  // The payload alone would fit, but the topic's three bytes push the total over the limit.
  EXPECT_EQ(MQTTSerialize_publishLength(0, text("t"), kMqttMaxRemaining), -1);
  EXPECT_EQ(MQTTSerialize_publishLength(0, text("t"), -1), -1);

  const MQTTString filters[2] = {text("a/#"), counted("b", 1)};
  // After the packet id, each subscribe filter takes its prefix, its text and one QoS byte: 2 + 3
  // + 1 for "a/#" and 2 + 1 + 1 for "b". Unsubscribe has no QoS byte, so each filter is one
  // shorter.
  EXPECT_EQ(MQTTSerialize_subscribeLength(2, filters), 2 + 6 + 4);
  EXPECT_EQ(MQTTSerialize_unsubscribeLength(2, filters), 2 + 5 + 3);
  EXPECT_EQ(MQTTSerialize_subscribeLength(0, filters), -1);
}

// Each writer moves the shared pointer past what it wrote, so the calls chain and the final
// pointer marks the end. A text with neither form set is written as a zero length.
TEST(MqttWriters, WriteBigEndianLengthsAndBothTextForms) {
  unsigned char buf[32] = {};
  unsigned char* p = buf;
  writeChar(&p, 0x10);
  writeInt(&p, 0x1234);
  writeCString(&p, "ab");
  writeMQTTString(&p, counted("xyz-cut", 3));
  writeMQTTString(&p, MQTTString_initializer);
  EXPECT_EQ(Bytes(buf, p), (Bytes{0x10, 0x12, 0x34, 0, 2, 'a', 'b', 0, 3, 'x', 'y', 'z', 0, 0}));
}

// The counted text is followed in memory by "/c", so a comparison that ignored the length would
// accept "a/b/c". A prefix must not match in either form.
TEST(MqttEquals, ComparesWholeTextsOnly) {
  MQTTString a = counted("a/b/c", 3);
  EXPECT_TRUE(MQTTPacket_equals(&a, "a/b"));
  EXPECT_FALSE(MQTTPacket_equals(&a, "a/b/c"));
  EXPECT_FALSE(MQTTPacket_equals(&a, "a/"));
  MQTTString c = text("topic");
  EXPECT_TRUE(MQTTPacket_equals(&c, "topic"));
  EXPECT_FALSE(MQTTPacket_equals(&c, "topi"));
  MQTTString empty = MQTTString_initializer;
  EXPECT_TRUE(MQTTPacket_equals(&empty, ""));
  EXPECT_FALSE(MQTTPacket_equals(&empty, nullptr));
}

TEST(MqttDeserialize, ConnackReadsFlagsAndCodeAndRejectsBadPackets) {
  unsigned char present = 9, rc = 9;
  const Bytes ok = {0x20, 0x02, 0x01, 0x05};
  ASSERT_EQ(MQTTDeserialize_connack(&present, &rc, ok.data(), size_of(ok)), 1);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(rc, 5);
  const Bytes bad[] = {
      {0x30, 0x02, 0x00, 0x00},  // not a CONNACK
      {0x20, 0x02, 0x00},        // cut short
      {0x20, 0x05, 0x00, 0x00},  // remaining length longer than the bytes
      {0x20, 0x01, 0x00, 0x00},  // body too short for its fields
      {0x20},
      {},
  };
  for (const Bytes& b : bad) EXPECT_EQ(MQTTDeserialize_connack(&present, &rc, b.data(), size_of(b)), 0);
}

// The remaining length of 9 covers 2 + 3 for the topic and 2 for the id, which leaves 2 for the
// payload.
TEST(MqttDeserialize, PublishPointsIntoThePacketAndStopsAtItsLength) {
  // QoS 1, retained, dup; topic "a/b", id 0x0102, payload "hi", then one byte
  // of the next packet that must not become payload.
  const Bytes b = {0x3B, 0x09, 0x00, 0x03, 'a', '/', 'b', 0x01, 0x02, 'h', 'i', 0xD0};
  unsigned char dup = 0, retained = 0;
  int qos = -1, len = -1;
  unsigned short id = 0;
  MQTTString topic = MQTTString_initializer;
  const unsigned char* payload = nullptr;
  ASSERT_EQ(MQTTDeserialize_publish(&dup, &qos, &retained, &id, &topic, &payload, &len, b.data(),
                                    size_of(b)),
            1);
  EXPECT_EQ(dup, 1);
  EXPECT_EQ(qos, 1);
  EXPECT_EQ(retained, 1);
  EXPECT_EQ(id, 0x0102);
  EXPECT_TRUE(MQTTPacket_equals(&topic, "a/b"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload), static_cast<size_t>(len)), "hi");

  // Reuses the variables from the packet before, so the id must be set back to 0 rather than keep
  // 0x0102. The payload is 4 - 3 = 1 byte.
  const Bytes q0 = {0x30, 0x04, 0x00, 0x01, 't', 'x'};
  ASSERT_EQ(MQTTDeserialize_publish(&dup, &qos, &retained, &id, &topic, &payload, &len, q0.data(),
                                    size_of(q0)),
            1);
  EXPECT_EQ(qos, 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(len, 1);

  const Bytes bad[] = {
      {0x30, 0x03, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e'},  // topic runs past the remaining length
      {0x30, 0x07, 0x00, 0x03, 'a', '/', 'b', 0x00},      // remaining length longer than the bytes
      {0x32, 0x04, 0x00, 0x02, 'a', 'b', 0x00},           // QoS 1 without its packet id
      {0x36, 0x05, 0x00, 0x01, 'a', 0x00, 0x01},          // QoS 3
      {0x30, 0x01, 0x00},                                 // no room for the topic length
      {0x40, 0x02, 0x00, 0x01},                           // not a PUBLISH
      {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},               // five length bytes
  };
  for (const Bytes& p : bad)
    EXPECT_EQ(MQTTDeserialize_publish(&dup, &qos, &retained, &id, &topic, &payload, &len, p.data(),
                                      size_of(p)),
              0);
}

// Round trip through the kit's own writer for the types that share the four-byte layout. SUBACK
// and CONNACK have parsers of their own and must be refused here.
TEST(MqttDeserialize, AcksCarryTypeAndIdAndOnlyAckTypesParse) {
  unsigned char type = 0, dup = 0;
  unsigned short id = 0;
  const unsigned char types[] = {kMqttPuback, kMqttPubrec, kMqttPubrel, kMqttPubcomp, kMqttUnsuback};
  for (unsigned char t : types) {
    unsigned char b[4];
    ASSERT_EQ(MQTTSerialize_ack(b, 4, t, 0, 0x0A0B), 4);
    ASSERT_EQ(MQTTDeserialize_ack(&type, &dup, &id, b, 4), 1);
    EXPECT_EQ(type, t);
    EXPECT_EQ(id, 0x0A0B);
  }
  const Bytes bad[] = {
      {0x20, 0x02, 0x00, 0x01},  // CONNACK
      {0x90, 0x03, 0x00, 0x01, 0x00},
      {0x40, 0x01, 0x00},  // id cut short
      {0x40, 0x02, 0x00},
  };
  for (const Bytes& b : bad) EXPECT_EQ(MQTTDeserialize_ack(&type, &dup, &id, b.data(), size_of(b)), 0);

  const Bytes unsuback = {0xB0, 0x02, 0x00, 0x07};
  const Bytes puback = {0x40, 0x02, 0x00, 0x07};
  EXPECT_EQ(MQTTDeserialize_unsuback(&id, unsuback.data(), size_of(unsuback)), 1);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(MQTTDeserialize_unsuback(&id, puback.data(), size_of(puback)), 0);
}

// The number of codes is the remaining length less the two id bytes, so 3 gives one code. A 0x80
// is the broker's refusal of a filter and is handed on as a code; parsing still succeeds.
TEST(MqttDeserialize, SubackReturnsGrantedCodesWithinTheCallersRoom) {
  unsigned short id = 0;
  int count = -1;
  int granted[2] = {-1, -1};
  const Bytes one = {0x90, 0x03, 0x00, 0x02, 0x80};
  ASSERT_EQ(MQTTDeserialize_suback(&id, 1, &count, granted, one.data(), size_of(one)), 1);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(granted[0], 0x80);

  const Bytes two = {0x90, 0x04, 0x00, 0x02, 0x00, 0x01};
  EXPECT_EQ(MQTTDeserialize_suback(&id, 1, &count, granted, two.data(), size_of(two)), 0)
      << "more codes than room";
  // The second slot lies beyond the room of 1 that was passed, so it must keep its marker.
  EXPECT_EQ(granted[1], -1);
  // An id with no codes after it is refused, as is a remaining length of 6 with three bytes behind
  // it.
  const Bytes none = {0x90, 0x02, 0x00, 0x02};
  const Bytes lying = {0x90, 0x06, 0x00, 0x02, 0x00};
  EXPECT_EQ(MQTTDeserialize_suback(&id, 2, &count, granted, none.data(), size_of(none)), 0);
  EXPECT_EQ(MQTTDeserialize_suback(&id, 2, &count, granted, lying.data(), size_of(lying)), 0);
}

}  // namespace
