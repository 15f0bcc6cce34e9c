// Requests and their replies: frames leave through the installed frame writer, and a request
// that expects an answer registers a waiter that the frame dispatch completes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "foundation/result.hpp"
#include "proto/nocturne/messages.hpp"
#include "proto/requests.hpp"

namespace restiva_sdk::ble {

// Frames leave through `write_value`, which runs the installed frame writer: an asynchronous
// function of (device id, bytes, write-without-response flag) that writes the bytes in chunks and
// reports failures only in its log. The Bluetooth link's `ble_write_value` is installed from the
// start; `set_frame_writer` replaces it (tests), and while none is installed `write_value` logs
// an error and writes nothing.
//
// REPLY_WAITERS maps "{device id}_{msg_id}" to the waiter of one main-controller reply. The
// frame dispatch completes a waiter with `complete_reply_waiter` while it holds the device's
// parser lock: completion only takes the map's mutex briefly and queues the waiter's wake-up,
// never blocks.

using FrameWriter =
    std::function<asio::awaitable<void>(std::string device_id, std::vector<std::uint8_t> bytes, bool without_response)>;

// Replaces the installed writer (an empty function uninstalls it). Writes already running keep
// the writer they started with.
void set_frame_writer(FrameWriter writer);

asio::awaitable<void> write_value(std::string device_id, std::vector<std::uint8_t> bytes, bool without_response);

// Hands `reply` to the waiter registered under (device id, reply.msg_id), if any, and removes
// it; nothing happens when none is registered. Non-blocking.
void complete_reply_waiter(const std::string& device_id, const proto::nocturne::MainApp& reply);

// The untyped core of send_mcu_and_wait: the reply itself, or nothing (logged).
asio::awaitable<std::optional<proto::nocturne::MainApp>> send_mcu_and_wait_reply(std::string device_id,
                                                                                 restiva::Result<proto::Frame> request,
                                                                                 std::uint32_t timeout_ms);

// Registers the waiter under the framed request's msg_id, writes its bytes without response,
// waits up to `timeout_ms` and applies `extract` to the reply. A request that could not be
// framed: logs "Request for {} not sent: {}" and gives nothing. No reply: logs
// "send_mcu_and_wait msg_id={}, timeout or error" and gives nothing. An extractor that finds
// nothing gives nothing without a log.
template <class T>
asio::awaitable<std::optional<T>> send_mcu_and_wait(
    std::string device_id, restiva::Result<proto::Frame> request, std::uint32_t timeout_ms,
    std::function<std::optional<T>(const proto::nocturne::MainApp&)> extract) {
  auto reply = co_await send_mcu_and_wait_reply(std::move(device_id), std::move(request), timeout_ms);
  if (!reply) co_return std::nullopt;
  co_return extract(*reply);
}

}  // namespace restiva_sdk::ble
