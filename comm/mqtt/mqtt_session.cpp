// The session level: CONNECT, SUBSCRIBE, PUBLISH and DISCONNECT, reading and
// handling one packet at a time, and the keep-alive check. Every function
// takes mutMQTTSock (recursive, so callers that already hold it may call in).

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

int32_t net_read(MqttClient* c, uint8_t* buffer, int32_t length, OsCountdown* countdown) {
  if (!c->ipstack || !c->ipstack->mqttread) return kMqttFailure;
  return c->ipstack->mqttread(c->ipstack, buffer, length, os_countdown_left(countdown));
}

// The read buffer always has room for a header and a 4-byte length.
bool read_buffer_ready(OsBuffer* rb) {
  if (!rb) return false;
  if (rb->capacity >= 5 && rb->data) return true;
  return os_buf_set(rb, nullptr, 5) && rb->data;
}

// Writes a 4-byte acknowledgement (PUBACK, PUBREC, PUBREL, PUBCOMP). It gets
// a countdown of its own: the cycle that triggers it often runs with 0 ms.
int32_t send_ack(MqttClient* c, uint8_t type, uint16_t id) {
  if (!os_buf_set(c->sendbuf, nullptr, 4) || !c->sendbuf->data) return kMqttFailure;
  const int n = MQTTSerialize_ack(c->sendbuf->data, 4, type, 0, id);
  if (n <= 0) return kMqttFailure;
  OsCountdown cd;
  os_countdown_start(c->command_timeout_ms, &cd);
  return mqtt_send_packet(c, static_cast<uint32_t>(n), &cd);
}

int32_t fail_closed(MqttClient* c, int32_t rc) {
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
int32_t handle_publish(MqttClient* c, const uint8_t* packet, int32_t len) {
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
int32_t handle_pubrec_pubrel(MqttClient* c, uint8_t type, const uint8_t* packet, int32_t len) {
  unsigned char got = 0, dup = 0;
  unsigned short id = 0;
  if (MQTTDeserialize_ack(&got, &dup, &id, packet, len) != 1 || got != type)
    return fail_closed(c, kMqttFailure);
  const uint8_t answer = type == kMqttPubrec ? kMqttPubrel : kMqttPubcomp;
  if (send_ack(c, answer, id) != kMqttSuccess) return fail_closed(c, kMqttFailure);
  return type;
}

// Waits for an acknowledgement that carries the given packet id.
bool wait_ack(MqttClient* c, uint8_t type, uint16_t id, OsCountdown* countdown) {
  if (mqtt_waitfor(c, type, countdown) != type) return false;
  unsigned char got = 0, dup = 0;
  unsigned short got_id = 0;
  return MQTTDeserialize_ack(&got, &dup, &got_id, c->readbuf->data,
                             static_cast<int>(c->readbuf->length)) == 1 &&
         got == type && got_id == id;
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

// Reads one packet into the read buffer and handles it:
//   byte 0      header
//   bytes 1..4  remaining length
//   body        remaining length bytes
// Once the header byte is in, the rest belongs to the same packet: it is
// waited for (at least the command timeout), and a packet that still does
// not complete leaves the byte stream out of step, so the session closes.
int32_t mqtt_cycle(MqttClient* client, OsCountdown* countdown) {
  OsMutexGuard g(&mutMQTTSock);
  OsBuffer* rb = client->readbuf;
  if (!read_buffer_ready(rb)) return fail_closed(client, kMqttBufferOverflow);
  int32_t rc = net_read(client, rb->data, 1, countdown);
  if (rc != 1) {
    if (rc == 0) return 0;
    return fail_closed(client, rc < 0 ? rc : kMqttFailure);
  }
  OsCountdown rest = *countdown;
  if (os_countdown_left(&rest) < client->command_timeout_ms)
    os_countdown_start(client->command_timeout_ms, &rest);

  uint32_t rem = 0;
  uint32_t multiplier = 1;
  int len_bytes = 0;
  for (;;) {
    uint8_t byte = 0;
    if (len_bytes == 4 || net_read(client, &byte, 1, &rest) != 1)
      return fail_closed(client, kMqttFailure);
    ++len_bytes;
    rem += (byte & 127u) * multiplier;
    multiplier *= 128;
    if ((byte & 128) == 0) break;
  }

  // The length goes back in its shortest form, which is how the parsers read
  // it: a broker may have spent more bytes on it than needed.
  const uint8_t header = rb->data[0];
  uint8_t length_bytes[4];
  const uint32_t head = 1 + static_cast<uint32_t>(MQTTPacket_encode(length_bytes, static_cast<int>(rem)));
  if (!os_buf_set(rb, nullptr, head)) return fail_closed(client, kMqttBufferOverflow);
  rb->data[0] = header;
  std::memcpy(rb->data + 1, length_bytes, head - 1);
  if (!os_buf_append(rb, nullptr, rem)) return fail_closed(client, kMqttBufferOverflow);
  if (rem > 0) {
    rc = net_read(client, rb->data + head, static_cast<int32_t>(rem), &rest);
    if (rc != static_cast<int32_t>(rem)) return fail_closed(client, kMqttFailure);
  }
  os_countdown_start(keepalive_ms(client), &client->last_received);

  const int32_t type = header >> 4;
  const int32_t plen = static_cast<int32_t>(rb->length);
  switch (type) {
    case kMqttConnack:
    case kMqttPuback:
    case kMqttPubcomp:
    case kMqttSuback:
    case kMqttUnsuback:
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

// CONNACK: 0 accepted, the broker's return code when refused, -1 on failure.
int32_t mqtt_connect(MqttClient* client, const MQTTPacket_connectData* options) {
  OsMutexGuard g(&mutMQTTSock);
  if (!client || client->isconnected) return kMqttFailure;
  OsCountdown cd;
  os_countdown_start(client->command_timeout_ms, &cd);
  const MQTTPacket_connectData* opts = options ? options : &MQTTPacket_connectData_initializer;
  client->keepAliveInterval = opts->keepAliveInterval;
  client->cleansession = opts->cleansession;
  client->ping_outstanding = 0;
  os_countdown_start(keepalive_ms(client), &client->last_received);
  os_countdown_clear(&client->ping_interval);
  os_countdown_clear(&client->ping_response);
  const int32_t len = mqtt_serialize_connect(client->sendbuf, opts);
  if (len <= 0) return kMqttFailure;
  if (mqtt_send_packet(client, static_cast<uint32_t>(len), &cd) != kMqttSuccess) return kMqttFailure;
  if (mqtt_waitfor(client, kMqttConnack, &cd) != kMqttConnack) return kMqttFailure;
  unsigned char present = 0, code = 0;
  if (MQTTDeserialize_connack(&present, &code, client->readbuf->data,
                              static_cast<int>(client->readbuf->length)) != 1)
    return kMqttFailure;
  if (code == 0) {
    client->isconnected = 1;
    client->ping_outstanding = 0;
  }
  return code;
}

// A refused subscription (granted 0x80) or an answer that does not parse
// fails without closing the session; no answer closes it.
int32_t mqtt_subscribe(MqttClient* client, const char* filter, int32_t qos,
                       MqttMessageHandler handler) {
  OsMutexGuard g(&mutMQTTSock);
  if (!client || !client->isconnected) return kMqttFailure;
  OsCountdown cd;
  os_countdown_start(client->command_timeout_ms, &cd);
  const uint16_t id = next_packet_id(client);
  const int32_t len = mqtt_serialize_subscribe(client->sendbuf, id, filter, qos);
  if (len <= 0) return fail_closed(client, kMqttFailure);
  if (mqtt_send_packet(client, static_cast<uint32_t>(len), &cd) != kMqttSuccess)
    return fail_closed(client, kMqttFailure);
  if (mqtt_waitfor(client, kMqttSuback, &cd) != kMqttSuback) return fail_closed(client, kMqttFailure);
  unsigned short got_id = 0;
  int count = 0;
  int granted[1] = {0x80};
  if (MQTTDeserialize_suback(&got_id, 1, &count, granted, client->readbuf->data,
                             static_cast<int>(client->readbuf->length)) != 1 ||
      got_id != id || granted[0] == 0x80)
    return kMqttFailure;
  return mqtt_set_message_handler(client, filter, handler);
}

int32_t mqtt_publish(MqttClient* client, const char* topic, MqttMessage* message) {
  OsMutexGuard g(&mutMQTTSock);
  if (!client || !message || !client->isconnected) return kMqttFailure;
  OsCountdown cd;
  os_countdown_start(client->command_timeout_ms, &cd);
  if (message->qos == 1 || message->qos == 2) message->id = next_packet_id(client);
  const int32_t len = mqtt_serialize_publish(client->sendbuf, topic, message);
  if (len <= 0) return fail_closed(client, kMqttFailure);
  if (mqtt_send_packet(client, static_cast<uint32_t>(len), &cd) != kMqttSuccess)
    return fail_closed(client, kMqttFailure);
  if (message->qos == 0) return kMqttSuccess;
  const uint8_t ack = message->qos == 1 ? kMqttPuback : kMqttPubcomp;
  if (!wait_ack(client, ack, message->id, &cd)) return fail_closed(client, kMqttFailure);
  return kMqttSuccess;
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
      os_list_remove(client->handlers, i);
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
