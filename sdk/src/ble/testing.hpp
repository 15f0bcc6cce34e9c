// Test-only hooks into the device session: observers and counters that tests use to see what
// the session did. Nothing in the module itself calls them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "proto/enums.hpp"

namespace restiva_sdk::ble::testing {

// An observer of every decoded message of every device, called after the handling, on the
// parser's thread under its lock: it must not block. Nothing is retained for absent observers.
// An empty function removes it.
using MessageSubscriber = std::function<void(const std::string& device_id, const proto::ParsedMessage& message)>;
void set_message_subscriber(MessageSubscriber subscriber);

// Number of registered reply waiters (for checks that no entry is left behind).
std::size_t pending_reply_count();

}  // namespace restiva_sdk::ble::testing
