// AsyncMutex: many waiters on many strands and threads, arrival order, cancellation of a waiter
// in line and at the moment the lock is handed to it, unlock from foreign threads.
#include "foundation/async_mutex.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "foundation/runtime.hpp"

namespace restiva {
namespace {

using namespace std::chrono_literals;
using qv_ble_core::Runtime;
using qv_ble_core::TaskHandle;

asio::awaitable<void> yield_once() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
  co_await timer.async_wait(asio::use_awaitable);
}

// Who holds the lock, checked by every holder: never two at once.
struct Holders {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  std::mutex mutex;
  std::vector<int> order;

  void enter(int who) {
    if (inside.fetch_add(1) != 0) ++overlaps;
    std::lock_guard lock(mutex);
    order.push_back(who);
  }
  void leave() { --inside; }
};

// Inside the lock for its lifetime, also when the holder's task is dropped there.
struct Inside {
  Inside(Holders& h, int who) : holders(h) { holders.enter(who); }
  ~Inside() { holders.leave(); }
  Holders& holders;
};

// Takes the lock, stays suspended while holding it, gives it back.
asio::awaitable<void> hold(AsyncMutex& mutex, Holders& holders, int who, std::atomic<int>* queued = nullptr) {
  if (queued) ++*queued;
  auto locked = co_await mutex.lock();
  Inside inside(holders, who);
  co_await yield_once();
  ++holders.done;
}

// Exactly one token is left once everything has ended: the lock is free and taken only once.
void expect_free_once(AsyncMutex& mutex) {
  auto first = mutex.try_lock();
  EXPECT_TRUE(first.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
}

class AsyncMutexWaiters : public ::testing::TestWithParam<int> {};

// A queue keeping one waiter dropped every waiter but the last; each waiter must get its turn.
TEST_P(AsyncMutexWaiters, EveryWaiterGetsTheLockAloneOnManyThreads) {
  Runtime runtime{{.name = "mutex", .workers = 4}};
  AsyncMutex mutex(runtime.executor());
  Holders holders;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < GetParam(); ++i) tasks.push_back(runtime.spawn(hold(mutex, holders, i)));
  for (auto& task : tasks) ASSERT_TRUE(task.wait().ok());
  EXPECT_EQ(holders.done, GetParam());
  EXPECT_EQ(holders.overlaps, 0);
  expect_free_once(mutex);
}

// The lock held by the test thread, with `count` waiters lined up behind it in spawn order (one
// worker starts them in order).
struct LinedUp {
  explicit LinedUp(int count) : held(mutex.try_lock()) {
    for (int i = 0; i < count; ++i) tasks.push_back(runtime.spawn(hold(mutex, holders, i, &queued)));
    while (queued < count) std::this_thread::yield();
  }

  Runtime runtime{{.name = "mutex", .workers = 1}};
  AsyncMutex mutex{runtime.executor()};
  Holders holders;
  std::atomic<int> queued{0};
  std::vector<TaskHandle<void>> tasks;
  std::optional<AsyncMutex::Guard> held;
};

// The waiters get the lock in arrival order once the test thread lets go.
TEST_P(AsyncMutexWaiters, WaitersGetTheLockInArrivalOrder) {
  LinedUp line(GetParam());
  ASSERT_TRUE(line.held.has_value());
  line.held.reset();  // released on the test thread
  for (auto& task : line.tasks) ASSERT_TRUE(task.wait().ok());
  std::vector<int> expected(GetParam());
  for (int i = 0; i < GetParam(); ++i) expected[i] = i;
  EXPECT_EQ(line.holders.order, expected);
  expect_free_once(line.mutex);
}

INSTANTIATE_TEST_SUITE_P(Counts, AsyncMutexWaiters, ::testing::Values(2, 3, 8, 32));

// A waiter cancelled in line takes nothing and gives nothing back: the others keep their order
// and never overlap (a lock that admits two writers interleaves their chunks on the link).
TEST(AsyncMutex, WaiterCancelledInLineGivesNothingBack) {
  LinedUp line(4);
  ASSERT_TRUE(line.held.has_value());
  auto& tasks = line.tasks;
  tasks[1].abort();
  tasks[2].abort();
  EXPECT_EQ(tasks[1].wait().error().message, "task aborted");
  EXPECT_EQ(tasks[2].wait().error().message, "task aborted");
  EXPECT_EQ(line.holders.done, 0);  // nobody got in while the lock was held
  line.held.reset();
  ASSERT_TRUE(tasks[0].wait().ok());
  ASSERT_TRUE(tasks[3].wait().ok());
  EXPECT_EQ(line.holders.order, (std::vector<int>{0, 3}));
  EXPECT_EQ(line.holders.overlaps, 0);
  expect_free_once(line.mutex);
}

// The holder lets go on one thread while the next waiter is cancelled on another: whichever
// wins, the lock is never lost and never doubled.
TEST(AsyncMutex, CancelAtTheMomentOfHandOverNeverLosesOrDoublesTheLock) {
  Runtime runtime{{.name = "mutex", .workers = 4}};
  AsyncMutex mutex(runtime.executor());
  Holders holders;
  for (int round = 0; round < 200; ++round) {
    std::optional<AsyncMutex::Guard> held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    std::atomic<int> queued{0};
    auto first = runtime.spawn(hold(mutex, holders, 1, &queued));
    auto second = runtime.spawn(hold(mutex, holders, 2, &queued));
    while (queued < 2) std::this_thread::yield();
    std::thread releaser([&held] { held.reset(); });
    first.abort();
    releaser.join();
    auto first_result = first.wait();
    ASSERT_TRUE(first_result.ok() || first_result.error().message == "task aborted");
    ASSERT_TRUE(second.wait().ok());
  }
  EXPECT_EQ(holders.overlaps, 0);
  expect_free_once(mutex);
}

// A task aborted while it holds the lock (suspended inside) releases it through its guard.
TEST(AsyncMutex, HolderAbortedInsideReleasesTheLock) {
  Runtime runtime{{.name = "mutex", .workers = 2}};
  AsyncMutex mutex(runtime.executor());
  std::atomic<bool> inside{false};
  auto sleeper = [&]() -> asio::awaitable<void> {
    auto locked = co_await mutex.lock();
    inside = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto task = runtime.spawn(sleeper());
  while (!inside) std::this_thread::yield();
  Holders holders;
  auto next = runtime.spawn(hold(mutex, holders, 1));
  task.abort();
  EXPECT_EQ(task.wait().error().message, "task aborted");
  ASSERT_TRUE(next.wait().ok());
  expect_free_once(mutex);
}

thread_local bool t_unlocking = false;

// Unlocking only queues the next waiter on its own strand: neither a foreign thread nor a worker
// of the same runtime runs the waiter inside the unlock.
TEST(AsyncMutex, UnlockNeverResumesTheNextWaiterInline) {
  Runtime runtime{{.name = "mutex", .workers = 1}};
  AsyncMutex mutex(runtime.executor());
  std::atomic<int> inline_resumes{0}, foreign_resumes{0}, queued{0};
  auto waiter = [&]() -> asio::awaitable<void> {
    ++queued;
    auto locked = co_await mutex.lock();
    if (t_unlocking) ++inline_resumes;
    if (Runtime::current() != &runtime) ++foreign_resumes;
  };
  // From a foreign thread (the test thread).
  {
    auto held = mutex.try_lock();
    auto task = runtime.spawn(waiter());
    while (queued < 1) std::this_thread::yield();
    t_unlocking = true;
    held.reset();
    t_unlocking = false;
    ASSERT_TRUE(task.wait().ok());
  }
  // From a task on the only worker of the same runtime.
  auto unlocker = [&]() -> asio::awaitable<void> {
    auto held = co_await mutex.lock();
    auto next = qv_ble_core::spawn_task(waiter());
    while (queued < 2) co_await yield_once();
    t_unlocking = true;
    { auto release = std::move(held); }
    t_unlocking = false;
    (void)co_await next.join();
  };
  ASSERT_TRUE(runtime.spawn(unlocker()).wait().ok());
  EXPECT_EQ(inline_resumes, 0);
  EXPECT_EQ(foreign_resumes, 0);
  expect_free_once(mutex);
}

}  // namespace
}  // namespace restiva
