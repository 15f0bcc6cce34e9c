// Connecting, disconnecting and reading a peripheral, and its notification loop.
//
// `connect_peripheral` connects, discovers the services, chooses the RX characteristic (the
// first with NOTIFY in one of the given services), opens the notification stream, subscribes,
// reads the battery level (GATT Battery Level, or BlueZ's Battery1 where its battery plugin
// hides the Battery Service) and the Device Information strings, and starts the device's
// notification loop. One loop runs per device id: a new connection replaces the old loop, a
// connect that finds the link already up keeps the loop running on it (a second stream over
// the same link would deliver the notifications of the overlap twice), and a disconnection
// (ours, or the device's) ends it.
//
// A `ConnectAttempt` spans one attempt from its Connecting report to its final one: the link
// requests of one device take turns (link.hpp), and an attempt abandoned half-way is cleaned up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "foundation/result.hpp"
#include "qv-ble-core/src/callbacks.hpp"
#include "qv-ble-core/src/link.hpp"

namespace qv_ble_core {

// The standard Battery Level characteristic 0x2A19.
const bluez::Uuid& battery_level_uuid();

// The five Device Information strings; empty when absent or unreadable.
struct BLEDeviceInfo {
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::string hardware;
  std::string firmware;
};
// BLEDeviceInfo { manufacturer: "...", model: "...", serial: "...", hardware: "...", firmware: "..." }
std::string debug_string(const BLEDeviceInfo& info);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(const std::vector<std::uint8_t>& bytes);

asio::awaitable<restiva::Result<bluez::Peripheral>> find_peripheral(bluez::Adapter& adapter, const PeripheralId& id);

// A failure after the Connect request went to BlueZ drops the link again (and gives up a
// connect BlueZ has pending), as well as it can. `progress` tells how far the connect step got,
// also when the awaiting task is cancelled.
asio::awaitable<restiva::Result<void>> connect_peripheral(bluez::Adapter& adapter, const PeripheralId& id,
                                                          std::vector<bluez::Uuid> services, bluez::ConnectProgress& progress,
                                                          std::chrono::milliseconds resolve_timeout = bluez::kCallTimeout);

// One connect attempt on a device, from its Connecting report to its final report, in its
// request's turn (`take_turn`). An attempt destroyed unsettled (its task was cancelled) is
// cleaned up by a task of its own that keeps the attempt's turn, or waits for one: it drops a
// link that the attempt asked BlueZ for and that was not up before (as well as it can), then
// sends the attempt's final report as the link then is. An attempt cut short by a disconnect
// leaves both to the disconnect.
class ConnectAttempt {
 public:
  ConnectAttempt(bluez::Adapter adapter, PeripheralId id, LinkRequest request);
  ~ConnectAttempt();
  ConnectAttempt(const ConnectAttempt&) = delete;
  ConnectAttempt& operator=(const ConnectAttempt&) = delete;

  // Waits for the request's turn; throws operation_aborted when cancelled first.
  asio::awaitable<void> take_turn() { return request_.turn(); }
  // What `connect_peripheral` fills in.
  bluez::ConnectProgress& progress() { return progress_; }
  // Sends the final report: Connected when `connected` and the link is still up as far as
  // BlueZ has told, else Disconnected. The turn ends with the attempt.
  void settle(bool connected);

 private:
  bluez::Adapter adapter_;
  PeripheralId id_;
  LinkRequest request_;
  bluez::ConnectProgress progress_;
  bool settled_ = false;
};

// Battery levels reach the battery callback when at most 100. A read's level always does; a
// notified one (GATT Battery Level, or BlueZ's Battery1) only when it differs from the level
// last delivered for that device, so that BlueZ's echo of a read is not delivered twice.
//
// One read of a device's battery level: notified levels that arrive while it runs are held back
// until it ends; then the echo of the read is dropped and anything else follows the read's level.
class BatteryRead {
 public:
  explicit BatteryRead(PeripheralId id);
  ~BatteryRead();  // ends the read without a level unless `deliver` did
  BatteryRead(const BatteryRead&) = delete;
  BatteryRead& operator=(const BatteryRead&) = delete;
  // Ends the read with its level, delivering it when at most 100.
  void deliver(std::uint8_t level);

 private:
  void finish(std::optional<std::uint8_t> level);
  PeripheralId id_;
  bool done_ = false;
};

// The text of the first characteristic with `uuid`; empty when absent or on a read error.
asio::awaitable<std::string> read_characteristic(bluez::Peripheral& peripheral, const bluez::Uuid& uuid);
asio::awaitable<BLEDeviceInfo> read_device_info(bluez::Peripheral& peripheral);

// Reports Disconnecting, asks BlueZ to disconnect and ends the device's notification loop;
// failures are logged ("Failed to disconnect: {}"). Its place among the device's link requests
// is taken at the call (link.hpp): it cuts short the connects requested before it, and runs
// once they have ended. Once called it takes effect: from its first step on, the task that
// awaits it takes no cancellation (the state belongs to the whole task, which is to await
// nothing after it), so a cancelled host future ends the host's wait, not the disconnect.
asio::awaitable<void> disconnect_peripheral(std::string device_id);

}  // namespace qv_ble_core
