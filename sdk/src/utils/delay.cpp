#include "utils/delay.hpp"

#include <chrono>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace restiva_sdk::utils {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard lock(mutex_);
    if (!std::exchange(locked_, true)) co_return Guard(this);
  }
  // Check again while registering: the holder may have unlocked in between.
  auto register_wake = [this](std::function<void()> wake) {
    {
      std::lock_guard lock(mutex_);
      if (locked_) {
        waiters_.push_back(std::move(wake));
        return;
      }
      locked_ = true;
    }
    wake();
  };
  co_await qv_ble_core::detail::suspend_until(register_wake);
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();  // the lock passes straight to the next task in line
}

const std::shared_ptr<DelaySlot>& FETCH_DELAY_SLOT() {
  static auto* slot = new std::shared_ptr<DelaySlot>(std::make_shared<DelaySlot>());
  return *slot;
}

namespace {

asio::awaitable<void> delay_task(std::uint64_t delay_ms, std::string device_id, DelayedAction action) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay_ms));
  co_await timer.async_wait(asio::use_awaitable);
  co_await action(std::move(device_id));
}

}  // namespace

asio::awaitable<void> schedule_delayed(std::shared_ptr<DelaySlot> slot, std::uint64_t delay_ms, std::string device_id,
                                       DelayedAction action) {
  auto locked = co_await slot->mutex.lock();
  if (slot->task) slot->task->abort();
  slot->task = qv_ble_core::spawn_task_with_handle(delay_task(delay_ms, std::move(device_id), std::move(action)));
}

}  // namespace restiva_sdk::utils
