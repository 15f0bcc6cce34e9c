// Starting and stopping a filtered scan of the central adapter.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "foundation/result.hpp"

namespace qv_ble_core {

// Parses the UUID texts (skipping those that do not parse), then starts discovery filtered to
// them and sets SCAN_RUNNING. Errors: "Scan already running.", "No central adapter available.",
// or BlueZ's refusal (the flag is then cleared again).
asio::awaitable<restiva::Result<void>> start_scan_with_uuids(std::vector<std::string> service_uuids);

// Empties the discovery callback slots; when a scan runs, stops it and clears SCAN_RUNNING.
asio::awaitable<void> stop_scan();

}  // namespace qv_ble_core
