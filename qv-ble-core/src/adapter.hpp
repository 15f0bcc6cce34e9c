// Bringing the central adapter up and listening to its events.
//
// `initialize_central_adapter` lists BlueZ's adapters, takes the first (lowest object path) and
// stores it in CENTRAL_ADAPTER. The first call opens a private system-bus connection (served on
// BUS_RUNTIME) and starts `central_event_listener` on it, which turns the adapter's events into
// the discovered, connection-state (Disconnected) and adapter-state callbacks. One listener
// runs for the life of its connection: a later call lists on that connection and re-points the
// listener to the adapter it chose, so each event reaches the host once. Only when the
// connection has dropped does the next call open a new one with a new listener. A call whose
// BlueZ left the bus before the call ended fails ("BlueZ left the bus during the
// initialisation."): what it listed no longer holds.
//
// The listener follows BlueZ's restarts. When BlueZ leaves the bus, it reports Disconnected once
// for each device that was connected then (the links died unsignalled) and the adapter's state
// Unknown, logs "central.events stopped." and clears SCAN_RUNNING, since the discovery session
// ended with it. When BlueZ is back, it subscribes the adapter events again, lists BlueZ's
// objects (a failed listing is one warning and is tried again after a pause, as long as that
// BlueZ stays on the bus), finds the adapter, stores it in CENTRAL_ADAPTER and reports its state
// as listed, PoweredOn or PoweredOff. A link's end is reported through `report_link_end`
// (link.hpp), dated by the signal that told it: not while a connect on the device is in flight
// (its own final report tells), not again when the host's last report for it was Disconnected,
// and not when it is older than the host's last report.
#pragma once

#include <asio/awaitable.hpp>

#include "foundation/result.hpp"
#include "qv-ble-core/src/callbacks.hpp"

namespace qv_ble_core {

asio::awaitable<restiva::Result<void>> initialize_central_adapter();

// "0x180f" for a 16-bit UUID, "0x12345678" for a 32-bit one (on the Bluetooth base UUID),
// else the 36-character form.
std::string short_uuid(const bluez::Uuid& uuid);

}  // namespace qv_ble_core
