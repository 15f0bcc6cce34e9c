// The Bluetooth link against the fake BlueZ (a stock bluetoothd by default: battery through its
// battery plugin) and simulated headband: initialisation, adapter events, scanning, connection
// reports and model detection, several headbands at once, battery, chunked writes and the
// notification path to the frame parser. Each case runs in its own process under its own bus
// and fake (tests/fakes/run_fake.py), so process-wide slots start empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/enums.hpp"
#include "ble/exchange.hpp"
#include "ble/lib.hpp"
#include "link_fixture.hpp"
#include "model/device.hpp"
#include "proto/msg_builder.hpp"
#include "proto/nocturne/messages.hpp"
#include "qv-ble-core/src/adapter.hpp"
#include "qv-ble-core/src/connect.hpp"
#include "qv-ble-core/src/scan.hpp"
#include "qv-ble-core/src/testing.hpp"
#include "qv-ble-core/src/write.hpp"
#include "support/hex.hpp"

namespace {

using namespace restiva_test;
using qv_ble_core::SCAN_RUNNING;
namespace sdk = restiva_sdk::ble;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { recorder.attach(); }

  void init() {
    auto started = run(sdk::initialize_central_adapter());
    ASSERT_TRUE(started.ok()) << started.error().message;
  }
  std::string add_headband(const std::string& extra = "") {
    return fake.call("add_headband", fmt::format(R"({{"address": "AA:BB:CC:DD:EE:01", "known": true{}}})", extra));
  }
  // A known headband at AA:BB:CC:DD:EE:{number}; its device id.
  std::string add_numbered_headband(int number) {
    fake.call("add_headband", fmt::format(R"({{"address": "AA:BB:CC:DD:EE:{:02X}", "known": true}})", number));
    return fmt::format("hci0/dev_AA_BB_CC_DD_EE_{:02X}", number);
  }
  void connect() {
    run(sdk::connect_ble(kDevice));
    ASSERT_EQ(recorder.lines().back(), "Connected " + kDevice);
  }

  FakeControl fake;
  Recorder recorder;
  restiva::log::CaptureSink logs;
  restiva::log::ScopedSink scoped{logs};
};

// ---- Initialisation and adapter events

TEST_F(LinkTest, InitialisationWithZeroOneAndTwoAdapters) {
  fake.call("remove_adapter", R"({"name": "hci0"})");
  auto none = run(sdk::initialize_central_adapter());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "No Bluetooth adapters found.");
  EXPECT_FALSE(qv_ble_core::get_central_adapter());

  fake.call("add_adapter", R"({"name": "hci0"})");
  init();
  EXPECT_EQ(qv_ble_core::get_central_adapter()->path(), "/org/bluez/hci0");
  EXPECT_TRUE(logs.contains("Using adapter: hci0"));
  EXPECT_EQ(logs.count("Auto-configured received data callback for device parsing", "restiva_sdk::ble::lib"), 1u);

  fake.call("add_adapter", R"({"name": "hci1"})");
  init();  // lists again on the running listener's connection: one listener, one report per event
  EXPECT_EQ(qv_ble_core::get_central_adapter()->path(), "/org/bluez/hci0");
  EXPECT_TRUE(logs.contains("Other adapter: hci1"));
  fake.call("set_powered", R"({"adapter": "hci0", "on": false})");
  ASSERT_TRUE(recorder.wait_size(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a duplicate to show up
  EXPECT_EQ(recorder.lines(), std::vector<std::string>{"adapter PoweredOff"});
  EXPECT_EQ(logs.count("central.events listener started."), 1u);
  EXPECT_EQ(logs.count("central.events stopped."), 0u);
}

TEST_F(LinkTest, PowerOffAndOnReachTheAdapterStateSlot) {
  init();
  ASSERT_TRUE(eventually([&] { return logs.count("central.events listener started.") == 1; }));
  fake.call("set_powered", R"({"adapter": "hci0", "on": false})");
  fake.call("set_powered", R"({"adapter": "hci0", "on": true})");
  ASSERT_TRUE(recorder.wait_size(2));
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"adapter PoweredOff", "adapter PoweredOn"}));
  EXPECT_EQ(logs.count("Central StateUpdate: PoweredOff", "qv_ble_core::adapter"), 1u);
  EXPECT_EQ(logs.count("run_adapter_state_callback: PoweredOn", "qv_ble_core::callbacks"), 1u);
}

// ---- Scanning

TEST_F(LinkTest, FilteredScanReportsDefaultsAndFullUuidsAndStopEmptiesTheSlot) {
  init();
  fake.call("add_device", R"({"address": "11:22:33:44:55:66", "rssi": null, "uuids": ["0000180f-0000-1000-8000-00805f9b34fb"]})");
  std::vector<std::string> filter{"0000180F-0000-1000-8000-00805F9B34FB", "not-a-uuid", "{4DE5A20C-0001-AE07-BF63-0242AC130002}"};
  ASSERT_TRUE(run(qv_ble_core::start_scan_with_uuids(filter)).ok());
  EXPECT_EQ(logs.count("start_scan_with_uuids: [0000180f-0000-1000-8000-00805f9b34fb, "
                       "4de5a20c-0001-ae07-bf63-0242ac130002]"),
            1u);
  EXPECT_TRUE(SCAN_RUNNING().load());
  ASSERT_TRUE(recorder.wait_size(1));
  EXPECT_EQ(recorder.lines()[0], "found hci0/dev_11_22_33_44_55_66 N/A 0 [0000180f-0000-1000-8000-00805f9b34fb]");
  auto again = run(qv_ble_core::start_scan_with_uuids(filter));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Scan already running.");

  run(qv_ble_core::stop_scan());
  EXPECT_FALSE(SCAN_RUNNING().load());
  EXPECT_FALSE(qv_ble_core::DEVICE_DISCOVERED_CALLBACK().present());
  EXPECT_EQ(fake.count_calls("StopDiscovery"), 1u);

  // No scan: an advertisement costs no BlueZ request and reaches nobody.
  recorder.clear();
  recorder.attach_discovered();
  fake.call("clear_call_log");
  fake.call("advertise", R"({"path": "/org/bluez/hci0/dev_11_22_33_44_55_66", "rssi": -40})");
  run(qv_ble_core::stop_scan());  // no scan running: nothing is sent to BlueZ either
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(fake.count_calls("GetAll"), 0u);
  EXPECT_EQ(fake.count_calls("StopDiscovery"), 0u);
  EXPECT_TRUE(recorder.lines().empty());

  // A new scan after stop_scan reports nothing until a discovered callback is registered again.
  ASSERT_TRUE(run(qv_ble_core::start_scan_with_uuids({})).ok());
  fake.call("advertise", R"({"path": "/org/bluez/hci0/dev_11_22_33_44_55_66", "rssi": -41})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(recorder.lines().empty());
}

TEST_F(LinkTest, RefusedScanIsAnErrorAndClearsTheFlag) {
  auto no_adapter = run(qv_ble_core::start_scan_with_uuids({}));
  ASSERT_FALSE(no_adapter.ok());
  EXPECT_EQ(no_adapter.error().message, "No central adapter available.");
  EXPECT_FALSE(SCAN_RUNNING().load());

  init();
  fake.call("inject_fault", R"({"member": "StartDiscovery", "error": "NotReady"})");
  auto refused = run(qv_ble_core::start_scan_with_uuids({}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "org.bluez.Error.NotReady: Resource Not Ready");
  EXPECT_FALSE(SCAN_RUNNING().load());
  EXPECT_TRUE(run(qv_ble_core::start_scan_with_uuids({})).ok());
  EXPECT_TRUE(SCAN_RUNNING().load());
  // InProgress is BlueZ's answer when our connection discovers already: the scan runs.
  SCAN_RUNNING().store(false);
  EXPECT_TRUE(run(qv_ble_core::start_scan_with_uuids({})).ok());
  EXPECT_TRUE(SCAN_RUNNING().load());
  run(qv_ble_core::stop_scan());
  EXPECT_FALSE(fake.discovering());
}

TEST_F(LinkTest, StopOverlappingAStartWaitsForItSoTheFlagFollowsBlueZ) {
  init();
  fake.call("inject_fault", R"({"member": "Set", "delay": 0.3})");  // powering the adapter takes a while
  auto start = qv_ble_core::shared_runtime().spawn(qv_ble_core::start_scan_with_uuids({}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  run(qv_ble_core::stop_scan());
  auto started = start.wait();
  ASSERT_TRUE(started.ok() && started->ok());
  EXPECT_FALSE(SCAN_RUNNING().load());
  EXPECT_FALSE(fake.discovering());
  // Later starts and stops work as ever.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(run(qv_ble_core::start_scan_with_uuids({})).ok());
    EXPECT_TRUE(SCAN_RUNNING().load());
    EXPECT_TRUE(fake.discovering());
    run(qv_ble_core::stop_scan());
    EXPECT_FALSE(SCAN_RUNNING().load());
    EXPECT_FALSE(fake.discovering());
  }
  EXPECT_EQ(fake.count_calls("StopDiscovery"), 3u);
}

// A start cancelled while BlueZ answers may leave the discovery running (the request went
// out): it counts as running, so the next stop ends it, and later starts work.
TEST_F(LinkTest, StartCancelledWhileBlueZAnswersIsEndedByTheNextStop) {
  init();
  fake.call("inject_fault", R"({"member": "StartDiscovery", "delay": 0.3})");
  auto start = qv_ble_core::shared_runtime().spawn(qv_ble_core::start_scan_with_uuids({}));
  ASSERT_TRUE(eventually([&] { return fake.count_calls("StartDiscovery") == 1; }));
  start.abort();
  EXPECT_FALSE(start.wait().ok());
  ASSERT_TRUE(eventually([&] { return fake.discovering(); }));  // BlueZ started it all the same
  run(qv_ble_core::stop_scan());
  EXPECT_FALSE(fake.discovering());
  EXPECT_FALSE(SCAN_RUNNING().load());
  ASSERT_TRUE(run(qv_ble_core::start_scan_with_uuids({})).ok());
  EXPECT_TRUE(fake.discovering());
  run(qv_ble_core::stop_scan());
  EXPECT_FALSE(fake.discovering());
}

// ---- Connection

TEST_F(LinkTest, ConnectWithoutAdapterSendsNoReport) {
  run(sdk::connect_ble(kDevice));
  run(sdk::disconnect_ble(kDevice));
  EXPECT_TRUE(recorder.lines().empty());
  EXPECT_EQ(logs.count("No central adapter available.", "restiva_sdk::ble::lib"), 1u);
  EXPECT_EQ(logs.count("No central adapter available.", "qv_ble_core::connect"), 1u);
  auto battery = run(sdk::read_device_battery(kDevice));
  ASSERT_FALSE(battery.ok());
  EXPECT_EQ(battery.error().message, "No central adapter");
  // A frame written before the initialisation reaches the link, which has no adapter.
  run(sdk::write_value(kDevice, {1, 2, 3}, true));
  EXPECT_EQ(logs.count("No central adapter available.", "qv_ble_core::write"), 1u);
  EXPECT_FALSE(logs.contains("No frame writer installed"));
  for (const auto& entry : logs.entries()) EXPECT_EQ(entry.level, restiva::log::Level::Error) << entry.message;
}

TEST_F(LinkTest, ConnectReportSequences) {
  init();
  add_headband();
  fake.call("add_headband", R"({"address": "AA:BB:CC:DD:EE:02", "known": true, "notify_flags": ["indicate"]})");
  struct Case {
    std::string name, device_id;
    std::vector<std::string> reports;
    std::string error_log;  // a fragment of the error line, "" for none
  };
  const Case cases[] = {
      {"unknown id", "hci0/dev_00_00_00_00_00_09", {"Connecting hci0/dev_00_00_00_00_00_09", "Disconnected hci0/dev_00_00_00_00_00_09"},
       "Failed to connect to peripheral: org.freedesktop.DBus.Error.UnknownObject"},
      {"invalid id", "hci0/dev_AA/../../x", {}, "Failed to connect to peripheral: Invalid device id"},
      {"no notify characteristic", "hci0/dev_AA_BB_CC_DD_EE_02",
       {"Connecting hci0/dev_AA_BB_CC_DD_EE_02", "Disconnected hci0/dev_AA_BB_CC_DD_EE_02"},
       "Failed to connect to peripheral: Notify characteristic not found"},
      {"success", kDevice, {"Connecting " + kDevice, "battery 80 " + kDevice, "Connected " + kDevice}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.clear();
    logs.clear();
    run(sdk::connect_ble(c.device_id));
    // The end of a link that was up is reported once, by the event listener.
    ASSERT_TRUE(recorder.wait_size(c.reports.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a duplicate to show up
    EXPECT_EQ(recorder.lines(), c.reports);
    if (c.error_log.empty()) {
      EXPECT_FALSE(logs.contains("Failed to connect"));
    } else {
      EXPECT_TRUE(logs.contains(c.error_log));
    }
  }
  // The failed set-up does not leave the link up; the good one stays.
  EXPECT_EQ(fake.call("device_connected", R"({"path": "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02"})"), "false");
  EXPECT_EQ(fake.call("device_connected", fmt::format(R"({{"path": "{}"}})", kDevicePath)), "true");
  EXPECT_TRUE(logs.contains("BLE Device info: BLEDeviceInfo { manufacturer: \"Restiva\", model: \"Nocturne\""));
  EXPECT_EQ(restiva_sdk::model::get_device_type(kDevice), 2);
  EXPECT_EQ(logs.count("Successfully connected to peripheral: \"" + kDevice + "\""), 1u);
}

TEST_F(LinkTest, InvalidDeviceIdsNeverReachTheBus) {
  init();
  const std::string ids[] = {"", "hci0", "hci0/", "hci0/dev_AA/", "hci0/dev_AA/../x", "hci0/dev-AA", "hcix/dev_AA",
                             "hci0/dev_AA\n", "../hci0/dev_AA", "hci0/dev_AA/service0001", std::string("hci0/dev_A\0A", 11)};
  fake.call("clear_call_log");
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    logs.clear();
    run(sdk::connect_ble(id));
    run(sdk::disconnect_ble(id));
    run(sdk::ble_write_value(id, {1, 2, 3}, true));
    auto battery = run(sdk::read_device_battery(id));
    ASSERT_FALSE(battery.ok());
    EXPECT_TRUE(battery.error().message.starts_with("Invalid device id: ")) << battery.error().message;
    // Each operation words the refusal in its own line, and the write still ends its story.
    const std::string refused = battery.error().message;
    EXPECT_EQ(logs.count("Failed to connect to peripheral: " + refused, "restiva_sdk::ble::lib"), 1u);
    EXPECT_EQ(logs.count("Failed to disconnect: " + refused, "qv_ble_core::connect"), 1u);
    EXPECT_EQ(logs.count("Write value process failed: " + refused, "qv_ble_core::write"), 1u);
    EXPECT_EQ(logs.count("write_value done.", "qv_ble_core::write"), 1u);
  }
  EXPECT_TRUE(recorder.lines().empty());
  EXPECT_EQ(fake.call("call_log"), "[]");
  // A huge id is quoted by a bounded prefix in the log and the error.
  logs.clear();
  const std::string huge = "hci0/dev_" + std::string(1'000'000, 'A') + "/";
  run(sdk::connect_ble(huge));
  auto battery = run(sdk::read_device_battery(huge));
  ASSERT_FALSE(battery.ok());
  EXPECT_LT(battery.error().message.size(), 200u);
  ASSERT_EQ(logs.entries().size(), 1u);
  EXPECT_TRUE(logs.entries()[0].message.ends_with("... (1000010 bytes)")) << logs.entries()[0].message.substr(0, 200);
}

TEST_F(LinkTest, ModelIsDetectedAndNameStoredOnConnect) {
  init();
  fake.call("add_headband", R"({"address": "AA:BB:CC:DD:EE:01", "known": true, "model": "sonnet", "name": "Band-7"})");
  connect();
  EXPECT_EQ(restiva_sdk::model::get_device_type(kDevice), 15);
  EXPECT_EQ(restiva_sdk::model::get_device_name(kDevice), "Band-7");
  EXPECT_EQ(logs.count("Detected Sonnet device by service UUID", "restiva_sdk::model::device"), 1u);
}

TEST_F(LinkTest, OneNotificationLoopPerDeviceEndingOnDisconnect) {
  init();
  add_headband();
  std::vector<std::string> received;
  std::mutex mutex;
  qv_ble_core::DATA_RECEIVED_CALLBACK().set([&](std::string id, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex);
    received.push_back(id + " " + to_hex(bytes));
    recorder.add("data");
  });
  connect();
  connect();  // a second connect finds the link up and keeps its loop
  EXPECT_EQ(qv_ble_core::test_hooks::notification_loop_count(), 1u);
  fake.call("notify", fmt::format(R"({{"device": "{}", "uuid": "4de5a20c-0003-ae02-bf63-0242ac130002", "value": "0102ff"}})", kDevicePath));
  ASSERT_TRUE(recorder.wait([](auto& lines) { return std::count(lines.begin(), lines.end(), "data") >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a duplicate to show up
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, std::vector<std::string>{kDevice + " 0102ff"});
  }
  EXPECT_EQ(logs.count("Received uuid: 4de5a20c-0003-ae02-bf63-0242ac130002, value: [1, 2, 255]", "qv_ble_core::connect"), 1u);

  recorder.clear();
  run(sdk::disconnect_ble(kDevice));
  EXPECT_EQ(recorder.lines().front(), "Disconnecting " + kDevice);
  ASSERT_TRUE(recorder.wait([](auto& lines) { return lines.back() == "Disconnected " + kDevice; }));
  EXPECT_EQ(qv_ble_core::test_hooks::notification_loop_count(), 0u);

  // BlueZ keeps the GATT objects and the notify session (Cache=always): a new link uses them,
  // with one loop again and each notification delivered once.
  connect();
  EXPECT_EQ(qv_ble_core::test_hooks::notification_loop_count(), 1u);
  fake.call("notify", fmt::format(R"({{"device": "{}", "uuid": "4de5a20c-0003-ae02-bf63-0242ac130002", "value": "03"}})", kDevicePath));
  ASSERT_TRUE(recorder.wait([](auto& lines) { return std::count(lines.begin(), lines.end(), "data") >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a duplicate to show up
  std::lock_guard lock(mutex);
  EXPECT_EQ(received, (std::vector<std::string>{kDevice + " 0102ff", kDevice + " 03"}));
}

TEST_F(LinkTest, DisconnectOfAnUnknownDeviceReportsDisconnectingOnly) {
  init();
  run(sdk::disconnect_ble("hci0/dev_00_00_00_00_00_09"));
  EXPECT_EQ(recorder.lines(), std::vector<std::string>{"Disconnecting hci0/dev_00_00_00_00_00_09"});
  EXPECT_TRUE(logs.contains("Failed to disconnect: org.freedesktop.DBus.Error.UnknownObject"));
}

TEST_F(LinkTest, ConnectWaitsForTheServicesAndAFailedLinkIsDroppedAndReportedOnce) {
  init();
  // BlueZ may answer Connect once the link is up and resolve the services afterwards.
  fake.call("set_timing", R"({"reply_on_connected": true, "resolve_delay": 0.2})");
  add_headband();
  connect();
  EXPECT_EQ(restiva_sdk::model::get_device_type(kDevice), 2);

  const std::string never = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02";
  fake.call("add_headband", R"({"address": "AA:BB:CC:DD:EE:02", "known": true, "resolve_services": false})");
  recorder.clear();
  auto adapter = *qv_ble_core::get_central_adapter();
  qv_ble_core::bluez::ConnectProgress progress;
  auto outcome = run(qv_ble_core::connect_peripheral(adapter, qv_ble_core::PeripheralId{never}, sdk::DEVICE_SERVICE_UUIDS(), progress,
                                                     std::chrono::milliseconds(300)));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "Service discovery timed out");
  EXPECT_EQ(fake.call("device_connected", fmt::format(R"({{"path": "{}"}})", never)), "false");
  ASSERT_TRUE(recorder.wait_size(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder.lines(), std::vector<std::string>{"Disconnected hci0/dev_AA_BB_CC_DD_EE_02"});

  // A link lost while BlueZ resolves the services: Connect fails after Connected went true and
  // false again, and that end is reported once.
  fake.call("set_timing", R"({"reply_on_connected": false, "resolve_delay": 0.3})");
  const std::string lost = "hci0/dev_AA_BB_CC_DD_EE_03";
  fake.call("add_headband", R"({"address": "AA:BB:CC:DD:EE:03", "known": true})");
  recorder.clear();
  auto attempt = qv_ble_core::shared_runtime().spawn(sdk::connect_ble(lost));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fake.call("disconnect_remote", fmt::format(R"({{"path": "/org/bluez/{}"}})", lost));
  ASSERT_TRUE(attempt.wait().ok());
  ASSERT_TRUE(recorder.wait_size(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"Connecting " + lost, "Disconnected " + lost}));
  EXPECT_TRUE(logs.contains("Failed to connect to peripheral: org.bluez.Error.Failed: Software caused connection abort"));
}

// The connection-state reports among recorded lines (battery and adapter lines left out: they
// come through slots of their own, in no set order with the link's reports).
std::vector<std::string> state_reports_of(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (!line.starts_with("battery") && !line.starts_with("adapter")) out.push_back(line);
  }
  return out;
}
std::vector<std::string> state_reports(const Recorder& recorder) { return state_reports_of(recorder.lines()); }

// A connect cancelled at any step logs no failure, and its Connecting report is followed by
// exactly one final report, which tells the link as it is: a link that was up before stays up
// (Connected), a link the attempt brought up is dropped (Disconnected, from the listener), and
// a connect BlueZ still had pending is given up (Disconnected), so the link does not come up
// behind the host's back.
TEST_F(LinkTest, CancelledConnectSendsOneFinalReportMatchingTheLink) {
  init();
  struct Case {
    std::string name;
    bool connected_before;
    std::string timing;      // set_timing arguments for the cancelled attempt
    std::string stall;       // the BlueZ method the attempt is cancelled in (it answers late, or never)
    bool link_up_at_cancel;  // cancelled once BlueZ has the link up
    std::string final_report;
    bool link_after;
  };
  const Case cases[] = {
      {"link up before, cancelled in the set-up", true, "{}", "ReadValue", true, "Connected", true},
      {"link brought up, cancelled in the set-up", false, "{}", "ReadValue", true, "Disconnected", false},
      {"link brought up, cancelled before BlueZ answers", false, R"({"att_delay": 30})", "Connect", true, "Disconnected", false},
      {"cancelled while BlueZ connects", false, R"({"connect_delay": 0.3})", "Connect", false, "Disconnected", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add_numbered_headband(0x10 + n++);
    const std::string path_arg = fmt::format(R"({{"path": "/org/bluez/{}"}})", id);
    if (c.connected_before) run(sdk::connect_ble(id));
    recorder.clear();
    logs.clear();
    fake.call("clear_call_log");
    fake.call("set_timing", c.timing);
    if (c.stall != "Connect") {
      fake.call("inject_fault", fmt::format(R"({{"member": "{}", "no_reply": true, "count": -1}})", c.stall));
    }
    auto attempt = qv_ble_core::shared_runtime().spawn(sdk::connect_ble(id));
    ASSERT_TRUE(eventually([&] { return fake.count_calls(c.stall) > 0; }));
    if (c.link_up_at_cancel) {
      ASSERT_TRUE(eventually([&] { return fake.call("device_connected", path_arg) == "true"; }));
    }
    attempt.abort();
    EXPECT_FALSE(attempt.wait().ok());
    ASSERT_TRUE(recorder.wait([](auto& lines) { return lines.size() >= 2 && !lines.back().starts_with("battery"); }));
    fake.call("clear_faults");
    fake.call("set_timing", R"({"connect_delay": 0, "att_delay": 0})");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for a second report, or a late link
    EXPECT_EQ(state_reports(recorder), (std::vector<std::string>{"Connecting " + id, c.final_report + " " + id}));
    EXPECT_EQ(fake.call("device_connected", path_arg), c.link_after ? "true" : "false");
    for (const auto& entry : logs.entries()) EXPECT_NE(entry.level, restiva::log::Level::Error) << entry.message;
    // Whatever the cancelled attempt left, the next connect works.
    recorder.clear();
    run(sdk::connect_ble(id));
    EXPECT_EQ(state_reports(recorder), (std::vector<std::string>{"Connecting " + id, "Connected " + id}));
  }
}

// Connects to one headband take turns: an overlapping second connect waits for the first and
// finds the link up, where BlueZ would have refused it (InProgress) while the first was pending.
// Cancelled while it waits for its turn, it reports the link once the first has ended. One
// notification loop runs on the link, and every notification is delivered once.
TEST_F(LinkTest, OverlappingConnectsTakeTurnsAndShareOneNotificationLoop) {
  init();
  fake.call("set_timing", R"({"att_delay": 0.5})");
  std::atomic<int> received{0};
  qv_ble_core::DATA_RECEIVED_CALLBACK().set([&](std::string, std::vector<std::uint8_t>) { ++received; });
  const bool cancel_second[] = {false, true};
  int n = 0;
  for (bool cancel : cancel_second) {
    SCOPED_TRACE(cancel ? "second cancelled while it waits" : "both run");
    const std::string id = add_numbered_headband(0x20 + n++);
    recorder.clear();
    logs.clear();
    received = 0;
    auto first = qv_ble_core::shared_runtime().spawn(sdk::connect_ble(id));
    ASSERT_TRUE(eventually([&] { return fake.count_calls("Connect", "/org/bluez/" + id) == 1; }));
    auto second = qv_ble_core::shared_runtime().spawn(sdk::connect_ble(id));
    ASSERT_TRUE(recorder.wait([](auto& lines) { return lines.size() >= 2; }));
    if (cancel) second.abort();
    EXPECT_TRUE(first.wait().ok());
    EXPECT_EQ(second.wait().ok(), !cancel);
    ASSERT_TRUE(recorder.wait([](auto& lines) { return std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("Connected"); }) == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a stray report
    EXPECT_EQ(state_reports(recorder), (std::vector<std::string>{"Connecting " + id, "Connecting " + id, "Connected " + id, "Connected " + id}));
    EXPECT_FALSE(logs.contains("Failed to connect"));
    EXPECT_EQ(qv_ble_core::test_hooks::notification_loop_count(), static_cast<std::size_t>(n));
    fake.call("notify", fmt::format(R"({{"device": "/org/bluez/{}", "uuid": "4de5a20c-0003-ae02-bf63-0242ac130002", "value": "0102ff"}})", id));
    ASSERT_TRUE(eventually([&] { return received >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a duplicate to show up
    EXPECT_EQ(received, 1);
  }
}

// ---- Order of a headband's link requests, and one final report per Connecting

// Whether `reports` gives every Connecting exactly one final report (Connected or
// Disconnected) before the next Connecting, Disconnected reports of a link that was reported
// Connected aside.
bool one_final_report_each(const std::vector<std::string>& reports) {
  int owed = 0;
  bool up = false;
  for (const auto& r : reports) {
    if (r.starts_with("Connecting")) {
      ++owed;
    } else if (r.starts_with("Connected")) {
      if (owed-- == 0) return false;
      up = true;
    } else if (r.starts_with("Disconnected")) {
      if (owed > 0) {
        --owed;
      } else if (!std::exchange(up, false)) {
        return false;  // a second report of one end
      }
    }
  }
  return owed == 0;
}

// Waits until `task` has ended; the time it took from `since`.
template <class T>
std::chrono::milliseconds settled_after(const qv_ble_core::TaskHandle<T>& task, std::chrono::steady_clock::time_point since) {
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
}

// connect_ble(x) then disconnect_ble(x): the requests take effect in the order they were made,
// wherever the connect has got to when the disconnect is made (or if the disconnect's task
// starts first): the link ends down, the reports come in that order and end with the one
// Disconnected that the cut-short connect owes, and nothing is logged as an error.
TEST_F(LinkTest, DisconnectAfterConnectTakesEffectLastAndEndsTheLinkDown) {
  init();
  const std::string connecting = "Connecting " + kDevice, disconnecting = "Disconnecting " + kDevice,
                    connected = "Connected " + kDevice, disconnected = "Disconnected " + kDevice;
  const std::vector<std::string> cut_short{connecting, disconnecting, disconnected};
  const std::vector<std::string> after_connect{connecting, connected, disconnecting, disconnected};
  struct Case {
    std::string name;
    std::string timing;
    std::function<void()> until;  // what the connect reaches before the disconnect is made; none: made together
    std::vector<std::vector<std::string>> allowed;
    int runs;
  };
  const std::string path_arg = fmt::format(R"({{"path": "{}"}})", kDevicePath);
  const Case cases[] = {
      {"made together, the disconnect's task started first", "{}", nullptr, {cut_short}, 20},
      {"once the connect has reported Connecting", "{}", [&] { ASSERT_TRUE(recorder.wait_size(1)); }, {cut_short, after_connect}, 20},
      {"while BlueZ connects", R"({"connect_delay": 0.3})", [&] { ASSERT_TRUE(eventually([&] { return fake.count_calls("Connect") > 0; })); },
       {cut_short}, 2},
      {"while the services are resolved", R"({"resolve_delay": 0.3})",
       [&] { ASSERT_TRUE(eventually([&] { return fake.call("device_connected", path_arg) == "true"; })); }, {cut_short}, 2},
  };
  add_headband();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.call("set_timing", c.timing);
    for (int run_index = 0; run_index < c.runs; ++run_index) {
      SCOPED_TRACE(run_index);
      recorder.clear();
      logs.clear();
      fake.call("clear_call_log");
      auto connect_request = sdk::connect_ble(kDevice);
      std::optional<qv_ble_core::TaskHandle<void>> connect_task;
      if (c.until) {
        connect_task = qv_ble_core::shared_runtime().spawn(std::move(connect_request));
        c.until();
      }
      auto disconnect_task = qv_ble_core::shared_runtime().spawn(sdk::disconnect_ble(kDevice));
      if (!c.until) connect_task = qv_ble_core::shared_runtime().spawn(std::move(connect_request));
      EXPECT_TRUE(connect_task->wait().ok());
      EXPECT_TRUE(disconnect_task.wait().ok());
      ASSERT_TRUE(recorder.wait([&](auto& lines) { return !lines.empty() && lines.back() == disconnected; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a stray report or a late link
      const auto reports = state_reports(recorder);
      EXPECT_TRUE(std::find(c.allowed.begin(), c.allowed.end(), reports) != c.allowed.end()) << fmt::format("{}", fmt::join(reports, ", "));
      EXPECT_EQ(fake.call("device_connected", path_arg), "false");
      for (const auto& entry : logs.entries()) EXPECT_NE(entry.level, restiva::log::Level::Error) << entry.message;
    }
  }
  // Nothing is left holding the headband's turn: the next connect brings the link up.
  fake.call("set_timing", R"({"connect_delay": 0, "resolve_delay": 0})");
  recorder.clear();
  connect();
}

// disconnect_ble(x) then connect_ble(x), the connect's task started first: the connect still
// takes effect last, and the link ends up.
TEST_F(LinkTest, ConnectAfterDisconnectTakesEffectLast) {
  init();
  add_headband();
  auto disconnect_request = sdk::disconnect_ble(kDevice);
  auto connect_task = qv_ble_core::shared_runtime().spawn(sdk::connect_ble(kDevice));
  auto disconnect_task = qv_ble_core::shared_runtime().spawn(std::move(disconnect_request));
  EXPECT_TRUE(disconnect_task.wait().ok());
  EXPECT_TRUE(connect_task.wait().ok());
  EXPECT_EQ(state_reports(recorder), (std::vector<std::string>{"Disconnecting " + kDevice, "Connecting " + kDevice, "Connected " + kDevice}));
  EXPECT_EQ(fake.call("device_connected", fmt::format(R"({{"path": "{}"}})", kDevicePath)), "true");
}

// A connect made behind a disconnect and cancelled just as the disconnect ends: the
// cancellation comes once the connect's wait for its turn has completed but before the connect
// has resumed (its strand is held meanwhile). Its Connecting, if it sends one, has exactly one
// final report, so later link ends are still reported.
TEST_F(LinkTest, ConnectCancelledAsTheDisconnectBeforeItEndsOwesNoFinalReport) {
  init();
  add_headband();
  connect();
  fake.call("inject_fault", R"({"member": "Disconnect", "delay": 0.2})");
  recorder.clear();
  auto test = [&]() -> asio::awaitable<void> {
    auto strand = co_await asio::this_coro::executor;
    auto disconnect = qv_ble_core::shared_runtime().spawn(sdk::disconnect_ble(kDevice));
    asio::cancellation_signal cancel;
    std::atomic<bool> connect_ended = false;
    asio::co_spawn(strand, sdk::connect_ble(kDevice),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { connect_ended = true; }));
    asio::steady_timer timer(strand, std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);  // the connect waits for the disconnect
    (void)disconnect.wait();  // holds the strand: the connect's turn comes, it cannot resume yet
    cancel.emit(asio::cancellation_type::terminal);
    while (!connect_ended) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  run(test());
  fake.call("clear_faults");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a late report
  auto reports = state_reports(recorder);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "Connecting " + kDevice),
            std::count(reports.begin(), reports.end(), "Connected " + kDevice) +
                std::count(reports.begin(), reports.end(), "Disconnected " + kDevice) - 1)
      << fmt::format("{}", fmt::join(reports, ", "));  // the link's end is the one Disconnected more
  // The link's end is reported as before.
  recorder.clear();
  connect();
  fake.call("disconnect_remote", fmt::format(R"({{"path": "{}"}})", kDevicePath));
  ASSERT_TRUE(recorder.wait([&](auto& lines) { return state_reports_of(lines).back() == "Disconnected " + kDevice; }));
}

// A connect whose device object goes away (RemoveDevice, or the adapter unplugged), at any
// point of the connect: it settles at once with one final report, nothing holds the headband's
// turn, and a connect once the headband is back brings the link up.
TEST_F(LinkTest, ConnectWhoseDeviceGoesAwayEndsAtOnceWithOneFinalReport) {
  init();
  // The connect's steps: 20 ms to the link, 20 ms more to the ATT channel (Connect answered),
  // 60 ms more to the services.
  fake.call("set_timing", R"({"connect_delay": 0.02, "att_delay": 0.02, "resolve_delay": 0.06})");
  enum class Gone { Device, DeviceUnsignalled, Adapter };
  struct Case {
    int after_ms;
    Gone gone;  // the device removed (its link's end signalled first, or not), or the adapter unplugged
  };
  const Case cases[] = {{0, Gone::Device},   {10, Gone::Device},  {30, Gone::Device},
                        {50, Gone::Device},  {70, Gone::Device},  {100, Gone::Device},
                        {50, Gone::DeviceUnsignalled}, {70, Gone::DeviceUnsignalled}, {100, Gone::DeviceUnsignalled},
                        {30, Gone::Adapter}, {70, Gone::Adapter}};
  add_headband();
  for (const auto& c : cases) {
    static constexpr const char* kGone[] = {"device removed", "device removed, its link's end unsignalled", "adapter unplugged"};
    SCOPED_TRACE(fmt::format("{} {} ms into the connect", kGone[static_cast<int>(c.gone)], c.after_ms));
    recorder.clear();
    auto attempt = qv_ble_core::shared_runtime().spawn(sdk::connect_ble(kDevice));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
    const auto removed_at = std::chrono::steady_clock::now();
    if (c.gone == Gone::Adapter) {
      fake.call("remove_adapter", R"({"name": "hci0"})");
    } else {
      fake.call("remove_device", fmt::format(R"({{"path": "{}", "link_end_signalled": {}}})", kDevicePath,
                                             c.gone == Gone::Device ? "true" : "false"));
    }
    EXPECT_LT(settled_after(attempt, removed_at), std::chrono::seconds(1));
    ASSERT_TRUE(recorder.wait([](auto& lines) { return state_reports_of(lines).size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a second report
    const auto reports = state_reports(recorder);
    EXPECT_TRUE(one_final_report_each(reports)) << fmt::format("{}", fmt::join(reports, ", "));
    EXPECT_EQ(reports.back(), "Disconnected " + kDevice);
    if (c.gone == Gone::Adapter) {
      const auto lines = recorder.lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "adapter PoweredOff"), 1);
    }
    // The headband back: a connect brings the link up (and a disconnect ends it for the next case).
    if (c.gone == Gone::Adapter) fake.call("add_adapter", R"({"name": "hci0"})");
    add_headband();
    recorder.clear();
    connect();
    run(sdk::disconnect_ble(kDevice));
    ASSERT_TRUE(recorder.wait([](auto& lines) { return lines.back() == "Disconnected " + kDevice; }));
  }
}

// BlueZ dies while a connect is under way: the connect fails at once (a pending Connect gets
// NoReply), and its Connecting gets one final report, whoever sees the end first; a headband
// connected before gets its single Disconnected from the event listener.
TEST_F(LinkTest, BlueZDyingDuringAConnectGivesOneFinalReport) {
  struct Case {
    std::string name, timing;
    bool link_up;  // BlueZ dies once the link is up (the services still to come)
  };
  const Case cases[] = {
      {"while BlueZ connects", R"({"connect_delay": 5})", false},
      {"between Connected and the services", R"({"resolve_delay": 5})", true},
  };
  const std::string before = add_numbered_headband(0x30);
  const std::string id = add_numbered_headband(0x31);
  const std::string path_arg = fmt::format(R"({{"path": "/org/bluez/{}"}})", id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.call("set_timing", R"({"connect_delay": 0, "resolve_delay": 0})");
    init();
    run(sdk::connect_ble(before));
    recorder.clear();
    fake.call("set_timing", c.timing);
    auto attempt = qv_ble_core::shared_runtime().spawn(sdk::connect_ble(id));
    if (c.link_up) {
      ASSERT_TRUE(eventually([&] { return fake.call("device_connected", path_arg) == "true"; }));
    } else {
      ASSERT_TRUE(eventually([&] { return fake.count_calls("Connect", "/org/bluez/" + id) > 0; }));
    }
    fake.call("clear_call_log");
    const auto stopped_at = std::chrono::steady_clock::now();
    fake.call("stop_daemon");
    EXPECT_LT(settled_after(attempt, stopped_at), std::chrono::seconds(1));
    ASSERT_TRUE(recorder.wait([](auto& lines) { return state_reports_of(lines).size() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a second report
    auto reports = state_reports(recorder);
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (std::vector<std::string>{"Connecting " + id, "Disconnected " + before, "Disconnected " + id}));
    fake.call("start_daemon");
    EXPECT_EQ(fake.call("device_connected", path_arg), "false");
  }
}

TEST_F(LinkTest, AFailedSubscriptionLeavesTheRunningListener) {
  init();
  ASSERT_TRUE(eventually([&] { return logs.count("central.events listener started.") == 1; }));
  qv_ble_core::test_hooks::start_event_listener(*qv_ble_core::get_central_adapter(), restiva::Error{"subscription refused"});
  ASSERT_TRUE(eventually([&] { return logs.count("Failed to initialize event listener: subscription refused") == 1; }));
  fake.call("set_powered", R"({"adapter": "hci0", "on": false})");
  ASSERT_TRUE(recorder.wait_size(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder.lines(), std::vector<std::string>{"adapter PoweredOff"});
  EXPECT_EQ(logs.count("central.events stopped."), 0u);
}

// ---- Several headbands

enum class Loss { Remote, Local, Removed, AdapterOff };

class SeveralHeadbands : public LinkTest, public ::testing::WithParamInterface<Loss> {};

// Each headband's stream is its own: losing one, in any way, leaves every packet of the others.
TEST_P(SeveralHeadbands, LosingOneLeavesTheOthersDeliveringEverything) {
  init();
  fake.call("add_adapter", R"({"name": "hci1"})");
  // The first one connected is lost (its match rules are the oldest).
  const std::string lost_adapter = GetParam() == Loss::AdapterOff ? "hci1" : "hci0";
  const std::vector<std::pair<std::string, std::string>> bands = {
      {lost_adapter, "AA:BB:CC:DD:EE:01"}, {"hci0", "AA:BB:CC:DD:EE:02"}, {"hci0", "AA:BB:CC:DD:EE:03"}};
  std::vector<std::string> ids;
  for (const auto& [adapter, address] : bands) {
    const auto path = fake.call("add_headband", fmt::format(R"({{"address": "{}", "adapter": "{}", "known": true}})", address, adapter));
    ids.push_back(path.substr(std::string_view("\"/org/bluez/").size(), path.size() - 13));
    run(sdk::connect_ble(ids.back()));
    ASSERT_EQ(recorder.lines().back(), "Connected " + ids.back());
  }
  std::map<std::string, int> received;
  std::mutex mutex;
  std::condition_variable cv;
  qv_ble_core::DATA_RECEIVED_CALLBACK().set([&](std::string id, std::vector<std::uint8_t>) {
    std::lock_guard lock(mutex);
    ++received[id];
    cv.notify_all();
  });
  const std::string lost = "/org/bluez/" + ids[0];
  switch (GetParam()) {
    case Loss::Remote: fake.call("disconnect_remote", fmt::format(R"({{"path": "{}"}})", lost)); break;
    case Loss::Local: run(sdk::disconnect_ble(ids[0])); break;
    case Loss::Removed: fake.call("remove_device", fmt::format(R"({{"path": "{}"}})", lost)); break;
    case Loss::AdapterOff: fake.call("set_powered", R"({"adapter": "hci1", "on": false})"); break;
  }
  ASSERT_TRUE(eventually([] { return qv_ble_core::test_hooks::notification_loop_count() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the lost stream's match rules are removed
  constexpr int kPackets = 300;
  for (std::size_t i = 1; i < ids.size(); ++i) {
    fake.call("headband.stream_eeg", fmt::format(R"({{"device": "/org/bluez/{}", "count": {}, "interval": 0}})", ids[i], kPackets));
  }
  std::unique_lock lock(mutex);
  cv.wait_for(lock, std::chrono::seconds(20), [&] { return received[ids[1]] >= kPackets && received[ids[2]] >= kPackets; });
  EXPECT_EQ(received, (std::map<std::string, int>{{ids[1], kPackets}, {ids[2], kPackets}}));
}

std::string loss_name(const ::testing::TestParamInfo<Loss>& info) {
  constexpr const char* kNames[] = {"Remote", "Local", "Removed", "AdapterOff"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EachWayOfLosingOne, SeveralHeadbands,
                         ::testing::Values(Loss::Remote, Loss::Local, Loss::Removed, Loss::AdapterOff), loss_name);

// ---- Battery

TEST_F(LinkTest, BatteryLevelsByGattReadAndByNotification) {
  fake.call("set_battery_plugin", R"({"enabled": false})");  // bluetoothd -P battery: 0x180F stays GATT
  init();
  add_headband();
  connect();
  // BlueZ echoes every read as a Value change: the connect's read is delivered once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"Connecting " + kDevice, "battery 80 " + kDevice, "Connected " + kDevice}));
  // A read delivers levels up to 100, once; a value without a byte carries no level.
  struct Case {
    std::string value_hex;
    std::vector<std::string> reports;
    bool read_logged;
  };
  const Case cases[] = {
      {"64", {"battery 100 " + kDevice}, true},
      {"65", {}, true},
      {"96", {}, true},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value_hex);
    fake.call("set_value", fmt::format(R"({{"device": "{}", "uuid": "00002a19-0000-1000-8000-00805f9b34fb", "value": "{}"}})",
                                       kDevicePath, c.value_hex));
    recorder.clear();
    logs.clear();
    ASSERT_TRUE(run(sdk::read_device_battery(kDevice)).ok());
    ASSERT_TRUE(recorder.wait_size(c.reports.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for an extra report to show up
    EXPECT_EQ(recorder.lines(), c.reports);
    EXPECT_EQ(logs.contains("Read battery level: "), c.read_logged);
  }
  // Notifications: above 100 is no level; a new level is delivered.
  recorder.clear();
  logs.clear();
  for (int level : {150, 42}) fake.call("set_battery", fmt::format(R"({{"device": "{}", "level": {}}})", kDevicePath, level));
  ASSERT_TRUE(recorder.wait_size(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder.lines(), std::vector<std::string>{"battery 42 " + kDevice});
  EXPECT_EQ(logs.count("battery level: 150", "qv_ble_core::connect"), 1u);

  auto missing = run(sdk::read_device_battery("hci0/dev_00_00_00_00_00_09"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message.starts_with("org.freedesktop.DBus.Error.UnknownObject"));
}

TEST_F(LinkTest, BatteryThroughTheBatteryPluginOfAStockBluez) {
  init();
  add_headband();  // level 80 behind org.bluez.Battery1: the stock daemon hides 0x180F
  connect();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"Connecting " + kDevice, "battery 80 " + kDevice, "Connected " + kDevice}));
  EXPECT_EQ(logs.count("Read battery level: 80", "qv_ble_core::connect"), 1u);

  recorder.clear();
  ASSERT_TRUE(run(sdk::read_device_battery(kDevice)).ok());
  EXPECT_EQ(logs.count("Read battery level: 80", "restiva_sdk::ble::lib"), 1u);
  for (int level : {150, 60}) fake.call("set_battery", fmt::format(R"({{"device": "{}", "level": {}}})", kDevicePath, level));
  ASSERT_TRUE(recorder.wait_size(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"battery 80 " + kDevice, "battery 60 " + kDevice}));

  // Battery1 appearing only after the connect step: the notification loop delivers its level.
  fake.call("set_timing", R"({"battery_delay": 0.3})");
  const std::string late = "hci0/dev_AA_BB_CC_DD_EE_02";
  fake.call("add_headband", R"({"address": "AA:BB:CC:DD:EE:02", "known": true, "battery": 55})");
  recorder.clear();
  run(sdk::connect_ble(late));
  ASSERT_TRUE(recorder.wait_size(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"Connecting " + late, "Connected " + late, "battery 55 " + late}));

  // Neither a Battery Level characteristic nor Battery1.
  fake.call("add_headband", R"({"address": "AA:BB:CC:DD:EE:03", "known": true, "battery": null})");
  run(sdk::connect_ble("hci0/dev_AA_BB_CC_DD_EE_03"));
  auto none = run(sdk::read_device_battery("hci0/dev_AA_BB_CC_DD_EE_03"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "Battery characteristic not found");
}

TEST_F(LinkTest, EachLevelArrivesOnceFromTheClaimedBatteryServiceBesideBattery1) {
  fake.call("set_main_conf", R"({"export_claimed_services": "read-only"})");  // BlueZ 5.80's default
  init();
  add_headband();
  connect();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"Connecting " + kDevice, "battery 80 " + kDevice, "Connected " + kDevice}));
  recorder.clear();
  // Each change reaches the SDK twice: as Battery1's Percentage and as the GATT notification.
  for (int level : {60, 150, 45, 45, 80}) fake.call("set_battery", fmt::format(R"({{"device": "{}", "level": {}}})", kDevicePath, level));
  ASSERT_TRUE(recorder.wait_size(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a duplicate to show up
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"battery 60 " + kDevice, "battery 45 " + kDevice, "battery 80 " + kDevice}));
  EXPECT_FALSE(logs.contains("Failed to"));
}

// ---- Writes

TEST_F(LinkTest, WritesGoOutInChunksOf514) {
  init();
  add_headband();
  connect();
  for (std::size_t size : {0u, 514u, 515u, 1028u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    fake.call("clear_call_log");
    run(sdk::ble_write_value(kDevice, data, true));
    std::string joined;
    std::vector<std::size_t> sizes;
    for (const auto& [bytes, type] : fake.writes()) {
      EXPECT_EQ(type, "command");
      sizes.push_back(bytes.size() / 2);
      joined += bytes;
    }
    std::vector<std::size_t> expected;
    for (std::size_t left = size; left > 0; left -= std::min<std::size_t>(left, 514)) expected.push_back(std::min<std::size_t>(left, 514));
    EXPECT_EQ(sizes, expected);
    EXPECT_EQ(joined, to_hex(data));
  }
  EXPECT_EQ(logs.count("write_value done.", "qv_ble_core::write"), 4u);

  // Without the flag: the write property and "request".
  fake.call("clear_call_log");
  run(sdk::ble_write_value(kDevice, {1, 2}, false));
  ASSERT_EQ(fake.writes().size(), 1u);
  EXPECT_EQ(fake.writes()[0], (std::pair<std::string, std::string>{"0102", "request"}));
  EXPECT_TRUE(logs.contains("write_value, peripheral_id: PeripheralId(\"" + kDevicePath + "\"), data: [01, 02]"));
}

TEST_F(LinkTest, WritesFollowTheLinkMtu) {
  fake.call("set_timing", R"({"mtu": 185})");  // BlueZ refuses a write without response above MTU - 3
  init();
  add_headband();
  connect();
  for (bool without_response : {true, false}) {
    SCOPED_TRACE(without_response);
    fake.call("clear_call_log");
    run(sdk::ble_write_value(kDevice, std::vector<std::uint8_t>(400, 0x5a), without_response));
    std::vector<std::size_t> sizes;
    for (const auto& [bytes, type] : fake.writes()) sizes.push_back(bytes.size() / 2);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{182, 182, 36}));
  }
  EXPECT_FALSE(logs.contains("Write value process failed"));
}

// A write with response is one ATT Write Request per chunk, refused above the 512 bytes an
// attribute value may hold; a write without response may fill the link's MTU - 3.
class WritesAtMtu : public LinkTest, public ::testing::WithParamInterface<int> {};

TEST_P(WritesAtMtu, EveryByteArrivesInOrderWithinTheLimitsOfEachWriteType) {
  const std::size_t mtu = GetParam();
  fake.call("set_timing", fmt::format(R"({{"mtu": {}}})", mtu));
  init();
  add_headband();
  connect();
  struct Type {
    bool without_response;
    const char* name;
    std::size_t limit;
  };
  for (const Type& t : {Type{true, "command", 514}, Type{false, "request", 512}}) {
    const std::size_t chunk = std::min(t.limit, mtu - 3);
    for (std::size_t size : {244u, 512u, 513u, 514u, 515u, 1028u}) {
      SCOPED_TRACE(fmt::format("{} of {} bytes", t.name, size));
      std::vector<std::uint8_t> data(size);
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + size);
      fake.call("clear_call_log");
      logs.clear();
      run(sdk::ble_write_value(kDevice, data, t.without_response));
      EXPECT_FALSE(logs.contains("Write value process failed"));
      std::string joined;
      std::vector<std::size_t> sizes;
      for (const auto& [bytes, type] : fake.writes()) {
        EXPECT_EQ(type, t.name);
        sizes.push_back(bytes.size() / 2);
        joined += bytes;
      }
      std::vector<std::size_t> expected;
      for (std::size_t left = size; left > 0; left -= std::min(left, chunk)) expected.push_back(std::min(left, chunk));
      EXPECT_EQ(sizes, expected);
      EXPECT_EQ(joined, to_hex(data));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LinkMtu, WritesAtMtu, ::testing::Values(517, 247));

TEST_F(LinkTest, FailedThirdChunkEndsTheWrite) {
  init();
  add_headband();
  connect();
  fake.call("clear_call_log");
  fake.call("inject_fault", R"({"member": "WriteValue", "error": "Failed", "message": "boom", "after": 2})");
  run(sdk::ble_write_value(kDevice, std::vector<std::uint8_t>(4 * 514, 0x5a), true));
  EXPECT_EQ(fake.writes().size(), 3u);  // two written, the third refused, the fourth never sent
  EXPECT_EQ(logs.count("Write value process failed: org.bluez.Error.Failed: boom", "qv_ble_core::write"), 1u);
  EXPECT_EQ(logs.count("write_value done."), 1u);
}

TEST_F(LinkTest, OverlappingWritesToOneDeviceDoNotInterleave) {
  init();
  add_headband();
  connect();
  fake.call("clear_call_log");
  fake.call("inject_fault", R"({"member": "WriteValue", "delay": 0.02, "count": -1})");
  auto first = qv_ble_core::shared_runtime().spawn(sdk::ble_write_value(kDevice, std::vector<std::uint8_t>(1028, 0xaa), true));
  auto second = qv_ble_core::shared_runtime().spawn(sdk::ble_write_value(kDevice, std::vector<std::uint8_t>(1028, 0xbb), true));
  ASSERT_TRUE(first.wait().ok());
  ASSERT_TRUE(second.wait().ok());
  std::string order;
  for (const auto& [bytes, type] : fake.writes()) order += bytes.substr(0, 2) == "aa" ? 'A' : 'B';
  EXPECT_TRUE(order == "AABB" || order == "BBAA") << order;
}

// ---- Notifications to the parser

TEST_F(LinkTest, TenThousandNotificationsReachTheParserInOrderAndUnchanged) {
  init();
  add_headband();
  connect();
  constexpr int kCount = 10000;
  std::vector<std::vector<std::uint8_t>> received;
  std::mutex mutex;
  std::condition_variable cv;
  qv_ble_core::DATA_RECEIVED_CALLBACK().set([&](std::string, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(bytes));
    cv.notify_all();
  });
  fake.call("headband.stream_eeg", fmt::format(R"({{"device": "{}", "count": {}, "interval": 0}})", kDevicePath, kCount));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return received.size() >= kCount; }));
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  std::uint32_t first_seq = 0;
  for (int i = 0; i < kCount; ++i) {
    const auto& frame = received[i];
    ASSERT_GE(frame.size(), 14u);
    const std::uint16_t crc = frame[frame.size() - 2] | frame[frame.size() - 1] << 8;
    ASSERT_EQ(restiva_sdk::proto::crc16_modbus(std::span(frame).first(frame.size() - 2)), crc) << "frame " << i;
    const std::size_t length = frame[7] | frame[8] << 8;
    auto message = restiva_sdk::proto::nocturne::decode_main_app(std::span(frame).subspan(12, length));
    ASSERT_TRUE(message.ok()) << "frame " << i;
    ASSERT_TRUE(message->afe_data);
    if (i == 0) first_seq = message->afe_data->seq_num;
    ASSERT_EQ(message->afe_data->seq_num, first_seq + i) << "frame " << i;
  }
}

// ---- Detection by the table of the model rules

TEST(DetectDeviceType, ServiceUuidsFirstThenNamePatterns) {
  using restiva_sdk::ble::detect_device_type;
  const auto uuid = [](std::string_view text) { return *qv_ble_core::bluez::Uuid::parse(text); };
  struct Case {
    std::string name;
    std::vector<qv_ble_core::bluez::Uuid> services;
    std::optional<std::string> local_name;
    std::optional<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"Sonnet beats Nocturne", {uuid(sdk::NOCTURNE_SERVICE_UUID), uuid(sdk::SONNET_SERVICE_UUID)}, std::nullopt, 15},
      {"Vela by service", {uuid(sdk::VELA_SERVICE_UUID)}, "Sonnet", 7},
      {"Nocturne by service", {uuid(sdk::NOCTURNE_SERVICE_UUID)}, std::nullopt, 2},
      {"Restiva name", {}, "Restiva-3A5F8", 2},
      {"Nocturne name", {}, "My Nocturne", 2},
      {"Sonnet beats Vela in a name", {}, "Vela Sonnet", 15},
      {"TMX48E name", {}, "TMX48E-01", 7},
      {"lower case matches nothing", {}, "sonnet", std::nullopt},
      {"no name", {uuid("0000180f-0000-1000-8000-00805f9b34fb")}, std::nullopt, std::nullopt},
  };
  restiva::log::CaptureSink logs;
  restiva::log::ScopedSink scoped(logs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_device_type("hci0/dev_X", c.services, c.local_name), c.expected);
  }
  EXPECT_EQ(logs.count("Detected Nocturne device by name pattern: Restiva-3A5F8", "restiva_sdk::model::device"), 1u);
  EXPECT_EQ(logs.count("Unable to detect device type from service UUIDs: [0000180f-0000-1000-8000-00805f9b34fb] and name: None"), 1u);
  EXPECT_EQ(logs.count("Unable to detect device type from service UUIDs: [] and name: Some(\"sonnet\")"), 1u);
  EXPECT_EQ(logs.count("Failed to auto-detect device type for hci0/dev_X, using default"), 2u);
}

}  // namespace
