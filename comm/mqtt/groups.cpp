// The MQTT groups: connect options and a socket from each connection
// element, and the road between the client's threads and the execution
// tasks (invokes 101, 103, 104 and 105).

#include "comm/mqtt/groups.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/exsys.h"
#include "core/log.h"
#include "platform/os_thread.h"

namespace {

// What a group owns besides its connection: the will topic with the root in
// front, which the connect options point at for the whole session.
struct MqttGroup {
  MqttConnElem* conn;
  char* will_topic;
};

MqttGroup* g_groups = nullptr;
uint16_t g_group_count = 0;
// The element whose connection is being created, under mutMQTTSock: its
// first event may come before the creator has written the connection's owner.
MqttConnElem* g_creating = nullptr;

bool is_empty(const char* text) { return text == nullptr || text[0] == '\0'; }
int group_id(const MqttConnElem* conn) { return int{conn->head.id}; }
bool logging(const MqttConnElem* conn) { return conn->log.load() != 0; }

// The root followed by the text, on the heap; none when either is empty.
char* text_join(const char* root, const char* text) {
  if (is_empty(root) || is_empty(text)) return nullptr;
  const size_t a = std::strlen(root);
  const size_t b = std::strlen(text);
  auto* joined = static_cast<char*>(std::malloc(a + b + 1));
  if (joined == nullptr) return nullptr;
  std::memcpy(joined, root, a);
  std::memcpy(joined + a, text, b + 1);
  return joined;
}

// A NUL-terminated heap copy of n bytes.
char* text_copy(const void* data, size_t n) {
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) return nullptr;
  if (n > 0) std::memcpy(copy, data, n);
  copy[n] = '\0';
  return copy;
}

MQTTPacket_connectData connect_options(const MqttConnElem* conn, MqttGroup* group) {
  MQTTPacket_connectData o = MQTTPacket_connectData_initializer;
  o.MQTTVersion = 3;
  o.clientID.cstring = conn->client_id;
  // The kit sends a user name or password whenever a pointer is set, so an
  // empty one stays unset: a project without credentials logs in without.
  o.username.cstring = is_empty(conn->user_name) ? nullptr : conn->user_name;
  o.password.cstring = is_empty(conn->password) ? nullptr : conn->password;
  o.keepAliveInterval = conn->keep_alive;
  o.cleansession = 0;
  group->will_topic = text_join(conn->topic_root, conn->will_topic);
  const char* will = group->will_topic != nullptr ? group->will_topic : conn->will_topic;
  o.willFlag = is_empty(will) ? 0 : 1;
  if (o.willFlag) {
    o.will.topicName.cstring = will;
    o.will.message.cstring = conn->will_message;
    o.will.qos = 0;
    o.will.retained = 0;
  }
  return o;
}

// Answers false when the TLS setting cannot be honoured: such a group is
// never opened, not even as plain TCP.
[[nodiscard]] bool tls_make(const MqttConnElem* conn, SocketTls* tls) {
  *tls = SocketTls{};
  if (conn->cert_length > 0)
    (void)sock_tls_client_ctx_mem(conn->tls_version, conn->cert, conn->cert_length, tls);  // ctx is looked at
  if (tls->ctx == nullptr) {
    dbg_printf("ERROR ACTIVATE SA cert for group id:%d\n", group_id(conn));
    return false;
  }
  dbg_printf("ACTIVATED SA cert for group id:%d\n", group_id(conn));
  return true;
}

void group_start(MqttGroup* group) {
  MqttConnElem* conn = group->conn;
  const MQTTPacket_connectData options = connect_options(conn, group);
  SocketTls tls{};
  const bool secure = conn->tls_version != 0;
  if (secure && !tls_make(conn, &tls)) return;
  SocketConfig cfg;
  if (mqtt_params(conn->port, conn->host, &cfg) == nullptr) {
    if (secure) sock_tls_free(&tls, kSockClient);
    dbg_printf("Error create MQTT socket on group id:%d.\n", group_id(conn));
    return;
  }
  {
    OsMutexGuard lock(&mutMQTTSock);
    g_creating = conn;
  }
  uint32_t timeout = conn->command_timeout;
  if (timeout == 0) {
    timeout = kMqttDefaultCommandTimeoutMs;
    dbg_printf("MQTT command timeout 0 on group id:%d: %u ms used\n", group_id(conn), unsigned{timeout});
  }
  // The creation gives the TLS part to the socket, or frees it on failure.
  MqttConnection* connection =
      mqtt_conn_create(&cfg, secure ? &tls : nullptr, &options, mqtt_grp_connection_changed, timeout);
  {
    OsMutexGuard lock(&mutMQTTSock);
    g_creating = nullptr;
    if (connection != nullptr) {
      connection->owner = conn;
      conn->connection.store(connection);
    }
  }
  if (connection == nullptr) {
    dbg_printf("Error create MQTT socket on group id:%d.\n", group_id(conn));
    return;
  }
  dbg_printf("Starting MQTT on group id:%d...\n", group_id(conn));
}

// The element of a connection; the first event of a connection still being
// created finds it through g_creating. Runs with mutMQTTSock held.
MqttConnElem* owner_of(MqttConnection* connection) {
  if (connection->owner == nullptr && g_creating != nullptr) {
    connection->owner = g_creating;
    g_creating->connection.store(connection);
  }
  return static_cast<MqttConnElem*>(connection->owner);
}

// None of these events carries a payload, and a refused post is logged there.
void post(uint8_t task, uint8_t code, const MqttGroupEvent& event) {
  (void)exsys_invoke(task, code, sizeof(event), &event, mqtt_grp_exsys_event);
}

}  // namespace

void mqtt_grp_start_all() {
  // Without the client every group's create fails, and each logs it.
  (void)mqtt_init(os_prio_normal());
  const uint16_t n = mqtt_elem_count();
  g_groups = n > 0 ? new (std::nothrow) MqttGroup[n]{} : nullptr;
  g_group_count = g_groups != nullptr ? n : 0;
  // Every topic gets its root before the first connection can deliver a
  // message: the lookup walks the topics of all connections.
  for (uint16_t i = 0; i < g_group_count; ++i) g_groups[i] = MqttGroup{mqtt_elem_conn_get(i), nullptr};
  for (uint16_t i = 0; i < g_group_count; ++i) {
    MqttConnElem* conn = g_groups[i].conn;
    if (conn == nullptr) continue;
    // The session may come up before the element's first run: the lines
    // written when logging must not depend on which comes first.
    mqtt_conn_log_preset(conn);
    // A broker closes the session at a wildcard in a PUBLISH topic, which
    // would cut off every other element of the connection.
    mqtt_conn_refuse_topics(conn, mqtt_topic_publishable);
    group_start(&g_groups[i]);
  }
}

void mqtt_grp_stop_all() {
  for (uint16_t i = 0; i < g_group_count; ++i) {
    MqttConnElem* conn = g_groups[i].conn;
    if (conn == nullptr) continue;
    if (logging(conn)) dbg_printf("Closing Socket MQTT Grp id: %d...\n", group_id(conn));
    // 0: the client has dropped it already.
    if (MqttConnection* connection = conn->connection.load()) (void)mqtt_conn_destroy(connection);
    if (logging(conn)) dbg_printf("Close Socket MQTT Grp id: %d\n", group_id(conn));
    conn->connection.store(nullptr);
    conn->publish.store(nullptr);
    std::free(g_groups[i].will_topic);
  }
  delete[] g_groups;
  g_groups = nullptr;
  g_group_count = 0;
  dbg_printf("Stopping MQTT...\n");
  (void)mqtt_deinit();  // 0: it never started
  dbg_printf("Stop MQTT.\n");
}

void mqtt_grp_connection_changed(MqttConnection* connection) {
  if (os_event_test(&evnCompletion) || connection == nullptr) return;
  OsMutexGuard lock(&mutMQTTSock);
  MqttConnElem* conn = owner_of(connection);
  if (conn == nullptr) return;
  const int id = group_id(conn);
  if (mqtt_conn_is_connected(connection)) {
    if (logging(conn)) dbg_printf("MQTT client on group id:%d connected\n", id);
    post(conn->head.task, kInvokeMqttConnected,
         MqttGroupEvent{mqtt_grp_publish, mqtt_grp_subscribe, nullptr, conn, nullptr});
    post(kExsysAllTasks, kInvokeMqttPublish, MqttGroupEvent{nullptr, nullptr, nullptr, conn, nullptr});
    if (logging(conn)) dbg_printf("MQTT client on group id:%d ready\n", id);
  } else {
    // Why a connect ended without a session, whatever the log flag.
    const int32_t rc = connection->client.connack_rc;
    if (rc > 0)
      dbg_printf("MQTT broker refused group id:%d: return code %d, %s\n", id, int{rc}, mqtt_connack_text(rc));
    else if (rc == kMqttConnackNoAnswer)
      dbg_printf("MQTT broker did not answer CONNECT of group id:%d within %u ms\n", id,
                 unsigned{connection->client.command_timeout_ms});
    connection->client.connack_rc = kMqttFailure;
    if (logging(conn)) dbg_printf("MQTT client on group id:%d disconnected\n", id);
    post(conn->head.task, kInvokeMqttDisconnected, MqttGroupEvent{nullptr, nullptr, nullptr, conn, nullptr});
  }
}

void mqtt_grp_message_arrived(MqttMessageData* data) {
  if (os_event_test(&evnCompletion) || data == nullptr || data->topicName == nullptr || data->message == nullptr)
    return;
  const MQTTString* name = data->topicName;
  const char* topic_bytes = name->lenstring.data != nullptr ? name->lenstring.data : name->cstring;
  size_t topic_len = 0;
  if (name->lenstring.data != nullptr)
    topic_len = static_cast<uint16_t>(name->lenstring.len > 0 ? name->lenstring.len : 0);
  else if (name->cstring != nullptr)
    topic_len = std::strlen(name->cstring);
  const MqttMessage* m = data->message;
  // The whole payload: the client has read all of it, and a cut text would
  // be taken for a different value.
  const size_t payload_len = m->payload != nullptr ? m->payloadlen : 0;
  char* topic = text_copy(topic_bytes, topic_len);
  char* payload = text_copy(m->payload, payload_len);
  MqttTopicElem* sub = topic != nullptr ? mqtt_elem_find_sub(topic) : nullptr;
  std::free(topic);
  if (sub == nullptr || payload == nullptr) {
    std::free(payload);
    return;
  }
  // Into the element's latest-value slot rather than its task's queue: a
  // burst keeps its newest value, and a flood on one connection cannot
  // crowd out the messages of another.
  if (!mqtt_topic_offer(sub, payload)) return;
  // The wake lets the value out before the next pass.
  const MqttGroupEvent wake{nullptr, nullptr, nullptr, nullptr, sub};
  if (exsys_invoke(sub->head.task, kInvokeMqttMessage, sizeof(wake), &wake, mqtt_grp_exsys_event) == 0)
    mqtt_topic_wake_lost(sub);
}

uint8_t mqtt_grp_exsys_event(uint8_t task, uint8_t code, uint32_t size, void* data) {
  if (data == nullptr || size != sizeof(MqttGroupEvent)) return 255;
  MqttGroupEvent event;
  std::memcpy(&event, data, sizeof(event));
  MqttConnElem* conn = event.conn;
  switch (code) {
    case kInvokeMqttMessage:
      // The payload waits in the element's slot.
      if (event.topic != nullptr) mqtt_topic_react(event.topic, os_tick_get());
      break;
    case kInvokeMqttPublish:
      if (conn != nullptr && conn->publish_all) conn->publish_all(conn, task);
      break;
    case kInvokeMqttConnected:
      if (conn != nullptr && conn->on_connected) conn->on_connected(conn, event.publish, event.subscribe);
      break;
    case kInvokeMqttDisconnected:
      if (conn != nullptr && conn->on_disconnected) conn->on_disconnected(conn);
      break;
    default:
      break;
  }
  return 0;
}

int32_t mqtt_grp_publish(MqttConnElem* conn, const char* topic, const char* payload) {
  if (os_event_test(&evnCompletion)) return 1;
  if (conn == nullptr) return -1;
  if (is_empty(topic) || is_empty(payload)) {
    dbg_printf("Empty topic name or data on public to group id:%d\n", group_id(conn));
    return 0;
  }
  MqttMessage message{0, 1, 0, 0, const_cast<char*>(payload), static_cast<uint32_t>(std::strlen(payload))};
  if (logging(conn)) dbg_printf("Sending topic: %s; Data: %s\n", topic, payload);
  MqttConnection* connection = conn->connection.load();
  if (connection == nullptr) return -1;
  return mqtt_conn_publish(connection, topic, &message) == 1 ? 0 : -1;
}

int32_t mqtt_grp_subscribe(MqttConnElem* conn, const char* topic) {
  if (conn == nullptr) return 0;
  if (is_empty(topic)) {
    dbg_printf("Empty topic name on subscribe to group id:%d\n", group_id(conn));
    return 0;
  }
  MqttConnection* connection = conn->connection.load();
  const int32_t rc =
      connection != nullptr ? mqtt_conn_subscribe(connection, topic, 0, mqtt_grp_message_arrived) : 0;
  if (logging(conn)) dbg_printf("Subscribe topic %s result %d\n", topic, rc == 1 ? 1 : 0);
  return rc == 1 ? 1 : 0;
}
