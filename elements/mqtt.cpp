// The MQTT elements: connection, subscribe, publish a value, publish a text,
// publish and receive JSON. Everything here runs in the elements' own tasks;
// the group code reaches them only through the hooks and queries.

#include "elements/mqtt.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/exsys.h"
#include "elements/elem_code.h"
#include "elements/frame.h"
#include "elements/json.h"
#include "elements/registry.h"
#include "core/log.h"
#include "platform/os_thread.h"
#include "platform/os_buffer.h"

namespace {

// Connects MQTT topics with the element links. A publish element keeps its new input, marks it
// pending and sends it through the function pointer stored in its connection; while that pointer
// is null the mark stays and each exec tries again. A received payload is swapped into an atomic
// pointer of its topic, and the element's own task takes it out, parses it and writes the output.
// Topics find their connection through input 1, and the connection finds its topics through the
// links on output 1. Topic roots are put in front when a connection is first fetched by index,
// which has to happen before its topics are subscribed.
constexpr uint8_t kConnOutTopics = 1;
constexpr uint8_t kConnOutStatus = 2;
constexpr uint8_t kConnInLog = 2;
constexpr uint8_t kInValue = 2;  // publish: the value, switch value or JSON root
constexpr uint8_t kConstStored = 1;
constexpr uint16_t kSlotTime = 2;  // subscribe: exec time of the last value
constexpr uint16_t kSlotLast = 2;  // publish text: the last switch value
// Slot 1 bit 8: connected, a receive timeout runs, or a stamp without a clock.
constexpr uint8_t kBitState = 0;

// The two bits are combined into the status output: connected with the log on gives 3.
constexpr uint32_t kStatusConnected = 1u << 0;
constexpr uint32_t kStatusLog = 1u << 1;
constexpr uint32_t kJsonTextStart = 100;

// The order counts: registration pairs pool i with type i, and kConnPool is an index into this
// array. The asserts below compare only the lengths.
ElemPool g_pools[] = {
    elem_pool_make(kElemMqttSubscribe, sizeof(MqttTopicElem), 2, 1),
    elem_pool_make(kElemMqttPublish, sizeof(MqttTopicElem), 1, 0),
    elem_pool_make(kElemMqttConnection, sizeof(MqttConnElem), 1, 1),
    elem_pool_make(kElemMqttPublishText, sizeof(MqttTopicElem), 2, 0),
};
ElemPool g_json_pools[] = {
    elem_pool_make(kElemMqttJsonPublish, sizeof(MqttTopicElem), 1, 0),
    elem_pool_make(kElemMqttJsonSubscribe, sizeof(MqttTopicElem), 1, 0),
};

// The family handlers (defined below); the JSON topics share count and alloc.
void elem_mqtt_count(uint8_t code);
void elem_mqtt_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params);
TagHeader* elem_mqtt_bind(TagConfig cfg);
void elem_mqtt_exec(TagHeader* tag, uint32_t now);
uint8_t elem_mqtt_out_filter(TagHeader* tag, uint8_t output);
TagHeader* elem_mqtt_json_bind(TagConfig cfg);
void elem_mqtt_json_exec(TagHeader* tag, uint32_t now);

// mqtt_code compares a tag's type pointer with the addresses of these records, so every tag of the
// family has to be registered with an entry of these arrays and not with a copy.
constexpr ElemType kTypes[] = {
    {.code = kElemMqttSubscribe,
     .exec = elem_mqtt_exec,
     .bind = elem_mqtt_bind,
     .count = elem_mqtt_count,
     .alloc = elem_mqtt_alloc},
    {.code = kElemMqttPublish,
     .exec = elem_mqtt_exec,
     .bind = elem_mqtt_bind,
     .count = elem_mqtt_count,
     .alloc = elem_mqtt_alloc},
    {.code = kElemMqttConnection,
     .exec = elem_mqtt_exec,
     .bind = elem_mqtt_bind,
     .count = elem_mqtt_count,
     .alloc = elem_mqtt_alloc,
     .hidden_output = elem_mqtt_out_filter},
    {.code = kElemMqttPublishText,
     .exec = elem_mqtt_exec,
     .bind = elem_mqtt_bind,
     .count = elem_mqtt_count,
     .alloc = elem_mqtt_alloc},
};
constexpr ElemType kJsonTypes[] = {
    {.code = kElemMqttJsonPublish,
     .exec = elem_mqtt_json_exec,
     .bind = elem_mqtt_json_bind,
     .count = elem_mqtt_count,
     .alloc = elem_mqtt_alloc},
    {.code = kElemMqttJsonSubscribe,
     .exec = elem_mqtt_json_exec,
     .bind = elem_mqtt_json_bind,
     .count = elem_mqtt_count,
     .alloc = elem_mqtt_alloc},
};
static_assert(std::size(g_pools) == std::size(kTypes), "one pool per type, in registry order");
static_assert(std::size(g_json_pools) == std::size(kJsonTypes), "one pool per type, in registry order");

// Position of the connection pool in g_pools; it must move along when the entries there are
// reordered.
constexpr size_t kConnPool = 2;

// The family code of a tag, 0 unless one of the family's own records made it:
// only then does its instance hold the family's fields.
uint8_t mqtt_code(const TagHeader* tag) {
  if (tag == nullptr) return 0;
  for (const ElemType& type : kTypes)
    if (tag->type == &type) return static_cast<uint8_t>(type.code);
  for (const ElemType& type : kJsonTypes)
    if (tag->type == &type) return static_cast<uint8_t>(type.code);
  return 0;
}

// Answers null for a code outside the family, which count and alloc take as nothing to do.
ElemPool* pool_for(uint8_t code) {
  for (ElemPool& pool : g_pools)
    if (pool.code == code) return &pool;
  for (ElemPool& pool : g_json_pools)
    if (pool.code == code) return &pool;
  return nullptr;
}

bool is_text_empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// An unchecked cast; the caller must already know that the tag is a topic element and not a
// connection.
MqttTopicElem* topic_of(TagHeader* tag) { return reinterpret_cast<MqttTopicElem*>(tag); }

// The prefixed topics belong to the family; called before a pool's array goes.
void pool_release(ElemPool* pool) {
  // Connection elements own no heap memory through this code, and their struct lacks the topic
  // fields used below.
  if (pool->code == kElemMqttConnection) return;
  for (uint16_t i = 0;; ++i) {
    TagHeader* tag = elem_pool_at(pool, i);
    if (tag == nullptr) break;
    MqttTopicElem* t = topic_of(tag);
    // Only a topic built by topics_prefix was allocated here and carries the flag. Freeing any
    // other would hand free a pointer into memory that malloc did not give.
    if (t->topic_on_heap) std::free(const_cast<char*>(t->topic));
    t->topic = reinterpret_cast<const char*>(os_zero_area());
    t->topic_on_heap = 0;
    // A payload that was offered but not yet taken would otherwise be lost with the array.
    std::free(t->latest_text.exchange(nullptr));
  }
}

// Null when input 1 has no link or its source is not a connection, so callers must test the
// result.
MqttConnElem* conn_of(MqttTopicElem* t) { return mqtt_elem_as_conn(tag_input1_source(&t->head)); }

TagHeader* source_of(const TagHeader* tag, uint8_t input) {
  Link* link = elem_input(tag, input);
  return link != nullptr ? link->src : nullptr;
}

// Compares the plain code, because it is also asked about elements outside this family, such as
// the JSON root, which mqtt_code would report as 0.
bool is_code(const TagHeader* tag, uint8_t code) {
  return tag != nullptr && tag->type != nullptr && static_cast<uint8_t>(tag->type->code) == code;
}

// The topic elements on output 1 of a connection.
template <typename Fn>
void for_each_topic(MqttConnElem* conn, Fn fn) {
  for (LinkOutIter it = link_out_first(&conn->head); !link_out_end(it); it = link_out_next(it)) {
    // The connection's links include those of the status output, which may lead anywhere; they are
    // skipped by output number and the rest by type.
    if (link_cfg(*it.link).src_out != kConnOutTopics) continue;
    if (MqttTopicElem* t = mqtt_elem_as_topic(it.link->dst)) fn(t);
  }
}

// Prefixes once: a second get must not put the root in front again.
void topics_prefix(MqttConnElem* conn) {
  if (conn->topics_prefixed) return;
  // Set before the work starts, so a topic whose allocation fails keeps its bare name for good and
  // is not tried again on the next get.
  conn->topics_prefixed = 1;
  if (is_text_empty(conn->topic_root)) return;
  const size_t root_len = std::strlen(conn->topic_root);
  for_each_topic(conn, [&](MqttTopicElem* t) {
    // The root "plant/" and the topic "temp" become "plant/temp". No separator is added, so the
    // root must bring its own. An empty topic stays empty, so it does not turn into the bare root.
    if (is_text_empty(t->topic) || t->topic_on_heap) return;
    const size_t len = std::strlen(t->topic);
    auto* full = static_cast<char*>(std::malloc(root_len + len + 1));
    if (full == nullptr) return;  // keeps the bare topic
    std::memcpy(full, conn->topic_root, root_len);
    // Copies len + 1 bytes, so the terminator comes along.
    std::memcpy(full + root_len, t->topic, len + 1);
    t->topic = full;
    t->topic_on_heap = 1;
  });
}

// Parameter 1's stored value without consuming its changed mark.
Value const_stored(ParamRecord* row, uint8_t type) {
  CompactValue stored;
  std::memcpy(&stored, row->config + kParamValueOffset, sizeof(stored));
  Value out{type, 0, {}};
  value_from_compact(stored, out);
  return out;
}

// ---- text to number ----

// strtol and strtoul as a 32-bit long gives them: out of range saturates.
// A wider long would otherwise hand back a number that wraps when cut.
int32_t text_to_i32(const char* text, char** end) {
  // "3000000000" gives 2147483647. Even a number past 64 bits ends there, since strtoll itself
  // saturates first.
  const long long v = std::strtoll(text, end, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

uint32_t text_to_u32(const char* text, char** end) {
  // strtoull reports overflow through errno, and its largest return value is also a legal result.
  // errno is not reset by a successful call, so an old ERANGE must be cleared first.
  errno = 0;
  const unsigned long long v = std::strtoull(text, end, 10);
  if (errno == ERANGE) return UINT32_MAX;
  // strtoull skips leading white space itself; the same skip is repeated here to find the sign it
  // saw.
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '-') {
    // strtoul negates the magnitude; a magnitude past 32 bits is out of range.
    const unsigned long long magnitude = 0ull - v;
    // "-1" has magnitude 1 and becomes 4294967295, as 32-bit strtoul gives it. "-5000000000" has a
    // magnitude past 32 bits and saturates to the same number.
    return magnitude > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude));
  }
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// ---- payloads ----

// Texts of one send, on the caller's stack: several tasks publish at once.
struct PubTexts {
  char value[kValueTextSize];
  char quality[8];
  char date[kOsTimeTextMsSize];
  char payload[128];
};

// The returned text can lie in x, so the caller must keep x alive until the publish call is over.
// An unknown mode gives null, which the send hook turns into not now.
const char* pub_payload(MqttTopicElem* t, PubTexts& x) {
  const MqttPubPart& pub = t->part.pub;
  switch (pub.mode) {
    case kMqttModeValue:
      return value_to_text(pub.latest, x.value, 3);
    case kMqttModeQuality:
      std::snprintf(x.quality, sizeof(x.quality), "%d", int{pub.latest.quality});
      return x.quality;
    case kMqttModeLocalTime:
      return os_time_text_local_ms(pub.stamp, x.date);
    case kMqttModeJson:
      value_to_text(pub.latest, x.value, 3);
      std::snprintf(x.quality, sizeof(x.quality), "%d", int{pub.latest.quality});
      // The JSON form carries the time in UTC, while the plain time mode above gives local time.
      os_time_text_utc_ms(pub.stamp, x.date);
      std::snprintf(x.payload, sizeof(x.payload), "{\"value\": %s, \"quality\": %s, \"timestamp\": \"%s\"}",
                    x.value, x.quality, x.date);
      return x.payload;
    default:
      return nullptr;
  }
}

// ---- hooks of a connection ----

void mqtt_conn_publish_all(MqttConnElem* conn, uint8_t task) {
  if (conn == nullptr) return;
  for_each_topic(conn, [&](MqttTopicElem* t) {
    // kind is tested before the hook, because it tells which member of hook bind has filled in.
    if (t->kind != kMqttKindPublish || t->hook.send == nullptr || t->topic_refused.load()) return;
    if (task != 255 && t->head.task != task) return;
    // Whatever fails to go out is left pending, so for the value and text elements the next exec
    // tries again.
    t->pending = t->hook.send(t) != kMqttSent ? 1 : 0;
  });
}

void mqtt_conn_on_message(MqttTopicElem* topic, const char* payload) {
  if (topic == nullptr || payload == nullptr) return;
  if (topic->kind == kMqttKindSubscribe && topic->hook.receive != nullptr) topic->hook.receive(topic, payload);
}

void mqtt_conn_on_connected(MqttConnElem* conn, MqttPublishFn publish, MqttSubscribeFn subscribe) {
  if (conn == nullptr) return;
  // The publish function is stored before the connected bit goes up, and on disconnect the bit
  // goes down before the function is removed.
  conn->publish.store(publish);
  elem_state_bit_set(&conn->head, kBitState, true);
  // Without a subscribe function the connection still counts as connected and can publish.
  if (subscribe == nullptr) return;
  for_each_topic(conn, [&](MqttTopicElem* t) {
    if (t->kind == kMqttKindSubscribe) subscribe(conn, t->topic);
  });
}

void mqtt_conn_on_disconnected(MqttConnElem* conn) {
  if (conn == nullptr) return;
  elem_state_bit_set(&conn->head, kBitState, false);
  // From here on the send hooks find null and answer not now, which keeps pending values for the
  // next connection.
  conn->publish.store(nullptr);
}

// ---- send and receive hooks ----

[[nodiscard]] uint8_t mqtt_pub_send(MqttTopicElem* t) {
  if (t == nullptr) return kMqttNotNow;
  if (t->topic_refused.load()) return kMqttSent;  // nothing ever goes out
  MqttConnElem* conn = conn_of(t);
  // Loaded once into a local: a disconnect may store null at any moment, and a second load between
  // test and call could yield it.
  MqttPublishFn publish = conn != nullptr ? conn->publish.load() : nullptr;
  if (publish == nullptr) return kMqttNotNow;
  PubTexts texts;
  const char* payload = nullptr;
  switch (mqtt_code(&t->head)) {
    case kElemMqttPublish:
      payload = pub_payload(t, texts);
      if (payload == nullptr) return kMqttNotNow;
      break;
    case kElemMqttPublishText:
      payload = elem_slot_word(&t->head, kSlotLast) != 0 ? t->part.text.second : t->part.text.first;
      // An empty text counts as sent. That clears the pending mark, where not now would make every
      // exec try again in vain.
      if (is_text_empty(payload)) return kMqttSent;
      break;
    default:
      return kMqttNotNow;
  }
  // The result is cut to 8 bits, so -1 comes back as 255.
  return static_cast<uint8_t>(publish(conn, t->topic, payload));
}

[[nodiscard]] uint8_t mqtt_json_pub_send(MqttTopicElem* t) {
  if (t == nullptr || mqtt_code(&t->head) != kElemMqttJsonPublish) return kMqttNotNow;
  if (t->topic_refused.load()) return kMqttSent;
  MqttConnElem* conn = conn_of(t);
  MqttPublishFn publish = conn != nullptr ? conn->publish.load() : nullptr;
  TagHeader* root = source_of(&t->head, kInValue);
  // Input 2 must come from a JSON compose root, as the document functions below are called on that
  // tag.
  if (publish == nullptr || !is_code(root, kElemJsonComposeRoot)) return kMqttNotNow;
  uint32_t time = 0;
  // Here and in the two failures below, the answer is sent although nothing went out. build_time
  // keeps its old value, so exec still sees a difference from the document's time and calls again.
  if (!json_doc_time_get(root, &time)) return kMqttSent;
  OsBuffer buffer;
  if (os_buf_init(&buffer, kJsonTextStart) == nullptr) return kMqttSent;
  OsBufferScope scope(&buffer);
  if (!json_doc_to_text(root, &buffer)) return kMqttSent;
  uint32_t n = 0;
  // The text lies inside the buffer, so publish has to be finished with it before the scope ends.
  const char* text = reinterpret_cast<const char*>(os_buf_unread(&buffer, &n));
  const int32_t rc = publish(conn, t->topic, text);
  // A failed publish keeps the old time, so the next exec tries again.
  if (rc == 0) t->part.json.build_time = time;
  return static_cast<uint8_t>(rc);
}

// Called from the element's own exec through the connection's on-message hook, so received and
// pending need no lock. An unknown data type leaves both as they are.
void mqtt_sub_parse(MqttTopicElem* t, const char* text) {
  if (t == nullptr || text == nullptr || mqtt_code(&t->head) != kElemMqttSubscribe) return;
  MqttSubPart& sub = t->part.sub;
  char* end = nullptr;
  Value v{sub.data_type, 0, {}};
  switch (sub.data_type) {
    case kValueBool:
      // Any non-zero number counts as on, so "2" gives 1. The word "true" holds no number and ends
      // up as 0 with a fault quality.
      value_set_u32(v, text_to_u32(text, &end) != 0 ? 1u : 0u);
      break;
    case kValueFloat:
      value_set_f32(v, std::strtof(text, &end));
      break;
    case kValueInt:
      value_set_i32(v, text_to_i32(text, &end));
      break;
    case kValueUint:
      value_set_u32(v, text_to_u32(text, &end));
      break;
    default:
      return;
  }
  // A text with no number in it is as bad as one with something after it.
  if (end == text || *end != '\0') v.quality = kQualityFault;
  sub.received = v;
  t->pending = 1;
}

void mqtt_json_sub_receive(MqttTopicElem* t, const char* text) {
  if (t == nullptr || text == nullptr || mqtt_code(&t->head) != kElemMqttJsonSubscribe) return;
  // The payload goes straight into the document on input 2, so unlike the plain subscribe there is
  // no pending value to write out.
  json_parse_into(source_of(&t->head, kInValue), text);
}

// ---- taking a received payload ----

// The element's task takes the latest payload and runs the on-message hook
// of its connection; answers whether there was one.
bool mqtt_topic_take(MqttTopicElem* t) {
  // The exchange hands the text over to this task in one step. A message that arrives from now on
  // gets its own place in the pointer and cannot free the text in use here.
  char* text = t->latest_text.exchange(nullptr);
  if (text == nullptr) return false;
  MqttConnElem* conn = conn_of(t);
  if (conn != nullptr) {
    if (conn->log.load()) dbg_printf("Received topic: %s; Data: %s\n", t->topic, text);
    // The hook must be done with the text when it returns, as it is freed right after. Without a
    // connection the payload is dropped.
    if (conn->on_message) conn->on_message(t, text);
  }
  std::free(text);
  return true;
}

// ---- bind ----

void bind_conn(MqttConnElem* e, ElemSettings& s) {
  // Each read moves on in the settings, so the order of the reads is the layout of the record,
  // with the topic root last.
  e->host = elem_cfg_text(s);
  e->port = elem_cfg_u16(s);
  e->client_id = elem_cfg_text(s);
  e->user_name = elem_cfg_text(s);
  e->password = elem_cfg_text(s);
  e->keep_alive = elem_cfg_u16(s);
  e->command_timeout = elem_cfg_u16(s);
  e->tls_version = elem_cfg_u8(s);
  const uint16_t cert_length = elem_cfg_u16(s);
  // A certificate that runs past the record is no certificate.
  e->cert_length = 0;
  e->cert = nullptr;
  if (cert_length > 0 && byte_cursor_need(s.c, cert_length)) {
    // Points into the settings and copies nothing, so the record must live as long as the
    // certificate is used.
    e->cert = byte_cursor_here(s.c);
    e->cert_length = cert_length;
    byte_cursor_skip(s.c, cert_length);
  }
  e->will_topic = elem_cfg_text(s);
  e->will_message = elem_cfg_text(s);
  e->connection.store(nullptr);
  e->publish_all = mqtt_conn_publish_all;
  e->on_message = mqtt_conn_on_message;
  e->on_connected = mqtt_conn_on_connected;
  e->on_disconnected = mqtt_conn_on_disconnected;
  // No function until the first connect, so early sends answer not now and stay pending.
  e->publish.store(nullptr);
  e->log.store(0);
  e->topic_root = elem_cfg_text(s);
  e->topics_prefixed = 0;
}

void bind_topic(MqttTopicElem* t, uint8_t code, ElemSettings& s) {
  t->topic = elem_cfg_text(s);
  t->topic_on_heap = 0;
  t->pending = 0;
  // Overwrites the pointer without freeing it. That relies on pool_release having emptied the
  // instances before the pool was allocated anew.
  t->latest_text.store(nullptr);
  t->wake.store(0);
  t->topic_refused.store(0);
  switch (code) {
    case kElemMqttSubscribe:
      // kind and the hook member have to be set as a pair, since callers pick the member by kind.
      t->kind = kMqttKindSubscribe;
      t->hook.receive = mqtt_sub_parse;
      t->part.sub.data_type = elem_cfg_u8(s);
      t->part.sub.received = Value{t->part.sub.data_type, 0, {}};
      t->part.sub.timeout = elem_cfg_u16(s);
      t->part.sub.write_back = elem_cfg_u8(s);
      break;
    case kElemMqttPublish:
      t->kind = kMqttKindPublish;
      t->hook.send = mqtt_pub_send;
      t->part.pub.mode = elem_cfg_u8(s);
      t->part.pub.latest = Value{kValueBool, 0, {}};
      t->part.pub.stamp = OsTimeVal{0, 0};
      break;
    case kElemMqttPublishText:
      t->kind = kMqttKindPublish;
      t->hook.send = mqtt_pub_send;
      t->part.text.first = elem_cfg_text(s);
      t->part.text.second = elem_cfg_text(s);
      break;
    case kElemMqttJsonPublish:
      t->kind = kMqttKindPublish;
      t->hook.send = mqtt_json_pub_send;
      // The first document with a build time other than 0 counts as new and is published.
      t->part.json.build_time = 0;
      break;
    case kElemMqttJsonSubscribe:
      t->kind = kMqttKindSubscribe;
      t->hook.receive = mqtt_json_sub_receive;
      break;
    default:
      break;
  }
}

// ---- exec ----

void exec_conn(MqttConnElem* e) {
  TagHeader* tag = &e->head;
  bool fresh = false;
  Value log;
  elem_read(tag, kConnInLog, kConstStored, kValueBool, &log, &fresh);
  // After the first run the log flag follows the input or constant only when that changes.
  if (elem_first_run(tag) || fresh) e->log.store(elem_bool(log) ? 1 : 0);
  uint32_t status = 0;
  if (elem_state_bit(tag, kBitState)) status |= kStatusConnected;
  if (e->log.load()) status |= kStatusLog;
  // Written on every exec, so a connect or disconnect shows up at the next run without a mark of
  // its own.
  elem_write_u32(tag, kConnOutStatus, status, 0);
}

// A timeout of 0 means none: the state bit stays down and the expiry test in exec_sub cannot fire.
void timeout_start(MqttTopicElem* t, uint32_t now) {
  if (t->part.sub.timeout == 0) return;
  elem_state_bit_set(&t->head, kBitState, true);
  elem_slot_set(&t->head, kSlotTime, now);
}

void exec_sub(MqttTopicElem* t, uint32_t now) {
  TagHeader* tag = &t->head;
  MqttSubPart& sub = t->part.sub;
  // A type the project got wrong would put a Value of no type on the output.
  if (sub.data_type > kMqttDataTypeMax) return;
  ParamRecord* row = elem_const(tag, kConstStored);
  if (elem_first_run(tag)) {
    // Without a timeout the stored constant serves as the start value. With one, nothing is
    // written on the first run and the output waits for a message.
    if (row != nullptr && sub.timeout == 0) elem_write(tag, 1, const_stored(row, sub.data_type));
    return;
  }
  // This may call mqtt_sub_parse before it returns, so a message taken here is already pending in
  // the next line and leaves in the same run.
  mqtt_topic_take(t);
  if (t->pending) {
    const Value v = elem_convert(sub.received, sub.data_type);
    // A received value becomes the new constant only if it is good and no timeout applies; a
    // faulty text must not overwrite the stored start value.
    if (row != nullptr && sub.timeout == 0 && sub.write_back && v.quality == 0) {
      CompactValue c{v.type, {}};
      std::memcpy(c.raw, v.raw, sizeof(c.raw));
      param_write(row, &c);
      // With the changed mark left up, the next exec would take the branch below and send the same
      // value again as if the constant had been edited.
      row->flags = static_cast<uint8_t>(row->flags & ~kParamChanged);
    }
    timeout_start(t, now);
    t->pending = 0;
    elem_write(tag, 1, v);
    return;
  }
  // An edited constant goes out like a received value and restarts the timeout. A message in the
  // same run comes first, and the mark waits for the next exec.
  if (row != nullptr && (row->flags & kParamChanged)) {
    const Value v = elem_const_read(row, sub.data_type, nullptr);
    timeout_start(t, now);
    elem_write(tag, 1, v);
    return;
  }
  if (elem_state_bit(tag, kBitState) && os_tick_diff(now, elem_slot_word(tag, kSlotTime)) >= sub.timeout) {
    // The bit is dropped before the zero value goes out, so an expiry is reported once, until a
    // new value starts the time again.
    elem_state_bit_set(tag, kBitState, false);
    elem_write(tag, 1, Value{sub.data_type, 0, {}});
  }
}

bool stamps_time(uint8_t mode) { return mode == kMqttModeLocalTime || mode == kMqttModeJson; }

void stamp_take(MqttTopicElem* t) {
  t->part.pub.stamp = os_time_of_day();
  // The bit is up while the clock has no valid time; exec_pub uses it to stamp again later.
  elem_state_bit_set(&t->head, kBitState, os_time_is_set(t->part.pub.stamp.sec) == 0);
}

void send_pending(MqttTopicElem* t) {
  // The mark falls only when the hook answers sent, so every exec repeats a send that did not get
  // through.
  if (t->pending && t->hook.send(t) == kMqttSent) t->pending = 0;
}

void exec_pub(MqttTopicElem* t) {
  TagHeader* tag = &t->head;
  MqttPubPart& pub = t->part.pub;
  Link* in = elem_input(tag, kInValue);
  if (in == nullptr) return;
  // Taken before the test below and not inside it: on the first run the || would skip the call,
  // and the input would still count as new on the next run and go out twice.
  const bool fresh = elem_link_take_new(in);
  if (elem_first_run(tag) || fresh) {
    pub.latest = in->current;
    if (stamps_time(pub.mode)) stamp_take(t);
    t->pending = 1;
  } else if (stamps_time(pub.mode) && elem_state_bit(tag, kBitState)) {
    // No new value has come, but the last stamp was made without a valid clock, so the time is
    // taken again on each run until it is valid.
    stamp_take(t);
    // The value goes out again, now with a valid time.
    if (!elem_state_bit(tag, kBitState)) t->pending = 1;
  }
  send_pending(t);
}

void exec_text(MqttTopicElem* t) {
  TagHeader* tag = &t->head;
  Link* in = elem_input(tag, kInValue);
  if (in == nullptr) return;
  bool fresh = false;
  const uint32_t on = elem_bool(elem_link_read(in, kValueBool, &fresh)) ? 1 : 0;
  // Compared with the last state in the slot, so an input that is written again with the same
  // state sends nothing.
  if ((elem_first_run(tag) || fresh) && on != elem_slot_word(tag, kSlotLast)) {
    // The slot must be set before sending, because mqtt_pub_send picks the first or second text
    // from it.
    elem_slot_set(tag, kSlotLast, on);
    t->pending = 1;
  }
  send_pending(t);
}

// ---- handlers of 1, 2, 104, 110 ----

void elem_mqtt_count(uint8_t code) {
  if (ElemPool* pool = pool_for(code)) elem_pool_count(pool, code);
}

void elem_mqtt_alloc(uint8_t code, uint16_t* instances, uint32_t* slots, uint16_t* params) {
  ElemPool* pool = pool_for(code);
  if (pool == nullptr) return;
  // Has to run before the allocation, while the old instances and their heap pointers can still be
  // reached.
  pool_release(pool);
  elem_pool_alloc(pool, code, instances, slots, params);
}

TagHeader* elem_mqtt_bind(TagConfig cfg) {
  if (cfg.empty()) return nullptr;
  const uint8_t code = cfg[0];
  // pool_for would also find the JSON pools, so their codes are turned away here; they have a bind
  // of their own.
  if (code != kElemMqttSubscribe && code != kElemMqttPublish && code != kElemMqttConnection &&
      code != kElemMqttPublishText)
    return nullptr;
  ElemSettings s;
  TagHeader* tag = elem_pool_bind(pool_for(code), cfg, &s);
  if (tag == nullptr) return nullptr;
  if (code == kElemMqttConnection)
    bind_conn(reinterpret_cast<MqttConnElem*>(tag), s);
  else
    bind_topic(topic_of(tag), code, s);
  return tag;
}

void elem_mqtt_exec(TagHeader* tag, uint32_t now) {
  switch (mqtt_code(tag)) {
    case kElemMqttConnection:
      exec_conn(reinterpret_cast<MqttConnElem*>(tag));
      break;
    case kElemMqttSubscribe:
      exec_sub(topic_of(tag), now);
      break;
    case kElemMqttPublish:
      exec_pub(topic_of(tag));
      break;
    case kElemMqttPublishText:
      exec_text(topic_of(tag));
      break;
    default:
      break;
  }
}

// Output 1 serves to link the topics, and exec writes no value to it.
uint8_t elem_mqtt_out_filter(TagHeader*, uint8_t output) { return output == kConnOutTopics ? 1 : 0; }

// ---- handlers of 133, 135 ----

TagHeader* elem_mqtt_json_bind(TagConfig cfg) {
  if (cfg.empty() || (cfg[0] != kElemMqttJsonPublish && cfg[0] != kElemMqttJsonSubscribe)) return nullptr;
  ElemSettings s;
  TagHeader* tag = elem_pool_bind(pool_for(cfg[0]), cfg, &s);
  if (tag != nullptr) bind_topic(topic_of(tag), cfg[0], s);
  return tag;
}

void elem_mqtt_json_exec(TagHeader* tag, uint32_t) {
  if (mqtt_code(tag) == kElemMqttJsonSubscribe) {
    mqtt_topic_take(topic_of(tag));
    return;
  }
  if (mqtt_code(tag) != kElemMqttJsonPublish) return;
  MqttTopicElem* t = topic_of(tag);
  uint32_t time = 0;
  // Tests for a different time, not a later one, so a document built after the clock was set back
  // is published too.
  if (conn_of(t) != nullptr && json_doc_time_get(source_of(tag, kInValue), &time) &&
      time != t->part.json.build_time)
    (void)mqtt_json_pub_send(t);  // unsent, the old time stays and the next run tries again
}

}  // namespace

// ---- registration ----

void elem_mqtt_register() {
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    // Leftovers of an earlier use are freed while the pool still holds them, before it is
    // registered again.
    pool_release(&g_pools[i]);
    elem_pool_register(&g_pools[i], &kTypes[i]);
  }
}

void elem_mqtt_json_register() {
  for (size_t i = 0; i < std::size(kJsonTypes); ++i) {
    pool_release(&g_json_pools[i]);
    elem_pool_register(&g_json_pools[i], &kJsonTypes[i]);
  }
}

// ---- received values ----

bool mqtt_topic_offer(MqttTopicElem* t, char* payload) {
  // Takes over the payload in every case, also when it is refused, so it must come from malloc and
  // the caller may not touch it afterwards.
  if (t == nullptr || t->kind != kMqttKindSubscribe) {
    std::free(payload);
    return false;
  }
  // The latest message wins: if two arrive before the task runs, the first is freed unread.
  std::free(t->latest_text.exchange(payload));
  // True only for the first message since the flag was last cleared, so a burst asks for one wake
  // and not one per message.
  return t->wake.exchange(1) == 0;
}

void mqtt_topic_wake_lost(MqttTopicElem* t) {
  // The pass still takes the value; the next message tries the wake again.
  if (t != nullptr) t->wake.store(0);
}

namespace {

// Top level, enabled and past its first run: only the pass runs a tag's
// first run, and a macro's inner tags run inside their instance.
bool runs_out_of_pass(const TagHeader* tag) {
  const TagSlot* first = tag_slot(tag, 1);
  if (tag->parent != nullptr || first == nullptr) return false;
  // Atomic, as the pass reads it: another task may set an element bit.
  const uint32_t word =
      std::atomic_ref<uint32_t>(const_cast<uint32_t&>(first->word)).load(std::memory_order_relaxed);
  return (word & (kSlotEnabled | kSlotFirstRun)) == kSlotEnabled;
}

}  // namespace

void mqtt_topic_react(MqttTopicElem* t, uint32_t now) {
  if (t == nullptr) return;
  // Cleared before the take: a message after this point wakes again.
  t->wake.store(0);
  TagHeader* tag = &t->head;
  // Leaving here keeps the payload in latest_text, where the element's next regular exec finds it.
  // JSON subscribes always take that way.
  if (mqtt_code(tag) != kElemMqttSubscribe || !runs_out_of_pass(tag) || !exsys_handler_may_run_tags()) return;
  exec_sub(t, now);
  // Both compute only on a new input, so an extra run between passes
  // changes nothing but when the value leaves. Their periods stay as they
  // were: the last-run time is the pass's alone.
  for (uint8_t i = 0; i < tag->out_count; ++i) {
    TagHeader* dst = tag->out_first[i].dst;
    // Only direct targets in the same task are run. An element of another task could be in its own
    // exec at this moment, and its fields have no lock.
    if (dst == nullptr || dst->task != tag->task || !runs_out_of_pass(dst)) continue;
    const uint8_t code = mqtt_code(dst);
    if (code == kElemMqttPublish)
      exec_pub(topic_of(dst));
    else if (code == kElemMqttPublishText)
      exec_text(topic_of(dst));
  }
}

void mqtt_conn_log_preset(MqttConnElem* conn) {
  // With input 2 wired, the link and not the constant decides about the log, so the preset leaves
  // the flag to exec_conn.
  if (conn == nullptr || elem_input(&conn->head, kConnInLog) != nullptr) return;
  ParamRecord* row = elem_const(&conn->head, kConstStored);
  if (row == nullptr) return;
  Value v;
  {
    // The tuning tool may be writing the constant.
    OsMutexGuard lock(&mutexStorage);
    v = const_stored(row, kValueBool);
  }
  conn->log.store(elem_bool(v) ? 1 : 0);
}

uint16_t mqtt_conn_refuse_topics(MqttConnElem* conn, uint8_t (*publishable)(const char* topic)) {
  if (conn == nullptr || publishable == nullptr) return 0;
  uint16_t refused = 0;
  for_each_topic(conn, [&](MqttTopicElem* t) {
    // Topics already refused are passed over, so the result counts only the new ones and a second
    // call with the same check gives 0.
    if (t->kind != kMqttKindPublish || t->topic_refused.load() || publishable(t->topic)) return;
    // The element's own task clears its pending flag: the send hook now
    // answers sent without sending.
    t->topic_refused.store(1);
    ++refused;
    dbg_printf("Invalid publish topic \"%s\" of element id:%d on group id:%d: it publishes nothing\n", t->topic,
               int{t->head.id}, int{conn->head.id});
  });
  return refused;
}

// ---- queries ----

uint16_t mqtt_elem_count() { return g_pools[kConnPool].bound; }

// The first get puts the topic root in front of the connection's topics, so a caller sees full
// topics from then on.
MqttConnElem* mqtt_elem_conn_get(uint16_t n) {
  TagHeader* tag = elem_pool_at(&g_pools[kConnPool], n);
  if (tag == nullptr) return nullptr;
  auto* conn = reinterpret_cast<MqttConnElem*>(tag);
  topics_prefix(conn);
  return conn;
}

// Searches the connections in pool order and gives the first match. The compare is exact: a
// subscription with a wildcard is found only by its own text, and a topic without its root as long
// as mqtt_elem_conn_get has not run for that connection.
MqttTopicElem* mqtt_elem_find_sub(const char* topic) {
  if (topic == nullptr) return nullptr;
  for (uint16_t i = 0;; ++i) {
    TagHeader* tag = elem_pool_at(&g_pools[kConnPool], i);
    if (tag == nullptr) return nullptr;
    MqttTopicElem* found = nullptr;
    for_each_topic(reinterpret_cast<MqttConnElem*>(tag), [&](MqttTopicElem* t) {
      if (found == nullptr && t->kind == kMqttKindSubscribe && std::strcmp(t->topic, topic) == 0) found = t;
    });
    if (found != nullptr) return found;
  }
}

TagHeader* tag_input1_source(const TagHeader* tag) { return tag != nullptr ? source_of(tag, 1) : nullptr; }

MqttConnElem* mqtt_elem_as_conn(TagHeader* tag) {
  return mqtt_code(tag) == kElemMqttConnection ? reinterpret_cast<MqttConnElem*>(tag) : nullptr;
}

// Null for a connection and for any element outside the family, which lets for_each_topic skip
// whatever else is wired to output 1.
MqttTopicElem* mqtt_elem_as_topic(TagHeader* tag) {
  const uint8_t code = mqtt_code(tag);
  return code != 0 && code != kElemMqttConnection ? topic_of(tag) : nullptr;
}
