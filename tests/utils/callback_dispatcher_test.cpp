// Delivery queues: nothing is queued without a callback, order is kept and items arrive one at a
// time, a full queue drops with a warning, clearing the callback drops waiting items, a throwing
// callback loses its item only, a destroyed dispatcher delivers nothing more, and the EEG and
// sleep-data kinds never hold each other up. Queues per device: each device's items in order and
// one at a time, a held device holds no other, and a full queue is full for its device only.
// Unbounded queues never drop.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
#include "support/inbox.hpp"
#include "utils/callback_dispatcher.hpp"

namespace restiva_sdk::utils {
namespace {

using namespace std::chrono_literals;
using restiva::log::CaptureSink;
using restiva::log::Level;
using restiva::log::ScopedSink;
using restiva_test::Gate;
using restiva_test::Inbox;

using Dispatcher = CallbackDispatcher<std::string, PySleepData>;

constexpr std::string_view TARGET = "restiva_sdk::utils::callback_dispatcher";

PySleepData sample(std::uint32_t seq) { return PySleepData{.seq_num = seq}; }

struct Delivered {
  std::string device;
  std::uint32_t seq;
  bool operator==(const Delivered&) const = default;
};

std::string full_warning(std::string_view name) {
  return fmt::format("\u26A0\uFE0F  {} callback dispatcher is full (lagging callback). Dropping sample to prevent "
                     "memory overflow!",
                     name);
}

struct DispatcherTest : ::testing::Test {
  // Registers a callback that records every item and first passes `gate` when given.
  void collect(Dispatcher& d, Gate* gate = nullptr) {
    d.register_callback([this, gate](std::string device, PySleepData data) {
      if (gate) gate->pass();
      inbox.push({std::move(device), data.seq_num});
    });
  }
  // Registers a callback that records every item and counts the deliveries that began while
  // another was still running.
  void collect_counting_overlaps(Dispatcher& d) {
    d.register_callback([this](std::string device, PySleepData data) {
      if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
      std::this_thread::yield();
      inside.fetch_sub(1);
      inbox.push({std::move(device), data.seq_num});  // last: the test may end once it sees the item
    });
  }
  std::vector<std::uint32_t> seqs() const {
    std::vector<std::uint32_t> out;
    for (const auto& item : inbox.items()) out.push_back(item.seq);
    return out;
  }

  CaptureSink logs{Level::Trace};
  ScopedSink scope{logs};
  Inbox<Delivered> inbox;
  std::atomic<int> inside{0}, overlap{0};
};

TEST_F(DispatcherTest, WithoutCallbackItemsAreDroppedSilently) {
  Dispatcher d({.name = "t"});
  d.dispatch("dev", sample(1));
  // The process-wide kinds the same: nothing registered, nothing logged.
  dispatch_eeg_sample("dev", EEGData{});
  EXPECT_TRUE(logs.entries().empty());

  collect(d);  // registering after the drop: only the next item arrives
  d.dispatch("dev", sample(2));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.items(), (std::vector<Delivered>{{"dev", 2}}));
}

TEST_F(DispatcherTest, ItemsArriveOneAtATimeInOrderWithTheirDevice) {
  Dispatcher d({.name = "t"});
  collect_counting_overlaps(d);
  for (std::uint32_t i = 0; i < 300; ++i) d.dispatch(i % 2 ? "odd" : "even", sample(i));
  ASSERT_TRUE(inbox.wait_for(300));
  const auto items = inbox.items();
  for (std::uint32_t i = 0; i < 300; ++i) EXPECT_EQ(items[i], (Delivered{i % 2 ? "odd" : "even", i}));
  EXPECT_EQ(overlap.load(), 0);
}

TEST_F(DispatcherTest, FullQueueDropsWithOneWarningEachAndKeepsWhatWaits) {
  Dispatcher d({.name = "sleep_callback"});
  Gate gate;
  collect(d, &gate);
  d.dispatch("dev", sample(0));
  ASSERT_TRUE(gate.wait_arrived(1));  // item 0 is in delivery: it no longer counts
  for (std::uint32_t i = 1; i <= CALLBACK_QUEUE_CAPACITY + 3; ++i) d.dispatch("dev", sample(i));
  EXPECT_EQ(logs.count(full_warning("sleep_callback"), TARGET), 3u);
  gate.open();
  ASSERT_TRUE(inbox.wait_for(CALLBACK_QUEUE_CAPACITY + 1));
  std::vector<std::uint32_t> expected(CALLBACK_QUEUE_CAPACITY + 1);
  for (std::uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
  EXPECT_EQ(seqs(), expected);
  // Room again once delivered.
  d.dispatch("dev", sample(5000));
  ASSERT_TRUE(inbox.wait_for(CALLBACK_QUEUE_CAPACITY + 2));
  EXPECT_EQ(inbox.items().back().seq, 5000u);
}

TEST_F(DispatcherTest, ClearingTheCallbackDropsWaitingItemsSilentlyAndTheWorkerLives) {
  Dispatcher d({.name = "clearing"});
  Gate gate;
  collect(d, &gate);
  for (std::uint32_t i = 0; i < 5; ++i) d.dispatch("dev", sample(i));
  ASSERT_TRUE(gate.wait_arrived(1));
  d.register_callback(nullptr);  // item 0 is being delivered and keeps its callable
  gate.open();
  ASSERT_TRUE(inbox.wait_for(1));
  // Dropped items leave no trace: give the worker a moment to take them before registering.
  std::this_thread::sleep_for(50ms);
  collect(d);
  d.dispatch("dev", sample(9));
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(seqs(), (std::vector<std::uint32_t>{0, 9}));
  EXPECT_FALSE(logs.contains("clearing"));  // no restart, no warning of any kind
}

// Items queued while one is being delivered follow on the thread that is already awake.
TEST_F(DispatcherTest, ItemsQueuedDuringADeliveryFollowOnTheSameThread) {
  Dispatcher d({.name = "t"});
  Gate gate;
  Inbox<std::thread::id> threads;
  d.register_callback([&](std::string device, PySleepData data) {
    if (data.seq_num == 0) gate.pass();
    threads.push(std::this_thread::get_id());
    inbox.push({std::move(device), data.seq_num});
  });
  d.dispatch("dev", sample(0));
  ASSERT_TRUE(gate.wait_arrived(1));
  for (std::uint32_t i = 1; i < 6; ++i) d.dispatch("dev", sample(i));
  gate.open();
  ASSERT_TRUE(inbox.wait_for(6));
  EXPECT_EQ(seqs(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  const auto ids = threads.items();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), ids.front()), 6);
  EXPECT_NE(ids.front(), std::this_thread::get_id());
}

// Deliveries run on the blocking pool of the dispatching thread's runtime; items dispatched
// after that runtime is gone still arrive.
TEST_F(DispatcherTest, ItemsArriveAfterTheRuntimeOfEarlierDeliveriesIsGone) {
  Dispatcher d({.name = "eeg_callback"});
  collect(d);
  {
    qv_ble_core::Runtime doomed({.name = "doomed", .workers = 1});
    qv_ble_core::Runtime::Enter enter(doomed);
    d.dispatch("dev", sample(1));  // delivered on `doomed`'s pool
    ASSERT_TRUE(inbox.wait_for(1));
  }
  d.dispatch("dev", sample(2));
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(seqs(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(logs.contains("eeg_callback"));
}

// A callable that throws loses the item it was given; the items after it still arrive.
TEST_F(DispatcherTest, ThrowingCallbackLosesOnlyItsItem) {
  Dispatcher d({.name = "t"});
  d.register_callback([this](std::string device, PySleepData data) {
    if (data.seq_num == 0) throw std::runtime_error("boom");
    inbox.push({std::move(device), data.seq_num});
  });
  for (std::uint32_t i = 0; i < 3; ++i) d.dispatch("dev", sample(i));
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(seqs(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(logs.count("t callback dispatcher: the callback failed: boom", TARGET), 1u);
}

// Destroying a dispatcher does not wait for a delivery in progress, which finishes; the items
// still waiting are dropped.
TEST_F(DispatcherTest, DestroyedDispatcherDeliversNothingMore) {
  Gate gate;
  {
    Dispatcher d({.name = "t"});
    collect(d, &gate);
    for (std::uint32_t i = 0; i < 3; ++i) d.dispatch("dev", sample(i));
    ASSERT_TRUE(gate.wait_arrived(1));
  }
  EXPECT_EQ(logs.count("t callback dispatcher stopped", TARGET), 1u);
  gate.open();
  ASSERT_TRUE(inbox.wait_for(1));
  std::this_thread::sleep_for(50ms);  // room for a wrong delivery to show
  EXPECT_EQ(seqs(), (std::vector<std::uint32_t>{0}));
}

// Several producers at once, pausing now and then so that deliveries often find the queue
// empty and hand over to a new drain: every item arrives, one at a time, each device's items in
// their order.
TEST_F(DispatcherTest, ConcurrentProducersKeepEachDevicesOrder) {
  Dispatcher d({.name = "t"});
  collect_counting_overlaps(d);
  constexpr std::uint32_t PER_THREAD = 200;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&d, t] {
      for (std::uint32_t i = 0; i < PER_THREAD; ++i) {
        d.dispatch("dev" + std::to_string(t), sample(i));
        if (i % 16 == static_cast<std::uint32_t>(t)) std::this_thread::sleep_for(100us);
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(inbox.wait_for(4 * PER_THREAD));
  std::map<std::string, std::uint32_t> next;
  for (const auto& item : inbox.items()) EXPECT_EQ(item.seq, next[item.device]++) << item.device;
  EXPECT_EQ(next.size(), 4u);
  EXPECT_EQ(overlap.load(), 0);
}

// The process-wide kinds: a blocked EEG callback does not hold up sleep data.
TEST_F(DispatcherTest, SlowEegCallbackDoesNotDelaySleepData) {
  Gate gate;
  Inbox<std::uint32_t> eeg;
  register_eeg_data_callback([&](std::string, EEGData data) {
    gate.pass();
    eeg.push(data.seq_num);
  });
  register_sleep_data_callback([this](std::string device, PySleepData data) { inbox.push({device, data.seq_num}); });
  dispatch_eeg_sample("dev", EEGData{.seq_num = 1});
  dispatch_eeg_sample("dev", EEGData{.seq_num = 2});
  ASSERT_TRUE(gate.wait_arrived(1));
  for (std::uint32_t i = 0; i < 3; ++i) dispatch_sleep_data("dev", sample(i));
  EXPECT_TRUE(inbox.wait_for(3));
  EXPECT_EQ(eeg.size(), 0u);
  gate.open();
  EXPECT_TRUE(eeg.wait_for(2));
  EXPECT_EQ(eeg.items(), (std::vector<std::uint32_t>{1, 2}));
  register_eeg_data_callback(nullptr);
  register_sleep_data_callback(nullptr);
}

// ---- one queue per device ------------------------------------------------------------------------

// Counts, per device, the deliveries that began while another of that device was still running.
struct PerDeviceOverlaps {
  std::mutex mutex;
  std::map<std::string, int> inside, overlaps;

  void enter(const std::string& device) {
    std::lock_guard lock(mutex);
    if (inside[device]++ != 0) ++overlaps[device];
  }
  void leave(const std::string& device) {
    std::lock_guard lock(mutex);
    --inside[device];
  }
};

TEST_F(DispatcherTest, PerDeviceQueuesKeepEachDevicesOrderOneAtATime) {
  Dispatcher d({.name = "t", .partition = Partition::Device, .capacity = UNBOUNDED_QUEUE});
  PerDeviceOverlaps per_device;
  d.register_callback([&](std::string device, PySleepData data) {
    per_device.enter(device);
    std::this_thread::yield();
    per_device.leave(device);
    inbox.push({std::move(device), data.seq_num});
  });
  constexpr std::uint32_t PER_THREAD = 200;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&d, t] {
      for (std::uint32_t i = 0; i < PER_THREAD; ++i) {
        d.dispatch("dev" + std::to_string(t), sample(i));
        if (i % 16 == static_cast<std::uint32_t>(t)) std::this_thread::sleep_for(100us);  // its queue may drain
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(inbox.wait_for(4 * PER_THREAD));
  std::map<std::string, std::uint32_t> next;
  for (const auto& item : inbox.items()) EXPECT_EQ(item.seq, next[item.device]++) << item.device;
  EXPECT_EQ(next.size(), 4u);
  std::lock_guard lock(per_device.mutex);
  for (const auto& [device, count] : per_device.overlaps) EXPECT_EQ(count, 0) << device;
}

// Device "a"'s callback is held: "b"'s items arrive meanwhile, "a"'s follow in order once it
// returns. With one queue for the kind, "b" would wait behind "a".
TEST_F(DispatcherTest, AHeldDeviceHoldsNoOtherDevice) {
  Dispatcher d({.name = "t", .partition = Partition::Device, .capacity = UNBOUNDED_QUEUE});
  Gate gate;
  d.register_callback([&](std::string device, PySleepData data) {
    if (std::string_view(device) == "a" && data.seq_num == 0) gate.pass();
    inbox.push({std::move(device), data.seq_num});
  });
  d.dispatch("a", sample(0));
  ASSERT_TRUE(gate.wait_arrived(1));
  for (std::uint32_t i = 1; i < 4; ++i) {
    d.dispatch("a", sample(i));
    d.dispatch("b", sample(i));
  }
  ASSERT_TRUE(inbox.wait_for(3));
  EXPECT_EQ(inbox.items(), (std::vector<Delivered>{{"b", 1}, {"b", 2}, {"b", 3}}));
  gate.open();
  ASSERT_TRUE(inbox.wait_for(7));
  const auto items = inbox.items();
  EXPECT_EQ(std::vector<Delivered>(items.begin() + 3, items.end()),
            (std::vector<Delivered>{{"a", 0}, {"a", 1}, {"a", 2}, {"a", 3}}));
}

// The capacity counts per queue: "a"'s lagging callback drops "a"'s items, never "b"'s.
TEST_F(DispatcherTest, AFullQueueIsFullForItsDeviceOnly) {
  Dispatcher d({.name = "discovered_callback", .partition = Partition::Device, .capacity = 4});
  Gate gate;
  d.register_callback([&](std::string device, PySleepData data) {
    if (std::string_view(device) == "a") gate.pass();
    inbox.push({std::move(device), data.seq_num});
  });
  d.dispatch("a", sample(0));
  ASSERT_TRUE(gate.wait_arrived(1));
  for (std::uint32_t i = 1; i <= 6; ++i) d.dispatch("a", sample(i));  // 1-4 wait, 5 and 6 dropped
  for (std::uint32_t i = 1; i <= 4; ++i) d.dispatch("b", sample(i));
  ASSERT_TRUE(inbox.wait_for(4));
  EXPECT_EQ(logs.count(full_warning("discovered_callback"), TARGET), 2u);
  gate.open();
  ASSERT_TRUE(inbox.wait_for(9));
  std::vector<std::uint32_t> a_items;
  for (const auto& item : inbox.items())
    if (std::string_view(item.device) == "a") a_items.push_back(item.seq);
  EXPECT_EQ(a_items, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

// ---- unbounded queues ----------------------------------------------------------------------------

struct UnboundedCase {
  const char* name;
  Partition partition;
  friend void PrintTo(const UnboundedCase& c, std::ostream* os) { *os << c.name; }
};

class UnboundedDispatcherTest : public DispatcherTest, public ::testing::WithParamInterface<UnboundedCase> {};

// A held callback with three times the bounded capacity waiting behind it: nothing is dropped
// or logged, and everything arrives in order once it returns.
TEST_P(UnboundedDispatcherTest, AHeldCallbackLosesNoItem) {
  Dispatcher d({.name = "connection_state_callback", .partition = GetParam().partition, .capacity = UNBOUNDED_QUEUE});
  Gate gate;
  collect(d, &gate);
  d.dispatch("dev", sample(0));
  ASSERT_TRUE(gate.wait_arrived(1));
  const std::uint32_t total = 3 * CALLBACK_QUEUE_CAPACITY;
  for (std::uint32_t i = 1; i < total; ++i) d.dispatch("dev", sample(i));
  gate.open();
  ASSERT_TRUE(inbox.wait_for(total));
  std::vector<std::uint32_t> expected(total);
  for (std::uint32_t i = 0; i < total; ++i) expected[i] = i;
  EXPECT_EQ(seqs(), expected);
  EXPECT_FALSE(logs.contains("connection_state_callback"));
}

INSTANTIATE_TEST_SUITE_P(Partitions, UnboundedDispatcherTest,
                         ::testing::Values(UnboundedCase{"OneQueue", Partition::Kind},
                                           UnboundedCase{"PerDevice", Partition::Device}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace restiva_sdk::utils
