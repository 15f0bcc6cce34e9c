// Frame dispatch: each device's frame parser (PARSER_REGISTRY, one per device, created on its
// first data with the device's current model code) and what happens to every message it
// decodes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "proto/enums.hpp"

namespace restiva_sdk::ble {

// Feeds one notification's bytes to the device's parser and runs it, on the calling thread.
// Never fails towards the caller. Holds the registry lock only to find the parser, then that
// parser's own lock.
void receive_data(const std::string& device_id, std::span<const std::uint8_t> data);

// What the parser does with each decoded message, under the device's parser lock and without
// ever waiting: a main-controller reply completes its reply waiter, fills the device caches
// (serial number, firmware versions, contact state, orientation; a loss of contact starts the
// record fetch), hands sleep-data samples and EEG packets to the delivery queues and accepted
// record pages to `save_page` on a task of their own; a radio-module reply sets its firmware
// version. Every message but record pages, EEG and motion samples and the signal-quality
// notification is logged as "Resp: {}" (info).
void handle_parsed_message(const std::string& device_id, const proto::ParsedMessage& message);

}  // namespace restiva_sdk::ble
