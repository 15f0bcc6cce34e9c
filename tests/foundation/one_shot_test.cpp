// OneShot: many pending operations completed from foreign threads, the first completion wins,
// cancellation through the awaiting task (hook once, the task ends at the wait), cancellation
// racing a completion, resumption never inline on the completing thread.
#include "foundation/one_shot.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime.hpp"

namespace restiva {
namespace {

using qv_ble_core::Runtime;
using qv_ble_core::TaskHandle;
using Op = std::shared_ptr<OneShot<int>>;

// Operations handed out by their awaiting tasks, for the test's threads to complete.
struct Pending {
  std::mutex mutex;
  std::vector<Op> ops;
  std::atomic<int> hooks{0};

  void add(Op op) {
    op->on_cancel([this] { ++hooks; });
    std::lock_guard lock(mutex);
    ops.push_back(std::move(op));
  }
  std::vector<Op> wait_for(std::size_t n) {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (ops.size() >= n) return ops;
      }
      std::this_thread::yield();
    }
  }
};

asio::awaitable<int> await_one(Pending& pending) {
  auto start = [&pending](Op op) { pending.add(std::move(op)); };
  co_return co_await await_op<int>(start);
}

class OneShotCount : public ::testing::TestWithParam<int> {};

// Two foreign threads race to complete each operation: exactly one wins, and its value is what
// the task gets.
TEST_P(OneShotCount, FirstCompletionFromForeignThreadsWins) {
  Runtime runtime{{.name = "oneshot", .workers = 4}};
  Pending pending;
  std::vector<TaskHandle<int>> tasks;
  for (int i = 0; i < GetParam(); ++i) tasks.push_back(runtime.spawn(await_one(pending)));
  auto ops = pending.wait_for(GetParam());
  std::vector<int> winner(ops.size(), 0);
  auto complete_all = [&](int value) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (ops[i]->complete(value)) winner[i] += value;
    }
  };
  std::thread a(complete_all, 1), b(complete_all, 2);
  a.join();
  b.join();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_TRUE(winner[i] == 1 || winner[i] == 2) << "exactly one completion wins, op " << i;
    EXPECT_TRUE(ops[i]->done());
  }
  std::vector<int> values;
  for (auto& task : tasks) values.push_back(*task.wait());
  std::sort(values.begin(), values.end());
  std::sort(winner.begin(), winner.end());
  EXPECT_EQ(values, winner);
  EXPECT_EQ(pending.hooks, 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, OneShotCount, ::testing::Values(1, 3, 32, 500));

// A cancelled wait ends the awaiting task there: no value comes back, so the code after the
// wait (which would treat it as a result) never runs.
TEST(OneShot, CancelledWhilePendingRunsTheHookOnceAndEndsTheTaskAtTheWait) {
  Runtime runtime{{.name = "oneshot", .workers = 2}};
  Pending pending;
  std::atomic<bool> resumed{false};
  auto awaiting = [&]() -> asio::awaitable<void> {
    co_await await_one(pending);
    resumed = true;
  };
  auto task = runtime.spawn(awaiting());
  auto ops = pending.wait_for(1);
  task.abort();
  auto result = task.wait();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "task aborted");
  EXPECT_FALSE(resumed);
  EXPECT_EQ(pending.hooks, 1);
  EXPECT_FALSE(ops[0]->complete(5));
}

// The awaiting task is cancelled while a foreign thread completes: the task either gets the
// value or ends at the wait, and the hook runs only when the cancellation won.
TEST(OneShot, CancellationRacingACompletionEndsTheTaskOnce) {
  Runtime runtime{{.name = "oneshot", .workers = 4}};
  for (int round = 0; round < 300; ++round) {
    Pending pending;
    auto task = runtime.spawn(await_one(pending));
    auto ops = pending.wait_for(1);
    std::thread completer([&] { ops[0]->complete(7); });
    task.abort();
    completer.join();
    auto result = task.wait();
    if (result.ok()) {
      ASSERT_EQ(*result, 7);
    } else {
      ASSERT_EQ(result.error().message, "task aborted");
    }
    EXPECT_EQ(pending.hooks, result.ok() ? 0 : 1);
  }
}

thread_local bool t_completing = false;

// Completed from a foreign thread or from a task of the same runtime, the awaiting task resumes
// on its own runtime after the completing code has returned.
TEST(OneShot, CompletionNeverResumesTheTaskInline) {
  Runtime runtime{{.name = "oneshot", .workers = 2}};
  constexpr int kOps = 200;
  std::atomic<int> inline_resumes{0}, foreign_resumes{0};
  Pending pending;
  auto awaiting = [&]() -> asio::awaitable<void> {
    co_await await_one(pending);
    if (t_completing) ++inline_resumes;
    if (Runtime::current() != &runtime) ++foreign_resumes;
  };
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < kOps; ++i) tasks.push_back(runtime.spawn(awaiting()));
  auto ops = pending.wait_for(kOps);
  auto complete = [](const Op& op) {
    t_completing = true;
    op->complete(1);
    t_completing = false;
  };
  auto in_runtime = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kOps; i += 2) complete(ops[i]);
    co_return;
  };
  auto completer = runtime.spawn(in_runtime());
  for (int i = 1; i < kOps; i += 2) complete(ops[i]);
  ASSERT_TRUE(completer.wait().ok());
  for (auto& task : tasks) ASSERT_TRUE(task.wait().ok());
  EXPECT_EQ(inline_resumes, 0);
  EXPECT_EQ(foreign_resumes, 0);
}

}  // namespace
}  // namespace restiva
