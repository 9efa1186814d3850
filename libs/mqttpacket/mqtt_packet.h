#pragma once

// MQTT 3.1 / 3.1.1 packet kit: remaining-length sizing and encoding, the
// field writers the client's own serialisers use, the small fixed packets,
// and bounded parsers for every packet a broker sends to a client.
//
// Fixed header of every packet:
//   byte 0      type << 4 | flags (PUBLISH: dup << 3 | qos << 1 | retained)
//   bytes 1..4  remaining length, 7 bits per byte, low group first, bit 7 = more
// Parsers answer 1 when the packet has the expected type and every field lies
// inside both the given buffer and the packet's remaining length, else 0.

#include <cstdint>

enum MqttPacketType : uint8_t {
  kMqttConnect = 1,
  kMqttConnack = 2,
  kMqttPublish = 3,
  kMqttPuback = 4,
  kMqttPubrec = 5,
  kMqttPubrel = 6,
  kMqttPubcomp = 7,
  kMqttSubscribe = 8,
  kMqttSuback = 9,
  kMqttUnsubscribe = 10,
  kMqttUnsuback = 11,
  kMqttPingreq = 12,
  kMqttPingresp = 13,
  kMqttDisconnect = 14,
};

constexpr int MQTTPACKET_BUFFER_TOO_SHORT = -2;
constexpr int MQTTPACKET_READ_ERROR = -1;
constexpr int MQTTPACKET_READ_COMPLETE = 0;

// Largest remaining length the 4-byte encoding can carry.
constexpr int kMqttMaxRemaining = 268435455;
// Longest text a 16-bit length prefix can carry.
constexpr int kMqttMaxText = 65535;

struct MQTTLenString {
  int len;
  const char* data;
};

// A text given either as a NUL-terminated string or as pointer and length;
// the C string wins when both are set.
struct MQTTString {
  const char* cstring;
  MQTTLenString lenstring;
};

struct MQTTPacket_willOptions {
  char struct_id[4];  // "MQTW"
  int struct_version;
  MQTTString topicName;
  MQTTString message;
  unsigned char retained;
  char qos;
};

struct MQTTPacket_connectData {
  char struct_id[4];  // "MQTC"
  int struct_version;
  unsigned char MQTTVersion;  // 3: "MQIsdp" level 3, 4: "MQTT" level 4
  MQTTString clientID;
  unsigned short keepAliveInterval;
  unsigned char cleansession;
  unsigned char willFlag;
  MQTTPacket_willOptions will;
  MQTTString username;  // present when a pointer is set, even to an empty text
  MQTTString password;
};

inline constexpr MQTTString MQTTString_initializer = {nullptr, {0, nullptr}};

inline constexpr MQTTPacket_willOptions MQTTPacket_willOptions_initializer = {
    {'M', 'Q', 'T', 'W'}, 0, MQTTString_initializer, MQTTString_initializer, 0, 0};

// The defaults: MQTT 3.1.1, keep-alive 60 s, clean session, no will.
inline constexpr MQTTPacket_connectData MQTTPacket_connectData_initializer = {
    {'M', 'Q', 'T', 'C'},
    0,
    4,
    MQTTString_initializer,
    60,
    1,
    0,
    MQTTPacket_willOptions_initializer,
    MQTTString_initializer,
    MQTTString_initializer};

// Length of a text (C string or counted), 0 for none.
int MQTTstrlen(MQTTString text);
// 1 when a text pointer is set (an empty text counts as present).
int MQTTString_present(MQTTString text);
// 1 when the text equals the C string exactly.
int MQTTPacket_equals(const MQTTString* a, const char* b);

// Remaining lengths of the variable-size packets; -1 when a text is longer
// than 65535 bytes or the total exceeds kMqttMaxRemaining.
[[nodiscard]] int MQTTSerialize_connectLength(const MQTTPacket_connectData* options);
[[nodiscard]] int MQTTSerialize_publishLength(int qos, MQTTString topicName, int payloadlen);
[[nodiscard]] int MQTTSerialize_subscribeLength(int count, const MQTTString topicFilters[]);
[[nodiscard]] int MQTTSerialize_unsubscribeLength(int count, const MQTTString topicFilters[]);

// Whole packet length for a remaining length: header, length bytes, body.
int MQTTPacket_len(int rem_len);
// Writes a remaining length; answers the bytes written (1 to 4), 0 when the
// value is outside 0..kMqttMaxRemaining (nothing written).
[[nodiscard]] int MQTTPacket_encode(unsigned char* buf, int length);
// Reads a remaining length from at most buflen bytes; answers the bytes
// used (1 to 4), 0 when it is cut short or longer than 4 bytes.
[[nodiscard]] int MQTTPacket_decodeBuf(const unsigned char* buf, int buflen, int* value);

// Field writers into a buffer the caller has sized; each advances *pptr.
void writeChar(unsigned char** pptr, char c);
void writeInt(unsigned char** pptr, int value);  // 16-bit big-endian
void writeCString(unsigned char** pptr, const char* text);
void writeMQTTString(unsigned char** pptr, MQTTString text);

// Fixed packets; each answers its length or MQTTPACKET_BUFFER_TOO_SHORT.
//   PUBACK/PUBREC/PUBCOMP: type << 4 | dup << 3, 0x02, id hi, id lo
//   PUBREL:                0x62 (qos 1 is mandatory), 0x02, id hi, id lo
[[nodiscard]] int MQTTSerialize_ack(unsigned char* buf, int buflen, unsigned char type, unsigned char dup,
                                    unsigned short packetid);
//   PINGREQ: 0xC0 0x00
[[nodiscard]] int MQTTSerialize_pingreq(unsigned char* buf, int buflen);
//   DISCONNECT: 0xE0 0x00
[[nodiscard]] int MQTTSerialize_disconnect(unsigned char* buf, int buflen);

//   CONNACK: 0x20, 0x02, flags (bit 0 session present), return code
[[nodiscard]] int MQTTDeserialize_connack(unsigned char* sessionPresent, unsigned char* connack_rc,
                                          const unsigned char* buf, int buflen);
//   PUBLISH: header, remaining length, u16 topic length, topic,
//            u16 packet id (qos 1 and 2 only), payload to the end
// The topic and payload point into buf. QoS 3 does not parse.
[[nodiscard]] int MQTTDeserialize_publish(unsigned char* dup, int* qos, unsigned char* retained,
                                          unsigned short* packetid, MQTTString* topicName,
                                          const unsigned char** payload, int* payloadlen, const unsigned char* buf,
                                          int buflen);
//   PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK: header, 0x02, u16 packet id
[[nodiscard]] int MQTTDeserialize_ack(unsigned char* packettype, unsigned char* dup, unsigned short* packetid,
                                      const unsigned char* buf, int buflen);
//   SUBACK: 0x90, remaining length, u16 packet id, one return code per filter
// More return codes than maxcount, or none, does not parse.
[[nodiscard]] int MQTTDeserialize_suback(unsigned short* packetid, int maxcount, int* count, int grantedQoSs[],
                                         const unsigned char* buf, int buflen);
//   UNSUBACK: 0xB0, 0x02, u16 packet id
[[nodiscard]] int MQTTDeserialize_unsuback(unsigned short* packetid, const unsigned char* buf, int buflen);
