// An in-process fake headband for reply-waiting tests: it installs itself as the frame writer,
// and answers each written request with a reply frame (owner id "uid-<msg_id>") that it feeds
// back through receive_data from its own runtime's thread, as notifications arrive; a test may
// give its own replies. Every written frame is kept; only requests to the main controller are
// answered.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/dispatch.hpp"
#include "ble/exchange.hpp"
#include "foundation/runtime.hpp"
#include "proto/msg_parser.hpp"
#include "proto/nocturne/messages.hpp"
#include "support/frames.hpp"

namespace restiva_test {

struct HeadbandBehaviour {
  bool answer = true;
  std::chrono::milliseconds delay{0};
  std::string reply_device;        // empty: the device written to
  bool reply_inside_write = false;  // the reply arrives before the write has finished
  // The reply to each written request; nothing: no reply. Empty: the owner-id reply. Called on
  // the writing task, one request at a time per task.
  std::function<std::optional<restiva_sdk::proto::nocturne::MainApp>(const std::string& device,
                                                                     const restiva_sdk::proto::nocturne::AppMain& request)>
      respond;
};

// One frame as written, with the moment its write ended.
struct WrittenFrame {
  std::string device;
  Bytes bytes;
  std::chrono::steady_clock::time_point at;

  std::uint8_t project() const { return bytes[5]; }
  std::uint8_t destination() const { return bytes[10]; }
  std::span<const std::uint8_t> payload() const { return std::span(bytes).subspan(12, bytes.size() - 14); }
};

class FakeHeadband {
 public:
  using Behaviour = HeadbandBehaviour;

  explicit FakeHeadband(Behaviour behaviour = {}) : behaviour_(std::move(behaviour)) {
    restiva_sdk::ble::set_frame_writer(
        [this](std::string device, std::vector<std::uint8_t> bytes, bool) { return on_write(std::move(device), std::move(bytes)); });
  }
  ~FakeHeadband() { restiva_sdk::ble::set_frame_writer({}); }

  static std::string uid_for(std::uint32_t msg_id) { return "uid-" + std::to_string(msg_id); }
  int writes() const { return writes_; }
  std::vector<WrittenFrame> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  asio::awaitable<void> on_write(std::string device, std::vector<std::uint8_t> frame) {
    ++writes_;
    {
      std::lock_guard lock(mutex_);
      written_.push_back({device, frame, std::chrono::steady_clock::now()});
    }
    if (frame[10] != 2) co_return;  // the radio module's answers are never awaited
    auto request = restiva_sdk::proto::nocturne::decode_app_main(std::span(frame).subspan(12, frame.size() - 14));
    if (!request.ok() || !behaviour_.answer) co_return;
    const std::string target = behaviour_.reply_device.empty() ? device : behaviour_.reply_device;
    Bytes reply;
    if (behaviour_.respond) {
      auto answer = behaviour_.respond(device, *request);
      if (!answer) co_return;
      reply = make_frame(restiva_sdk::proto::nocturne::encode(*answer));
    } else {
      reply = reply_frame(request->msg_id, uid_for(request->msg_id));
    }
    if (behaviour_.reply_inside_write) {
      restiva_sdk::ble::receive_data(target, reply);
      co_return;
    }
    runtime_.spawn(notify(target, std::move(reply), behaviour_.delay));
  }

  static asio::awaitable<void> notify(std::string device, Bytes reply, std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    // Notifications arrive in pieces.
    const std::size_t half = reply.size() / 2;
    restiva_sdk::ble::receive_data(device, std::span(reply).first(half));
    restiva_sdk::ble::receive_data(device, std::span(reply).subspan(half));
  }

  Behaviour behaviour_;
  std::atomic<int> writes_{0};
  mutable std::mutex mutex_;
  std::vector<WrittenFrame> written_;
  // One thread, like one notification stream: the two pieces of a reply are never interleaved
  // with another reply's.
  qv_ble_core::Runtime runtime_{{.name = "headband", .workers = 1}};
};

}  // namespace restiva_test
