// Test-only hooks of the BLE core. Nothing in the library or the SDK calls these: they let
// tests see and steer state that no production caller needs. Only tests include this header.
#pragma once

#include <cstddef>

#include "foundation/result.hpp"
#include "qv-ble-core/src/bluez/central.hpp"

namespace qv_ble_core::test_hooks {

// Number of notification loops running (one per connected device id).
std::size_t notification_loop_count();

// Starts an adapter event listener on `signals`, as initialize_central_adapter does with the
// stream it subscribed; given an error, the listener logs "Failed to initialize event listener: {}"
// and leaves the running listener as it is.
void start_event_listener(bluez::Adapter adapter, restiva::Result<bluez::SignalStream> signals);

}  // namespace qv_ble_core::test_hooks
