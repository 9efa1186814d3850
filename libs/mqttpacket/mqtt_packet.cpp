#include "libs/mqttpacket/mqtt_packet.h"

#include <cstring>

#include "core/byte_cursor.h"

namespace {

// Sizes in int64 so that a sum of long texts cannot wrap before it is checked.
[[nodiscard]] int64_t text_field(MQTTString text) {
  const int64_t n = MQTTstrlen(text);
  return n > kMqttMaxText ? -1 : 2 + n;
}

[[nodiscard]] int checked(int64_t total) {
  return total < 0 || total > kMqttMaxRemaining ? -1 : static_cast<int>(total);
}

// Reads the fixed header and the remaining length; on success the cursor is
// narrowed to exactly the packet's body, so no field can be read past it.
[[nodiscard]] bool read_header(ByteCursor& c, uint8_t* header) {
  if (!byte_cursor_u8(c, header)) return false;
  int rem = 0;
  const size_t left = byte_cursor_left(c);
  const int used = MQTTPacket_decodeBuf(byte_cursor_here(c), left > 4 ? 4 : static_cast<int>(left), &rem);
  if (used == 0 || !byte_cursor_skip(c, static_cast<size_t>(used))) return false;
  if (byte_cursor_left(c) < static_cast<size_t>(rem)) return false;
  c.data = c.data.first(c.pos + static_cast<size_t>(rem));
  return true;
}

ByteCursor cursor_of(const unsigned char* buf, int buflen) {
  if (!buf || buflen <= 0) return byte_cursor_make(nullptr, 0);
  return byte_cursor_make(buf, static_cast<size_t>(buflen));
}

[[nodiscard]] int write_fixed(unsigned char* buf, int buflen, uint8_t header) {
  if (!buf || buflen < 2) return MQTTPACKET_BUFFER_TOO_SHORT;
  buf[0] = header;
  buf[1] = 0;
  return 2;
}

}  // namespace

int MQTTstrlen(MQTTString text) {
  if (text.cstring) return static_cast<int>(std::strlen(text.cstring));
  return text.lenstring.data && text.lenstring.len > 0 ? text.lenstring.len : 0;
}

// Present is not the same as non-empty: an empty user name still counts here and takes its two
// length bytes in CONNECT.
int MQTTString_present(MQTTString text) {
  return text.cstring != nullptr || text.lenstring.data != nullptr;
}

int MQTTPacket_equals(const MQTTString* a, const char* b) {
  if (!a || !b) return 0;
  const char* data = a->cstring ? a->cstring : a->lenstring.data;
  const size_t len = static_cast<size_t>(MQTTstrlen(*a));
  if (!data && len) return 0;
  // lenstring data needs no terminator, so lengths are compared before the bytes. At length 0
  // memcmp is skipped, as data may be null; an absent text thus equals "".
  return std::strlen(b) == len && (len == 0 || std::memcmp(data, b, len) == 0);
}

// CONNECT variable header: u16 name length, "MQTT" (level 4) or "MQIsdp"
// (level 3), level byte, flags byte, u16 keep-alive; then the payload texts.
int MQTTSerialize_connectLength(const MQTTPacket_connectData* options) {
  if (!options) return -1;
  int64_t total = options->MQTTVersion == 4 ? 10 : 12;
  auto add = [&total](MQTTString text) {
    const int64_t n = text_field(text);
    total = n < 0 || total < 0 ? -1 : total + n;
  };
  add(options->clientID);
  if (options->willFlag) {
    add(options->will.topicName);
    add(options->will.message);
  }
  if (MQTTString_present(options->username)) add(options->username);
  if (MQTTString_present(options->password)) add(options->password);
  return checked(total);
}

int MQTTSerialize_publishLength(int qos, MQTTString topicName, int payloadlen) {
  const int64_t topic = text_field(topicName);
  if (topic < 0 || payloadlen < 0) return -1;
  // The payload has no length prefix, and a packet id is present only above QoS 0: topic "a/b"
  // with 10 payload bytes at QoS 1 gives 5 + 10 + 2 = 17.
  return checked(topic + payloadlen + (qos > 0 ? 2 : 0));
}

int MQTTSerialize_subscribeLength(int count, const MQTTString topicFilters[]) {
  if (count <= 0 || !topicFilters) return -1;
  int64_t total = 2;
  for (int i = 0; i < count; ++i) {
    const int64_t n = text_field(topicFilters[i]);
    if (n < 0) return -1;
    total += n + 1;  // the requested QoS byte
  }
  return checked(total);
}

int MQTTSerialize_unsubscribeLength(int count, const MQTTString topicFilters[]) {
  if (count <= 0 || !topicFilters) return -1;
  int64_t total = 2;
  for (int i = 0; i < count; ++i) {
    const int64_t n = text_field(topicFilters[i]);
    if (n < 0) return -1;
    total += n;
  }
  return checked(total);
}

// Each length byte carries 7 bits, so 127 needs one and 128 two. A remaining length of 300 gives 1
// + 2 + 300 = 303.
int MQTTPacket_len(int rem_len) {
  int bytes = 4;
  if (rem_len < 128)
    bytes = 1;
  else if (rem_len < 16384)
    bytes = 2;
  else if (rem_len < 2097152)
    bytes = 3;
  return 1 + bytes + rem_len;
}

// Low 7 bits go first, with the top bit set while more follow: 300 becomes 0xAC 0x02. The loop
// runs once even for 0, which still needs a zero byte. The caller must provide the room.
int MQTTPacket_encode(unsigned char* buf, int length) {
  if (!buf || length < 0 || length > kMqttMaxRemaining) return 0;
  int n = 0;
  do {
    unsigned char digit = static_cast<unsigned char>(length % 128);
    length /= 128;
    if (length > 0) digit |= 0x80;
    buf[n++] = digit;
  } while (length > 0);
  return n;
}

// Reverses MQTTPacket_encode: 0xAC 0x02 gives 44 + 2 * 128 = 300 and returns 2, the bytes used.
// Without a final byte among the first four it returns 0 and leaves value at 0.
int MQTTPacket_decodeBuf(const unsigned char* buf, int buflen, int* value) {
  if (value) *value = 0;
  if (!buf || !value) return 0;
  int result = 0;
  int multiplier = 1;
  for (int i = 0; i < 4 && i < buflen; ++i) {
    result += (buf[i] & 127) * multiplier;
    if ((buf[i] & 128) == 0) {
      *value = result;
      return i + 1;
    }
    multiplier *= 128;
  }
  return 0;
}

void writeChar(unsigned char** pptr, char c) {
  **pptr = static_cast<unsigned char>(c);
  ++*pptr;
}

// High byte first. Only the low 16 bits are written, so a length must already fit when it gets
// here.
void writeInt(unsigned char** pptr, int value) {
  (*pptr)[0] = static_cast<unsigned char>((value >> 8) & 0xFF);
  (*pptr)[1] = static_cast<unsigned char>(value & 0xFF);
  *pptr += 2;
}

void writeCString(unsigned char** pptr, const char* text) {
  const int len = text ? static_cast<int>(std::strlen(text)) : 0;
  writeInt(pptr, len);
  if (len) std::memcpy(*pptr, text, static_cast<size_t>(len));
  *pptr += len;
}

void writeMQTTString(unsigned char** pptr, MQTTString text) {
  if (text.cstring) {
    writeCString(pptr, text.cstring);
    return;
  }
  const int len = MQTTstrlen(text);
  writeInt(pptr, len);
  if (len) std::memcpy(*pptr, text.lenstring.data, static_cast<size_t>(len));
  *pptr += len;
}

int MQTTSerialize_ack(unsigned char* buf, int buflen, unsigned char type, unsigned char dup,
                      unsigned short packetid) {
  if (!buf || buflen < 4) return MQTTPACKET_BUFFER_TOO_SHORT;
  unsigned char header = static_cast<unsigned char>((type & 0x0F) << 4 | (dup & 1) << 3);
  // MQTT fixes the flag bits of PUBREL at 0010, so its header byte is 0x62 when dup is 0.
  if (type == kMqttPubrel) header |= 0x02;
  buf[0] = header;
  buf[1] = 2;
  buf[2] = static_cast<unsigned char>(packetid >> 8);
  buf[3] = static_cast<unsigned char>(packetid & 0xFF);
  return 4;
}

int MQTTSerialize_pingreq(unsigned char* buf, int buflen) { return write_fixed(buf, buflen, 0xC0); }

int MQTTSerialize_disconnect(unsigned char* buf, int buflen) { return write_fixed(buf, buflen, 0xE0); }

// A result of 1 means the packet was decoded, not that the broker accepted the connection: that is
// in connack_rc. Outputs are untouched on failure.
int MQTTDeserialize_connack(unsigned char* sessionPresent, unsigned char* connack_rc,
                            const unsigned char* buf, int buflen) {
  ByteCursor c = cursor_of(buf, buflen);
  uint8_t header = 0, flags = 0, rc = 0;
  if (!read_header(c, &header) || header >> 4 != kMqttConnack) return 0;
  if (!byte_cursor_u8(c, &flags) || !byte_cursor_u8(c, &rc)) return 0;
  if (sessionPresent) *sessionPresent = flags & 1;
  if (connack_rc) *connack_rc = rc;
  return 1;
}

// Topic and payload point into buf, with no copy and no added terminator, so they are valid only
// as long as buf. Header 0x32 reads as dup 0, QoS 1, not retained.
int MQTTDeserialize_publish(unsigned char* dup, int* qos, unsigned char* retained,
                            unsigned short* packetid, MQTTString* topicName,
                            const unsigned char** payload, int* payloadlen,
                            const unsigned char* buf, int buflen) {
  ByteCursor c = cursor_of(buf, buflen);
  uint8_t header = 0;
  if (!read_header(c, &header) || header >> 4 != kMqttPublish) return 0;
  const int q = (header >> 1) & 3;
  if (q == 3) return 0;
  uint16_t topic_len = 0, id = 0;
  std::span<const uint8_t> topic;
  if (!byte_cursor_u16be(c, &topic_len) || !byte_cursor_bytes(c, topic_len, &topic)) return 0;
  // A QoS 0 packet has no id on the wire, and reading one would eat payload bytes; packetid is
  // then 0.
  if (q > 0 && !byte_cursor_u16be(c, &id)) return 0;
  if (dup) *dup = (header >> 3) & 1;
  if (qos) *qos = q;
  if (retained) *retained = header & 1;
  if (packetid) *packetid = id;
  if (topicName) {
    topicName->cstring = nullptr;
    topicName->lenstring.len = topic_len;
    topicName->lenstring.data = reinterpret_cast<const char*>(topic.data());
  }
  if (payload) *payload = byte_cursor_here(c);
  if (payloadlen) *payloadlen = static_cast<int>(byte_cursor_left(c));
  return 1;
}

int MQTTDeserialize_ack(unsigned char* packettype, unsigned char* dup, unsigned short* packetid,
                        const unsigned char* buf, int buflen) {
  ByteCursor c = cursor_of(buf, buflen);
  uint8_t header = 0;
  uint16_t id = 0;
  if (!read_header(c, &header)) return 0;
  switch (header >> 4) {
    case kMqttPuback:
    case kMqttPubrec:
    case kMqttPubrel:
    case kMqttPubcomp:
    case kMqttUnsuback:
      break;
    default:
      return 0;
  }
  if (!byte_cursor_u16be(c, &id)) return 0;
  if (packettype) *packettype = header >> 4;
  if (dup) *dup = (header >> 3) & 1;
  if (packetid) *packetid = id;
  return 1;
}

int MQTTDeserialize_suback(unsigned short* packetid, int maxcount, int* count, int grantedQoSs[],
                           const unsigned char* buf, int buflen) {
  ByteCursor c = cursor_of(buf, buflen);
  uint8_t header = 0;
  uint16_t id = 0;
  if (count) *count = 0;
  if (!read_header(c, &header) || header >> 4 != kMqttSuback) return 0;
  if (!byte_cursor_u16be(c, &id)) return 0;
  const size_t n = byte_cursor_left(c);
  // More codes than maxcount reject the packet instead of cutting the list, and count stays 0.
  if (n == 0 || maxcount < 0 || n > static_cast<size_t>(maxcount) || (n && !grantedQoSs)) return 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t code = 0;
    byte_cursor_u8(c, &code);
    // A refused filter arrives as 0x80 and is stored as 128, so a result of 1 does not mean every
    // filter was granted.
    grantedQoSs[i] = code;
  }
  if (packetid) *packetid = id;
  if (count) *count = static_cast<int>(n);
  return 1;
}

int MQTTDeserialize_unsuback(unsigned short* packetid, const unsigned char* buf, int buflen) {
  unsigned char type = 0;
  unsigned short id = 0;
  // Local copies keep packetid untouched when another ack type was parsed.
  if (!MQTTDeserialize_ack(&type, nullptr, &id, buf, buflen) || type != kMqttUnsuback) return 0;
  if (packetid) *packetid = id;
  return 1;
}
