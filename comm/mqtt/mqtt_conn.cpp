// The connection level: the list of broker connections, their socket
// callback, the network functions over the socket service and "MQTTTask".

#include <atomic>
#include <new>

#include "comm/mqtt/mqtt_client.h"
#include "core/log.h"

namespace {

struct MqttModule {
  OsList* connections = nullptr;  // of MqttConnection*, not owned by the list
  OsThread task = 0;
  OsBuffer sendbuf{};
  OsBuffer readbuf{};
};

MqttModule mqtt_mod;
// Read without the lock: tells callers whether mutMQTTSock may be taken.
std::atomic<bool> mqtt_ready{false};

constexpr uint32_t kBufferStart = 5;
constexpr uint32_t kTaskPeriodMs = 100;

int32_t conn_index(const MqttConnection* connection) {
  if (!connection || !mqtt_mod.connections) return -1;
  return os_list_find(mqtt_mod.connections, connection, 0, 0, 0);
}

void reset_buffers() {
  os_buf_free(&mqtt_mod.sendbuf);
  os_buf_free(&mqtt_mod.readbuf);
  os_buf_init(&mqtt_mod.sendbuf, kBufferStart);
  os_buf_init(&mqtt_mod.readbuf, kBufferStart);
}

// Takes the connection out of the list and frees it; answers its socket,
// which the caller closes once mutMQTTSock is released.
SocketRecord* conn_remove(int32_t index) {
  auto* connection =
      static_cast<MqttConnection*>(os_list_get(mqtt_mod.connections, static_cast<uint32_t>(index), nullptr));
  if (connection->client.isconnected) mqtt_disconnect(&connection->client);
  mqtt_client_free(&connection->client);
  os_list_remove(mqtt_mod.connections, static_cast<uint32_t>(index));
  SocketRecord* socket = connection->socket;
  delete connection;
  return socket;
}

void* mqtt_task(void*) {
  while (!os_event_wait(&evnCompletion, kTaskPeriodMs)) {
    OsMutexGuard g(&mutMQTTSock);
    for (uint32_t i = 0; i < os_list_count(mqtt_mod.connections); ++i) {
      auto* connection = static_cast<MqttConnection*>(os_list_get(mqtt_mod.connections, i, nullptr));
      if (connection) mqtt_keepalive(&connection->client);
    }
  }
  return nullptr;
}

}  // namespace

int32_t mqtt_init(int priority) {
  if (mqtt_ready.load()) return 0;
  OsMutexGuard g(&mutMQTTSock);
  mqtt_mod.connections = os_list_new(4, 4);
  if (!mqtt_mod.connections) return 0;
  os_buf_init(&mqtt_mod.sendbuf, kBufferStart);
  os_buf_init(&mqtt_mod.readbuf, kBufferStart);
  mqtt_mod.task = os_thread_start("MQTTTask", kOsStack512, priority, mqtt_task, nullptr);
  if (!mqtt_mod.task) {
    os_list_destroy(&mqtt_mod.connections);
    os_buf_free(&mqtt_mod.sendbuf);
    os_buf_free(&mqtt_mod.readbuf);
    return 0;
  }
  mqtt_ready.store(true);
  return 1;
}

int32_t mqtt_deinit() {
  if (!mqtt_ready.load()) return 0;
  // The thread takes mutMQTTSock on every pass: join without it. A joined
  // thread is gone, so it is not cancelled afterwards.
  if (mqtt_mod.task) os_thread_join(mqtt_mod.task);
  mqtt_mod.task = 0;
  os_mutex_lock(&mutMQTTSock);
  while (os_list_count(mqtt_mod.connections)) {
    SocketRecord* socket = conn_remove(0);
    // sock_close takes mutexCallCB, which comes before mutMQTTSock.
    os_mutex_unlock(&mutMQTTSock);
    sock_close(socket);
    os_mutex_lock(&mutMQTTSock);
  }
  os_list_destroy(&mqtt_mod.connections);
  os_buf_free(&mqtt_mod.sendbuf);
  os_buf_free(&mqtt_mod.readbuf);
  mqtt_ready.store(false);
  // mutMQTTSock is made at load and lives with the process: a late caller
  // or the flash thread's probe must never meet a destroyed mutex.
  os_mutex_unlock(&mutMQTTSock);
  return 1;
}

SocketConfig* mqtt_params(uint16_t port, const char* address, SocketConfig* config) {
  return sock_cfg_init_addr(kSockClient, 2, port, address, mqtt_socket_event, nullptr, config);
}

MqttConnection* mqtt_conn_create(SocketConfig* config, SocketTls* tls,
                                 const MQTTPacket_connectData* options, MqttNotify notify,
                                 uint32_t command_timeout_ms) {
  auto drop_tls = [tls] {
    if (tls) sock_tls_free(tls, kSockClient);
  };
  if (!config || !options || !mqtt_ready.load()) {
    drop_tls();
    return nullptr;
  }
  auto* connection = new (std::nothrow) MqttConnection{};
  if (!connection) {
    drop_tls();
    return nullptr;
  }
  config->user_data = connection;
  connection->options = *options;
  connection->network = MqttNetwork{.socket = nullptr, .mqttread = mqtt_net_read, .mqttwrite = mqtt_net_write};
  connection->notify = notify;
  os_mutex_lock(&mutMQTTSock);
  if (!mqtt_client_init(&connection->client, &connection->network, command_timeout_ms,
                        &mqtt_mod.sendbuf, &mqtt_mod.readbuf)) {
    os_mutex_unlock(&mutMQTTSock);
    delete connection;
    drop_tls();
    return nullptr;
  }
  // Events for the socket wait on mutMQTTSock until the connection is listed.
  connection->socket = sock_open(config, tls);
  if (connection->socket && os_list_append(mqtt_mod.connections, connection, 0) >= 0) {
    os_mutex_unlock(&mutMQTTSock);
    return connection;
  }
  SocketRecord* socket = connection->socket;
  mqtt_client_free(&connection->client);
  delete connection;
  // sock_close takes mutexCallCB, which comes before mutMQTTSock.
  os_mutex_unlock(&mutMQTTSock);
  if (socket) sock_close(socket);
  return nullptr;
}

int32_t mqtt_conn_destroy(MqttConnection* connection) {
  if (!mqtt_ready.load()) return 0;
  SocketRecord* socket;
  {
    OsMutexGuard g(&mutMQTTSock);
    const int32_t index = conn_index(connection);
    if (index < 0) return 0;
    socket = conn_remove(index);
  }
  // An event already queued for the socket finds the connection gone.
  sock_close(socket);
  return 1;
}

int32_t mqtt_conn_is_connected(MqttConnection* connection) {
  if (!mqtt_ready.load()) return 0;
  OsMutexGuard g(&mutMQTTSock);
  return conn_index(connection) >= 0 && connection->client.isconnected ? 1 : 0;
}

int32_t mqtt_conn_publish(MqttConnection* connection, const char* topic, MqttMessage* message) {
  if (!mqtt_ready.load()) return 0;
  OsMutexGuard g(&mutMQTTSock);
  if (conn_index(connection) < 0 || !connection->client.isconnected) return 0;
  return mqtt_publish(&connection->client, topic, message) == kMqttSuccess ? 1 : 0;
}

int32_t mqtt_conn_subscribe(MqttConnection* connection, const char* filter, int32_t qos,
                            MqttMessageHandler handler) {
  if (!mqtt_ready.load()) return 0;
  OsMutexGuard g(&mutMQTTSock);
  if (conn_index(connection) < 0) return 0;
  return mqtt_subscribe(&connection->client, filter, qos, handler) == kMqttSuccess ? 1 : 0;
}

int32_t mqtt_lock_check(OsCountdown* countdown) {
  if (!mqtt_ready.load()) return 0;
  if (os_mutex_lock_timed(&mutMQTTSock, os_countdown_left(countdown))) {
    os_mutex_unlock(&mutMQTTSock);
    return 0;
  }
  if (dbg_error_on()) dbg_printf("Error: bloked \"mutMQTTSock\"\n");
  return 1;
}

void mqtt_socket_event(SocketRecord* socket, SocketEventInfo* info) {
  if (os_event_test(&evnCompletion) || !socket || !info || !mqtt_ready.load()) return;
  OsMutexGuard g(&mutMQTTSock);
  // The user data is only trusted once it is found in the list: the
  // connection may have been destroyed while this event waited.
  auto* connection = static_cast<MqttConnection*>(socket->cfg.user_data);
  if (conn_index(connection) < 0) return;
  switch (info->event) {
    case kSockEvConnected:
      connection->network.socket = socket;
      if (mqtt_connect(&connection->client, &connection->options) != kMqttSuccess) {
        sock_drop_connection(socket);
        connection->network.socket = nullptr;
        break;
      }
      sock_set_tx_block_size(socket, 0);
      if (connection->notify) connection->notify(connection);
      break;
    case kSockEvClosed:
      mqtt_close_session(&connection->client);
      if (connection->notify) connection->notify(connection);
      connection->network.socket = nullptr;
      reset_buffers();
      break;
    case kSockEvData:
      mqtt_yield(&connection->client, 0);
      break;
    default:
      break;
  }
}

int32_t mqtt_net_write(MqttNetwork* network, const uint8_t* buffer, int32_t length,
                       uint32_t timeout_ms) {
  if (!network || !network->socket || length < 0) return -1;
  OsCountdown cd;
  os_countdown_start(timeout_ms, &cd);
  int32_t sent = 0;
  do {
    const int32_t rc = sock_send(network->socket, buffer + sent, static_cast<uint32_t>(length - sent));
    if (rc < 0) return rc;
    sent += rc;
    if (sent >= length) break;
    // The socket's send space is full: let the peer drain it.
    if (rc == 0) os_sleep_ms(1);
  } while (!os_countdown_expired(&cd));
  return sent;
}

int32_t mqtt_net_read(MqttNetwork* network, uint8_t* buffer, int32_t length, uint32_t timeout_ms) {
  if (!network || !network->socket || length < 0) return -1;
  OsCountdown cd;
  os_countdown_start(timeout_ms, &cd);
  int32_t got = 0;
  do {
    const int32_t rc = sock_recv_bytes(network->socket, buffer + got,
                                       static_cast<uint32_t>(length - got), os_countdown_left(&cd));
    if (rc < 0) return rc;
    got += rc;
    // A closed queue answers 0 at once: do not spin on it.
    if (rc == 0 && got < length && !os_countdown_expired(&cd)) os_sleep_ms(1);
  } while (got < length && !os_countdown_expired(&cd));
  return got;
}
