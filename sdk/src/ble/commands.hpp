// Device commands: the workflows behind the device class.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "ble/exchange.hpp"
#include "foundation/result.hpp"
#include "model/device.hpp"
#include "proto/nocturne/messages.hpp"

namespace restiva_sdk::ble {

// Every request is a fresh AppMain (to the main controller) or AppBt (to the radio module)
// under a new msg_id taken right before it is framed with app_to_mcu / app_to_bt, and is
// written without response through write_value. None of them reports an error: a failed write
// is logged by the writer and the command goes on.
// Model code of the frames: the cached model (get_device_type) for the set-up commands, the
// queries and the EEG subscription; DEFAULT_DEVICE_TYPE for the waiting reads and the settings.

inline constexpr std::uint32_t FIXED_ACTIVED_USER_ID = 12345678;
inline constexpr std::chrono::milliseconds PAUSE_BETWEEN_WRITES{100};

// Connects (connect_ble), then asks for board information with contact state, then for contact
// state alone, both framed for the model known after connecting.
asio::awaitable<void> connect_and_init(std::string device_id);
// The owner record to the main controller, a pause, the same record to the radio module.
asio::awaitable<void> set_owner_id(std::string device_id, std::string owner_id);
// connect_and_init, set_owner_id and query_device_config in turn.
asio::awaitable<void> setup_device(std::string device_id, std::string owner_id);

// Queries: one request, complete once written; the answer reaches the caches via the parser.
asio::awaitable<void> query_mcu_board_info(std::string device_id);
asio::awaitable<void> query_led_always_on(std::string device_id);
asio::awaitable<void> query_sleep_solution_cfg(std::string device_id);
asio::awaitable<void> query_contact_state(std::string device_id);
// Board information from the radio module, with the wall-clock time in whole seconds.
asio::awaitable<void> query_bt_board_info(std::string device_id);
// Board information, LED state and solution configuration, a pause between the writes.
asio::awaitable<void> query_device_config(std::string device_id);

inline constexpr std::uint32_t READ_REPLY_TIMEOUT_MS = 3000;

// Waiting reads: one request, the reply awaited for at most `timeout_ms`. Without a usable
// reply they give "", Unknown, true, 0 and "null" (no reply is also logged by send_mcu_and_wait).
asio::awaitable<std::string> read_owner_id(std::string device_id,
                                           std::uint32_t timeout_ms = READ_REPLY_TIMEOUT_MS);
asio::awaitable<model::ContactState> read_contact_state(std::string device_id,
                                                 std::uint32_t timeout_ms = READ_REPLY_TIMEOUT_MS);
asio::awaitable<bool> read_led_always_on(std::string device_id, std::uint32_t timeout_ms = READ_REPLY_TIMEOUT_MS);
asio::awaitable<std::uint32_t> read_music_duration(std::string device_id,
                                                   std::uint32_t timeout_ms = READ_REPLY_TIMEOUT_MS);
// The solution as its JSON view ("{}" when all its fields are 0), or "null".
asio::awaitable<restiva::Result<std::string>> read_ces_solution_json(
    std::string device_id, std::uint32_t timeout_ms = READ_REPLY_TIMEOUT_MS);
asio::awaitable<restiva::Result<std::string>> read_heat_solution_json(
    std::string device_id, std::uint32_t timeout_ms = READ_REPLY_TIMEOUT_MS);

// Settings, not awaiting an answer. An absent optional is sent as 0 (left out on the wire);
// subscription and auto_on are coded 1 for on, 2 for off, 0 for not given.
asio::awaitable<void> set_led_always_on(std::string device_id, bool enabled);
asio::awaitable<void> set_subscribe_sleep_data(std::string device_id, bool subscription);
asio::awaitable<void> set_ces_solution(std::string device_id, std::uint32_t ces_time,
                                       std::optional<std::uint32_t> solution_id, std::optional<std::uint32_t> period,
                                       std::optional<std::uint32_t> default_level);
asio::awaitable<void> set_heat_options(std::string device_id, std::uint32_t level, std::uint32_t duration,
                                       std::optional<bool> auto_on);
// The play time to the main controller, then at once to the radio module.
asio::awaitable<void> set_music_duration(std::string device_id, std::uint32_t play_time);

// Starts or stops the EEG stream.
asio::awaitable<void> subscribe_eeg(std::string device_id, std::uint32_t notch_filter);
asio::awaitable<void> unsubscribe_eeg(std::string device_id);

}  // namespace restiva_sdk::ble
