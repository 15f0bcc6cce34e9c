// The device session's Bluetooth link: the SDK's layer over the BLE core library (qv_ble_core)
// for the adapter, connections, battery reads and frame writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "foundation/result.hpp"
#include "qv-ble-core/src/bluez/central.hpp"

namespace restiva_sdk::ble {

// Device ids are BlueZ device paths without "/org/bluez/" (hci0/dev_AA_BB_CC_DD_EE_FF); an id
// of another form is refused before anything reaches the bus.

// Brings up the central adapter and its event listener (qv_ble_core), then points the
// data-received slot at `on_data_received` and installs `ble_write_value` as the frame writer.
asio::awaitable<restiva::Result<void>> initialize_central_adapter();

// Hands one notification of a device's notify characteristic to its frame parser.
void on_data_received(std::string device_id, std::vector<std::uint8_t> bytes);

// Connects the device, detects its model and stores model and name; reports Connecting, then
// Connected or Disconnected. Never fails: failures are logged. The connects and disconnects of
// one device take effect in the order they were called (qv_ble_core::LinkRequest): a later
// disconnect cuts a connect short, which then ends with the disconnect's Disconnected report.
// Cancelled, it logs nothing; its final report then tells the link as it is, after a link that
// it brought up has been dropped (qv_ble_core::ConnectAttempt).
asio::awaitable<void> connect_ble(std::string device_id);

// The model code from the advertised services (Sonnet, Vela, Nocturne in that order), else
// from the local name; none (with two warnings) when neither tells.
std::optional<std::uint8_t> detect_device_type(const std::string& device_id,
                                               const std::vector<qv_ble_core::bluez::Uuid>& services,
                                               const std::optional<std::string>& local_name);

// Reports Disconnecting and asks BlueZ to disconnect, in the order of the device's link
// requests (see connect_ble); failures are logged.
asio::awaitable<void> disconnect_ble(std::string device_id);

// Reads Battery Level once (or, where BlueZ's battery plugin hides the Battery Service, the
// device's org.bluez.Battery1 Percentage) and hands a level of at most 100 to the battery
// callback. Errors: "No central adapter", BlueZ's lookup or discovery error, "Battery
// characteristic not found" (neither is there).
asio::awaitable<restiva::Result<void>> read_device_battery(std::string device_id);

// Writes `bytes` to the device service's write characteristic in 514-byte chunks:
// without_response selects write-without-response ("command"), else write ("request").
// The frame writer behind `write_value`; failures are only logged.
asio::awaitable<void> ble_write_value(std::string device_id, std::vector<std::uint8_t> bytes, bool without_response);

}  // namespace restiva_sdk::ble
