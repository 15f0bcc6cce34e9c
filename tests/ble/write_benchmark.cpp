// Writes per second from ble_write_value through the device's write lock and libdbus to the
// fake BlueZ: one writer after another, and `range(0)` writers at once on one headband (each
// write then waits for the lock). Frames of 20 bytes, written without response.
// Run under the fake: .venv/bin/python tests/fakes/run_fake.py -- <build>/tests/ble/ble_write_benchmark
#include <benchmark/benchmark.h>

#include <vector>

#include "ble/enums.hpp"
#include "ble/lib.hpp"
#include "link_fixture.hpp"
#include "qv-ble-core/src/testing.hpp"

namespace {

using namespace restiva_test;
namespace sdk = restiva_sdk::ble;

constexpr int kWrites = 400;

bool connect_once() {
  static const bool ready = [] {
    auto* fake = new FakeControl;
    fake->call("add_headband", R"({"address": "AA:BB:CC:DD:EE:01", "known": true})");
    if (!run(sdk::initialize_central_adapter()).ok()) return false;
    run(sdk::connect_ble(kDevice));
    return qv_ble_core::test_hooks::notification_loop_count() == 1;
  }();
  return ready;
}

asio::awaitable<void> write_many(int count) {
  for (int i = 0; i < count; ++i) co_await sdk::ble_write_value(kDevice, std::vector<std::uint8_t>(20, 0x11), true);
}

void BM_WritesInParallel(benchmark::State& state) {
  if (!connect_once()) {
    state.SkipWithError("could not connect to the fake headband");
    return;
  }
  const int writers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<qv_ble_core::TaskHandle<void>> tasks;
    for (int w = 0; w < writers; ++w) tasks.push_back(qv_ble_core::shared_runtime().spawn(write_many(kWrites / writers)));
    for (auto& task : tasks) (void)task.wait();
  }
  state.SetItemsProcessed(state.iterations() * (kWrites / writers) * writers);
}

}  // namespace

BENCHMARK(BM_WritesInParallel)->Arg(1)->Arg(2)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
