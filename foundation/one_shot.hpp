// A one-shot completion: the shared state of one pending operation that any thread may
// complete, awaited by one task (coroutine). It is what the bus connection's method calls
// await: the reply arrives on the connection's strand, the caller waits on its own.
//
// `OneShot<T>` holds the awaiting task's completion handler, type-erased, and an optional
// cancel hook. The first `complete` wins; later ones do nothing and say so. The handler runs
// on its own executor (the awaiting task's strand), never inline on the completing thread: it
// is deferred rather than posted, so completed from a worker thread of the same runtime it runs
// on that thread once the current handler returns instead of waking another worker (one thread
// hand-over less per completion); from any other thread it is queued like a post. The awaiting
// task's cancellation, delivered through its cancellation slot, ends the operation without a
// value and runs the cancel hook, unless a completion came first (the hook runs only when the
// cancellation wins). A pending operation keeps the awaiting executor's context running.
//
// Cancellation is not a failure: `await_op` then throws operation_aborted, which unwinds the
// awaiting task's coroutines, so no code after the wait runs and no caller sees (or logs) an
// error value. Whatever must still happen after a cancelled wait belongs in a destructor or a
// task of its own.
//
// (An Asio channel could carry the value, but its completions are posted, never deferred, and a
// cancelled receive cannot run the hook that drops the pending call.)
//
// REQUIRES: every operation is completed exactly once in the end (by `complete` or by the
// awaiting task's cancellation); one dropped without completion loses its awaiting task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

namespace restiva {

template <class T>
class OneShot {
 public:
  // Wraps `handler` (signature void(std::optional<T>)), which gets no value on cancellation.
  template <class Handler>
  static std::shared_ptr<OneShot> make(Handler handler) {
    auto op = std::shared_ptr<OneShot>(new OneShot);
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

  // Sets the hook run (once, on the cancelling thread) when the awaiting task's cancellation
  // wins over completion. Replaces an earlier hook.
  void on_cancel(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    if (!done_) on_cancel_ = std::move(hook);
  }

  // Completes the operation with `value` unless it has completed already; true when this
  // call completed it. Any thread.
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

  // Whether the operation has completed (or been cancelled).
  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // Unless already completed: ends the operation without a value and runs the cancel hook.
  void cancel() {
    std::function<void()> hook;
    std::unique_ptr<Base> handler;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      hook = std::move(on_cancel_);
      handler = std::move(handler_);
    }
    if (hook) hook();
    handler->post(std::nullopt);
  }

 private:
  OneShot() = default;

  struct Base {
    virtual ~Base() = default;
    virtual void post(std::optional<T> value) = 0;
  };
  template <class Handler>
  struct Holder final : Base {
    explicit Holder(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                            asio::execution::outstanding_work.tracked)) {}
    void post(std::optional<T> value) override {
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
};

// Awaits an operation started by `start(std::shared_ptr<OneShot<T>>)`, which must arrange
// for `complete` to be called exactly when the operation ends (from any thread). Gives the
// completion's value; throws std::system_error (operation_aborted) when the awaiting task was
// cancelled first.
// REQUIRES: `start` is a named object of the awaiting coroutine (g++ 12 mishandles lambda
// temporaries in a co_await expression).
template <class T, class Start>
asio::awaitable<T> await_op(Start& start) {
  auto initiation = [&start](auto handler) { start(OneShot<T>::make(std::move(handler))); };
  std::optional<T> value =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(initiation, asio::use_awaitable);
  if (!value) throw std::system_error(asio::error::operation_aborted);
  co_return std::move(*value);
}

}  // namespace restiva
