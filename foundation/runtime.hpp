// Asynchronous runtimes of the BLE core and the spawn rule every background task follows.
//
// A `Runtime` is an asio io_context run by one worker thread per CPU, with timers and I/O,
// plus a blocking pool that grows on demand (up to 512 threads; idle threads leave after
// 10 s). Every worker and pool thread knows its runtime as the thread's current runtime.
//
// Tasks are C++20 coroutines (`asio::awaitable<T>`). Each task runs on its own strand of its
// runtime, so a completion dispatched from a foreign thread (a channel send from the frame
// parser or a host thread, a timer, an abort) is only queued: a task never resumes inline on a
// thread that is not one of its runtime's workers, and never runs on two threads at once.
// Inside a task, `co_await asio::this_coro::executor` is the task's strand: use it for timers
// and channels (`asio::steady_timer timer(co_await asio::this_coro::executor, 5s)`).
//
// Spawn rule: `spawn_task`, `spawn_task_with_handle` and `spawn_blocking_task` use the runtime
// current on the calling thread, else `shared_runtime()` (SHARED_RUNTIME), built on first use.
//
// Lifetime: process-wide runtimes are leaked and never stopped: their threads go on while the
// exiting thread runs the exit handlers and static destructors, so nothing they use may be torn
// down there. Process-wide statics are leaked for that; Asio's own statics outlive their
// destructors (its call stacks are thread-local variables, its error categories hold no state).
// OpenSSL frees its global state at exit: the HTTPS client of the uploads waits for its users.
// Runtimes made for tests may be destroyed: the destructor stops the workers, joins every thread
// and drops unfinished tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "foundation/one_shot.hpp"
#include "foundation/result.hpp"

namespace qv_ble_core {

template <class T> class TaskHandle;

class Runtime {
 public:
  struct Options {
    std::string name;                  // names the threads ("{name}-w{i}", "{name}-b")
    unsigned workers = 0;              // 0: one per CPU
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_keep_alive{10'000};
  };

  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::string& name() const { return options_.name; }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // The executor of the runtime's io_context (timers, sockets, strands).
  asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Starts `task` on a new strand of this runtime. Dropping the handle detaches the task; a
  // handle must not outlive its runtime (the strand it shares dies with the runtime).
  template <class T> TaskHandle<T> spawn(asio::awaitable<T> task);

  // Runs `job` on a thread of the blocking pool (a new thread when none is idle and the pool is
  // below its limit; else the job waits in line). `job` must not throw.
  void run_blocking(std::function<void()> job);

  // The runtime of the calling thread: its worker or pool thread, or one entered with `Enter`.
  static Runtime* current();

  // Makes `runtime` the calling thread's current runtime for the guard's life (for threads that
  // run a runtime's work themselves, and for tests).
  class Enter {
   public:
    explicit Enter(Runtime& runtime);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    Runtime* previous_;
  };

 private:
  void worker_main(unsigned index);
  void blocking_main();
  void reap_exited_locked();

  Options options_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;

  // Blocking pool.
  std::mutex pool_mutex_;
  std::condition_variable pool_cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> pool_threads_;
  std::vector<std::thread::id> exited_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// SHARED_RUNTIME: built on first use (all CPUs, default pool), never destroyed.
Runtime& shared_runtime();

// How long an exit handler waits for runtime threads still at work (uploads in flight, host
// callbacks still running) before the exit goes on without them.
inline constexpr std::chrono::seconds EXIT_WAIT{5};

// The calling thread's runtime, else SHARED_RUNTIME.
Runtime& current_or_shared_runtime();

namespace detail {

// What a task and its handles share. The task's completion and every abort run on `strand`.
struct TaskCore {
  explicit TaskCore(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}

  // Calls `wake` once the task has finished (at once if it has). `wake` must not block.
  void on_done(std::function<void()> wake);
  // Records the end of the task and wakes every waiter.
  void finish(std::optional<restiva::Error> failure);
  bool finished() const;
  // Blocks the calling thread until the task has finished.
  void block_until_finished();

  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;  // emitted on `strand` only
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool taken = false;
  std::optional<restiva::Error> failure;
  std::vector<std::function<void()>> waiters;
};

template <class T> struct TaskState : TaskCore {
  using TaskCore::TaskCore;
  std::optional<T> value;  // set on the strand before `finish`

  restiva::Result<T> take() {
    std::lock_guard lock(mutex);
    if (failure) return *failure;
    if (taken) return restiva::Error{"task result already taken"};
    taken = true;
    return std::move(*value);
  }
};

template <> struct TaskState<void> : TaskCore {
  using TaskCore::TaskCore;
  restiva::Result<void> take() {
    std::lock_guard lock(mutex);
    if (failure) return *failure;
    return {};
  }
};

std::optional<restiva::Error> describe_failure(std::exception_ptr error);
void request_abort(std::shared_ptr<TaskCore> core);

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
  } else {
    state->value.emplace(co_await std::move(body));
  }
}

}  // namespace detail

// The handle of a spawned task. Copies share the task; dropping every copy detaches it.
template <class T> class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Asks the task to stop; thread-safe. The task is dropped at its next suspension point on a
  // cancellable operation (timer, channel, socket), or at its next `co_await` of a coroutine;
  // a finished task is unaffected. Its result then reads "task aborted".
  void abort() const { detail::request_abort(state_); }

  bool is_finished() const { return state_->finished(); }

  // Waits, without blocking a thread, until the task has ended; gives its value (once), or
  // "task aborted", or "task failed: {}" when it ended with an exception. Cancelling the
  // awaiting task ends the wait (operation_aborted) and leaves this task alone.
  asio::awaitable<restiva::Result<T>> join() const {
    auto state = state_;
    auto start = [state](std::shared_ptr<restiva::OneShot<bool>> op) { state->on_done([op] { op->complete(true); }); };
    co_await restiva::await_op<bool>(start);
    co_return state->take();
  }

  // The same for a thread outside every runtime (host threads, tests).
  // REQUIRES: not called on a worker of the task's runtime.
  restiva::Result<T> wait() const {
    state_->block_until_finished();
    return state_->take();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T> TaskHandle<T> Runtime::spawn(asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(asio::make_strand(io_.get_executor()));
  auto on_end = [state](std::exception_ptr error) { state->finish(detail::describe_failure(error)); };
  asio::co_spawn(state->strand, detail::run_task<T>(state, std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), std::move(on_end)));
  return TaskHandle<T>(std::move(state));
}

// Spawns `task` by the spawn rule; the handle may be kept, awaited or dropped (detached).
template <class T> TaskHandle<T> spawn_task(asio::awaitable<T> task) {
  return current_or_shared_runtime().spawn(std::move(task));
}

// The same; named for callers that keep the handle to abort the task later.
template <class T> TaskHandle<T> spawn_task_with_handle(asio::awaitable<T> task) {
  return spawn_task(std::move(task));
}

// Runs `job` on the blocking pool of the runtime current on the thread that awaits the result
// (else SHARED_RUNTIME) and completes with its value, without blocking the awaiting worker.
// A job that throws completes with the error "spawn_blocking failed". Cancelling the awaiting
// task ends the wait (operation_aborted); the job runs to its end all the same.
template <class F>
asio::awaitable<restiva::Result<std::invoke_result_t<F&>>> spawn_blocking_task(F job) {
  using R = std::invoke_result_t<F&>;
  Runtime& runtime = current_or_shared_runtime();
  auto outcome = std::make_shared<std::optional<restiva::Result<R>>>();
  auto shared_job = std::make_shared<F>(std::move(job));
  auto start = [&runtime, outcome, shared_job](std::shared_ptr<restiva::OneShot<bool>> op) {
    runtime.run_blocking([outcome, shared_job, op] {
      try {
        if constexpr (std::is_void_v<R>) {
          (*shared_job)();
          outcome->emplace();
        } else {
          outcome->emplace((*shared_job)());
        }
      } catch (...) {
        outcome->emplace(restiva::Error{"spawn_blocking failed"});
      }
      op->complete(true);
    });
  };
  co_await restiva::await_op<bool>(start);
  co_return std::move(**outcome);
}

}  // namespace qv_ble_core
