// An asynchronous mutex for tasks (coroutines): `lock` suspends the task, never its thread,
// while another task holds the lock.
//
// The lock is one token in an AsyncStream: `lock` takes it, the guard pushes it back. The
// stream gives the properties the lock relies on:
//   - Waiters get the lock in arrival order (the stream's waiting consumers form a queue).
//   - Acquiring is cancellation-safe. A waiter cancelled before it got the lock leaves the
//     queue, takes nothing and gives nothing back (`lock` throws operation_aborted). A lock
//     handed to a waiter whose task is cancelled at the same moment is delivered all the same:
//     the waiter gets its guard, and the guard passes the lock on when the cancelled task drops
//     it.
//   - Unlocking from any thread only queues the next waiter's resumption on that waiter's own
//     executor; it never resumes the waiter inline on the unlocking thread.
// A free lock with nobody waiting is taken without suspending.
//
// REQUIRES: waiters run on a strand (every task of a Runtime does).
// REQUIRES: the execution context of the executor given at construction outlives the mutex
// (only the stream's bookkeeping lives there; waiters may run on any executor).
// REQUIRES: every guard is dropped before the mutex is destroyed.
#pragma once

#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "foundation/async_stream.hpp"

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

  struct Token {};
  AsyncStream<Token> token_;  // holds the token while the lock is free
};

}  // namespace restiva
