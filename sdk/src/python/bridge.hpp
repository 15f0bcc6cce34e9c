// The awaitable bridge: runs an operation on BRIDGE_RUNTIME and hands its outcome to an asyncio
// future of the caller's event loop.
//
// The call (host thread, interpreter lock held) finds the task locals (the running loop and a
// copy of the current context, or those of the operation whose step is calling), creates the
// future, attaches a done callback that cancels the operation when the future is cancelled,
// and starts the operation on a strand of BRIDGE_RUNTIME. The host's cancel reaches the
// operation through an asio::cancellation_signal emitted on that strand. When the operation
// ends (with its outcome, by an exception, or dropped without an outcome, which becomes an
// error), a blocking-pool thread takes the interpreter lock, skips a cancelled future, converts
// the outcome and schedules the completion on the loop with call_soon_threadsafe. Runtime
// workers never hold the interpreter lock. Once the exit gate is closed (gil_gate.hpp) no
// outcome could be delivered, so a call then raises instead of starting anything.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "foundation/result.hpp"
#include "foundation/runtime.hpp"
#include "python/outcome.hpp"
#include "python/py.hpp"

namespace restiva_sdk::python {

using Operation = asio::awaitable<Outcome>;

// BRIDGE_RUNTIME: built by the first awaitable call, kept for the life of the process.
// Null (with a Python RuntimeError set) when it cannot be built, then and on every later call.
qv_ble_core::Runtime* bridge_runtime();

// The task locals of the operation whose step runs on the calling thread, kept for a host
// callback that the step reports to through a queue: an awaitable that callback calls gets a
// future of the operation's loop, as it would if the step ran the callback itself. Taken on any
// thread without the interpreter lock; empty outside a step. The last holder lets go of the
// references with the interpreter lock (while the operation runs, its task holds them too: a
// step never drops the last).
class StepLocals {
 public:
  struct Refs;  // the loop and the context

  StepLocals() = default;
  explicit StepLocals(std::shared_ptr<const Refs> refs) : refs_(std::move(refs)) {}
  static StepLocals of_running_step();

  // For the guard's life, an awaitable called on this thread takes these locals (unless empty).
  class Visible {
   public:
    explicit Visible(const StepLocals& locals);
    ~Visible();
    Visible(const Visible&) = delete;
    Visible& operator=(const Visible&) = delete;

   private:
    const Refs* previous_;
  };

 private:
  std::shared_ptr<const Refs> refs_;
};

// Returns the new future (a new reference), or null with the Python error set; in that case
// the operation is dropped without a step. REQUIRES: the interpreter lock.
PyObject* awaitable_from_operation(Operation operation);

// Adapters from the operations of the lower layers to an Operation. Only the awaited values
// cross: arguments stay owned by the wrapped coroutine's frame.
template <class T>
Operation to_operation(asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    co_return Unit{};
  } else {
    co_return co_await std::move(body);
  }
}

template <class T>
Operation to_operation(asio::awaitable<restiva::Result<T>> body) {
  auto result = co_await std::move(body);
  if (!result) co_return std::move(result).take_error();
  if constexpr (std::is_void_v<T>) {
    co_return Unit{};
  } else {
    co_return std::move(result).value();
  }
}

}  // namespace restiva_sdk::python
