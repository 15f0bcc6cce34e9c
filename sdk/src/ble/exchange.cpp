#include "ble/exchange.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "ble/lib.hpp"  // the link's writer is installed from the start
#include "ble/testing.hpp"
#include "foundation/async_stream.hpp"
#include "foundation/log.hpp"

namespace restiva_sdk::ble {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::ble::lib"};

struct FrameWriterSlot {
  std::shared_mutex mutex;
  std::shared_ptr<const FrameWriter> writer;
};

FrameWriterSlot& frame_writer_slot() {
  // The Bluetooth link's writer from the start: a write before initialize_central_adapter is
  // refused by the link itself ("No central adapter available.").
  static auto* slot = new FrameWriterSlot{{}, std::make_shared<const FrameWriter>(&ble_write_value)};
  return *slot;
}

}  // namespace

void set_frame_writer(FrameWriter writer) {
  auto installed = writer ? std::make_shared<const FrameWriter>(std::move(writer)) : nullptr;
  auto& slot = frame_writer_slot();
  std::unique_lock lock(slot.mutex);
  slot.writer.swap(installed);
}

asio::awaitable<void> write_value(std::string device_id, std::vector<std::uint8_t> bytes, bool without_response) {
  std::shared_ptr<const FrameWriter> writer;
  {
    auto& slot = frame_writer_slot();
    std::shared_lock lock(slot.mutex);
    writer = slot.writer;
  }
  if (!writer) {
    LOG.error("No frame writer installed, {} bytes for {} dropped", bytes.size(), device_id);
    co_return;
  }
  // `writer` stays alive in this frame for as long as its coroutine runs.
  co_await (*writer)(std::move(device_id), std::move(bytes), without_response);
}

namespace {

// The reply to one request: a stream that carries at most one reply and ends once the reply is
// given, the waiter is replaced, or its wait is over (a late reply is then dropped).
struct ReplyWaiter {
  explicit ReplyWaiter(asio::any_io_executor executor) : reply(std::move(executor)) {}

  // Ends the wait with `value` (nothing when replaced); the first end wins.
  void finish(std::optional<proto::nocturne::MainApp> value) {
    if (value) reply.push(std::move(*value));
    reply.close();
  }

  restiva::AsyncStream<proto::nocturne::MainApp> reply;
};

struct ReplyWaiters {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<ReplyWaiter>> map;
};

ReplyWaiters& reply_waiters() {
  static auto* waiters = new ReplyWaiters;
  return *waiters;
}

std::string reply_key(const std::string& device_id, std::uint32_t msg_id) {
  return fmt::format("{}_{}", device_id, msg_id);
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
  std::shared_ptr<ReplyWaiter> waiter_;
};

PendingReply::PendingReply(asio::any_io_executor executor, const std::string& device_id, std::uint32_t msg_id)
    : key_(reply_key(device_id, msg_id)), waiter_(std::make_shared<ReplyWaiter>(std::move(executor))) {
  std::shared_ptr<ReplyWaiter> replaced;
  {
    auto& waiters = reply_waiters();
    std::lock_guard lock(waiters.mutex);
    auto [it, inserted] = waiters.map.try_emplace(key_, waiter_);
    if (!inserted) replaced = std::exchange(it->second, waiter_);
  }
  if (replaced) replaced->finish(std::nullopt);  // possible only after MSG_ID_COUNTER wrapped
}

PendingReply::~PendingReply() {
  auto& waiters = reply_waiters();
  std::lock_guard lock(waiters.mutex);
  auto it = waiters.map.find(key_);
  if (it != waiters.map.end() && it->second == waiter_) waiters.map.erase(it);
}

asio::awaitable<std::optional<proto::nocturne::MainApp>> PendingReply::wait(std::uint32_t timeout_ms) {
  auto reply = co_await waiter_->reply.next_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
  waiter_->finish(std::nullopt);  // from now on a late reply is dropped
  asio::cancellation_state task = co_await asio::this_coro::cancellation_state;
  if (!reply && task.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);  // the task was aborted
  }
  co_return reply;
}

}  // namespace

asio::awaitable<std::optional<proto::nocturne::MainApp>> testing::await_reply(std::string device_id, std::uint32_t msg_id,
                                                                     std::uint32_t timeout_ms) {
  PendingReply pending(co_await asio::this_coro::executor, device_id, msg_id);
  co_return co_await pending.wait(timeout_ms);
}

void complete_reply_waiter(const std::string& device_id, const proto::nocturne::MainApp& reply) {
  auto& waiters = reply_waiters();
  std::shared_ptr<ReplyWaiter> waiter;
  {
    std::lock_guard lock(waiters.mutex);
    if (waiters.map.empty()) return;
    auto it = waiters.map.find(reply_key(device_id, reply.msg_id));
    if (it == waiters.map.end()) return;
    waiter = std::move(it->second);
    waiters.map.erase(it);
  }
  waiter->finish(reply);
}

std::size_t testing::pending_reply_count() {
  auto& waiters = reply_waiters();
  std::lock_guard lock(waiters.mutex);
  return waiters.map.size();
}

asio::awaitable<std::optional<proto::nocturne::MainApp>> send_mcu_and_wait_reply(std::string device_id,
                                                                                 restiva::Result<proto::Frame> request,
                                                                                 std::uint32_t timeout_ms) {
  if (!request) {
    LOG.error("Request for {} not sent: {}", device_id, request.error().message);
    co_return std::nullopt;
  }
  const std::uint32_t msg_id = request->msg_id;
  // Register first: a reply that arrives while the write is still finishing is kept.
  PendingReply pending(co_await asio::this_coro::executor, device_id, msg_id);
  co_await write_value(device_id, std::move(request->bytes), true);
  auto reply = co_await pending.wait(timeout_ms);
  if (!reply) LOG.error("send_mcu_and_wait msg_id={}, timeout or error", msg_id);
  co_return reply;
}

}  // namespace restiva_sdk::ble
