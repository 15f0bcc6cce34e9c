// AsyncStream: many producers on foreign threads and many waiting consumers, close while
// consumers wait, cancellation and deadlines at the moment an item arrives, resumption never
// inline on the pushing thread.
#include "foundation/async_stream.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/runtime.hpp"

namespace restiva {
namespace {

using namespace std::chrono_literals;
using qv_ble_core::Runtime;
using qv_ble_core::TaskHandle;
using Stream = AsyncStream<int>;

// Takes items until the end; `waiting` counts consumers that have started.
asio::awaitable<std::vector<int>> drain(Stream& stream, std::atomic<int>* waiting = nullptr) {
  if (waiting) ++*waiting;
  std::vector<int> got;
  while (auto item = co_await stream.next()) got.push_back(*item);
  co_return got;
}

struct Spread {
  int producers;
  int consumers;
};

class AsyncStreamSpread : public ::testing::TestWithParam<Spread> {};

// Every item reaches exactly one consumer; one producer's items keep their order for each
// consumer; close ends every consumer once the items are out.
TEST_P(AsyncStreamSpread, EveryItemReachesExactlyOneConsumerThenAllEnd) {
  const auto [producers, consumers] = GetParam();
  constexpr int kPerProducer = 2000;
  Runtime runtime{{.name = "stream", .workers = 4}};
  Stream stream(runtime.executor());
  std::vector<TaskHandle<std::vector<int>>> tasks;
  for (int c = 0; c < consumers; ++c) tasks.push_back(runtime.spawn(drain(stream)));
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&stream, p] {
      for (int i = 0; i < kPerProducer; ++i) stream.push(p * kPerProducer + i);
    });
  }
  for (auto& t : threads) t.join();
  stream.close();
  stream.push(-1);  // after the end: dropped
  std::vector<int> all;
  for (auto& task : tasks) {
    auto got = task.wait();
    ASSERT_TRUE(got.ok());
    for (int p = 0; p < producers; ++p) {
      std::vector<int> mine;
      std::copy_if(got->begin(), got->end(), std::back_inserter(mine), [&](int v) { return v / kPerProducer == p; });
      EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    }
    all.insert(all.end(), got->begin(), got->end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> expected(producers * kPerProducer);
  for (int i = 0; i < producers * kPerProducer; ++i) expected[i] = i;
  EXPECT_EQ(all, expected);
}

INSTANTIATE_TEST_SUITE_P(Counts, AsyncStreamSpread,
                         ::testing::Values(Spread{1, 1}, Spread{4, 1}, Spread{1, 3}, Spread{4, 8}, Spread{8, 32}),
                         [](const auto& info) { return fmt::format("{}_to_{}", info.param.producers, info.param.consumers); });

// Items pushed before close are still delivered (to a consumer that arrives late too), then the
// end, again and again.
TEST(AsyncStream, ItemsPushedBeforeCloseAreDeliveredThenTheEndForEveryone) {
  Runtime runtime{{.name = "stream", .workers = 2}};
  Stream stream(runtime.executor());
  stream.push(1);
  stream.push(2);
  stream.close();
  EXPECT_TRUE(stream.closed());
  EXPECT_EQ(*runtime.spawn(drain(stream)).wait(), (std::vector<int>{1, 2}));
  EXPECT_EQ(*runtime.spawn(drain(stream)).wait(), std::vector<int>{});
}

TEST(AsyncStream, CloseEndsEveryWaitingConsumer) {
  Runtime runtime{{.name = "stream", .workers = 2}};
  Stream stream(runtime.executor());
  std::atomic<int> waiting{0};
  std::vector<TaskHandle<std::vector<int>>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(runtime.spawn(drain(stream, &waiting)));
  while (waiting < 8) std::this_thread::yield();
  stream.close();  // whether a consumer waits already or arrives now, it ends
  for (auto& task : tasks) EXPECT_EQ(*task.wait(), std::vector<int>{});
}

// A consumer cancelled while it waits takes nothing; the stream keeps taking items for the
// next consumer (a buffered Asio 1.22 channel refuses every send after that cancellation).
TEST(AsyncStream, ConsumerCancelledWhileWaitingTakesNothing) {
  Runtime runtime{{.name = "stream", .workers = 2}};
  Stream stream(runtime.executor());
  std::atomic<int> waiting{0};
  auto lone = runtime.spawn(drain(stream, &waiting));
  while (waiting < 1) std::this_thread::yield();
  lone.abort();
  auto ended = lone.wait();  // the cancelled wait gives the end; the task stops after it
  EXPECT_TRUE(ended.ok() ? ended->empty() : ended.error().message == "task aborted");
  stream.push(7);
  stream.push(8);
  stream.close();
  EXPECT_EQ(*runtime.spawn(drain(stream)).wait(), (std::vector<int>{7, 8}));
}

// Consumers whose deadlines pass or whose tasks are cancelled while items arrive: no item is
// lost and none is taken twice.
TEST(AsyncStream, DeadlinesAndCancellationsAtTheMomentOfArrivalLoseNoItem) {
  Runtime runtime{{.name = "stream", .workers = 4}};
  Stream stream(runtime.executor());
  constexpr int kItems = 5000;
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  auto impatient = [&]() -> asio::awaitable<void> {
    while (!stop) {
      if (co_await stream.next_until(std::chrono::steady_clock::now() + 50us)) ++received;
    }
  };
  auto cancelled_one = [&]() -> asio::awaitable<void> {
    if (co_await stream.next()) ++received;
  };
  std::vector<TaskHandle<void>> consumers;
  for (int i = 0; i < 3; ++i) consumers.push_back(runtime.spawn(impatient()));
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) stream.push(i);
  });
  for (int i = 0; i < 200; ++i) {
    auto victim = runtime.spawn(cancelled_one());
    victim.abort();
    (void)victim.wait();
  }
  producer.join();
  while (received < kItems) std::this_thread::yield();  // the impatient ones take the rest
  stop = true;
  stream.close();
  for (auto& c : consumers) ASSERT_TRUE(c.wait().ok());
  EXPECT_EQ(received, kItems);
}

// The deadline ends one wait, not the stream.
TEST(AsyncStream, DeadlineEndsTheWaitAndTheStreamGoesOn) {
  Runtime runtime{{.name = "stream", .workers = 2}};
  Stream stream(runtime.executor());
  auto until = [&](std::chrono::milliseconds d) -> asio::awaitable<std::optional<int>> {
    co_return co_await stream.next_until(std::chrono::steady_clock::now() + d);
  };
  EXPECT_EQ(*runtime.spawn(until(1ms)).wait(), std::nullopt);
  EXPECT_EQ(*runtime.spawn(until(-1ms)).wait(), std::nullopt);
  stream.push(3);
  EXPECT_EQ(*runtime.spawn(until(-1ms)).wait(), 3);  // an item already there beats a passed deadline
  EXPECT_FALSE(stream.closed());
}

// A consumer with a far deadline whose task is cancelled leaves the line at once and takes
// nothing; the next consumer gets the item.
TEST(AsyncStream, CancelledWaitWithADeadlineTakesNothing) {
  Runtime runtime{{.name = "stream", .workers = 2}};
  Stream stream(runtime.executor());
  std::atomic<int> waiting{0};
  auto patient = [&]() -> asio::awaitable<std::optional<int>> {
    ++waiting;
    co_return co_await stream.next_until(std::chrono::steady_clock::now() + 1h);
  };
  auto task = runtime.spawn(patient());
  while (waiting < 1) std::this_thread::yield();
  task.abort();
  auto ended = task.wait();
  EXPECT_TRUE(ended.ok() ? !ended->has_value() : ended.error().message == "task aborted");
  stream.push(9);
  EXPECT_EQ(*runtime.spawn(patient()).wait(), 9);
}

thread_local bool t_pushing = false;

// Pushing from a foreign thread or from a task of the same runtime never runs the consumer
// inside the push.
TEST(AsyncStream, PushNeverResumesTheConsumerInline) {
  Runtime runtime{{.name = "stream", .workers = 2}};
  Stream stream(runtime.executor());
  constexpr int kItems = 400;
  std::atomic<int> inline_resumes{0}, foreign_resumes{0}, waiting{0};
  auto consumer = [&]() -> asio::awaitable<int> {
    ++waiting;
    int n = 0;
    while (co_await stream.next()) {
      if (t_pushing) ++inline_resumes;
      if (Runtime::current() != &runtime) ++foreign_resumes;
      ++n;
    }
    co_return n;
  };
  auto task = runtime.spawn(consumer());
  while (waiting < 1) std::this_thread::yield();
  auto push = [&stream](int i) {
    t_pushing = true;
    stream.push(i);
    t_pushing = false;
  };
  auto producer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kItems / 2; ++i) push(i);
    co_return;
  };
  auto in_runtime = runtime.spawn(producer());
  for (int i = 0; i < kItems / 2; ++i) push(i);
  ASSERT_TRUE(in_runtime.wait().ok());
  stream.close();
  EXPECT_EQ(*task.wait(), kItems);
  EXPECT_EQ(inline_resumes, 0);
  EXPECT_EQ(foreign_resumes, 0);
}

}  // namespace
}  // namespace restiva
