// A counting semaphore for tasks (coroutines): at most `count` permits are out at once, and
// `acquire` suspends the task, never its thread, while none is free. It bounds work that may
// only run so many times at once (uploads sharing one connection pool); with one permit it is
// the AsyncMutex.
//
// The permits are tokens in an AsyncStream: `acquire` takes one, the permit pushes it back when
// dropped. The stream gives the properties the semaphore relies on:
//   - Waiters get their permits in arrival order (the stream's waiting consumers form a queue).
//   - Acquiring is cancellation-safe. A waiter cancelled before it got a permit leaves the
//     queue, takes nothing and gives nothing back (`acquire` throws operation_aborted). A permit
//     handed to a waiter whose task is cancelled at the same moment is delivered all the same:
//     the waiter gets it, and it passes on when the cancelled task drops it.
//   - Releasing from any thread only queues the next waiter's resumption on that waiter's own
//     executor; it never resumes the waiter inline on the releasing thread.
// A free permit with nobody waiting is taken without suspending.
//
// REQUIRES: waiters run on a strand (every task of a Runtime does).
// REQUIRES: the execution context of the executor given at construction outlives the semaphore
// (only the stream's bookkeeping lives there; waiters may run on any executor).
// REQUIRES: every permit is dropped before the semaphore is destroyed.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "foundation/async_stream.hpp"

namespace restiva {

class AsyncSemaphore {
 public:
  // One permit, held until destroyed (or moved from); may be dropped on any thread.
  class [[nodiscard]] Permit {
   public:
    explicit Permit(AsyncSemaphore* semaphore) : semaphore_(semaphore) {}
    Permit(Permit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (semaphore_) semaphore_->release();
    }

   private:
    AsyncSemaphore* semaphore_;
  };

  // REQUIRES: count > 0.
  AsyncSemaphore(asio::any_io_executor executor, std::size_t count);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit in arrival order. Throws std::system_error (operation_aborted) when the
  // awaiting task is cancelled before it got one.
  asio::awaitable<Permit> acquire();

  // A permit without waiting, or nothing when none is free or others wait for one.
  std::optional<Permit> try_acquire();

 private:
  void release();

  struct Token {};
  AsyncStream<Token> free_;  // one token per permit not taken
};

}  // namespace restiva
