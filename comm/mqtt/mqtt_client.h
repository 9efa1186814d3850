#pragma once

// The MQTT client: one session per broker connection over a socket of the
// socket service, driven by socket events, with one keep-alive thread
// ("MQTTTask") for every connection. All state, and the one send buffer and
// one read buffer that every connection shares, is guarded by mutMQTTSock.

#include <cstdint>

#include "comm/socket/socket.h"
#include "libs/mqttpacket/mqtt_packet.h"
#include "platform/os_buffer.h"
#include "platform/os_time.h"

struct MqttNetwork;

using MqttNetRead = int32_t (*)(MqttNetwork* network, uint8_t* buffer, int32_t length,
                                uint32_t timeout_ms);
using MqttNetWrite = int32_t (*)(MqttNetwork* network, const uint8_t* buffer, int32_t length,
                                 uint32_t timeout_ms);

// The transport seam: the socket service in the system, a pipe in tests.
struct MqttNetwork {
  SocketRecord* socket;  // set while the socket is connected
  MqttNetRead mqttread;
  MqttNetWrite mqttwrite;
};

struct MqttMessage {
  int32_t qos;
  uint8_t retained;
  uint8_t dup;
  uint16_t id;
  void* payload;
  uint32_t payloadlen;
};

// What a handler receives; the topic points into the read buffer and is
// valid during the call only.
struct MqttMessageData {
  MqttMessage* message;
  MQTTString* topicName;
};

using MqttMessageHandler = void (*)(MqttMessageData* data);

struct MqttHandler {
  const char* topicFilter;  // not copied: the caller keeps it alive
  MqttMessageHandler fp;
};

// An acknowledgement read, by type and packet id; type 0 is an empty entry.
struct MqttAck {
  uint8_t type;
  uint16_t id;
  int32_t granted;  // SUBACK: the granted QoS or 0x80
};
constexpr int kMqttAcksKept = 8;

struct MqttClient {
  uint32_t next_packetid;
  uint32_t command_timeout_ms;
  OsBuffer* sendbuf;
  OsBuffer* readbuf;
  uint32_t keepAliveInterval;  // s
  uint8_t ping_outstanding;
  uint32_t isconnected;
  uint32_t cleansession;
  OsList* handlers;  // of MqttHandler
  MqttMessageHandler defaultMessageHandler;
  MqttNetwork* ipstack;
  OsCountdown last_sent;
  OsCountdown last_received;
  OsCountdown ping_interval;
  OsCountdown ping_response;
  // A CONNECT sent and its CONNACK not yet read: the answer is read by the
  // socket events like any packet, and the keep-alive thread gives up on it
  // once the countdown runs out, so nobody waits for the broker.
  uint8_t connect_pending;
  int32_t connack_rc;  // last CONNACK: 0 accepted, the refusal code, -1 none or no answer
  OsCountdown connack_due;
  // The last acknowledgements read (SUBACK, PUBACK, PUBCOMP, UNSUBACK), for
  // the callers that wait for them: several tasks may wait at once, and two
  // answers may come in one socket event.
  MqttAck acks[kMqttAcksKept];
  uint8_t ack_next;
  uint32_t rx_have;     // bytes of the packet being read that are in the read buffer
};

struct MqttConnection;
using MqttNotify = void (*)(MqttConnection* connection);

struct MqttConnection {
  SocketRecord* socket;
  MQTTPacket_connectData options;  // texts point into the creator's storage
  MqttNetwork network;
  MqttClient client;
  MqttNotify notify;
  void* owner;
  // A packet that arrives over several socket events is collected here, so
  // each connection keeps its own read buffer.
  OsBuffer readbuf;
};

// Results of the session level.
constexpr int32_t kMqttSuccess = 0;
constexpr int32_t kMqttFailure = -1;
constexpr int32_t kMqttBufferOverflow = -2;
// connack_rc of a CONNECT that got no CONNACK within the command timeout.
constexpr int32_t kMqttConnackNoAnswer = -3;

// The largest remaining length accepted from a broker. The read buffer grows
// as the bytes arrive, never ahead of them, and a longer packet closes the
// session: a broker's length field alone must not claim memory.
constexpr uint32_t kMqttMaxPacketSize = 1u << 20;
// The read buffer grows by at least this much, or doubles, per step.
constexpr uint32_t kMqttReadChunk = 16u * 1024u;
// A command timeout of 0 would give up every CONNECT before its answer.
constexpr uint32_t kMqttDefaultCommandTimeoutMs = 2000;
// Complete packets handled per data event: a flooding broker leaves the
// rest to the next event and the other sockets get their turn.
constexpr int kMqttPacketsPerEvent = 64;

// ---- connection level ----
[[nodiscard]] int32_t mqtt_init(int priority);
[[nodiscard]] int32_t mqtt_deinit();
[[nodiscard]] MqttConnection* mqtt_conn_create(SocketConfig* config, SocketTls* tls,
                                               const MQTTPacket_connectData* options, MqttNotify notify,
                                               uint32_t command_timeout_ms);
[[nodiscard]] int32_t mqtt_conn_destroy(MqttConnection* connection);
int32_t mqtt_conn_is_connected(MqttConnection* connection);
[[nodiscard]] int32_t mqtt_conn_publish(MqttConnection* connection, const char* topic, MqttMessage* message);
[[nodiscard]] int32_t mqtt_conn_subscribe(MqttConnection* connection, const char* filter, int32_t qos,
                                          MqttMessageHandler handler);
[[nodiscard]] int32_t mqtt_lock_check(OsCountdown* countdown);

void mqtt_socket_event(SocketRecord* socket, SocketEventInfo* info);
[[nodiscard]] SocketConfig* mqtt_params(uint16_t port, const char* address, SocketConfig* config);

// The network functions over the socket service.
[[nodiscard]] int32_t mqtt_net_write(MqttNetwork* network, const uint8_t* buffer, int32_t length, uint32_t timeout_ms);
[[nodiscard]] int32_t mqtt_net_read(MqttNetwork* network, uint8_t* buffer, int32_t length, uint32_t timeout_ms);

// ---- session level (mutMQTTSock taken by each) ----
// A client with next packet id 1, no handlers, not connected; 0 when the
// handler list cannot be made. mqtt_client_free releases the list.
[[nodiscard]] uint8_t mqtt_client_init(MqttClient* client, MqttNetwork* network, uint32_t command_timeout_ms,
                                       OsBuffer* sendbuf, OsBuffer* readbuf);
void mqtt_client_free(MqttClient* client);

// Sends CONNECT without waiting: the CONNACK is handled when a cycle reads
// it (0 sent, -1 failure). mqtt_connect sends and reads the answer itself.
[[nodiscard]] int32_t mqtt_connect_start(MqttClient* client, const MQTTPacket_connectData* options);
[[nodiscard]] int32_t mqtt_connect(MqttClient* client, const MQTTPacket_connectData* options);
// The name of a CONNACK return code (MQTT 3.1.1), "unknown" past 5.
const char* mqtt_connack_text(int32_t code);
[[nodiscard]] int32_t mqtt_subscribe(MqttClient* client, const char* filter, int32_t qos, MqttMessageHandler handler);
[[nodiscard]] int32_t mqtt_publish(MqttClient* client, const char* topic, MqttMessage* message);
[[nodiscard]] int32_t mqtt_disconnect(MqttClient* client);
[[nodiscard]] int32_t mqtt_yield(MqttClient* client, uint32_t timeout_ms);
int32_t mqtt_is_connected(MqttClient* client);
[[nodiscard]] int32_t mqtt_set_message_handler(MqttClient* client, const char* filter, MqttMessageHandler handler);
void mqtt_close_session(MqttClient* client);

// One packet read and handled: its type, 0 while no whole packet is there
// yet, or a negative result. Reads never wait beyond the countdown, and a
// packet's first bytes stay in the read buffer until the rest arrives.
[[nodiscard]] int32_t mqtt_cycle(MqttClient* client, OsCountdown* countdown);
// Forgets a partly read packet and gives the read buffer back (a new TCP
// stream starts with a new packet).
void mqtt_read_reset(MqttClient* client);
// 1 when the topic can be published: not empty, no '+' or '#', and short
// enough for its 16-bit length.
uint8_t mqtt_topic_publishable(const char* topic);
[[nodiscard]] int32_t mqtt_waitfor(MqttClient* client, int32_t type, OsCountdown* countdown);
[[nodiscard]] int32_t mqtt_send_packet(MqttClient* client, uint32_t length, OsCountdown* countdown);
// Sends SUBSCRIBE or a PUBLISH without waiting for the answer: the packet
// id to wait for (0 for a QoS 0 publish), or -1 (the session is closed when
// the send failed).
[[nodiscard]] int32_t mqtt_subscribe_send(MqttClient* client, const char* filter, int32_t qos);
[[nodiscard]] int32_t mqtt_publish_send(MqttClient* client, const char* topic, MqttMessage* message);
// Whether the acknowledgement of that type and id has been read. With
// read_self the caller's own cycles read it; otherwise the socket events
// do and the caller sleeps on mqtt_ack_wait with mutMQTTSock released (it
// must hold the lock exactly once).
bool mqtt_ack_arrived(const MqttClient* client, uint8_t type, uint16_t id, int32_t* granted = nullptr);
void mqtt_ack_wait(uint32_t ms);
void mqtt_ack_signal();
// One keep-alive check of a connected client (one pass of "MQTTTask" per client).
void mqtt_keepalive(MqttClient* client);
// 1 when the filter matches the topic name, MQTT wildcard rules.
uint8_t mqtt_topic_matches(const char* filter, const MQTTString* topic);

// ---- serialisers into the send buffer: packet length, -1 bad arguments,
// -2 when the buffer cannot grow ----
[[nodiscard]] int32_t mqtt_serialize_connect(OsBuffer* buffer, const MQTTPacket_connectData* options);
[[nodiscard]] int32_t mqtt_serialize_publish(OsBuffer* buffer, const char* topic, const MqttMessage* message);
[[nodiscard]] int32_t mqtt_serialize_subscribe(OsBuffer* buffer, uint16_t packetid, const char* filter, int32_t qos);
[[nodiscard]] int32_t mqtt_serialize_unsubscribe(OsBuffer* buffer, uint16_t packetid, const char* filter);
