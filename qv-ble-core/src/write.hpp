// Chunked characteristic writes to a peripheral.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "qv-ble-core/src/bluez/central.hpp"

namespace qv_ble_core {

// Writes `data` to the first characteristic of one of `services` that has write without
// response (flag set; type "command") or write (flag clear; type "request"), in chunks of the
// link's ATT MTU - 3 bytes (WRITE_MTU - 3 at most), and of at most 512 bytes (an attribute
// value's limit) with response, in order; the first failed chunk ends the write. Failures are only
// logged. The chunk sequences of two writes to one device never interleave.
asio::awaitable<void> write_value(std::string device_id, std::span<const std::uint8_t> data,
                                  std::vector<bluez::Uuid> services, bool without_response);

}  // namespace qv_ble_core
