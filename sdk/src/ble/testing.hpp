// Test-only hooks into the device session: observers and counters that tests use to see what
// the session did. Nothing in the module itself calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "proto/enums.hpp"
#include "proto/nocturne/messages.hpp"

namespace restiva_sdk::ble::testing {

// An observer of every decoded message of every device, called after the handling, on the
// parser's thread under its lock: it must not block. Nothing is retained for absent observers.
// An empty function removes it.
using MessageSubscriber = std::function<void(const std::string& device_id, const proto::ParsedMessage& message)>;
void set_message_subscriber(MessageSubscriber subscriber);

// Registers and waits: the MainApp reply to `msg_id` from `device_id`, or nothing.
asio::awaitable<std::optional<proto::nocturne::MainApp>> await_reply(std::string device_id, std::uint32_t msg_id,
                                                                     std::uint32_t timeout_ms);

// Number of registered reply waiters (for checks that no entry is left behind).
std::size_t pending_reply_count();

}  // namespace restiva_sdk::ble::testing
