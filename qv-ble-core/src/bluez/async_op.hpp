// Completion primitives that let any thread finish an operation awaited by a coroutine.
//
// `OneShot<T>` is the shared state of one pending operation: the awaiting coroutine's
// handler, type-erased, plus an optional cancel hook. The first `complete` wins; it queues the
// handler on the handler's own executor (a task strand), so a completion from a foreign
// thread (the D-Bus connection's strand) never resumes the coroutine inline. The handler is
// deferred rather than posted: completed from a worker thread of the same runtime, it runs on
// that thread once the current handler returns instead of waking another worker (one thread
// hand-over less per completion); from any other thread it is queued like a post. A cancellation
// delivered through the awaiting task's cancellation slot runs the cancel hook and completes
// the operation with the "cancelled" value given at creation.
//
// `AsyncQueue<T>` is an unbounded multi-producer queue with one awaiting consumer and an end
// marker: `next()` yields items in push order, then std::nullopt once the queue is closed and
// drained.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/execution.hpp>
#include <asio/defer.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

namespace qv_ble_core::bluez {

template <class T>
class OneShot {
 public:
  // Wraps `handler` (signature void(T)); `cancelled` is the value delivered on cancellation.
  template <class Handler>
  static std::shared_ptr<OneShot> make(Handler handler, T cancelled) {
    auto op = std::shared_ptr<OneShot>(new OneShot(std::move(cancelled)));
    auto slot = asio::get_associated_cancellation_slot(handler);
    op->handler_ = std::make_unique<Holder<Handler>>(std::move(handler));
    if (slot.is_connected()) {
      std::weak_ptr<OneShot> weak = op;
      slot.assign([weak](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel();
      });
    }
    return op;
  }

  // Sets the hook run (once, on the cancelling thread) when the awaiting task is cancelled
  // before completion. Replaces an earlier hook.
  void on_cancel(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    if (!done_) on_cancel_ = std::move(hook);
  }

  // Completes the operation with `value` unless it has completed already; true when this
  // call completed it.
  bool complete(T value) {
    std::unique_ptr<Base> handler;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      handler = std::move(handler_);
      on_cancel_ = nullptr;
    }
    handler->post(std::move(value));
    return true;
  }

  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  void cancel() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      hook = std::move(on_cancel_);
    }
    if (hook) hook();
    complete(std::move(cancelled_));
  }

 private:
  explicit OneShot(T cancelled) : cancelled_(std::move(cancelled)) {}

  struct Base {
    virtual ~Base() = default;
    virtual void post(T value) = 0;
  };
  template <class Handler>
  struct Holder final : Base {
    explicit Holder(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                            asio::execution::outstanding_work.tracked)) {}
    void post(T value) override {
      auto executor = work;
      asio::defer(std::move(executor), [h = std::move(handler), v = std::move(value)]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(std::move(v));
      });
    }
    Handler handler;
    // Keeps the awaiting executor's context running while the operation is pending.
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler, asio::system_executor>>(),
                          asio::execution::outstanding_work.tracked)) work;
  };

  mutable std::mutex mutex_;
  bool done_ = false;
  std::unique_ptr<Base> handler_;
  std::function<void()> on_cancel_;
  T cancelled_;
};

// Awaits an operation started by `start(std::shared_ptr<OneShot<T>>)`, which must arrange
// for `complete` to be called exactly when the operation ends (from any thread).
// REQUIRES: `start` is a named object of the awaiting coroutine (g++ 12 mishandles lambda
// temporaries in a co_await expression).
template <class T, class Start>
asio::awaitable<T> await_op(T cancelled, Start& start) {
  auto initiation = [&start, &cancelled](auto handler) {
    start(OneShot<T>::make(std::move(handler), std::move(cancelled)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(initiation,
                                                                                   asio::use_awaitable);
}

template <class T>
class AsyncQueue {
 public:
  // Appends an item; dropped when the queue is closed. Any thread.
  void push(T item) {
    std::shared_ptr<OneShot<std::optional<T>>> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (waiter_) {
        waiter = std::move(waiter_);
      } else {
        items_.push_back(std::move(item));
        return;
      }
    }
    if (!waiter->complete(std::move(item))) {
      // The waiter was cancelled meanwhile: keep the item for the next `next()`.
      std::lock_guard lock(mutex_);
      items_.push_front(std::move(item));
    }
  }

  // Ends the queue: items already queued are still delivered, then std::nullopt. Any thread.
  void close() {
    std::shared_ptr<OneShot<std::optional<T>>> waiter;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (items_.empty()) waiter = std::move(waiter_);
    }
    if (waiter) waiter->complete(std::nullopt);
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The next item, or std::nullopt at the end (or when the awaiting task is cancelled).
  // At most one consumer awaits at a time.
  asio::awaitable<std::optional<T>> next() {
    std::optional<std::chrono::steady_clock::time_point> no_deadline;
    co_return co_await next_until(no_deadline);
  }

  // The same, but std::nullopt also once `deadline` has passed.
  asio::awaitable<std::optional<T>> next_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        co_return item;
      }
      if (closed_) co_return std::nullopt;
    }
    // The timer lives on the awaiting task's executor, like the code that cancels it below.
    std::optional<asio::steady_timer> timer;
    if (deadline) timer.emplace(co_await asio::this_coro::executor, *deadline);
    auto start = [this, &timer](std::shared_ptr<OneShot<std::optional<T>>> op) {
      if (timer) {
        timer->async_wait([op](asio::error_code ec) {
          if (!ec) op->complete(std::nullopt);
        });
      }
      std::unique_lock lock(mutex_);
      if (!items_.empty()) {
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        lock.unlock();
        op->complete(std::move(item));
      } else if (closed_) {
        lock.unlock();
        op->complete(std::nullopt);
      } else {
        waiter_ = std::move(op);
      }
    };
    auto item = co_await await_op<std::optional<T>>(std::nullopt, start);
    if (timer) timer->cancel();
    co_return item;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::shared_ptr<OneShot<std::optional<T>>> waiter_;
  bool closed_ = false;
};

}  // namespace qv_ble_core::bluez
