// The restartable delay before the automatic record fetch.
//
// FETCH_DELAY_SLOT is one process-wide slot: an asynchronous mutex over the handle of the
// latest delay task. `schedule_delayed` aborts that task, whatever it is doing (still sleeping
// or already fetching), and starts a new one, so every call restarts the full delay, the last
// call wins and at most one delay task is pending in the whole process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "foundation/async_mutex.hpp"
#include "foundation/runtime.hpp"

namespace restiva_sdk::utils {

inline constexpr std::uint64_t FETCH_DELAY_MS = 5000;

struct DelaySlot {
  restiva::AsyncMutex mutex{qv_ble_core::shared_runtime().executor()};
  std::optional<qv_ble_core::TaskHandle<void>> task;  // guarded by `mutex`
};

// FETCH_DELAY_SLOT: created on first use, kept for the life of the process.
const std::shared_ptr<DelaySlot>& FETCH_DELAY_SLOT();

// What the delay task runs once its delay has passed.
using DelayedAction = std::function<asio::awaitable<void>(std::string device_id)>;

// Under the slot's mutex: aborts the slot's task, then spawns (spawn rule) and stores a new
// task that sleeps `delay_ms` and then runs `action` on `device_id`.
asio::awaitable<void> schedule_delayed(std::shared_ptr<DelaySlot> slot, std::uint64_t delay_ms, std::string device_id,
                                       DelayedAction action);

}  // namespace restiva_sdk::utils
