// Notifications per second from the fake BlueZ through libdbus into receive_data, and CPU per
// notification, beside bleak receiving the same stream from the same fake in the same run.
// Run under the fake: .venv/bin/python tests/fakes/run_fake.py -- <build>/tests/ble/ble_notify_benchmark
//
// Each iteration asks the headband for kCount EEG packets sent as fast as the fake can
// (interval 0) and times from the request to the last notification. "fake_limit_per_s" is the
// fake's own sending rate in the same iterations (its notifications_sent counter, polled).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <regex>

#include "ble/enums.hpp"
#include "ble/lib.hpp"
#include "link_fixture.hpp"
#include "qv-ble-core/src/scan.hpp"
#include "qv-ble-core/src/testing.hpp"

namespace {

using namespace restiva_test;
namespace sdk = restiva_sdk::ble;

constexpr int kCount = 10000;

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double json_number(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\": ([0-9.eE+-]+)"))) return 0;
  return std::stod(m[1]);
}

std::string stream_request(int count) {
  return fmt::format(R"({{"device": "{}", "count": {}, "interval": 0}})", kDevicePath, count);
}

// The control client, with the headband added (advertising, found by a scan) on first use.
FakeControl& fake() {
  static FakeControl* control = [] {
    auto* c = new FakeControl;
    c->call("add_headband", R"({"address": "AA:BB:CC:DD:EE:01"})");
    c->call("set_timing", R"({"advertise_interval": 0.05})");  // every scan sees it, also a later one
    return c;
  }();
  return *control;
}

void BM_BleakNotifications(benchmark::State& state) {
  fake();
  for (auto _ : state) {
    FILE* child = popen(fmt::format("{} {} {}", RESTIVA_PYTHON, RESTIVA_BLEAK_CLIENT, kCount).c_str(), "r");
    char line[512] = {};
    const bool got = child && fgets(line, sizeof line, child);
    if (child) pclose(child);
    if (!got) {
      state.SkipWithError("bleak client failed");
      return;
    }
    const double seconds = json_number(line, "seconds");
    state.SetIterationTime(seconds);
    state.counters["cpu_us_per_notification"] = json_number(line, "cpu_seconds") / kCount * 1e6;
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// Counts what reaches the data slot and wakes the benchmark thread at the end of a stream.
struct Counter {
  std::mutex mutex;
  std::condition_variable cv;
  int received = 0;
  int target = 0;

  void add() {
    std::lock_guard lock(mutex);
    if (++received == target) cv.notify_all();
  }
  void expect(int n) {
    std::lock_guard lock(mutex);
    received = 0;
    target = n;
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return received >= target; });
  }
};

Counter& counter() {
  static Counter* c = new Counter;
  return *c;
}

// Our client: initialised and connected once; the data slot counts and, with `parse`, hands
// each notification to receive_data as initialize_central_adapter's on_data_received does.
bool connect_once() {
  static const bool ready = [] {
    fake();
    if (!run(sdk::initialize_central_adapter()).ok()) return false;
    std::vector<std::string> filter{std::string(sdk::NOCTURNE_SERVICE_UUID)};
    (void)run(qv_ble_core::start_scan_with_uuids(filter));  // makes the device known to BlueZ
    run(qv_ble_core::stop_scan());
    run(sdk::connect_ble(kDevice));
    return qv_ble_core::test_hooks::notification_loop_count() == 1;
  }();
  return ready;
}

void measure_our_client(benchmark::State& state, bool parse) {
  if (!connect_once()) {
    state.SkipWithError("could not connect to the fake headband");
    return;
  }
  qv_ble_core::DATA_RECEIVED_CALLBACK().set([parse](std::string id, std::vector<std::uint8_t> bytes) {
    if (parse) sdk::on_data_received(std::move(id), std::move(bytes));
    counter().add();
  });
  const auto sent = [] {
    return json_number(fake().call("headband.stats", fmt::format(R"({{"device": "{}"}})", kDevicePath)),
                       "notifications_sent");
  };
  double cpu = 0, fake_seconds = 0;
  for (auto _ : state) {
    counter().expect(kCount);
    const double sent_before = sent();
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    fake().call("headband.stream_eeg", stream_request(kCount));
    // The fake's own pace: when its counter shows the whole stream sent (polled every 20 ms).
    auto fake_done = start;
    while (sent() < sent_before + kCount) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      fake_done = std::chrono::steady_clock::now();
    }
    counter().wait();
    const auto end = std::chrono::steady_clock::now();
    cpu += process_cpu_seconds() - cpu_start;
    fake_seconds += std::chrono::duration<double>(fake_done - start).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.counters["cpu_us_per_notification"] = cpu / (state.iterations() * kCount) * 1e6;
  state.counters["fake_limit_per_s"] = state.iterations() * kCount / fake_seconds;
}

void BM_LibdbusToReceiveData(benchmark::State& state) { measure_our_client(state, true); }
// The same path with a data slot that only counts: the share of the Bluetooth link alone.
void BM_LibdbusToDataSlot(benchmark::State& state) { measure_our_client(state, false); }

}  // namespace

// bleak first: our client connects afterwards and keeps the device for its own runs.
BENCHMARK(BM_BleakNotifications)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibdbusToReceiveData)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibdbusToDataSlot)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
