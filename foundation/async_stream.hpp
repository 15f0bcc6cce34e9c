// An unbounded multi-producer stream of items for tasks (coroutines), with an end: signal
// streams, the reply to one request, the permits of an AsyncSemaphore.
//
// `push` and `close` may be called from any thread and never block on a consumer. Consumers
// await `next()` (or `next_until(deadline)`); any number of them may wait at once: they line
// up in arrival order in an Asio concurrent channel without buffer, and each item goes to
// exactly one of them, in push order. Items pushed while nobody waits are kept in order.
// `close` ends the stream: items already pushed are still delivered, then every consumer,
// waiting or later, gets std::nullopt.
//
// Cancellation-safe: a consumer whose task is cancelled while it waits (or whose deadline
// passes) leaves the line and takes no item; an item handed to a consumer at that same moment
// is delivered all the same (the consumer gets it and its task ends at its next suspension
// point). A consumer is resumed on its own executor, never inline on the pushing thread;
// pushed from a worker thread of the consumer's runtime, the resumption is deferred to run on
// that thread once its current handler returns, rather than posted to wake another worker.
// (A buffered channel would hold the items itself, but Asio 1.22 leaves a buffered channel
// refusing every send once its last waiting receiver is cancelled.)
//
// REQUIRES: consumers run on a strand (every task of a Runtime does): the deadline and the
// task's cancellation are delivered to the waiting consumer on its executor.
// REQUIRES: the execution context of the executor given at construction outlives the stream.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error_code.hpp>
#include <asio/execution/relationship.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace restiva {

template <class T>
class AsyncStream {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  explicit AsyncStream(asio::any_io_executor executor) : waiters_(std::move(executor), 0) {}
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;

  // Appends `item` (to the first waiting consumer, else to the kept items); dropped once the
  // stream is closed.
  void push(T item) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    std::optional<T> boxed(std::move(item));
    // A failed send leaves `boxed` untouched; kept items mean that nobody waits.
    if (items_.empty() && waiters_.try_send(asio::error_code{}, std::move(boxed))) return;
    items_.push_back(std::move(*boxed));
  }

  // Ends the stream; a second close does nothing.
  void close() {
    std::lock_guard lock(mutex_);
    if (std::exchange(closed_, true) || !items_.empty()) return;
    while (waiters_.try_send(asio::error_code{}, std::optional<T>{})) {
    }
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The next item if one is there, without waiting.
  std::optional<T> try_next() {
    std::lock_guard lock(mutex_);
    auto found = take_locked();
    return std::move(found.item);
  }

  // The next item; std::nullopt at the end, or when the awaiting task is cancelled (it then
  // ends at its next suspension point).
  asio::awaitable<std::optional<T>> next() { return wait(std::nullopt); }

  // The same, but std::nullopt also once `deadline` has passed (the stream goes on).
  asio::awaitable<std::optional<T>> next_until(std::chrono::steady_clock::time_point deadline) {
    return wait(deadline);
  }

 private:
  // What a consumer finds under mutex_: an item, the end (`item` empty), or nothing yet.
  struct Found {
    bool ready = false;
    std::optional<T> item;
  };
  Found take_locked() {
    if (items_.empty()) return {closed_, std::nullopt};
    Found found{true, std::move(items_.front())};
    items_.pop_front();
    return found;
  }

  asio::awaitable<std::optional<T>> wait(Deadline deadline) {
    {
      std::lock_guard lock(mutex_);
      if (auto found = take_locked(); found.ready) co_return std::move(found.item);
    }
    // Joins the line under mutex_, so a push between the check above and the arrival cannot
    // slip past it.
    auto join_line = [this](auto handler) {
      std::unique_lock lock(mutex_);
      auto found = take_locked();
      if (!found.ready) return waiters_.async_receive(std::move(handler));
      lock.unlock();
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), item = std::move(found.item)]() mutable {
        std::move(handler)(asio::error_code{}, std::move(item));
      });
    };
    // Resumed as a continuation: deferred when sent from a worker of the same runtime.
    auto executor = co_await asio::this_coro::executor;
    auto resume_on = asio::prefer(executor, asio::execution::relationship.continuation);
    auto token = asio::bind_executor(resume_on, asio::experimental::as_tuple(asio::use_awaitable));
    using Signature = void(asio::error_code, std::optional<T>);
    if (!deadline) {
      // The task's own cancellation slot reaches the channel's wait directly.
      auto [ec, item] = co_await asio::async_initiate<decltype(token), Signature>(join_line, token);
      if (ec) co_return std::nullopt;
      co_return std::move(item);
    }
    // With a deadline the wait is cancelled through its own signal, emitted by the task's
    // cancellation or the deadline's timer (both on the task's strand). Shared with the timer's
    // handler, which may run after this frame is gone.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state task_state = co_await asio::this_coro::cancellation_state;
    auto task_slot = task_state.slot();
    if (task_slot.is_connected()) task_slot.assign([cancel](asio::cancellation_type type) { cancel->emit(type); });
    asio::steady_timer timer(executor, *deadline);
    timer.async_wait([cancel](asio::error_code ec) {
      if (!ec) cancel->emit(asio::cancellation_type::terminal);
    });
    auto until = asio::bind_cancellation_slot(cancel->slot(), token);
    auto [ec, item] = co_await asio::async_initiate<decltype(until), Signature>(join_line, until);
    cancel->slot().clear();
    if (task_slot.is_connected()) task_slot.clear();
    timer.cancel();
    if (ec) co_return std::nullopt;
    co_return std::move(item);
  }

  mutable std::mutex mutex_;
  bool closed_ = false;    // guarded by mutex_
  std::deque<T> items_;    // guarded by mutex_; kept only while nobody waits
  // The consumers in line; sends and arrivals happen under mutex_. An empty optional is the end.
  asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)> waiters_;
};

}  // namespace restiva
