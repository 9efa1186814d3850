// Costs of the platform paths every message crosses: queue put and take,
// chunk packing, buffer appends, and one log line.

#include <benchmark/benchmark.h>

#include <string>

#include "core/log.h"
#include "platform/os_buffer.h"
#include "platform/os_queue.h"

namespace {

// No start-up phase here: keep "starting thread" lines out of the report.
const bool g_quiet = (dbg_force_all = 0, true);

void BM_QueueFixedPutGet(benchmark::State& state) {
  OsQueue* q = os_queue_new_fixed(10, 8);
  uint64_t item = 0;
  for (auto _ : state) {
    if (!os_queue_put_item(q, &item, 0) || !os_queue_get_item(q, &item, 0)) {
      state.SkipWithError("the queue refused an item");
      break;
    }
    ++item;
  }
  os_queue_close(&q);
  os_queue_wait_closed();
}
BENCHMARK(BM_QueueFixedPutGet);

// One allocation on put and one free on take per payload.
void BM_QueuePayloadPutGet(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const std::string payload(size, 'p');
  std::string out(size, '\0');
  OsQueue* q = os_queue_new(32, 0);
  for (auto _ : state) {
    uint32_t len = size;
    if (!os_queue_put(q, payload.data(), size, nullptr, 0, nullptr) ||
        os_queue_get(q, out.data(), nullptr, &len, 0, nullptr) != size) {
      state.SkipWithError("the queue refused a payload");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  os_queue_close(&q);
  os_queue_wait_closed();
}
BENCHMARK(BM_QueuePayloadPutGet)->Arg(16)->Arg(256)->Arg(1460);

// Small sends packed into chunks, then read as a stream.
void BM_QueueChunkedStream(benchmark::State& state) {
  OsQueue* q = os_queue_new(64, 0);
  os_queue_set_chunk(q, 1460);
  char small[20] = {};
  char out[1460];
  for (auto _ : state) {
    uint32_t refused = 0;
    for (int i = 0; i < 64; ++i) refused += os_queue_put(q, small, sizeof small, nullptr, 0, nullptr) == 0;
    if (refused != 0) {
      state.SkipWithError("the queue refused a payload");
      break;
    }
    while (os_queue_read_stream(q, out, sizeof out, 0, nullptr) != 0) {
    }
  }
  os_queue_close(&q);
  os_queue_wait_closed();
}
BENCHMARK(BM_QueueChunkedStream);

// Appends grow to exactly the size needed: each one reallocates.
void BM_BufAppendSmallSteps(benchmark::State& state) {
  const char piece[16] = {};
  for (auto _ : state) {
    OsBuffer b;
    os_buf_init(&b, 0);
    bool grown = true;
    for (int i = 0; i < state.range(0); ++i) grown = os_buf_append(&b, piece, sizeof piece) && grown;
    benchmark::DoNotOptimize(b.data);
    os_buf_free(&b);
    if (!grown) {
      state.SkipWithError("the buffer could not grow");
      break;
    }
  }
}
BENCHMARK(BM_BufAppendSmallSteps)->Arg(16)->Arg(256);

uint8_t drop_send(const char* data, uint32_t len) {
  benchmark::DoNotOptimize(data);
  benchmark::DoNotOptimize(len);
  return 1;
}

// Formatting under the log lock into the one static buffer.
void BM_DbgPrintf(benchmark::State& state) {
  dbg_set_sender(drop_send);
  for (auto _ : state) dbg_printf("Client from %s %d connected\n", "192.168.0.10", 50123);
  dbg_set_sender(nullptr);
}
BENCHMARK(BM_DbgPrintf);

}  // namespace
