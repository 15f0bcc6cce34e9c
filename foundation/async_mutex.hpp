// An asynchronous mutex for tasks (coroutines): `lock` suspends the task, never its thread,
// while another task holds the lock.
//
// Waiting tasks line up in an Asio concurrent channel without buffer; `unlock` hands the lock
// straight to the first of them, or marks it free when nobody waits. The channel gives the
// properties the lock relies on:
//   - Waiters get the lock in arrival order (the channel's waiting receivers form a queue).
//   - Acquiring is cancellation-safe. A waiter cancelled before it got the lock leaves the
//     queue, takes nothing and gives nothing back (`lock` throws operation_aborted). A lock
//     handed to a waiter whose task is cancelled at the same moment is delivered all the same:
//     the waiter gets its guard, and the guard passes the lock on when the cancelled task drops
//     it.
//   - Unlocking from any thread only queues the next waiter's resumption on that waiter's own
//     executor; it never resumes the waiter inline on the unlocking thread.
// (A token kept in a channel of capacity one would be simpler, but Asio 1.22 leaves a buffered
// channel refusing every send once its last waiting receiver is cancelled.)
// A free lock with nobody waiting is taken without suspending.
//
// REQUIRES: the execution context of the executor given at construction outlives the mutex
// (only the channel's bookkeeping lives there; waiters may run on any executor).
// REQUIRES: every guard is dropped before the mutex is destroyed.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace restiva {

class AsyncMutex {
 public:
  // Holds the lock until destroyed (or moved from); may be dropped on any thread.
  class [[nodiscard]] Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  explicit AsyncMutex(asio::any_io_executor executor);
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock in arrival order. Throws std::system_error (operation_aborted) when the
  // awaiting task is cancelled before it got the lock.
  asio::awaitable<Guard> lock();

  // The lock without waiting, or nothing when it is held or others wait for it.
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;  // guarded by mutex_, like every send and every waiter's arrival
  // The tasks in line; the bool is the lock (Asio 1.22 cannot build a channel of void(error_code)).
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> waiters_;
};

}  // namespace restiva
