// The BLE core's units that need no bus: UUID texts, device ids and peripheral targets, lossy
// UTF-8, error debug forms and the callback slots.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "foundation/log.hpp"
#include "qv-ble-core/src/adapter.hpp"
#include "qv-ble-core/src/callbacks.hpp"
#include "qv-ble-core/src/connect.hpp"

namespace qv_ble_core {
namespace {

using bluez::Uuid;

TEST(Uuid, AcceptsTheStandardTextFormsAndPrintsLowerCaseHyphenated) {
  const std::string canonical = "4de5a20c-0001-ae07-bf63-0242ac130002";
  const std::pair<std::string, bool> cases[] = {
      {"4de5a20c-0001-ae07-bf63-0242ac130002", true},
      {"4DE5A20C-0001-AE07-BF63-0242AC130002", true},
      {"4de5a20c0001ae07bf630242ac130002", true},
      {"{4DE5A20C-0001-AE07-BF63-0242AC130002}", true},
      {"urn:uuid:4de5a20c-0001-ae07-bf63-0242ac130002", true},
      {"4de5a20c-0001-ae07-bf63-0242ac13000", false},    // one digit short
      {"4de5a20c-0001-ae07-bf630-242ac130002", false},   // hyphen misplaced
      {"4de5a20c-0001-ae07-bf63-0242ac13000g", false},   // not hex
      {"{4de5a20c-0001-ae07-bf63-0242ac130002", false},  // unbalanced brace
      {"not-a-uuid", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    auto uuid = Uuid::parse(text);
    ASSERT_EQ(uuid.has_value(), valid);
    if (valid) {
      EXPECT_EQ(uuid->to_string(), canonical);
    }
  }
  EXPECT_EQ(Uuid::from_u16(0x2A19).to_string(), "00002a19-0000-1000-8000-00805f9b34fb");
}

TEST(Uuid, ShortFormsOfTheServicesAdvertisementLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"0000180f-0000-1000-8000-00805f9b34fb", "0x180f"},
      {"0000000a-0000-1000-8000-00805f9b34fb", "0x0a"},
      {"00000abc-0000-1000-8000-00805f9b34fb", "0xabc"},
      {"00010000-0000-1000-8000-00805f9b34fb", "0x10000"},
      {"12345678-0000-1000-8000-00805f9b34fb", "0x12345678"},
      {"4de5a20c-0001-ae07-bf63-0242ac130002", "4de5a20c-0001-ae07-bf63-0242ac130002"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(short_uuid(*Uuid::parse(text)), expected) << text;
}

TEST(DeviceId, OnlyAdapterSlashDeviceElementsFormPaths) {
  const std::pair<std::string, bool> cases[] = {
      {"hci0/dev_AA_BB_CC_DD_EE_FF", true},
      {"hci12/dev_AA_BB_CC_DD_EE_FF", true},
      {"hci0/dev_AA/service0001", false},  // below the device
      {"hci0/dev_", false},
      {"hci0/dev-AA", false},
      {"hci0/dev_AA/", false},
      {"hci0/dev_AA/../../x", false},
      {"hci/dev_AA", false},
      {"hcix/dev_AA", false},
      {"/hci0/dev_AA", false},
      {"hci0//dev_AA", false},
      {"hci0/dev_A A", false},
      {std::string("hci0/dev_A\0A", 11), false},
      {"", false},
  };
  for (const auto& [id, valid] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(bluez::valid_device_id(id), valid);
    auto path = peripheral_id_for(id);
    ASSERT_EQ(path.ok(), valid);
    if (valid) {
      EXPECT_EQ(path->path, "/org/bluez/" + id);
      EXPECT_EQ(path->text(), id);
    }
  }
  EXPECT_EQ(peripheral_id_for("hci0/dev_AA\n").error().message, "Invalid device id: \"hci0/dev_AA\\n\"");
  // An id of any size is quoted by a bounded prefix (its error reaches logs and exceptions).
  const std::string huge = "hci0/dev_" + std::string(10'000'000, 'A') + "/";
  EXPECT_EQ(peripheral_id_for(huge).error().message,
            fmt::format("Invalid device id: \"hci0/dev_{}\"... (10000010 bytes)", std::string(55, 'A')));
  EXPECT_EQ(peripheral_id_for(huge.substr(0, 63) + "/").error().message, fmt::format("Invalid device id: {:?}", huge.substr(0, 63) + "/"));
}

TEST(Utf8Lossy, EachInvalidSequenceBecomesOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{'R', 'e', 's'}, "Res"},
      {{0xC3, 0xA9}, "\xC3\xA9"},                   // é
      {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},  // an emoji
      {{'a', 0xFF, 'b'}, "a" + r + "b"},
      {{0xC3}, r},                                  // cut short at the end
      {{0xE2, 0x82, 'x'}, r + "x"},                 // a truncated 3-byte sequence is one unit
      {{0xC0, 0xAF}, r + r},                        // overlong: neither byte starts a sequence
      {{0xED, 0xA0, 0x80}, r + r + r},              // a surrogate
      {{0xF4, 0x90, 0x80, 0x80}, r + r + r + r},    // above U+10FFFF
      {{}, ""},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(utf8_lossy(bytes), expected);
}

TEST(DebugForms, LibraryErrorsAndDeviceInformation) {
  EXPECT_EQ(bluez::debug_error({"org.bluez.Error.NotPermitted: Read not permitted"}), "NotPermitted(\"Read not permitted\")");
  EXPECT_EQ(bluez::debug_error({"Service discovery timed out"}), "Other(\"Service discovery timed out\")");
  EXPECT_EQ(debug_string(BLEDeviceInfo{.manufacturer = "Restiva", .model = "Vela \"2\""}),
            "BLEDeviceInfo { manufacturer: \"Restiva\", model: \"Vela \\\"2\\\"\", serial: \"\", hardware: \"\", firmware: \"\" }");
  bluez::Characteristic c{.uuid = Uuid::from_u16(0x2A19), .service_uuid = Uuid::from_u16(0x180F),
                          .properties = bluez::READ | bluez::NOTIFY, .descriptors = {Uuid::from_u16(0x2902)}};
  EXPECT_EQ(bluez::debug_string(c),
            "Characteristic { uuid: 00002a19-0000-1000-8000-00805f9b34fb, service_uuid: "
            "0000180f-0000-1000-8000-00805f9b34fb, properties: READ | NOTIFY, descriptors: "
            "{00002902-0000-1000-8000-00805f9b34fb} }");
}

// Slots are process-wide: this is the only test of the program that touches them.
TEST(CallbackSlots, RunsLogAndCallTheLatestCallable) {
  restiva::log::CaptureSink logs;
  restiva::log::ScopedSink scoped(logs);
  run_adapter_state_callback(CentralAdapterState::PoweredOn);
  EXPECT_EQ(logs.count("run_adapter_state_callback: PoweredOn", "qv_ble_core::callbacks"), 1u);
  EXPECT_EQ(logs.count("Adapter state callback is not set", "qv_ble_core::callbacks"), 1u);

  const PeripheralId id{"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"};
  run_connection_state_callback(id, ConnectionState::Disconnected);  // empty slot: the log line only
  EXPECT_EQ(logs.count("run_connection_state_callback: hci0/dev_AA_BB_CC_DD_EE_FF, Disconnected"), 1u);

  std::vector<std::string> calls;
  auto first = std::make_shared<int>(1);
  register_connection_state_callback([&calls, first](std::string dev, ConnectionState s) {
    calls.push_back("first " + dev + " " + std::string(to_string(s)));
  });
  register_connection_state_callback(
      [&calls](std::string dev, ConnectionState s) { calls.push_back("second " + dev + " " + std::string(to_string(s))); });
  EXPECT_EQ(first.use_count(), 1);  // the replaced callable is destroyed at registration
  run_connection_state_callback(id, ConnectionState::Connecting);
  EXPECT_EQ(calls, std::vector<std::string>{"second hci0/dev_AA_BB_CC_DD_EE_FF Connecting"});

  std::vector<int> levels;
  register_battery_level_callback([&levels](std::string, std::uint8_t level) { levels.push_back(level); });
  for (int level = 0; level <= 255; ++level) run_battery_level_callback(id, static_cast<std::uint8_t>(level));
  ASSERT_EQ(levels.size(), 256u);
  EXPECT_EQ(levels.back(), 255);

  // Registration waits for a run of the same slot in progress, and the next run sees the new callable.
  std::atomic<bool> inside{false}, release{false};
  register_adapter_state_callback([&](CentralAdapterState) {
    inside = true;
    while (!release) std::this_thread::yield();
  });
  std::thread runner([] { run_adapter_state_callback(CentralAdapterState::PoweredOff); });
  while (!inside) std::this_thread::yield();
  std::atomic<bool> registered{false};
  std::thread registrar([&] {
    register_adapter_state_callback([](CentralAdapterState) {});
    registered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(registered);
  release = true;
  runner.join();
  registrar.join();
  EXPECT_TRUE(registered);
  EXPECT_FALSE(get_central_adapter());
  EXPECT_EQ(write_mtu() - 3, 514u);
}

// Before any initialisation every device operation lacks its adapter, which is looked for
// before the id: an invalid id then reads as "no adapter" too, as the callers' logs show.
TEST(PeripheralTarget, WithoutAnAdapterTheAdapterIsWhatIsMissing) {
  ASSERT_FALSE(get_central_adapter());
  for (const std::string id : {"hci0/dev_AA_BB_CC_DD_EE_01", "hci0/dev_AA/../x", ""}) {
    auto target = peripheral_target(id);
    ASSERT_FALSE(target.ok()) << id;
    EXPECT_EQ(target.error().reason, NoTarget::Reason::NoAdapter) << id;
    EXPECT_EQ(target.error().message, "No central adapter available.") << id;
  }
}

// Local slots: fill puts a callable into an empty slot only, and never waits for the runs of a
// filled one, so two runs of two slots that each fill the other's slot both end.
TEST(CallbackSlots, FillKeepsAFilledSlotAndNeverWaitsForItsRuns) {
  CallbackSlot<std::function<void(int&)>> a;
  int seen = 0;
  EXPECT_FALSE(a.run(seen));
  a.fill([](int& x) { x = 1; });
  a.fill([](int& x) { x = 2; });
  ASSERT_TRUE(a.run(seen));
  EXPECT_EQ(seen, 1);

  std::latch both_running(2);
  std::atomic<int> ended{0};
  CallbackSlot<std::function<void(int&)>> c, d;
  c.fill([&](int&) {
    both_running.arrive_and_wait();
    d.fill([](int&) {});
    ++ended;
  });
  d.fill([&](int&) {
    both_running.arrive_and_wait();
    c.fill([](int&) {});
    ++ended;
  });
  std::thread run_c([&] {
    int x = 0;
    c.run(x);
  });
  int y = 0;
  d.run(y);
  run_c.join();
  EXPECT_EQ(ended, 2);
}

}  // namespace
}  // namespace qv_ble_core
