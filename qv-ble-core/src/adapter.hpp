// Bringing the central adapter up and listening to its events.
//
// `initialize_central_adapter` opens a private system-bus connection (served on BUS_RUNTIME),
// takes the first adapter (lowest object path), stores it in CENTRAL_ADAPTER and starts
// `central_event_listener`, which turns the adapter's events into the discovered,
// connection-state (Disconnected) and adapter-state callbacks. One listener runs at a time: a
// new listener ends the previous one once its own subscription stands (a failed one leaves the
// previous listener running), so each event reaches the host once.
//
// The listener follows BlueZ's restarts. When BlueZ leaves the bus, it reports Disconnected once
// for each device that was connected then (the links died unsignalled) and the adapter's state
// Unknown, logs "central.events stopped." at warning level and clears SCAN_RUNNING, since the
// discovery session ended with it. When BlueZ is back, it subscribes the adapter events
// again, finds the adapter again (stored in CENTRAL_ADAPTER unless a newer initialisation stored
// one) and reports its state, PoweredOn or PoweredOff; a new initialisation meanwhile takes that
// report over. The listener ends for good only when a newer one replaces it or its bus
// connection drops. A link's end is reported through `report_link_end` (link.hpp): not while a
// connect on the device is in flight (its own final report tells), and not again when the
// host's last report for it was Disconnected.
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
