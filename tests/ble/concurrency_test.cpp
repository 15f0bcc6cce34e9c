// Concurrent commands over the Bluetooth link against the fake BlueZ and simulated headbands:
// many awaitables of mixed kinds at once on one headband and spread over four, a write
// cancelled while it waits for the device's write lock, and a record fetch while commands go
// out without pause. Each case runs in its own process under its own bus and fake.
#include <gtest/gtest.h>

#include <regex>

#include "ble/commands.hpp"
#include "ble/lib.hpp"
#include "ble/record_fetch.hpp"
#include "ble/testing.hpp"
#include "link_fixture.hpp"
#include "model/device.hpp"
#include "proto/requests.hpp"

namespace {

using namespace restiva_test;
using qv_ble_core::TaskHandle;
namespace sdk = restiva_sdk::ble;
namespace model = restiva_sdk::model;

std::string device_id(int index) { return fmt::format("hci0/dev_AA_BB_CC_DD_EE_0{}", index + 1); }
std::string device_path(int index) { return "/org/bluez/" + device_id(index); }
std::string owner_of(int index) { return fmt::format("owner-{}", index + 1); }

double json_number(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\": ([0-9]+)"))) return -1;
  return std::stod(m[1]);
}

// Waits (at most 20 s, so that a lost task fails the case instead of hanging it) until every
// task has ended; false when one never did.
template <class T>
bool all_end(const std::vector<TaskHandle<T>>& tasks) {
  return eventually([&] {
    return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.is_finished(); });
  });
}

class Concurrency : public ::testing::Test {
 protected:
  // Brings up the adapter and `count` connected headbands, each with its own owner id.
  void connect_headbands(int count) {
    auto started = run(sdk::initialize_central_adapter());
    ASSERT_TRUE(started.ok()) << started.error().message;
    for (int i = 0; i < count; ++i) {
      fake.call("add_headband", fmt::format(R"({{"address": "AA:BB:CC:DD:EE:0{}", "known": true}})", i + 1));
      fake.call("headband.set_state", fmt::format(R"({{"device": "{}", "owner": "{}"}})", device_path(i), owner_of(i)));
      run(sdk::connect_ble(device_id(i)));
      fake.call("headband.clear_requests", fmt::format(R"({{"device": "{}"}})", device_path(i)));
    }
  }
  std::string stats(int index) {
    return fake.call("headband.stats", fmt::format(R"({{"device": "{}"}})", device_path(index)));
  }

  FakeControl fake;
  restiva::log::CaptureSink logs;
  restiva::log::ScopedSink scoped{logs};
};

// What one awaitable of the mix gives back as text, compared with what its headband holds.
asio::awaitable<std::string> command(int kind, std::string device) {
  switch (kind % 6) {
    case 0:
      co_return co_await sdk::read_owner_id(device);
    case 1:
      co_return fmt::format("led {}", co_await sdk::read_led_always_on(device));
    case 2:
      co_return std::string(model::contact_state_name(co_await sdk::read_contact_state(device)));
    case 3:
      co_await sdk::query_mcu_board_info(device);
      co_return "query";
    case 4:
      co_await sdk::set_heat_options(device, 2, 30, true);
      co_return "setting";
    default: {
      restiva_sdk::proto::nocturne::AppMain request;
      request.msg_id = restiva_sdk::proto::next_msg_id();
      request.led_cfg = restiva_sdk::proto::nocturne::LedConfig{.get_config = true};
      auto frame = restiva_sdk::proto::app_to_mcu(request, 2);
      co_await sdk::ble_write_value(device, std::move(frame->bytes), true);
      co_return "write";
    }
  }
}

std::string expected_answer(int kind, int device_index) {
  switch (kind % 6) {
    case 0: return owner_of(device_index);
    case 1: return "led false";  // a read without reply would give true
    case 2: return "Contact";
    case 3: return "query";
    case 4: return "setting";
    default: return "write";
  }
}

struct Spread {
  int awaitables;
  int headbands;
};

class ConcurrentCommands : public Concurrency, public ::testing::WithParamInterface<Spread> {};

// A write lock that keeps one waiter lost every writer but the last: their awaitables never
// ended, and a waiting read never even reached its timeout.
TEST_P(ConcurrentCommands, EveryAwaitableEndsWithItsOwnReplyAndFramesArriveWhole) {
  const auto [count, headbands] = GetParam();
  connect_headbands(headbands);
  std::vector<TaskHandle<std::string>> tasks;
  for (int i = 0; i < count; ++i) tasks.push_back(qv_ble_core::shared_runtime().spawn(command(i, device_id(i % headbands))));
  ASSERT_TRUE(all_end(tasks));
  for (int i = 0; i < count; ++i) {
    auto answer = tasks[i].wait();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(*answer, expected_answer(i, i % headbands)) << "awaitable " << i;
  }
  EXPECT_FALSE(logs.contains("timeout or error"));
  EXPECT_FALSE(logs.contains("Write value process failed"));
  EXPECT_EQ(sdk::testing::pending_reply_count(), 0u);
  for (int h = 0; h < headbands; ++h) {
    const int sent = (count - h + headbands - 1) / headbands;  // awaitables i with i % headbands == h
    EXPECT_EQ(json_number(stats(h), "frames_received"), sent) << device_id(h);
    EXPECT_EQ(json_number(stats(h), "bad_frames"), 0) << device_id(h);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, ConcurrentCommands,
                         ::testing::Values(Spread{2, 1}, Spread{3, 1}, Spread{8, 1}, Spread{32, 1}, Spread{2, 4},
                                           Spread{3, 4}, Spread{8, 4}, Spread{32, 4}),
                         [](const auto& info) {
                           return fmt::format("{}_on_{}", info.param.awaitables, info.param.headbands);
                         });

// A write cancelled while it waits for the lock gave back a token it never took; the lock then
// admitted two writers at once and their chunks interleaved on the link.
TEST_F(Concurrency, WriteCancelledWhileWaitingForTheLockLeavesTheLockWhole) {
  connect_headbands(1);
  const std::string device = device_id(0);
  fake.call("inject_fault", R"({"member": "WriteValue", "delay": 0.02, "count": -1})");
  fake.call("clear_call_log");
  auto holder = qv_ble_core::shared_runtime().spawn(sdk::ble_write_value(device, std::vector<std::uint8_t>(2056, 0xaa), true));
  ASSERT_TRUE(eventually([&] { return fake.writes().size() == 1; }));  // holds the lock for four slow chunks
  auto cancelled = qv_ble_core::shared_runtime().spawn(sdk::ble_write_value(device, std::vector<std::uint8_t>(1028, 0xee), true));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room to reach the lock
  cancelled.abort();
  (void)cancelled.wait();
  ASSERT_TRUE(holder.wait().ok());

  auto first = qv_ble_core::shared_runtime().spawn(sdk::ble_write_value(device, std::vector<std::uint8_t>(2056, 0xcc), true));
  auto second = qv_ble_core::shared_runtime().spawn(sdk::ble_write_value(device, std::vector<std::uint8_t>(2056, 0xdd), true));
  ASSERT_TRUE(first.wait().ok());
  ASSERT_TRUE(second.wait().ok());
  std::string order;
  for (const auto& [bytes, type] : fake.writes()) order += bytes.substr(0, 2);
  EXPECT_TRUE(order == "aaaaaaaaccccccccdddddddd" || order == "aaaaaaaaddddddddcccccccc") << order;
}

// A write cancelled between two chunks stopped there: the headband took the next frame for the
// rest of the cut one, so the read behind it got no reply and gave its default.
TEST_F(Concurrency, WriteCancelledBetweenChunksStillSendsTheWholeFrame) {
  connect_headbands(1);
  const std::string device = device_id(0);
  fake.call("inject_fault", R"({"member": "WriteValue", "delay": 0.02, "count": 3})");
  fake.call("clear_call_log");
  auto long_frame = [] {
    restiva_sdk::proto::nocturne::AppMain request;
    request.msg_id = restiva_sdk::proto::next_msg_id();
    request.at_cmd = restiva_sdk::proto::nocturne::AtCommand{.str_value = std::string(1500, 'u')};  // three chunks
    return std::move(restiva_sdk::proto::app_to_mcu(request, 2)->bytes);
  };
  auto cancelled = qv_ble_core::shared_runtime().spawn(sdk::ble_write_value(device, long_frame(), true));
  ASSERT_TRUE(eventually([&] { return fake.writes().size() == 1; }));
  cancelled.abort();
  (void)cancelled.wait();
  EXPECT_EQ(run(sdk::read_owner_id(device)), owner_of(0));
  EXPECT_EQ(fake.writes().size(), 4u);  // the whole cut frame, then the read's request
  EXPECT_EQ(json_number(stats(0), "bad_frames"), 0);
}

// The fetch writes through the same lock as the commands: starved, it would never end and its
// FETCH_IN_PROGRESS flag would stay set.
TEST_F(Concurrency, RecordFetchAmidCommandsWithoutPauseEndsAndClearsItsFlag) {
  connect_headbands(1);
  const std::string device = device_id(0);
  fake.call("headband.store_record",
            fmt::format(R"({{"device": "{}", "pages": [{{"begin_timestamp": 1700000000, "sn": "SN1"}}, {{"sn": "SN1"}}]}})",
                        kDevicePath));
  std::atomic<bool> stop{false};
  auto pressing = [&stop, device]() -> asio::awaitable<int> {
    int sent = 0;
    for (; !stop; ++sent) co_await sdk::query_led_always_on(device);
    co_return sent;
  };
  std::vector<TaskHandle<int>> senders;
  for (int i = 0; i < 3; ++i) senders.push_back(qv_ble_core::shared_runtime().spawn(pressing()));
  auto fetch = qv_ble_core::shared_runtime().spawn(sdk::fetch_sleep_records(device));
  const bool ended = eventually([&] { return fetch.is_finished(); });
  stop = true;
  ASSERT_TRUE(ended);
  ASSERT_TRUE(all_end(senders));
  EXPECT_FALSE(sdk::FETCH_IN_PROGRESS().load());
  EXPECT_FALSE(logs.contains("timeout or error"));
  const std::string fetched = fake.call("headband.requests", fmt::format(R"({{"device": "{}", "kind": "sleep_cfg.get_record_id"}})", kDevicePath));
  EXPECT_NE(fetched.find("1700000000"), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("1700000001"), std::string::npos) << fetched;
  EXPECT_EQ(json_number(stats(0), "bad_frames"), 0);
}

}  // namespace
