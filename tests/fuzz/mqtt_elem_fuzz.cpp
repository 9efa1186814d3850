// Arbitrary MQTT element records and payloads: a connection and one element
// of every topic type are bound from the input's records, prefixed, told of
// a connection, fed the payload as a received message (through the group's
// message copy as well) and run. Nothing may read past a record or crash.
//
// Input: u16 n, n bytes of connection settings; u16 m, m bytes of settings
// that every topic element gets; the rest is the payload.

#include <cstdint>
#include <string>
#include <vector>

#include "comm/mqtt/groups.h"
#include "core/byte_cursor.h"
#include "core/network_build.h"
#include "core/tag_services.h"
#include "elements/elem_code.h"
#include "elements/mqtt.h"
#include "elements/registry.h"
#include "tools/composer.h"

namespace {

constexpr uint16_t kConn = 10;
constexpr ElemCode kTopicTypes[] = {kElemMqttSubscribe, kElemMqttPublish, kElemMqttPublishText,
                                    kElemMqttJsonPublish, kElemMqttJsonSubscribe};

int32_t sink_publish(MqttConnElem*, const char* topic, const char* payload) {
  return topic[0] == '\0' || payload[0] == '\0' ? -1 : 0;
}
int32_t sink_subscribe(MqttConnElem*, const char* topic) { return topic[0] != '\0' ? 1 : 0; }

MkBytes take(ByteCursor& c) {
  uint16_t n = 0;
  byte_cursor_u16le(c, &n);
  if (n > byte_cursor_left(c)) n = static_cast<uint16_t>(byte_cursor_left(c));
  MkBytes out(byte_cursor_here(c), byte_cursor_here(c) + n);
  byte_cursor_skip(c, n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteCursor c = byte_cursor_make(data, size);
  const MkBytes conn_settings = take(c);
  const MkBytes topic_settings = take(c);
  const std::string payload(reinterpret_cast<const char*>(byte_cursor_here(c)), byte_cursor_left(c));

  std::vector<MkTag> tags{mk_tag(kElemMqttConnection, kConn, 100, 0, conn_settings)};
  std::vector<MkLink> links;
  uint16_t id = 20;
  for (ElemCode type : kTopicTypes) {
    tags.push_back(mk_tag(type, id, 100, 0, topic_settings));
    links.push_back(mk_link(id, kConn, 1, id, 1));
    ++id;
  }
  MkBytes image = mk_project_image(MkProject{
      MkInfo{}, {mk_tag_list(tags), mk_link_list(links), mk_param_list({mk_param(1, 20, 1, kValueInt, 3)})}});
  elem_types_clear();
  elem_types_register_all();
  if (tag_network_build(ProjectImage{image.data(), static_cast<uint32_t>(image.size())}) != 0) {
    tag_network_free();
    return 0;
  }

  MqttConnElem* conn = mqtt_elem_conn_get(0);
  if (conn == nullptr) __builtin_trap();
  mqtt_elem_conn_get(0);
  conn->on_connected(conn, sink_publish, sink_subscribe);
  conn->publish_all(conn, 255);
  std::vector<TagHeader*> topics;
  for (uint16_t t = 20; t < id; ++t) topics.push_back(tag_find_in_parent(t, nullptr));
  uint32_t now = 100;
  for (TagHeader* t : topics) tag_run(t, now);
  for (TagHeader* t : topics) conn->on_message(mqtt_elem_as_topic(t), payload.c_str());
  mqtt_elem_find_sub(payload.c_str());

  // The group's copy of a received message waits in its element's slot: the
  // runs below take it, or the next registration frees it.
  MQTTString name{};
  name.lenstring = MQTTLenString{static_cast<int>(payload.size()), payload.data()};
  MqttMessage message{0, 0, 0, 0, const_cast<char*>(payload.data()), static_cast<uint32_t>(payload.size())};
  MqttMessageData received{&message, &name};
  mqtt_grp_message_arrived(&received);

  for (int i = 0; i < 3; ++i) {
    now += 700;
    tag_run(&conn->head, now);
    for (TagHeader* t : topics) tag_run(t, now);
  }
  conn->on_disconnected(conn);
  tag_network_free();
  // A fresh registration frees the prefixed topics of this build.
  elem_types_register_all();
  elem_types_clear();
  return 0;
}
