#pragma once

// The MQTT groups: one client connection per connection element. The
// client's threads never touch tags: what happens on a connection is posted
// to the element's execution task (exsys_invoke), which runs the element's
// hooks; the elements publish and subscribe through the two functions that
// the group hands to the connection element.

#include <cstdint>

#include "comm/mqtt/mqtt_client.h"
#include "elements/mqtt.h"

// The data of every invoke of the groups; exsys_invoke copies the record,
// and the payload copy belongs to the invoke: its handler frees it.
struct MqttGroupEvent {
  MqttPublishFn publish;
  MqttSubscribeFn subscribe;
  char* payload;  // heap copy, NUL-terminated
  MqttConnElem* conn;
  MqttTopicElem* topic;
};

// Called once by the system start after the execution tasks run, and by
// the orderly stop after they have stopped; neither with a project file.
void mqtt_grp_start_all();
void mqtt_grp_stop_all();

void mqtt_grp_connection_changed(MqttConnection* connection);
void mqtt_grp_message_arrived(MqttMessageData* data);
// The invoke handler (data is a MqttGroupEvent): 0, or 255 without data.
[[nodiscard]] uint8_t mqtt_grp_exsys_event(uint8_t task, uint8_t code, uint32_t size, void* data);

[[nodiscard]] int32_t mqtt_grp_publish(MqttConnElem* conn, const char* topic, const char* payload);
[[nodiscard]] int32_t mqtt_grp_subscribe(MqttConnElem* conn, const char* topic);
