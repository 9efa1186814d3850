// The MQTT client's per-packet paths: building a PUBLISH in the shared send
// buffer, reading and dispatching a received PUBLISH, and topic matching.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/mqtt/mqtt_client.h"

namespace {

// Serves the same packet again and again, without waiting.
struct Replay {
  // Has to stay the first member: read casts the MqttNetwork pointer it is given back to the
  // Replay around it.
  MqttNetwork net{.socket = nullptr, .mqttread = read, .mqttwrite = write};
  std::vector<uint8_t> packet;
  size_t pos = 0;

  // A read stops at the end of the packet and never runs into the next copy. With 7 bytes left, a
  // request for 20 returns 7, and the next read starts again at the first byte.
  static int32_t read(MqttNetwork* n, uint8_t* buf, int32_t len, uint32_t) {
    auto* r = reinterpret_cast<Replay*>(n);
    int32_t got = 0;
    while (got < len) {
      if (r->pos == r->packet.size()) r->pos = 0;
      const size_t take = std::min(static_cast<size_t>(len - got), r->packet.size() - r->pos);
      std::memcpy(buf + got, r->packet.data() + r->pos, take);
      r->pos += take;
      got += static_cast<int32_t>(take);
      if (r->pos == r->packet.size()) break;
    }
    return got;
  }
  static int32_t write(MqttNetwork*, const uint8_t*, int32_t len, uint32_t) { return len; }
};

void handler(MqttMessageData* d) { benchmark::DoNotOptimize(d->message->payloadlen); }

void BM_SerializePublish(benchmark::State& state) {
  OsBuffer buf{};
  os_buf_init(&buf, 5);
  std::string payload(static_cast<size_t>(state.range(0)), 'v');
  MqttMessage m{0, 1, 0, 0, payload.data(), static_cast<uint32_t>(payload.size())};
  for (auto _ : state) benchmark::DoNotOptimize(mqtt_serialize_publish(&buf, "plant/line1/tag42", &m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  os_buf_free(&buf);
}
// Topic (2 + 17 bytes) and payload come to at least 27, 1043 and 65555 bytes, so the remaining
// length field takes one, two and three bytes in turn.
BENCHMARK(BM_SerializePublish)->Arg(8)->Arg(1024)->Arg(65536);

void BM_CycleReceivedPublish(benchmark::State& state) {
  Replay replay;
  OsBuffer sendbuf{}, readbuf{};
  os_buf_init(&sendbuf, 5);
  os_buf_init(&readbuf, 5);
  MqttClient client{};
  bool ready = mqtt_client_init(&client, &replay.net, 1000, &sendbuf, &readbuf) != 0;
  // By MQTT's rules the second and fourth filters match the topic below, the other two do not.
  static const char* kFilters[] = {"plant/+/tag1", "plant/line1/#", "other/#", "plant/line1/tag42"};
  for (const char* f : kFilters) ready = ready && mqtt_set_message_handler(&client, f, handler) == kMqttSuccess;
  // No return is needed: once the error is set, the loop runs no iteration and control still
  // reaches the frees at the end.
  if (!ready) state.SkipWithError("client or handlers not made");
  MQTTString topic{"plant/line1/tag42", {0, nullptr}};
  // QoS 0, so no packet id: 2 + 17 bytes of topic and 16 of payload give 35, and two header bytes
  // make the packet 37.
  const int rem = MQTTSerialize_publishLength(0, topic, 16);
  replay.packet.resize(static_cast<size_t>(MQTTPacket_len(rem)));
  unsigned char* p = replay.packet.data();
  writeChar(&p, 0x30);
  p += MQTTPacket_encode(p, rem);
  writeMQTTString(&p, topic);
  std::memset(p, '1', 16);
  for (auto _ : state) {
    OsCountdown cd;
    os_countdown_start(0, &cd);
    benchmark::DoNotOptimize(mqtt_cycle(&client, &cd));
  }
  // The client goes before the buffers, whose addresses it was given at init.
  mqtt_client_free(&client);
  os_buf_free(&sendbuf);
  os_buf_free(&readbuf);
}
BENCHMARK(BM_CycleReceivedPublish);

void BM_TopicMatch(benchmark::State& state) {
  const char* topic = "plant/line1/cell7/tag42/value";
  // The form with a length and no C string, as a topic inside a received packet has no terminating
  // zero.
  MQTTString t{nullptr, {static_cast<int>(std::strlen(topic)), topic}};
  for (auto _ : state) {
    // Two matches and a miss: + stands for line1 and tag42, # takes all after line1, and line2
    // fails at the second level.
    benchmark::DoNotOptimize(mqtt_topic_matches("plant/+/cell7/+/value", &t));
    benchmark::DoNotOptimize(mqtt_topic_matches("plant/line1/#", &t));
    benchmark::DoNotOptimize(mqtt_topic_matches("plant/line2/#", &t));
  }
}
BENCHMARK(BM_TopicMatch);

}  // namespace
