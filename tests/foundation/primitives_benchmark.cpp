// Hand-overs between tasks on one runtime through the foundation's primitives: a stream round
// trip (push, the waiting consumer resumes and answers on a second stream), and an AsyncMutex
// taken by `range(0)` tasks in turn (1: never contended).
#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/async_mutex.hpp"
#include "foundation/async_stream.hpp"
#include "foundation/runtime.hpp"

namespace {

using qv_ble_core::Runtime;

constexpr int kRounds = 20000;

void BM_StreamRoundTrip(benchmark::State& state) {
  Runtime runtime{{.name = "bench", .workers = 4}};
  for (auto _ : state) {
    restiva::AsyncStream<int> to(runtime.executor()), back(runtime.executor());
    auto consumer = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) back.push(*co_await to.next());
    };
    auto producer = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        to.push(i);
        (void)co_await back.next();
      }
    };
    auto c = runtime.spawn(consumer());
    auto p = runtime.spawn(producer());
    (void)p.wait();
    (void)c.wait();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}

void BM_MutexTakenInTurn(benchmark::State& state) {
  Runtime runtime{{.name = "bench", .workers = 4}};
  const int tasks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    restiva::AsyncMutex mutex(runtime.executor());
    auto take = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds / tasks; ++i) auto locked = co_await mutex.lock();
    };
    std::vector<qv_ble_core::TaskHandle<void>> handles;
    for (int t = 0; t < tasks; ++t) handles.push_back(runtime.spawn(take()));
    for (auto& h : handles) (void)h.wait();
  }
  state.SetItemsProcessed(state.iterations() * (kRounds / tasks) * tasks);
}

}  // namespace

BENCHMARK(BM_StreamRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MutexTakenInTurn)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
