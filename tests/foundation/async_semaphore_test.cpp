// AsyncSemaphore: the bound on holders at once with many waiters on many threads, the permits
// all back at the end, waiters cancelled in line. (With one permit it is the AsyncMutex, whose
// tests cover arrival order, hand-over races and resumption.)
#include "foundation/async_semaphore.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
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

// How many hold a permit, and the most seen at once.
struct Holders {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
};

// Takes a permit, stays suspended a few times while holding it, gives it back.
asio::awaitable<void> hold(AsyncSemaphore& semaphore, Holders& holders, std::atomic<int>* queued = nullptr) {
  if (queued) ++*queued;
  auto permit = co_await semaphore.acquire();
  const int now = ++holders.inside;
  int most = holders.most;
  while (now > most && !holders.most.compare_exchange_weak(most, now)) {
  }
  for (int i = 0; i < 3; ++i) co_await yield_once();
  --holders.inside;
  ++holders.done;
}

// Exactly `count` permits are free: that many are taken without waiting, and not one more.
void expect_free(AsyncSemaphore& semaphore, int count) {
  std::vector<AsyncSemaphore::Permit> taken;
  for (int i = 0; i < count; ++i) {
    auto permit = semaphore.try_acquire();
    ASSERT_TRUE(permit.has_value()) << "permit " << i;
    taken.push_back(std::move(*permit));
  }
  EXPECT_FALSE(semaphore.try_acquire().has_value());
}

class AsyncSemaphoreBound : public ::testing::TestWithParam<std::tuple<int, int>> {};

// Many waiters on four workers: never more holders than permits, everyone gets through, and
// every permit is back at the end (none lost, none doubled).
TEST_P(AsyncSemaphoreBound, NeverMoreHoldersThanPermits) {
  const auto [permits, waiters] = GetParam();
  Runtime runtime{{.name = "semaphore", .workers = 4}};
  AsyncSemaphore semaphore(runtime.executor(), static_cast<std::size_t>(permits));
  Holders holders;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < waiters; ++i) tasks.push_back(runtime.spawn(hold(semaphore, holders)));
  for (auto& task : tasks) ASSERT_TRUE(task.wait().ok());
  EXPECT_EQ(holders.done, waiters);
  EXPECT_GE(holders.most, 1);
  EXPECT_LE(holders.most, permits);
  expect_free(semaphore, permits);
}

INSTANTIATE_TEST_SUITE_P(PermitsAndWaiters, AsyncSemaphoreBound,
                         ::testing::Values(std::tuple{1, 8}, std::tuple{2, 2}, std::tuple{2, 32}, std::tuple{4, 3},
                                           std::tuple{4, 64}),
                         [](const auto& info) {
                           return fmt::format("{}Permits{}Waiters", std::get<0>(info.param), std::get<1>(info.param));
                         });

// All permits held by the test thread and waiters lined up behind them: waiters cancelled in
// line take nothing and give nothing back; the others get through once the permits come back.
TEST(AsyncSemaphore, WaitersCancelledInLineGiveNothingBack) {
  Runtime runtime{{.name = "semaphore", .workers = 1}};
  AsyncSemaphore semaphore(runtime.executor(), 2);
  std::vector<AsyncSemaphore::Permit> held;
  while (auto permit = semaphore.try_acquire()) held.push_back(std::move(*permit));
  ASSERT_EQ(held.size(), 2u);
  Holders holders;
  std::atomic<int> queued{0};
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(runtime.spawn(hold(semaphore, holders, &queued)));
  while (queued < 5) std::this_thread::yield();
  tasks[0].abort();
  tasks[3].abort();
  EXPECT_EQ(tasks[0].wait().error().message, "task aborted");
  EXPECT_EQ(tasks[3].wait().error().message, "task aborted");
  EXPECT_EQ(holders.done, 0);  // nobody got in while the permits were held
  held.clear();
  for (int i : {1, 2, 4}) ASSERT_TRUE(tasks[i].wait().ok());
  EXPECT_EQ(holders.done, 3);
  EXPECT_LE(holders.most, 2);
  expect_free(semaphore, 2);
}

}  // namespace
}  // namespace restiva
