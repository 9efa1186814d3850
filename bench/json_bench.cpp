// Parse and write of the documents that MQTT payloads carry.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/json/json.h"

namespace {

void* bench_alloc(size_t size) { return std::calloc(1, size); }
void bench_free(void* memory) { std::free(memory); }
constexpr JsonAllocator kHeap{bench_alloc, bench_free};

// A composed document of a dozen values, as a JSON publish element sends it.
const std::string kPayload =
    R"({"value":21.5,"quality":0,"timestamp":"21.12.2026 08:43:14.512",)"
    R"("line":{"speed":1450,"torque":12.75,"running":true,"mode":"auto",)"
    R"("alarms":[false,false,true],"counts":[12,0,3,4294967295]},)"
    R"("site":{"name":"hall 3","unit":"ms","limits":{"low":-5.5,"high":99.125}}})";

// Near the token limit, every comma going back from a key to the open array:
// the reader must stay linear here.
std::string worst_case_text() {
  std::string text = "[";
  for (int i = 0; i < 2730; ++i) text += i ? ",1:1" : "1:1";
  return text + "]";
}

void BM_JsonParse(benchmark::State& state) {
  for (auto _ : state) {
    JsonValue v;
    const JsonResult r = json_parse(&kHeap, kPayload.data(), static_cast<uint32_t>(kPayload.size()), &v);
    benchmark::DoNotOptimize(r);
    (void)json_value_free(&kHeap, &v);  // only a missing allocator fails
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload.size()));
}
BENCHMARK(BM_JsonParse);

void BM_JsonWrite(benchmark::State& state) {
  const bool pretty = state.range(0) != 0;
  JsonValue v;
  if (json_parse(&kHeap, kPayload.data(), static_cast<uint32_t>(kPayload.size()), &v) != kJsonOk) {
    state.SkipWithError("payload does not parse");
    return;
  }
  char buffer[4096];
  uint32_t written = 0;
  for (auto _ : state) {
    uint32_t size = sizeof buffer;
    benchmark::DoNotOptimize(json_write(&v, buffer, &size, pretty));
    written = size;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(written));
  (void)json_value_free(&kHeap, &v);  // only a missing allocator fails
}
BENCHMARK(BM_JsonWrite)->Arg(0)->Arg(1)->ArgNames({"pretty"});

void BM_JsonParseWorstCase(benchmark::State& state) {
  const std::string text = worst_case_text();
  for (auto _ : state) {
    JsonValue v;
    benchmark::DoNotOptimize(json_parse(&kHeap, text.data(), static_cast<uint32_t>(text.size()), &v));
    (void)json_value_free(&kHeap, &v);  // only a missing allocator fails
  }
}
BENCHMARK(BM_JsonParseWorstCase)->Unit(benchmark::kMillisecond);

}  // namespace
