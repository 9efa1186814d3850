// The client's own serialisers: each sizes the shared send buffer to exactly
// one packet and writes it there.

#include <climits>
#include <cstring>

#include "comm/mqtt/mqtt_client.h"

namespace {

// Makes the buffer's content exactly n bytes; the old content is not kept,
// and storage that is already large enough is reused.
[[nodiscard]] bool size_buffer(OsBuffer* buffer, int32_t n) {
  return buffer && os_buf_set(buffer, nullptr, static_cast<uint32_t>(n)) && buffer->data;
}

[[nodiscard]] unsigned char* write_header(OsBuffer* buffer, uint8_t header, int32_t rem) {
  unsigned char* p = buffer->data;
  writeChar(&p, static_cast<char>(header));
  p += MQTTPacket_encode(p, rem);
  return p;
}

MQTTString text_of(const char* s) { return MQTTString{s, {0, nullptr}}; }

}  // namespace

// CONNECT:
//   0x10, remaining length
//   u16 6 "MQIsdp" u8 3   (MQTT version 3)   |   u16 4 "MQTT" u8 4   (version 4)
//   u8 flags: bit 1 clean session, bit 2 will, bits 3-4 will QoS, bit 5 will
//             retained, bit 6 password present, bit 7 user name present
//   u16 keep-alive s
//   client id, [will topic, will message], [user name], [password]  (u16 length + bytes each)
int32_t mqtt_serialize_connect(OsBuffer* buffer, const MQTTPacket_connectData* options) {
  if (!buffer || !options) return kMqttFailure;
  const int rem = MQTTSerialize_connectLength(options);
  if (rem < 0) return kMqttFailure;
  const int total = MQTTPacket_len(rem);
  if (!size_buffer(buffer, total)) return kMqttBufferOverflow;
  unsigned char* p = write_header(buffer, 0x10, rem);
  if (options->MQTTVersion == 4) {
    writeCString(&p, "MQTT");
    writeChar(&p, 4);
  } else {
    writeCString(&p, "MQIsdp");
    writeChar(&p, 3);
  }
  uint8_t flags = static_cast<uint8_t>((options->cleansession & 1) << 1);
  if (options->willFlag) {
    flags |= 1 << 2;
    flags |= static_cast<uint8_t>((options->will.qos & 3) << 3);
    flags |= static_cast<uint8_t>((options->will.retained & 1) << 5);
  }
  const bool user = MQTTString_present(options->username);
  const bool pass = MQTTString_present(options->password);
  if (pass) flags |= 1 << 6;
  if (user) flags |= 1 << 7;
  writeChar(&p, static_cast<char>(flags));
  writeInt(&p, options->keepAliveInterval);
  writeMQTTString(&p, options->clientID);
  if (options->willFlag) {
    writeMQTTString(&p, options->will.topicName);
    writeMQTTString(&p, options->will.message);
  }
  if (user) writeMQTTString(&p, options->username);
  if (pass) writeMQTTString(&p, options->password);
  return total;
}

// PUBLISH:
//   0x30 | dup << 3 | qos << 1 | retained, remaining length
//   u16 topic length, topic, [u16 packet id when qos > 0], payload
int32_t mqtt_serialize_publish(OsBuffer* buffer, const char* topic, const MqttMessage* message) {
  if (!buffer || !topic || !message || message->qos < 0 || message->qos > 2) return kMqttFailure;
  if (message->payloadlen > INT_MAX || (message->payloadlen && !message->payload)) return kMqttFailure;
  const int rem = MQTTSerialize_publishLength(message->qos, text_of(topic),
                                              static_cast<int>(message->payloadlen));
  if (rem < 0) return kMqttFailure;
  const int total = MQTTPacket_len(rem);
  if (!size_buffer(buffer, total)) return kMqttBufferOverflow;
  const uint8_t header = static_cast<uint8_t>(0x30 | (message->dup & 1) << 3 | message->qos << 1 |
                                              (message->retained & 1));
  unsigned char* p = write_header(buffer, header, rem);
  writeCString(&p, topic);
  if (message->qos > 0) writeInt(&p, message->id);
  if (message->payloadlen) std::memcpy(p, message->payload, message->payloadlen);
  return total;
}

// SUBSCRIBE:
//   0x82, remaining length, u16 packet id, u16 filter length, filter, u8 requested QoS
int32_t mqtt_serialize_subscribe(OsBuffer* buffer, uint16_t packetid, const char* filter,
                                 int32_t qos) {
  if (!buffer || !filter) return kMqttFailure;
  const MQTTString filters[1] = {text_of(filter)};
  const int rem = MQTTSerialize_subscribeLength(1, filters);
  if (rem < 0) return kMqttFailure;
  const int total = MQTTPacket_len(rem);
  if (!size_buffer(buffer, total)) return kMqttBufferOverflow;
  unsigned char* p = write_header(buffer, 0x82, rem);
  writeInt(&p, packetid);
  writeCString(&p, filter);
  writeChar(&p, static_cast<char>(qos & 3));
  return total;
}

// UNSUBSCRIBE:
//   0xA2, remaining length, u16 packet id, u16 filter length, filter
int32_t mqtt_serialize_unsubscribe(OsBuffer* buffer, uint16_t packetid, const char* filter) {
  if (!buffer || !filter) return kMqttFailure;
  const MQTTString filters[1] = {text_of(filter)};
  const int rem = MQTTSerialize_unsubscribeLength(1, filters);
  if (rem < 0) return kMqttFailure;
  const int total = MQTTPacket_len(rem);
  if (!size_buffer(buffer, total)) return kMqttBufferOverflow;
  unsigned char* p = write_header(buffer, 0xA2, rem);
  writeInt(&p, packetid);
  writeCString(&p, filter);
  return total;
}
