// When BlueZ goes away (the fake is killed), the adapter's event listener (visibly, at warning
// level) and the device's notification loop end, the scan flag is cleared (the discovery session
// died with BlueZ), and later requests fail instead of hanging.
#include <gtest/gtest.h>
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
    std::tie(pid_, line) = spawn_reading_first_line({"python3", RESTIVA_SERVE_FAKE}, SIGKILL);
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

  ASSERT_TRUE(run(sdk::initialize_central_adapter()).ok());
  fake.call("add_headband", R"({"address": "AA:BB:CC:DD:EE:01", "known": true})");
  run(sdk::connect_ble(kDevice));
  ASSERT_EQ(qv_ble_core::test_hooks::notification_loop_count(), 1u);
  ASSERT_TRUE(eventually([&] { return logs.count("central.events listener started.") == 1; }));

  ASSERT_TRUE(run(qv_ble_core::start_scan_with_uuids({})).ok());

  fake_process.kill();
  EXPECT_TRUE(eventually([&] { return logs.count("central.events stopped.", "qv_ble_core::adapter") == 1; }));
  for (const auto& entry : logs.entries()) {
    if (entry.message == "central.events stopped.") {
      EXPECT_EQ(entry.level, restiva::log::Level::Warn);
    }
  }
  EXPECT_TRUE(eventually([] { return !qv_ble_core::SCAN_RUNNING().load(); }));
  EXPECT_TRUE(eventually([] { return qv_ble_core::test_hooks::notification_loop_count() == 0; }));
  auto scan = run(qv_ble_core::start_scan_with_uuids({}));  // not "Scan already running."
  ASSERT_FALSE(scan.ok());
  EXPECT_NE(scan.error().message, "Scan already running.");
  auto battery = run(sdk::read_device_battery(kDevice));
  EXPECT_FALSE(battery.ok());
}

}  // namespace
