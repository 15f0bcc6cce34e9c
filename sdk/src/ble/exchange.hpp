// Requests and their replies: frames leave through the installed frame writer, and a request
// that expects an answer registers a waiter that the frame dispatch completes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "proto/nocturne/messages.hpp"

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

inline constexpr std::uint32_t READ_REPLY_TIMEOUT_MS = 3000;
inline constexpr std::uint32_t RECORD_REPLY_TIMEOUT_MS = 2000;

namespace detail {
struct ReplyWaiter;
}

// One registered wait for a reply, made by the waiting task with its own executor
// (`co_await asio::this_coro::executor`). Registration happens at construction, so a reply that
// arrives before `wait` runs is kept. The entry is removed when the wait ends or the object is
// destroyed (also when its task is aborted), and only if it is still this waiter's own entry.
// A later registration under the same key replaces this one, whose wait then ends at once.
class PendingReply {
 public:
  PendingReply(asio::any_io_executor executor, const std::string& device_id, std::uint32_t msg_id);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The reply, or nothing after `timeout_ms` or when replaced. Runs on the executor given at
  // construction; aborting the task ends the wait (and the task).
  asio::awaitable<std::optional<proto::nocturne::MainApp>> wait(std::uint32_t timeout_ms);

 private:
  std::string key_;
  std::shared_ptr<detail::ReplyWaiter> waiter_;
};

// Hands `reply` to the waiter registered under (device id, reply.msg_id), if any, and removes
// it. Non-blocking. Returns whether a waiter was there.
bool complete_reply_waiter(const std::string& device_id, const proto::nocturne::MainApp& reply);

// Registers the waiter, writes `frame` without response, waits up to `timeout_ms` and applies
// `extract` to the reply. No reply: logs "send_mcu_and_wait msg_id={}, timeout or error" and
// gives nothing; an extractor that finds nothing gives nothing without a log.
template <class T>
asio::awaitable<std::optional<T>> send_mcu_and_wait(
    std::string device_id, std::vector<std::uint8_t> frame, std::uint32_t msg_id, std::uint32_t timeout_ms,
    std::function<std::optional<T>(const proto::nocturne::MainApp&)> extract);

// The untyped core of send_mcu_and_wait: the reply itself, or nothing (logged).
asio::awaitable<std::optional<proto::nocturne::MainApp>> send_mcu_and_wait_reply(std::string device_id,
                                                                                 std::vector<std::uint8_t> frame,
                                                                                 std::uint32_t msg_id,
                                                                                 std::uint32_t timeout_ms);

template <class T>
asio::awaitable<std::optional<T>> send_mcu_and_wait(
    std::string device_id, std::vector<std::uint8_t> frame, std::uint32_t msg_id, std::uint32_t timeout_ms,
    std::function<std::optional<T>(const proto::nocturne::MainApp&)> extract) {
  auto reply = co_await send_mcu_and_wait_reply(std::move(device_id), std::move(frame), msg_id, timeout_ms);
  if (!reply) co_return std::nullopt;
  co_return extract(*reply);
}

}  // namespace restiva_sdk::ble
