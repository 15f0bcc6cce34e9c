// Benchmarks of the sleep analysis: a typical 8-hour night at 30 s epochs, a 24-hour record at
// 1 s (86,400 EEG elements), and a hostile record whose offsets lie near 2^32. Each reports the
// peak heap use of one analysis ("peak_bytes", counted by the allocator below).
#include <atomic>
#include <cstdlib>
#include <new>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include "algo/sleep_analysis.hpp"
#include "support/night.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void count_allocation(void* p) {
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  count_allocation(p);
  return p;
}
// Pairs with the operator new above, which takes its memory from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace restiva_sdk::algo;

// Offsets near 2^32 in every series, between valid EEG samples at 0 and 60, with one-second
// epochs: without the one-night cap on offsets this asks for 2^32 epochs.
SleepRecord hostile_record() {
  constexpr std::uint64_t NEAR_TOP = 0xFFFF0000u;
  constexpr std::uint32_t COUNT = 20000;
  SleepRecord record = testing::plain_record();
  record.interval = 1;
  record.eeg_records.push_back(testing::eeg(0, 60, 2));
  for (std::uint32_t i = 0; i < COUNT; ++i) {
    const std::uint64_t t = NEAR_TOP + i;
    record.eeg_records.push_back({.timestamp = t, .value = i});
    record.ces_results.push_back({.timestamp = t, .value = 1 + i % 10});
    record.heat_results.push_back({.timestamp = t, .value = 1 + i % 1000});
    record.body_posture_results.push_back({.timestamp = t, .value = static_cast<std::int32_t>(i % 5)});
    record.head_rotation_results.push_back({.timestamp = t, .value = static_cast<std::int32_t>(i % 5)});
    record.music_play_records.push_back({.timestamp = t, .id = i % 3, .playing = i % 2 == 0});
    record.solution_id_records.push_back({.timestamp = t, .value = i % 3, .running = i % 2 == 0});
  }
  record.eeg_records.push_back(testing::eeg(60, 60, 2));
  return record;
}

void run(benchmark::State& state, const SleepRecord& record) {
  const auto shared = std::make_shared<const SleepRecord>(record);
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = live_bytes.load();
    peak_bytes = before;
    SleepReport report = analyze_sleep_record(shared);
    benchmark::DoNotOptimize(report);
    peak = std::max(peak, peak_bytes.load() - before);
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
}

void BM_EightHourNightAt30s(benchmark::State& state) { run(state, testing::typical_night(960, 30)); }
void BM_DayAt1s(benchmark::State& state) { run(state, testing::typical_night(86400, 1)); }
void BM_HostileOffsets(benchmark::State& state) { run(state, hostile_record()); }

BENCHMARK(BM_EightHourNightAt30s)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DayAt1s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileOffsets)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
