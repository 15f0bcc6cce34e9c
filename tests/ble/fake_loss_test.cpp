// When BlueZ goes away (the fake is killed), every headband connected then is reported
// Disconnected once (BlueZ signals none of those ends), the adapter's event stream ends (visibly,
// at warning level) and its state is reported Unknown, the devices' notification loops end, the
// scan flag is cleared (the discovery session died with BlueZ), and later requests fail instead
// of hanging.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/wait.h>

#include "ble/lib.hpp"
#include "link_fixture.hpp"
#include "qv-ble-core/src/scan.hpp"
#include "qv-ble-core/src/testing.hpp"
#include "support/private_bus.hpp"

namespace {

using namespace restiva_test;
namespace sdk = restiva_sdk::ble;

// tests/ble/serve_fake.py as a child process, ready once the constructor returns.
class FakeProcess {
 public:
  FakeProcess() {
    std::string line;
    std::tie(pid_, line) = spawn_reading_first_line({RESTIVA_PYTHON, RESTIVA_SERVE_FAKE}, SIGKILL);
    if (line != "ready") throw std::runtime_error("fake did not start");
  }
  ~FakeProcess() { kill(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(FakeLoss, StreamsEndWithoutHangWhenBlueZIsKilled) {
  PrivateBus bus;
  FakeProcess fake_process;
  FakeControl fake;
  Recorder recorder;
  recorder.attach();
  restiva::log::CaptureSink logs;
  restiva::log::ScopedSink scoped(logs);

  // Connected before the running listener started, connected after it, and connected and dropped again.
  const std::string before = "hci0/dev_AA_BB_CC_DD_EE_02", dropped = "hci0/dev_AA_BB_CC_DD_EE_03";
  for (const char* address : {"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:03"}) {
    fake.call("add_headband", fmt::format(R"({{"address": "{}", "known": true}})", address));
  }
  ASSERT_TRUE(run(sdk::initialize_central_adapter()).ok());
  run(sdk::connect_ble(before));
  ASSERT_TRUE(run(sdk::initialize_central_adapter()).ok());  // the running listener goes on
  ASSERT_TRUE(eventually([&] { return logs.count("central.events listener started.") == 1; }));
  run(sdk::connect_ble(kDevice));
  run(sdk::connect_ble(dropped));
  run(sdk::disconnect_ble(dropped));
  ASSERT_TRUE(recorder.wait([&](auto& lines) { return lines.back() == "Disconnected " + dropped; }));
  ASSERT_EQ(qv_ble_core::test_hooks::notification_loop_count(), 2u);

  ASSERT_TRUE(run(qv_ble_core::start_scan_with_uuids({})).ok());

  recorder.clear();
  fake_process.kill();
  EXPECT_TRUE(eventually([&] { return logs.count("central.events stopped.", "qv_ble_core::adapter") == 1; }));
  auto reports = recorder.lines();  // all made before the stream's end was logged
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports,
            (std::vector<std::string>{"Disconnected " + kDevice, "Disconnected " + before, "adapter Unknown"}));
  std::vector<restiva::log::Level> stopped;
  for (const auto& entry : logs.entries()) {
    if (entry.message == "central.events stopped.") stopped.push_back(entry.level);
  }
  EXPECT_EQ(stopped, (std::vector{restiva::log::Level::Info}));
  EXPECT_TRUE(eventually([] { return !qv_ble_core::SCAN_RUNNING().load(); }));
  EXPECT_TRUE(eventually([] { return qv_ble_core::test_hooks::notification_loop_count() == 0; }));
  auto scan = run(qv_ble_core::start_scan_with_uuids({}));  // not "Scan already running."
  ASSERT_FALSE(scan.ok());
  EXPECT_NE(scan.error().message, "Scan already running.");
  auto battery = run(sdk::read_device_battery(kDevice));
  EXPECT_FALSE(battery.ok());
}

}  // namespace
