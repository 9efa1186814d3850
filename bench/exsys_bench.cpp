#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "core/exsys.h"
#include "core/log.h"
#include "platform/os_thread.h"

namespace {

std::atomic<uint32_t> g_handled{0};

uint8_t count_handled(uint8_t, uint8_t, uint32_t, void*) {
  g_handled.fetch_add(1, std::memory_order_release);
  return 0;
}

// Running tasks over an empty tag space: each round is only the drain.
struct Tasks {
  explicit Tasks(uint16_t n) {
    dbg_force_all.store(0);  // no thread start lines in the figures
    os_event_reset(&evnCompletion);
    exsys_register_hooks(nullptr);
    std::vector<ExsysTaskDesc> desc(n, ExsysTaskDesc{64, nullptr, 512, 1000, 800});
    exsys_start_tasks(n, desc.data());
  }
  ~Tasks() {
    os_event_set(&evnCompletion);
    exsys_stop_tasks();
    os_event_reset(&evnCompletion);
  }
};

// From the post to the handler's return on the task's thread.
void BM_InvokeRoundTrip(benchmark::State& state) {
  const uint16_t n = static_cast<uint16_t>(state.range(0));
  Tasks tasks(n);
  uint8_t payload[32] = {};
  for (auto _ : state) {
    const uint32_t before = g_handled.load(std::memory_order_acquire);
    const uint8_t target = n == 1 ? 0 : kExsysAllTasks;
    const uint8_t posted = exsys_invoke(target, kInvokeModbusData, sizeof payload, payload, count_handled);
    while (g_handled.load(std::memory_order_acquire) - before < posted) {
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_InvokeRoundTrip)->Arg(1)->Arg(10)->UseRealTime();

}  // namespace
