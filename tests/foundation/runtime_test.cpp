#include "foundation/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace qv_ble_core {
namespace {

using namespace std::chrono_literals;

Runtime::Options small(std::string name, unsigned workers = 2) {
  return Runtime::Options{.name = std::move(name), .workers = workers};
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<int> answer_after(std::chrono::milliseconds d, int value) {
  co_await sleep_for(d);
  co_return value;
}

TEST(Runtime, JoinAndWaitGiveTheTaskValue) {
  Runtime rt(small("rt"));
  EXPECT_EQ(rt.worker_count(), 2u);
  auto inner = rt.spawn(answer_after(5ms, 41));
  auto joiner = [](TaskHandle<int> other) -> asio::awaitable<int> {
    auto r = co_await other.join();
    co_return r.ok() ? *r + 1 : -1;
  };
  EXPECT_EQ(*rt.spawn(joiner(inner)).wait(), 42);
  EXPECT_TRUE(inner.is_finished());
  EXPECT_EQ(inner.wait().error().message, "task result already taken");
}

TEST(Runtime, TaskExceptionBecomesAnError) {
  Runtime rt(small("rt"));
  auto failing = []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  };
  auto r = rt.spawn(failing()).wait();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "task failed: boom");
}

// Aborting from a foreign thread: a task waiting on a timer, a task not yet started, a finished
// task (unaffected), and a task that never suspends on a cancellable operation.
TEST(Runtime, AbortDropsTaskAtItsNextSuspensionPoint) {
  Runtime rt(small("rt"));
  auto sleeping = rt.spawn(answer_after(1h, 1));
  std::this_thread::sleep_for(5ms);
  sleeping.abort();
  EXPECT_EQ(sleeping.wait().error().message, "task aborted");

  auto finished = rt.spawn(answer_after(0ms, 7));
  ASSERT_TRUE(finished.wait().ok());
  finished.abort();
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(finished.is_finished());

  // Abort posted before the first step: the task stops at its first co_await.
  std::promise<void> gate;
  auto blocker = [](std::promise<void>* gate) -> asio::awaitable<void> {
    gate->get_future().wait();
    co_return;
  };
  Runtime single(small("one", 1));
  auto hold = single.spawn(blocker(&gate));  // keeps the only worker busy
  auto early = single.spawn(answer_after(1h, 2));
  early.abort();
  gate.set_value();
  EXPECT_EQ(early.wait().error().message, "task aborted");
  EXPECT_TRUE(hold.wait().ok());

  // A task that only ever waits on operations that complete at once is still dropped.
  auto spinning = [](std::atomic<int>* rounds) -> asio::awaitable<void> {
    for (;;) {
      co_await sleep_for(0ms);
      ++*rounds;
    }
  };
  std::atomic<int> rounds{0};
  auto spinner = rt.spawn(spinning(&rounds));
  while (rounds < 10) std::this_thread::yield();
  spinner.abort();
  EXPECT_EQ(spinner.wait().error().message, "task aborted");
}

// Waiting on another task or on a blocking job is a suspension point like any other: aborting
// the waiting task ends it there, and leaves the awaited task or job alone.
TEST(Runtime, AbortedWaitOnATaskOrABlockingJobEndsTheWaiterOnly) {
  std::atomic<bool> released{false}, joining{false};  // outlive the runtime and its pool
  Runtime rt(small("rt"));
  auto blocked = [&released]() -> asio::awaitable<int> {
    auto r = co_await spawn_blocking_task([&released] {
      while (!released) std::this_thread::yield();
      return 5;
    });
    co_return *r;
  };
  auto job_waiter = rt.spawn(blocked());
  auto sleeper = rt.spawn(answer_after(1h, 3));
  auto joiner = [&joining](TaskHandle<int> other) -> asio::awaitable<void> {
    joining = true;
    (void)co_await other.join();
  };
  auto join_waiter = rt.spawn(joiner(sleeper));
  while (!joining) std::this_thread::yield();
  join_waiter.abort();
  EXPECT_EQ(join_waiter.wait().error().message, "task aborted");
  EXPECT_FALSE(sleeper.is_finished());
  job_waiter.abort();
  EXPECT_EQ(job_waiter.wait().error().message, "task aborted");
  released = true;
  sleeper.abort();
  EXPECT_EQ(sleeper.wait().error().message, "task aborted");
}

TEST(Runtime, SpawnRuleUsesTheCurrentRuntimeElseShared) {
  Runtime rt(small("bridge"));
  Runtime* seen_inner = nullptr;
  auto record = [](Runtime** seen) -> asio::awaitable<void> {
    *seen = Runtime::current();
    co_return;
  };
  auto outer = [record](Runtime** seen) -> asio::awaitable<Runtime*> {
    const auto joined = co_await spawn_task(record(seen)).join();
    EXPECT_TRUE(joined.ok());
    co_return Runtime::current();
  };
  EXPECT_EQ(*rt.spawn(outer(&seen_inner)).wait(), &rt);
  EXPECT_EQ(seen_inner, &rt);

  // A thread without a runtime lands on SHARED_RUNTIME, the same one every time.
  auto where = []() -> asio::awaitable<Runtime*> { co_return Runtime::current(); };
  Runtime* first = *spawn_task(where()).wait();
  Runtime* second = *spawn_task_with_handle(where()).wait();
  EXPECT_EQ(first, &shared_runtime());
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->name(), "shared");

  Runtime::Enter enter(rt);
  EXPECT_EQ(*spawn_task(where()).wait(), &rt);
}

thread_local bool t_inside_send = false;

// A channel send, from a foreign thread or from another task of the same runtime, must only
// queue the receiver's resumption, never run the receiver inline inside the send (where the
// sender may hold a lock).
TEST(Runtime, ChannelSendNeverResumesTheReceiverInline) {
  Runtime rt(small("rt"));
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  constexpr int kRounds = 200;
  std::atomic<int> inline_resumes{0};
  std::atomic<int> foreign_thread_resumes{0};
  std::vector<TaskHandle<void>> tasks;
  std::vector<std::shared_ptr<Channel>> channels;
  std::latch ready(kRounds);
  auto receiver = [](std::shared_ptr<Channel> ch, std::latch* ready, std::atomic<int>* inline_resumes,
                     std::atomic<int>* foreign) -> asio::awaitable<void> {
    ready->count_down();
    co_await ch->async_receive(asio::use_awaitable);
    if (t_inside_send) ++*inline_resumes;
    if (Runtime::current() == nullptr) ++*foreign;
  };
  for (int i = 0; i < kRounds; ++i) {
    channels.push_back(std::make_shared<Channel>(rt.executor(), 0));
    tasks.push_back(rt.spawn(receiver(channels.back(), &ready, &inline_resumes, &foreign_thread_resumes)));
  }
  ready.wait();
  std::this_thread::sleep_for(10ms);  // let the receivers suspend
  auto send = [](const std::shared_ptr<Channel>& ch) {
    t_inside_send = true;
    while (!ch->try_send(asio::error_code{}, 1)) std::this_thread::yield();
    t_inside_send = false;
  };
  auto sender = [](std::vector<std::shared_ptr<Channel>>* chs, decltype(send) send) -> asio::awaitable<void> {
    for (std::size_t i = 0; i < chs->size(); i += 2) send((*chs)[i]);
    co_return;
  };
  auto in_runtime = rt.spawn(sender(&channels, send));
  for (std::size_t i = 1; i < channels.size(); i += 2) send(channels[i]);
  ASSERT_TRUE(in_runtime.wait().ok());
  for (auto& t : tasks) ASSERT_TRUE(t.wait().ok());
  EXPECT_EQ(inline_resumes, 0);
  EXPECT_EQ(foreign_thread_resumes, 0);
}

TEST(Runtime, ManyTasksAcrossThreadsAllComplete) {
  Runtime rt(small("rt", 4));
  std::atomic<int> sum{0};
  std::vector<std::thread> spawners;
  std::vector<std::vector<TaskHandle<int>>> handles(4);
  for (int t = 0; t < 4; ++t) {
    spawners.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) handles[t].push_back(rt.spawn(answer_after(std::chrono::milliseconds(i % 3), 1)));
    });
  }
  for (auto& s : spawners) s.join();
  for (auto& list : handles)
    for (auto& h : list) sum += *h.wait();
  EXPECT_EQ(sum, 1000);
}

TEST(Runtime, BlockingTaskRunsOnThePoolOfTheCurrentRuntime) {
  Runtime rt(small("rt"));
  auto task = []() -> asio::awaitable<std::pair<Runtime*, bool>> {
    const auto worker = std::this_thread::get_id();
    auto r = co_await spawn_blocking_task([worker] {
      return std::pair{Runtime::current(), std::this_thread::get_id() != worker};
    });
    co_return *r;
  };
  auto [runtime, other_thread] = *rt.spawn(task()).wait();
  EXPECT_EQ(runtime, &rt);
  EXPECT_TRUE(other_thread);

  auto failing = []() -> asio::awaitable<std::string> {
    auto r = co_await spawn_blocking_task([]() -> int { throw std::runtime_error("x"); });
    co_return r.ok() ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(*rt.spawn(failing()).wait(), "spawn_blocking failed");
}

// 32 jobs that only finish together: a fixed pool of fewer threads would never finish them.
TEST(Runtime, BlockingPoolGrowsOnDemand) {
  Runtime rt(small("rt", 1));
  constexpr int kJobs = 32;
  std::latch all_running(kJobs);
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < kJobs; ++i) {
    auto job = [](std::latch* all) -> asio::awaitable<void> {
      auto r = co_await spawn_blocking_task([all] { all->arrive_and_wait(); });
      if (!r.ok()) throw std::runtime_error(r.error().message);
    };
    tasks.push_back(rt.spawn(job(&all_running)));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.wait().ok());
}

TEST(Runtime, IdlePoolThreadsLeaveAndPoolStillServes) {
  Runtime rt(Runtime::Options{.name = "rt", .workers = 1, .blocking_keep_alive = 1ms});
  auto job = []() -> asio::awaitable<int> { co_return *co_await spawn_blocking_task([] { return 3; }); };
  EXPECT_EQ(*rt.spawn(job()).wait(), 3);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*rt.spawn(job()).wait(), 3);
}

}  // namespace
}  // namespace qv_ble_core
