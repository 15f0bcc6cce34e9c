// Requests of the headband family: the request counter, the framing of AppMain requests (to
// the main controller) and AppBt requests (to the radio module), and the fixed requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/result.hpp"
#include "proto/nocturne/messages.hpp"

namespace restiva_sdk::proto {

// MSG_ID_COUNTER: every request takes the current value and advances it in one atomic step;
// ids run 1, 2, 3, ... across all devices and wrap to 0 after 4294967295.
std::atomic<std::uint32_t>& msg_id_counter();
inline std::uint32_t next_msg_id() { return msg_id_counter().fetch_add(1, std::memory_order_relaxed); }

struct Frame {
  std::uint32_t msg_id;
  std::vector<std::uint8_t> bytes;
};

// Frames `request` for the main controller of a `model_code` headband; logs "app_to_mcu: {}"
// (info) unless the request carries OTA data. Fails with "Invalid message type" for a model
// code other than 2, 7 or 15, and when the encoding does not fit a frame.
restiva::Result<Frame> app_to_mcu(const nocturne::AppMain& request, std::uint8_t model_code);

// The same for the radio module; the log line "app_to_bt: {}" is left out for music data.
restiva::Result<Frame> app_to_bt(const nocturne::AppBt& request, std::uint8_t model_code);

// The fixed requests, each under a fresh msg_id.
restiva::Result<Frame> build_stop_eeg_request(std::uint8_t model_code);
restiva::Result<Frame> build_start_eeg_request(std::uint32_t notch_filter, std::uint8_t model_code);
restiva::Result<Frame> build_config_query_request();

}  // namespace restiva_sdk::proto
