// Starting and stopping a filtered scan of the central adapter.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "foundation/result.hpp"

namespace qv_ble_core {

// Starts, stops and the loss of BlueZ take turns (one waits for the other to finish), so that
// SCAN_RUNNING follows the discovery session BlueZ keeps for our connection.

// Parses the UUID texts (skipping those that do not parse), then starts discovery filtered to
// them and sets SCAN_RUNNING. Errors: "Scan already running.", "No central adapter available.",
// or BlueZ's refusal (the flag is then cleared again; BlueZ's InProgress means our connection
// discovers already: the flag stays set and the start succeeds).
asio::awaitable<restiva::Result<void>> start_scan_with_uuids(std::vector<std::string> service_uuids);

// Empties the discovery callback slots; when a scan runs, stops it (on the adapter it was
// started on) and clears SCAN_RUNNING.
asio::awaitable<void> stop_scan();

// BlueZ (or the bus) went away, and every discovery session with it: clears SCAN_RUNNING.
asio::awaitable<void> scan_session_lost();

}  // namespace qv_ble_core
