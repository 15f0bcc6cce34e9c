/*
 * Restarts one shared countdown: a call takes the slot's mutex, aborts the stored task and stores
 * its successor, which sleeps on a timer of its own and then awaits the action.
 */
#include "utils/delay.hpp"

#include <chrono>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace restiva_sdk::utils {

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
  // Held until the new handle is stored; otherwise two callers could each spawn a task and one
  // handle would be lost.
  auto locked = co_await slot->mutex.lock();
  if (slot->task) slot->task->abort();
  slot->task = qv_ble_core::spawn_task_with_handle(delay_task(delay_ms, std::move(device_id), std::move(action)));
}

}  // namespace restiva_sdk::utils
