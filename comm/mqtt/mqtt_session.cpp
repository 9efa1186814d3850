// The session level: CONNECT, SUBSCRIBE, PUBLISH and DISCONNECT, reading and
// handling one packet at a time, and the keep-alive check. Every function
// takes mutMQTTSock (recursive, so callers that already hold it may call in).

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "comm/mqtt/mqtt_client.h"

namespace {

// Ids run 1..65535; 0 is not a valid packet id.
uint16_t next_packet_id(MqttClient* c) {
  c->next_packetid = c->next_packetid >= 65535 ? 1 : c->next_packetid + 1;
  return static_cast<uint16_t>(c->next_packetid);
}

uint32_t keepalive_ms(const MqttClient* c) { return c->keepAliveInterval * 1000u; }

[[nodiscard]] int32_t net_read(MqttClient* c, uint8_t* buffer, int32_t length, OsCountdown* countdown) {
  if (!c->ipstack || !c->ipstack->mqttread) return kMqttFailure;
  return c->ipstack->mqttread(c->ipstack, buffer, length, os_countdown_left(countdown));
}

// The read buffer always has room for a header and a 4-byte length.
[[nodiscard]] bool read_buffer_ready(OsBuffer* rb) {
  if (!rb) return false;
  if (rb->capacity >= 5 && rb->data) return true;
  return os_buf_set(rb, nullptr, 5) && rb->data;
}

// Writes a 4-byte acknowledgement (PUBACK, PUBREC, PUBREL, PUBCOMP). It gets
// a countdown of its own: the cycle that triggers it often runs with 0 ms.
[[nodiscard]] int32_t send_ack(MqttClient* c, uint8_t type, uint16_t id) {
  if (!os_buf_set(c->sendbuf, nullptr, 4) || !c->sendbuf->data) return kMqttFailure;
  const int n = MQTTSerialize_ack(c->sendbuf->data, 4, type, 0, id);
  if (n <= 0) return kMqttFailure;
  OsCountdown cd;
  os_countdown_start(c->command_timeout_ms, &cd);
  return mqtt_send_packet(c, static_cast<uint32_t>(n), &cd);
}

[[nodiscard]] int32_t fail_closed(MqttClient* c, int32_t rc) {
  mqtt_close_session(c);
  return rc;
}

void deliver(MqttClient* c, MQTTString* topic, MqttMessage* message) {
  MqttMessageData data{message, topic};
  bool called = false;
  // By index, re-reading the count: a handler may change the list.
  for (uint32_t i = 0; i < os_list_count(c->handlers); ++i) {
    auto* h = static_cast<MqttHandler*>(os_list_get(c->handlers, i, nullptr));
    if (!h || !h->topicFilter || !h->fp) continue;
    const MqttMessageHandler fp = h->fp;
    if (mqtt_topic_matches(h->topicFilter, topic)) {
      fp(&data);
      called = true;
    }
  }
  if (!called && c->defaultMessageHandler) c->defaultMessageHandler(&data);
}

// PUBLISH from the broker: deliver, then acknowledge by QoS.
[[nodiscard]] int32_t handle_publish(MqttClient* c, const uint8_t* packet, int32_t len) {
  if (((packet[0] >> 1) & 3) == 3) return fail_closed(c, kMqttFailure);
  MqttMessage msg{};
  MQTTString topic = MQTTString_initializer;
  const unsigned char* payload = nullptr;
  int payloadlen = 0;
  int qos = 0;
  if (MQTTDeserialize_publish(&msg.dup, &qos, &msg.retained, &msg.id, &topic, &payload,
                              &payloadlen, packet, len) != 1)
    return kMqttPublish;
  msg.qos = qos;
  msg.payload = const_cast<unsigned char*>(payload);
  msg.payloadlen = static_cast<uint32_t>(payloadlen);
  deliver(c, &topic, &msg);
  int32_t rc = kMqttSuccess;
  if (qos == 1)
    rc = send_ack(c, kMqttPuback, msg.id);
  else if (qos == 2)
    rc = send_ack(c, kMqttPubrec, msg.id);
  return rc == kMqttSuccess ? kMqttPublish : fail_closed(c, kMqttFailure);
}

// PUBREC answers PUBREL, PUBREL answers PUBCOMP, with the same packet id.
[[nodiscard]] int32_t handle_pubrec_pubrel(MqttClient* c, uint8_t type, const uint8_t* packet, int32_t len) {
  unsigned char got = 0, dup = 0;
  unsigned short id = 0;
  if (MQTTDeserialize_ack(&got, &dup, &id, packet, len) != 1 || got != type)
    return fail_closed(c, kMqttFailure);
  const uint8_t answer = type == kMqttPubrec ? kMqttPubrel : kMqttPubcomp;
  if (send_ack(c, answer, id) != kMqttSuccess) return fail_closed(c, kMqttFailure);
  return type;
}

}  // namespace

uint8_t mqtt_client_init(MqttClient* client, MqttNetwork* network, uint32_t command_timeout_ms,
                         OsBuffer* sendbuf, OsBuffer* readbuf) {
  if (!client) return 0;
  std::memset(client, 0, sizeof(*client));
  client->next_packetid = 1;
  client->command_timeout_ms = command_timeout_ms;
  client->sendbuf = sendbuf;
  client->readbuf = readbuf;
  client->ipstack = network;
  client->handlers = os_list_new(4, 4);
  os_countdown_clear(&client->last_sent);
  os_countdown_clear(&client->last_received);
  os_countdown_clear(&client->ping_interval);
  os_countdown_clear(&client->ping_response);
  return client->handlers != nullptr;
}

void mqtt_client_free(MqttClient* client) {
  if (client) os_list_destroy(&client->handlers);
}

int32_t mqtt_is_connected(MqttClient* client) {
  OsMutexGuard g(&mutMQTTSock);
  return client && client->isconnected ? 1 : 0;
}

void mqtt_close_session(MqttClient* client) {
  OsMutexGuard g(&mutMQTTSock);
  if (!client || !client->isconnected) return;
  client->ping_outstanding = 0;
  client->isconnected = 0;
  if (client->cleansession) os_list_clear(client->handlers);
  if (client->ipstack) sock_drop_connection(client->ipstack->socket);
  // A caller waiting for an acknowledgement gives up at once.
  mqtt_ack_signal();
}

int32_t mqtt_send_packet(MqttClient* client, uint32_t length, OsCountdown* countdown) {
  OsMutexGuard g(&mutMQTTSock);
  if (!client->ipstack || !client->ipstack->mqttwrite || length > client->sendbuf->length)
    return kMqttFailure;
  uint32_t sent = 0;
  while (sent < length) {
    if (os_countdown_expired(countdown)) return kMqttFailure;
    const int32_t rc = client->ipstack->mqttwrite(client->ipstack, client->sendbuf->data + sent,
                                                  static_cast<int32_t>(length - sent),
                                                  os_countdown_left(countdown));
    if (rc < 0) return kMqttFailure;
    sent += static_cast<uint32_t>(rc);
  }
  os_countdown_start(keepalive_ms(client), &client->last_sent);
  return kMqttSuccess;
}

void mqtt_read_reset(MqttClient* client) {
  OsMutexGuard g(&mutMQTTSock);
  if (!client || !client->readbuf) return;
  client->rx_have = 0;
  os_buf_free(client->readbuf);
  os_buf_init(client->readbuf, 5);
}

namespace {

// The fixed header collected so far: 1 when it is whole (rem and head
// set), 0 when another byte is needed, -1 when the length runs past 4 bytes.
[[nodiscard]] int header_state(const uint8_t* data, uint32_t have, uint32_t* rem, uint32_t* head) {
  int value = 0;
  const int used = have > 1 ? MQTTPacket_decodeBuf(data + 1, static_cast<int>(have - 1), &value) : 0;
  if (used > 0) {
    *rem = static_cast<uint32_t>(value);
    *head = static_cast<uint32_t>(used) + 1;
    return 1;
  }
  return have >= 5 ? -1 : 0;
}

// Room for at least min(need, kMqttReadChunk) more bytes, doubling at most up
// to what the packet still needs: storage follows the bytes that arrive.
[[nodiscard]] bool read_room(OsBuffer* rb, uint32_t have, uint32_t need) {
  const uint32_t free_bytes = rb->capacity - have;
  const uint32_t step = need < kMqttReadChunk ? need : kMqttReadChunk;
  if (free_bytes >= step) return true;
  uint32_t grow = rb->capacity > step ? rb->capacity : step;
  if (grow > need) grow = need;
  auto* data = static_cast<uint8_t*>(std::realloc(rb->data, have + grow));
  if (!data) return false;
  rb->data = data;
  rb->capacity = have + grow;
  rb->length = have;
  return true;
}

// Marks the packet in the read buffer as handled when the cycle leaves.
struct PacketDone {
  MqttClient* c;
  ~PacketDone() { c->rx_have = 0; }
};

void ack_record(MqttClient* c, uint8_t type, uint16_t id, int32_t granted) {
  c->acks[c->ack_next] = MqttAck{type, id, granted};
  c->ack_next = static_cast<uint8_t>((c->ack_next + 1) % kMqttAcksKept);
  mqtt_ack_signal();
}

// An answer to an earlier request with the same id (65535 ids ago, or never
// taken) must not be taken for the new one.
void ack_forget(MqttClient* c, uint8_t type, uint16_t id) {
  for (MqttAck& a : c->acks)
    if (a.type == type && a.id == id) a = MqttAck{};
}

// A CONNACK ends a pending connect; one that comes unasked is ignored.
void handle_connack(MqttClient* c, const uint8_t* packet, int32_t len) {
  unsigned char present = 0, code = 0;
  const bool parsed = MQTTDeserialize_connack(&present, &code, packet, len) == 1;
  if (!c->connect_pending) return;
  c->connect_pending = 0;
  c->connack_rc = parsed ? code : kMqttFailure;
  if (parsed && code == 0) {
    c->isconnected = 1;
    c->ping_outstanding = 0;
  }
}

void handle_ack(MqttClient* c, uint8_t type, const uint8_t* packet, int32_t len) {
  unsigned short id = 0;
  if (type == kMqttSuback) {
    int count = 0;
    int granted[1] = {0x80};
    if (MQTTDeserialize_suback(&id, 1, &count, granted, packet, len) == 1) ack_record(c, type, id, granted[0]);
    return;
  }
  if (type == kMqttUnsuback) {
    if (MQTTDeserialize_unsuback(&id, packet, len) == 1) ack_record(c, type, id, 0);
    return;
  }
  unsigned char got = 0, dup = 0;
  if (MQTTDeserialize_ack(&got, &dup, &id, packet, len) == 1 && got == type) ack_record(c, type, id, 0);
}

}  // namespace

// Reads into the read buffer what has arrived of one packet and handles it
// once it is whole:
//   byte 0      header
//   bytes 1..4  remaining length (kept in its shortest form, as the parsers read it)
//   body        remaining length bytes
// Nothing here waits for a broker beyond the countdown: a packet that is not
// whole yet stays in the buffer, and the next cycle goes on where this one
// stopped.
int32_t mqtt_cycle(MqttClient* client, OsCountdown* countdown) {
  OsMutexGuard g(&mutMQTTSock);
  OsBuffer* rb = client->readbuf;
  if (!read_buffer_ready(rb)) return fail_closed(client, kMqttBufferOverflow);
  uint32_t& have = client->rx_have;
  uint32_t rem = 0, head = 0;
  for (;;) {
    const int st = have == 0 ? 0 : header_state(rb->data, have, &rem, &head);
    if (st > 0) break;
    if (st < 0) {
      mqtt_read_reset(client);
      return fail_closed(client, kMqttFailure);
    }
    uint8_t byte = 0;
    const int32_t rc = net_read(client, &byte, 1, countdown);
    if (rc == 0) return 0;
    if (rc != 1) {
      mqtt_read_reset(client);
      return fail_closed(client, rc < 0 ? rc : kMqttFailure);
    }
    rb->data[have++] = byte;  // the header's 5 bytes always fit
  }
  if (rem > kMqttMaxPacketSize) {
    mqtt_read_reset(client);
    return fail_closed(client, kMqttBufferOverflow);
  }
  uint8_t shortest[4];
  const uint32_t short_head = 1 + static_cast<uint32_t>(MQTTPacket_encode(shortest, static_cast<int>(rem)));
  if (short_head != head) {
    // Only right after the last length byte: no body byte is in yet.
    std::memcpy(rb->data + 1, shortest, short_head - 1);
    have = short_head;
    head = short_head;
  }
  const uint32_t total = head + rem;
  while (have < total) {
    const uint32_t need = total - have;
    if (!read_room(rb, have, need)) {
      mqtt_read_reset(client);
      return fail_closed(client, kMqttBufferOverflow);
    }
    const uint32_t room = rb->capacity - have;
    const int32_t rc = net_read(client, rb->data + have, static_cast<int32_t>(room < need ? room : need),
                                countdown);
    if (rc == 0) return 0;
    if (rc < 0) {
      mqtt_read_reset(client);
      return fail_closed(client, rc);
    }
    have += static_cast<uint32_t>(rc);
  }
  // The parsers read the buffer's content: exactly this packet.
  rb->length = have;
  rb->read_pos = 0;
  PacketDone done{client};
  os_countdown_start(keepalive_ms(client), &client->last_received);

  const uint8_t header = rb->data[0];
  const int32_t type = header >> 4;
  const int32_t plen = static_cast<int32_t>(rb->length);
  switch (type) {
    case kMqttConnack:
      handle_connack(client, rb->data, plen);
      return type;
    case kMqttPuback:
    case kMqttPubcomp:
    case kMqttSuback:
    case kMqttUnsuback:
      handle_ack(client, static_cast<uint8_t>(type), rb->data, plen);
      return type;
    case kMqttPublish:
      return handle_publish(client, rb->data, plen);
    case kMqttPubrec:
    case kMqttPubrel:
      return handle_pubrec_pubrel(client, static_cast<uint8_t>(type), rb->data, plen);
    case kMqttPingresp:
      client->ping_outstanding = 0;
      os_countdown_clear(&client->ping_response);
      return type;
    default:
      // CONNECT, SUBSCRIBE, UNSUBSCRIBE, PINGREQ, DISCONNECT or 15: never
      // sent to a client.
      return fail_closed(client, type);
  }
}

int32_t mqtt_waitfor(MqttClient* client, int32_t type, OsCountdown* countdown) {
  OsMutexGuard g(&mutMQTTSock);
  int32_t rc = kMqttFailure;
  do {
    if (os_countdown_expired(countdown)) break;
    rc = mqtt_cycle(client, countdown);
    if (rc == 0) os_sleep_ms(1);
  } while (rc != type && rc >= 0);
  return rc;
}

int32_t mqtt_yield(MqttClient* client, uint32_t timeout_ms) {
  OsMutexGuard g(&mutMQTTSock);
  OsCountdown cd;
  os_countdown_start(timeout_ms, &cd);
  int32_t rc;
  do {
    rc = mqtt_cycle(client, &cd);
    if (rc < 0) break;
  } while (!os_countdown_expired(&cd));
  return rc;
}

bool mqtt_ack_arrived(const MqttClient* client, uint8_t type, uint16_t id, int32_t* granted) {
  for (const MqttAck& a : client->acks) {
    if (a.type != type || a.id != id) continue;
    if (granted) *granted = a.granted;
    return true;
  }
  return false;
}

const char* mqtt_connack_text(int32_t code) {
  static constexpr const char* kTexts[] = {
      "accepted",
      "unacceptable protocol version",
      "identifier rejected",
      "server unavailable",
      "bad user name or password",
      "not authorized",
  };
  return code >= 0 && code < 6 ? kTexts[code] : "unknown";
}

int32_t mqtt_connect_start(MqttClient* client, const MQTTPacket_connectData* options) {
  OsMutexGuard g(&mutMQTTSock);
  if (!client || client->isconnected) return kMqttFailure;
  OsCountdown cd;
  os_countdown_start(client->command_timeout_ms, &cd);
  const MQTTPacket_connectData* opts = options ? options : &MQTTPacket_connectData_initializer;
  client->keepAliveInterval = opts->keepAliveInterval;
  client->cleansession = opts->cleansession;
  client->ping_outstanding = 0;
  client->connect_pending = 0;
  client->connack_rc = kMqttFailure;
  os_countdown_start(keepalive_ms(client), &client->last_received);
  os_countdown_clear(&client->ping_interval);
  os_countdown_clear(&client->ping_response);
  const int32_t len = mqtt_serialize_connect(client->sendbuf, opts);
  if (len <= 0) return kMqttFailure;
  if (mqtt_send_packet(client, static_cast<uint32_t>(len), &cd) != kMqttSuccess) return kMqttFailure;
  client->connect_pending = 1;
  os_countdown_start(client->command_timeout_ms, &client->connack_due);
  return kMqttSuccess;
}

// CONNACK: 0 accepted, the broker's return code when refused, -1 on failure.
int32_t mqtt_connect(MqttClient* client, const MQTTPacket_connectData* options) {
  OsMutexGuard g(&mutMQTTSock);
  if (mqtt_connect_start(client, options) != kMqttSuccess) return kMqttFailure;
  while (client->connect_pending && !os_countdown_expired(&client->connack_due))
    if (mqtt_waitfor(client, kMqttConnack, &client->connack_due) < 0) break;
  client->connect_pending = 0;
  return client->connack_rc;
}

int32_t mqtt_subscribe_send(MqttClient* client, const char* filter, int32_t qos) {
  OsMutexGuard g(&mutMQTTSock);
  if (!client || !client->isconnected) return kMqttFailure;
  OsCountdown cd;
  os_countdown_start(client->command_timeout_ms, &cd);
  const uint16_t id = next_packet_id(client);
  const int32_t len = mqtt_serialize_subscribe(client->sendbuf, id, filter, qos);
  if (len <= 0) return fail_closed(client, kMqttFailure);
  ack_forget(client, kMqttSuback, id);
  if (mqtt_send_packet(client, static_cast<uint32_t>(len), &cd) != kMqttSuccess)
    return fail_closed(client, kMqttFailure);
  return id;
}

namespace {

// The session level reads its own answers: nobody else drives the client.
bool read_ack(MqttClient* c, uint8_t type, uint16_t id) {
  OsCountdown cd;
  os_countdown_start(c->command_timeout_ms, &cd);
  while (!mqtt_ack_arrived(c, type, id)) {
    if (!c->isconnected) return false;
    if (os_countdown_expired(&cd)) {
      mqtt_close_session(c);
      return false;
    }
    const int32_t rc = mqtt_cycle(c, &cd);
    if (rc < 0) return false;
    if (rc == 0) os_sleep_ms(1);
  }
  return true;
}

}  // namespace

// A refused subscription (granted 0x80) fails without closing the session;
// no answer closes it.
int32_t mqtt_subscribe(MqttClient* client, const char* filter, int32_t qos,
                       MqttMessageHandler handler) {
  OsMutexGuard g(&mutMQTTSock);
  const int32_t id = mqtt_subscribe_send(client, filter, qos);
  if (id < 0) return kMqttFailure;
  int32_t granted = 0x80;
  if (!read_ack(client, kMqttSuback, static_cast<uint16_t>(id)) ||
      !mqtt_ack_arrived(client, kMqttSuback, static_cast<uint16_t>(id), &granted) || granted == 0x80)
    return kMqttFailure;
  return mqtt_set_message_handler(client, filter, handler);
}

// A topic the broker would refuse fails without closing the session.
int32_t mqtt_publish_send(MqttClient* client, const char* topic, MqttMessage* message) {
  OsMutexGuard g(&mutMQTTSock);
  if (!client || !message || !client->isconnected) return kMqttFailure;
  if (!mqtt_topic_publishable(topic)) return kMqttFailure;
  OsCountdown cd;
  os_countdown_start(client->command_timeout_ms, &cd);
  if (message->qos == 1 || message->qos == 2) message->id = next_packet_id(client);
  const int32_t len = mqtt_serialize_publish(client->sendbuf, topic, message);
  if (len <= 0) return fail_closed(client, kMqttFailure);
  if (message->qos > 0) ack_forget(client, message->qos == 1 ? kMqttPuback : kMqttPubcomp, message->id);
  if (mqtt_send_packet(client, static_cast<uint32_t>(len), &cd) != kMqttSuccess)
    return fail_closed(client, kMqttFailure);
  return message->qos == 0 ? 0 : message->id;
}

int32_t mqtt_publish(MqttClient* client, const char* topic, MqttMessage* message) {
  OsMutexGuard g(&mutMQTTSock);
  const int32_t id = mqtt_publish_send(client, topic, message);
  if (id < 0) return kMqttFailure;
  if (message->qos == 0) return kMqttSuccess;
  const uint8_t ack = message->qos == 1 ? kMqttPuback : kMqttPubcomp;
  return read_ack(client, ack, static_cast<uint16_t>(id)) ? kMqttSuccess : kMqttFailure;
}

uint8_t mqtt_topic_publishable(const char* topic) {
  if (!topic || !topic[0]) return 0;
  const size_t n = std::strlen(topic);
  return n <= static_cast<size_t>(kMqttMaxText) && std::strpbrk(topic, "+#") == nullptr ? 1 : 0;
}

int32_t mqtt_disconnect(MqttClient* client) {
  OsMutexGuard g(&mutMQTTSock);
  if (!client) return kMqttFailure;
  int32_t rc = kMqttFailure;
  if (os_buf_set(client->sendbuf, nullptr, 2) && client->sendbuf->data) {
    const int n = MQTTSerialize_disconnect(client->sendbuf->data, 2);
    OsCountdown cd;
    os_countdown_start(client->command_timeout_ms, &cd);
    if (n > 0) rc = mqtt_send_packet(client, static_cast<uint32_t>(n), &cd);
  }
  // Gives the broker a moment to read DISCONNECT before the socket goes.
  if (rc == kMqttSuccess) os_sleep_ms(100);
  mqtt_close_session(client);
  return rc;
}

int32_t mqtt_set_message_handler(MqttClient* client, const char* filter, MqttMessageHandler handler) {
  OsMutexGuard g(&mutMQTTSock);
  if (!client || !filter) return kMqttFailure;
  for (uint32_t i = 0; i < os_list_count(client->handlers); ++i) {
    auto* h = static_cast<MqttHandler*>(os_list_get(client->handlers, i, nullptr));
    if (!h || !h->topicFilter || std::strcmp(h->topicFilter, filter) != 0) continue;
    if (handler) {
      h->topicFilter = filter;
      h->fp = handler;
    } else {
      (void)os_list_remove(client->handlers, i);  // i is below the count
    }
    return kMqttSuccess;
  }
  if (!handler) return kMqttFailure;
  const MqttHandler entry{filter, handler};
  return os_list_append(client->handlers, &entry, sizeof(entry)) < 0 ? kMqttFailure : kMqttSuccess;
}

// Level by level: '+' takes one whole level (an empty one too), '#' as the
// last level takes the rest including the parent level itself; wildcards in
// the first level never match a topic that starts with '$'.
uint8_t mqtt_topic_matches(const char* filter, const MQTTString* topic) {
  if (!filter || !topic) return 0;
  if (MQTTPacket_equals(topic, filter)) return 1;
  const char* data = topic->cstring ? topic->cstring : topic->lenstring.data;
  const std::string_view t(data ? data : "", static_cast<size_t>(MQTTstrlen(*topic)));
  const std::string_view f(filter);
  if (!t.empty() && t[0] == '$' && !f.empty() && (f[0] == '+' || f[0] == '#')) return 0;
  size_t fp = 0, tp = 0;
  bool topic_left = true;
  for (;;) {
    const size_t fe = f.find('/', fp);
    const bool f_last = fe == std::string_view::npos;
    const std::string_view fl = f.substr(fp, f_last ? std::string_view::npos : fe - fp);
    if (fl == "#") return f_last ? 1 : 0;
    if (!topic_left) return 0;
    const size_t te = t.find('/', tp);
    const bool t_last = te == std::string_view::npos;
    const std::string_view tl = t.substr(tp, t_last ? std::string_view::npos : te - tp);
    if (fl != "+" && fl != tl) return 0;
    if (f_last) return t_last ? 1 : 0;
    fp = fe + 1;
    if (t_last)
      topic_left = false;
    else
      tp = te + 1;
  }
}

// One keep-alive check: PINGREQ once a third of the keep-alive period passed
// since the last packet sent or received, at most every third, and the
// session closes when no PINGRESP came within the keep-alive period of the
// first unanswered PINGREQ.
void mqtt_keepalive(MqttClient* client) {
  OsMutexGuard g(&mutMQTTSock);
  if (!client || !client->isconnected || client->keepAliveInterval == 0) return;
  const uint32_t k = client->keepAliveInterval;
  if (client->ping_outstanding && os_countdown_expired(&client->ping_response)) {
    mqtt_close_session(client);
    return;
  }
  if (!os_countdown_expired(&client->ping_interval)) return;
  const uint32_t limit = k * 2000u / 3u;
  if (os_countdown_left(&client->last_sent) > limit &&
      os_countdown_left(&client->last_received) > limit)
    return;
  if (!os_buf_set(client->sendbuf, nullptr, 2) || !client->sendbuf->data) return;
  const int n = MQTTSerialize_pingreq(client->sendbuf->data, 2);
  if (n <= 0) return;
  OsCountdown cd;
  os_countdown_start(client->command_timeout_ms, &cd);
  if (mqtt_send_packet(client, static_cast<uint32_t>(n), &cd) != kMqttSuccess) {
    mqtt_close_session(client);
    return;
  }
  // A repeated PINGREQ must not push the deadline of the first one out.
  if (!client->ping_outstanding) os_countdown_start(k * 1000u, &client->ping_response);
  client->ping_outstanding = 1;
  os_countdown_start(k * 1000u / 3u, &client->ping_interval);
}
