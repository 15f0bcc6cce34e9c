// An asynchronous mutex for tasks (coroutines): `lock` suspends the task, never its thread,
// while another task holds the lock.
//
// The lock is the one permit of an AsyncSemaphore, which gives the properties the lock relies
// on (async_semaphore.hpp): waiters get the lock in arrival order; acquiring is
// cancellation-safe (a waiter cancelled in line takes nothing and gives nothing back, a lock
// handed to a waiter cancelled at that moment is delivered and passed on when dropped);
// unlocking from any thread never resumes the next waiter inline. A free lock with nobody
// waiting is taken without suspending.
//
// REQUIRES: waiters run on a strand (every task of a Runtime does).
// REQUIRES: the execution context of the executor given at construction outlives the mutex
// (only the bookkeeping lives there; waiters may run on any executor).
// REQUIRES: every guard is dropped before the mutex is destroyed.
#pragma once

#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "foundation/async_semaphore.hpp"

namespace restiva {

class AsyncMutex {
 public:
  // Holds the lock until destroyed (or moved from); may be dropped on any thread.
  using Guard = AsyncSemaphore::Permit;

  explicit AsyncMutex(asio::any_io_executor executor) : permit_(std::move(executor), 1) {}

  // Waits for the lock in arrival order. Throws std::system_error (operation_aborted) when the
  // awaiting task is cancelled before it got the lock.
  asio::awaitable<Guard> lock() { return permit_.acquire(); }

  // The lock without waiting, or nothing when it is held or others wait for it.
  std::optional<Guard> try_lock() { return permit_.try_acquire(); }

 private:
  AsyncSemaphore permit_;
};

}  // namespace restiva
