#pragma once

// The MQTT element family: the connection (104) that anchors a group, its
// topic elements on output 1 (subscribe 1, publish a value 2, publish a text
// 110, publish JSON 133, receive JSON 135), the hooks that the group code
// runs inside the execution tasks and the queries through which it finds the
// elements. The family knows nothing of the client: the group hands it its
// publish and subscribe functions.

#include <atomic>
#include <cstdint>

#include "core/tag_model.h"
#include "core/value.h"
#include "platform/os_time.h"

// Topic element kinds.
constexpr uint8_t kMqttKindPublish = 0;
constexpr uint8_t kMqttKindSubscribe = 1;

// Send hook answers.
constexpr uint8_t kMqttSent = 0;
constexpr uint8_t kMqttNotNow = 255;

// Publish-value modes.
enum MqttPublishMode : uint8_t {
  kMqttModeValue = 0,
  kMqttModeQuality = 1,
  kMqttModeLocalTime = 2,
  kMqttModeJson = 3,
};

// Subscribe data types (the Value types bool to unsigned).
constexpr uint8_t kMqttDataTypeMax = kValueUint;

struct MqttConnection;
struct MqttConnElem;
struct MqttTopicElem;

// Given by the group, called from the publishing element's task: 0 sent.
using MqttPublishFn = int32_t (*)(MqttConnElem* conn, const char* topic, const char* payload);
// Given by the group, called from the connection's task: 1 subscribed.
using MqttSubscribeFn = int32_t (*)(MqttConnElem* conn, const char* topic);

using MqttPublishAllHook = void (*)(MqttConnElem* conn, uint8_t task);
using MqttOnMessageHook = void (*)(MqttTopicElem* topic, const char* payload);
using MqttOnConnectedHook = void (*)(MqttConnElem* conn, MqttPublishFn publish, MqttSubscribeFn subscribe);
using MqttOnDisconnectedHook = void (*)(MqttConnElem* conn);

using MqttSendHook = uint8_t (*)(MqttTopicElem* topic);
using MqttReceiveHook = void (*)(MqttTopicElem* topic, const char* text);

// Record of type 104, from offset 6:
//   text host; u16 port; text client id; text user name; text password;
//   u16 keep-alive s; u16 command timeout ms; u8 TLS version code;
//   u16 certificate length n, n bytes PEM; text will topic;
//   text will message; text topic root
struct MqttConnElem {
  TagHeader head;
  const char* host;
  uint16_t port;
  const char* client_id;
  const char* user_name;
  const char* password;
  uint16_t keep_alive;       // s
  uint16_t command_timeout;  // ms
  uint8_t tls_version;
  uint16_t cert_length;
  const uint8_t* cert;  // in place inside the image, none when the length is 0
  const char* will_topic;
  const char* will_message;
  // Written by the group start; read by the publish function in every task.
  std::atomic<MqttConnection*> connection;
  MqttPublishAllHook publish_all;
  MqttOnMessageHook on_message;
  MqttOnConnectedHook on_connected;
  MqttOnDisconnectedHook on_disconnected;
  // Set while connected; publishing elements of other tasks read it unlocked.
  std::atomic<MqttPublishFn> publish;
  // Read by the client's threads to decide on their log lines.
  std::atomic<uint8_t> log;
  const char* topic_root;
  uint8_t topics_prefixed;  // the root is put in front of the topics once
};

// Per type, after the common topic fields.
struct MqttSubPart {  // 1
  uint8_t data_type;
  Value received;
  uint16_t timeout;  // ms, 0 none
  uint8_t write_back;
};
struct MqttPubPart {  // 2
  uint8_t mode;
  Value latest;
  OsTimeVal stamp;
};
struct MqttTextPart {  // 110
  const char* first;   // sent for a switch value of 0
  const char* second;  // sent for a value not 0
};
struct MqttJsonPubPart {  // 133
  uint32_t build_time;  // of the last document published
};

// Records of types 1, 2, 110, 133 and 135 begin with a text topic; then
//   1:   u8 data type; u16 timeout ms; u8 write-back flag
//   2:   u8 mode
//   110: text first text; text second text
struct MqttTopicElem {
  TagHeader head;
  const char* topic;
  uint8_t pending;  // publishing: something waits to be sent; subscribing: a value waits for exec
  uint8_t kind;
  union {
    MqttSendHook send;
    MqttReceiveHook receive;
  } hook;
  union {
    MqttSubPart sub;
    MqttPubPart pub;
    MqttTextPart text;
    MqttJsonPubPart json;
  } part;
  uint8_t topic_on_heap;  // the prefixed topic is the family's to free
  // Subscribing: the latest received payload (a heap text) that the
  // element's task has not taken yet. The client's thread swaps a newer one
  // in and frees the older; the task takes it at its wake or its next run.
  // So a burst never loses its last value, and no queue fills up.
  std::atomic<char*> latest_text;
  // Subscribing: 1 while a wake of the element's task is on its way, so a
  // burst posts one wake, not one per message.
  std::atomic<uint8_t> wake;
  // Publishing: the topic cannot be published ('+', '#' or empty); set by
  // the group start while the task may already run, after which the
  // element sends nothing.
  std::atomic<uint8_t> topic_refused;
};

// ---- registration ----

// Registers 1, 2, 104 and 110.
void elem_mqtt_register();
// Registers 133 and 135.
void elem_mqtt_json_register();

// ---- received values ----

// Hands a received payload (a heap text) to a subscribing element: it
// replaces one the task has not taken yet. Any thread. Answers true when
// the caller is to wake the element's task for it (mqtt_topic_react); when
// that wake cannot be posted, mqtt_topic_wake_lost.
bool mqtt_topic_offer(MqttTopicElem* topic, char* payload);
void mqtt_topic_wake_lost(MqttTopicElem* topic);
// The wake, on the element's task between its passes: a value subscribe
// element takes its value now, and the publish elements of the same task
// that it feeds directly send it now, rather than a pass later.
void mqtt_topic_react(MqttTopicElem* topic, uint32_t now);

// ---- queries ----

uint16_t mqtt_elem_count();
// Connection n in bind order, none past the end. The first get of a
// connection puts its topic root in front of its topic elements' topics.
MqttConnElem* mqtt_elem_conn_get(uint16_t n);
// The first subscribing element on a connection's output 1 whose full topic
// is the text; none otherwise.
MqttTopicElem* mqtt_elem_find_sub(const char* topic);
TagHeader* tag_input1_source(const TagHeader* tag);
// The log flag as the connection's first run will set it, for the group
// start: parameter 1 when in2 is unconnected. With in2 linked the flag
// comes from another element, known only once the task runs.
void mqtt_conn_log_preset(MqttConnElem* conn);
// Marks every publishing element of the connection whose (full) topic the
// check refuses, logs it once, and answers how many there were.
uint16_t mqtt_conn_refuse_topics(MqttConnElem* conn, uint8_t (*publishable)(const char* topic));
// The tag as a connection or topic element of this family, none otherwise.
MqttConnElem* mqtt_elem_as_conn(TagHeader* tag);
MqttTopicElem* mqtt_elem_as_topic(TagHeader* tag);
