// The connection level: the list of broker connections, their socket
// callback, the network functions over the socket service and "MQTTTask".

#include <atomic>
#include <mutex>
#include <new>

#include "comm/mqtt/mqtt_client.h"
#include "core/log.h"

namespace {

struct MqttModule {
  OsList* connections = nullptr;  // of MqttConnection*, not owned by the list
  OsThread task = 0;
  OsBuffer sendbuf{};
};

MqttModule mqtt_mod;
// Wakes the callers that wait for an acknowledgement; made once, lives with
// the process like mutMQTTSock.
OsCond mqtt_acked;
std::once_flag mqtt_acked_once;
// Read without the lock: tells callers whether mutMQTTSock may be taken.
std::atomic<bool> mqtt_ready{false};

constexpr uint32_t kBufferStart = 5;
constexpr uint32_t kTaskPeriodMs = 100;

int32_t conn_index(const MqttConnection* connection) {
  if (!connection || !mqtt_mod.connections) return -1;
  return os_list_find(mqtt_mod.connections, connection, 0, 0, 0);
}

void reset_buffers(MqttConnection* connection) {
  os_buf_free(&mqtt_mod.sendbuf);
  os_buf_init(&mqtt_mod.sendbuf, kBufferStart);
  mqtt_read_reset(&connection->client);
}

// Takes the connection out of the list and frees it; answers its socket,
// which the caller closes once mutMQTTSock is released.
SocketRecord* conn_remove(int32_t index) {
  auto* connection =
      static_cast<MqttConnection*>(os_list_get(mqtt_mod.connections, static_cast<uint32_t>(index), nullptr));
  // The session is closed whether or not the DISCONNECT went out.
  if (connection->client.isconnected) (void)mqtt_disconnect(&connection->client);
  mqtt_client_free(&connection->client);
  (void)os_list_remove(mqtt_mod.connections, static_cast<uint32_t>(index));  // the caller found index
  SocketRecord* socket = connection->socket;
  os_buf_free(&connection->readbuf);
  delete connection;
  mqtt_ack_signal();
  return socket;
}

// A CONNECT whose CONNACK did not come within the command timeout: the
// socket is dropped and reconnects like after a refusal.
void connack_overdue(MqttConnection* connection) {
  MqttClient* c = &connection->client;
  if (!c->connect_pending || !os_countdown_expired(&c->connack_due)) return;
  c->connect_pending = 0;
  c->connack_rc = kMqttConnackNoAnswer;
  SocketRecord* socket = connection->network.socket;
  connection->network.socket = nullptr;
  sock_drop_connection(socket);
}

// Waits for the acknowledgement with mutMQTTSock released (held once by the
// caller): the socket events read it meanwhile. false when the session
// closed, the connection went away or no answer came in time; the answer
// that does not come closes the session.
[[nodiscard]] bool await_ack(MqttConnection* connection, uint8_t type, uint16_t id) {
  MqttClient* c = &connection->client;
  OsCountdown cd;
  os_countdown_start(c->command_timeout_ms, &cd);
  for (;;) {
    if (conn_index(connection) < 0 || !c->isconnected) return false;
    if (mqtt_ack_arrived(c, type, id)) return true;
    if (os_countdown_expired(&cd)) {
      mqtt_close_session(c);
      return false;
    }
    mqtt_ack_wait(os_countdown_left(&cd));
  }
}

void* mqtt_task(void*) {
  while (!os_event_wait(&evnCompletion, kTaskPeriodMs)) {
    OsMutexGuard g(&mutMQTTSock);
    for (uint32_t i = 0; i < os_list_count(mqtt_mod.connections); ++i) {
      auto* connection = static_cast<MqttConnection*>(os_list_get(mqtt_mod.connections, i, nullptr));
      if (!connection) continue;
      connack_overdue(connection);
      mqtt_keepalive(&connection->client);
    }
  }
  return nullptr;
}

}  // namespace

void mqtt_ack_signal() {
  if (mqtt_ready.load()) os_cond_broadcast(&mqtt_acked);
}

void mqtt_ack_wait(uint32_t ms) {
  // Bounded, so a missed wake-up costs a few milliseconds at most; the
  // callers look at the acknowledgements again whatever woke them.
  (void)os_cond_wait_ms(&mqtt_acked, &mutMQTTSock, ms < 20 ? ms : 20);
}

int32_t mqtt_init(int priority) {
  if (mqtt_ready.load()) return 0;
  // Cannot fail: a default condition on the monotonic clock.
  std::call_once(mqtt_acked_once, [] { (void)os_cond_init(&mqtt_acked); });
  OsMutexGuard g(&mutMQTTSock);
  mqtt_mod.connections = os_list_new(4, 4);
  if (!mqtt_mod.connections) return 0;
  os_buf_init(&mqtt_mod.sendbuf, kBufferStart);
  mqtt_mod.task = os_thread_start("MQTTTask", kOsStack512, priority, mqtt_task, nullptr);
  if (!mqtt_mod.task) {
    os_list_destroy(&mqtt_mod.connections);
    os_buf_free(&mqtt_mod.sendbuf);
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
  mqtt_ready.store(false);
  // mutMQTTSock is made at load and lives with the process: a late caller
  // or the flash thread's probe must never meet a destroyed mutex.
  os_mutex_unlock(&mutMQTTSock);
  return 1;
}

SocketConfig* mqtt_params(uint16_t port, const char* address, SocketConfig* config) {
  return sock_cfg_set_direct(kSockDirectData,
                             sock_cfg_init_addr(kSockClient, 2, port, address, mqtt_socket_event, nullptr, config));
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
  if (command_timeout_ms == 0) command_timeout_ms = kMqttDefaultCommandTimeoutMs;
  os_mutex_lock(&mutMQTTSock);
  if (!os_buf_init(&connection->readbuf, kBufferStart) ||
      !mqtt_client_init(&connection->client, &connection->network, command_timeout_ms,
                        &mqtt_mod.sendbuf, &connection->readbuf)) {
    os_mutex_unlock(&mutMQTTSock);
    os_buf_free(&connection->readbuf);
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
  os_buf_free(&connection->readbuf);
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

// Called without mutMQTTSock held: an acknowledgement is waited for with
// the lock released.
int32_t mqtt_conn_publish(MqttConnection* connection, const char* topic, MqttMessage* message) {
  if (!mqtt_ready.load() || !message) return 0;
  OsMutexGuard g(&mutMQTTSock);
  if (conn_index(connection) < 0 || !connection->client.isconnected) return 0;
  const int32_t id = mqtt_publish_send(&connection->client, topic, message);
  if (id < 0) return 0;
  if (message->qos == 0) return 1;
  const uint8_t ack = message->qos == 1 ? kMqttPuback : kMqttPubcomp;
  return await_ack(connection, ack, static_cast<uint16_t>(id)) ? 1 : 0;
}

int32_t mqtt_conn_subscribe(MqttConnection* connection, const char* filter, int32_t qos,
                            MqttMessageHandler handler) {
  if (!mqtt_ready.load()) return 0;
  OsMutexGuard g(&mutMQTTSock);
  if (conn_index(connection) < 0) return 0;
  MqttClient* c = &connection->client;
  const int32_t id = mqtt_subscribe_send(c, filter, qos);
  int32_t granted = 0x80;
  if (id < 0 || !await_ack(connection, kMqttSuback, static_cast<uint16_t>(id)) ||
      !mqtt_ack_arrived(c, kMqttSuback, static_cast<uint16_t>(id), &granted) || granted == 0x80)
    return 0;
  return mqtt_set_message_handler(c, filter, handler) == kMqttSuccess ? 1 : 0;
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

namespace {

// Held for one socket event. On the select thread (data of a session that
// is up) the lock is only tried: a task that is publishing holds it, and the
// event then goes to the event thread, as does everything of a session that
// is not up yet.
class EventLock {
 public:
  explicit EventLock(SocketRecord* socket) : direct_(sock_in_direct_callback()) {
    held_ = direct_ ? os_mutex_try_lock(&mutMQTTSock) != 0 : os_mutex_lock(&mutMQTTSock) != 0;
    if (!held_ && direct_) sock_defer_data(socket);
  }
  ~EventLock() {
    if (held_) os_mutex_unlock(&mutMQTTSock);
  }
  EventLock(const EventLock&) = delete;
  EventLock& operator=(const EventLock&) = delete;
  bool held() const { return held_; }
  bool direct() const { return direct_; }

 private:
  bool direct_;
  bool held_;
};

}  // namespace

void mqtt_socket_event(SocketRecord* socket, SocketEventInfo* info) {
  if (os_event_test(&evnCompletion) || !socket || !info || !mqtt_ready.load()) return;
  EventLock lock(socket);
  if (!lock.held()) return;
  // The user data is only trusted once it is found in the list: the
  // connection may have been destroyed while this event waited.
  auto* connection = static_cast<MqttConnection*>(socket->cfg.user_data);
  if (conn_index(connection) < 0) return;
  MqttClient* c = &connection->client;
  // Received values are taken where they arrive, which spares them a hop;
  // the CONNACK and what follows from it are the event thread's.
  if (lock.direct() && (info->event != kSockEvData || !c->isconnected || c->connect_pending)) {
    sock_defer_data(socket);
    return;
  }
  switch (info->event) {
    case kSockEvConnected:
      // CONNECT goes out here; its CONNACK comes as data like any packet.
      connection->network.socket = socket;
      mqtt_read_reset(c);
      if (mqtt_connect_start(c, &connection->options) != kMqttSuccess) {
        connection->network.socket = nullptr;
        sock_drop_connection(socket);
      }
      break;
    case kSockEvClosed:
      c->connect_pending = 0;
      mqtt_close_session(c);
      if (connection->notify) connection->notify(connection);
      connection->network.socket = nullptr;
      reset_buffers(connection);
      break;
    case kSockEvData: {
      // Whatever has arrived, without waiting: a packet that is not whole
      // yet stays in the connection's read buffer for the next event.
      const bool answering = c->connect_pending;
      int32_t rc = 0;
      int handled = 0;
      while (handled < kMqttPacketsPerEvent) {
        OsCountdown now;
        os_countdown_start(0, &now);
        rc = mqtt_cycle(c, &now);
        if (rc <= 0 || conn_index(connection) < 0) break;
        ++handled;
      }
      // A broker that keeps sending would otherwise stay first in the event
      // queue: the record is parked and its rest announced again 1 ms later
      // (or with its next bytes), after the other sockets had their turn.
      if (handled == kMqttPacketsPerEvent) {
        info->event = 0;
        info->value = 1;
      }
      if (answering && !c->connect_pending) {
        if (c->isconnected) {
          sock_set_tx_block_size(socket, 0);
          if (connection->notify) connection->notify(connection);
        } else {
          connection->network.socket = nullptr;
          sock_drop_connection(socket);
        }
      } else if (rc < 0 && !c->isconnected && connection->network.socket) {
        // A broken packet before the CONNACK: the stream is out of step.
        c->connect_pending = 0;
        connection->network.socket = nullptr;
        sock_drop_connection(socket);
      }
      break;
    }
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
