/*
 * Runs handlers on a fixed set of worker threads sharing one io_context, and blocking jobs on a
 * separate pool that grows and shrinks under one mutex. Both kinds of thread set a thread-local
 * pointer on entry, which is how later spawns find their runtime. A task's end arrives through
 * `TaskCore::finish`, which publishes the outcome under the core's mutex and then wakes blocked
 * threads and queued waiters. Aborts go the other way, posted to the task's strand.
 */
#include "foundation/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <asio/error.hpp>

#include "foundation/log.hpp"

namespace qv_ble_core {
namespace {

constinit restiva::log::Target LOG{"qv_ble_core::runtime"};

thread_local Runtime* t_current = nullptr;

// A longer name would make the call fail, so it is cut: a 14-character runtime name keeps only the
// "-" of its "-w0".
void name_thread(const std::string& name) {
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

// A runtime of one worker tells Asio so: its scheduler then never wakes another thread or
// interrupts the reactor for a handler queued by the worker itself.
Runtime::Runtime(Options options)
    : options_(std::move(options)), io_(options_.workers == 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT),
      work_(io_.get_executor()) {
  // `hardware_concurrency` may return 0 when the count is unknown; the next line then still gives
  // one worker.
  unsigned count = options_.workers ? options_.workers : std::thread::hardware_concurrency();
  count = std::max(count, 1u);
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this, i] { worker_main(i); });
}

Runtime::~Runtime() {
  // `stop` makes the workers return even with handlers still queued; dropping the work guard alone
  // would let them run until no work is left.
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(pool_mutex_);
    stopping_ = true;
    threads.swap(pool_threads_);
  }
  pool_cv_.notify_all();
  // Joined without the lock, because each pool thread must take `pool_mutex_` again to see
  // `stopping_` and leave.
  for (auto& thread : threads) thread.join();
}

void Runtime::worker_main(unsigned index) {
  t_current = this;
  name_thread(fmt::format("{}-w{}", options_.name, index));
  // An exception from a handler leaves `run` but does not stop the io_context, so the worker can
  // call it again without a restart. A normal return means the context was stopped or ran out of
  // work.
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      LOG.error("Runtime {} worker: unhandled exception: {}", options_.name, e.what());
    }
  }
}

void Runtime::run_blocking(std::function<void()> job) {
  std::unique_lock lock(pool_mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ > 0) {
    lock.unlock();  // the woken thread does not wait for this one to let go of the lock
    pool_cv_.notify_one();
    return;
  }
  // Threads that have left still count in `pool_threads_`, so they are reaped before the size is
  // held against the limit. At the limit the job stays queued, and a busy thread takes it when its
  // current job ends.
  reap_exited_locked();
  if (pool_threads_.size() < options_.max_blocking_threads) {
    pool_threads_.emplace_back([this] { blocking_main(); });
  }
}

// Joins the pool threads that left after their keep-alive; they are past their last lock.
void Runtime::reap_exited_locked() {
  for (const auto id : exited_) {
    auto it = std::find_if(pool_threads_.begin(), pool_threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it == pool_threads_.end()) continue;
    it->join();
    pool_threads_.erase(it);
  }
  exited_.clear();
}

void Runtime::blocking_main() {
  t_current = this;
  name_thread(options_.name + "-b");
  std::unique_lock lock(pool_mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release captures outside the lock
      lock.lock();
      continue;
    }
    // Checked only once the queue is empty, so jobs queued before the destructor still run.
    if (stopping_) return;
    ++idle_;
    const bool woken = pool_cv_.wait_for(lock, options_.blocking_keep_alive,
                                         [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // False means the keep-alive ran out with no job and no stop. The lock is held from that check
    // until the return, so no job can be queued unseen in between.
    if (!woken) {
      exited_.push_back(std::this_thread::get_id());
      return;
    }
  }
}

Runtime* Runtime::current() { return t_current; }

// Guards nest by restoring the previous pointer, so they must end in reverse order on the thread
// that made them.
Runtime::Enter::Enter(Runtime& runtime) : previous_(t_current) { t_current = &runtime; }
Runtime::Enter::~Enter() { t_current = previous_; }

Runtime& shared_runtime() {
  static Runtime* runtime = [] {
    try {
      return new Runtime(Runtime::Options{.name = "shared"});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cannot build SHARED_RUNTIME: %s\n", e.what());
      std::abort();
    }
  }();
  return *runtime;
}

Runtime& current_or_shared_runtime() {
  Runtime* runtime = Runtime::current();
  return runtime ? *runtime : shared_runtime();
}

namespace detail {

// `done` is tested under the lock that `finish` takes, so `wake` is either queued before the swap
// there or called here, never both or neither. It runs unlocked because it may call back into this
// core, whose mutex is not recursive.
void TaskCore::on_done(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex);
    if (!done) {
      waiters.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

void TaskCore::finish(std::optional<restiva::Error> why) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex);
    done = true;
    failure = std::move(why);
    wake.swap(waiters);
  }
  cv.notify_all();
  for (auto& w : wake) w();
}

void request_abort(std::shared_ptr<TaskCore> core) {
  // The signal is not thread-safe: emit it on the task's strand, and only while the task runs
  // (after the end its handlers are gone).
  auto& strand = core->strand;
  // The lambda takes over the reference to the core, which keeps the strand referred to above
  // alive until the post.
  auto emit = [core = std::move(core)] {
    if (!core->finished()) core->signal.emit(asio::cancellation_type::terminal);
  };
  asio::post(strand, std::move(emit));
}

bool TaskCore::finished() const {
  std::lock_guard lock(mutex);
  return done;
}

void TaskCore::block_until_finished() {
  std::unique_lock lock(mutex);
  cv.wait(lock, [this] { return done; });
}

// A null pointer means the task returned normally. `operation_aborted` reads "task aborted"
// whatever cancelled the operation, while a `std::runtime_error("x")` gives "task failed: x".
std::optional<restiva::Error> describe_failure(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return restiva::Error{"task aborted"};
    return restiva::make_error("task failed: {}", e.what());
  } catch (const std::exception& e) {
    return restiva::make_error("task failed: {}", e.what());
  } catch (...) {
    return restiva::Error{"task failed: unknown exception"};
  }
}

}  // namespace detail
}  // namespace qv_ble_core
