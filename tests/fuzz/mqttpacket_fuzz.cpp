// Every parser of the packet kit on arbitrary bytes: none may read outside
// the input, and what they point at must lie inside it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libs/mqttpacket/mqtt_packet.h"

namespace {

void check_inside(const uint8_t* data, size_t size, const void* p, int len) {
  const auto* b = static_cast<const uint8_t*>(p);
  if (len < 0 || (len > 0 && (b < data || b + len > data + size))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int len = static_cast<int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);
  unsigned char present, rc, dup, retained, type;
  unsigned short id;
  int qos, payloadlen, count, value;
  int granted[4];
  MQTTString topic = MQTTString_initializer;
  const unsigned char* payload = nullptr;

  // A parser that refuses is as fine as one that takes: bounds are what is checked.
  (void)MQTTDeserialize_connack(&present, &rc, data, len);
  if (MQTTDeserialize_publish(&dup, &qos, &retained, &id, &topic, &payload, &payloadlen, data, len)) {
    check_inside(data, size, topic.lenstring.data, topic.lenstring.len);
    check_inside(data, size, payload, payloadlen);
    if (qos < 0 || qos > 2) std::abort();
  }
  (void)MQTTDeserialize_ack(&type, &dup, &id, data, len);
  if (MQTTDeserialize_suback(&id, 4, &count, granted, data, len) && (count < 1 || count > 4))
    std::abort();
  (void)MQTTDeserialize_unsuback(&id, data, len);

  // A decoded length lies in range and its encoding decodes back to it.
  if (MQTTPacket_decodeBuf(data, len, &value) > 0) {
    unsigned char buf[4];
    int back = -1;
    const int n = MQTTPacket_encode(buf, value);
    if (n == 0 || MQTTPacket_decodeBuf(buf, n, &back) != n || back != value) std::abort();
  }
  return 0;
}
