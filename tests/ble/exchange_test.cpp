// Reply waiting against the fake headband: value, timeout, wrong device, late reply,
// registration before the write, key collision, cancellation and many concurrent waits.
#include <random>

#include <gtest/gtest.h>

#include "ble/dispatch.hpp"
#include "ble/exchange.hpp"
#include "ble/testing.hpp"
#include "fake_headband.hpp"
#include "foundation/log.hpp"
#include "proto/requests.hpp"

namespace restiva_sdk::ble {
namespace {

using namespace std::chrono_literals;
using qv_ble_core::Runtime;
using qv_ble_core::TaskHandle;
using restiva_test::FakeHeadband;

using proto::nocturne::MainApp;

std::optional<std::string> owner_id(const MainApp& reply) {
  if (!reply.board_cfg_resp) return std::nullopt;
  return reply.board_cfg_resp->actived_uid;
}

// A read of the owner id as a device command does it: a fresh request, framed and awaited.
asio::awaitable<std::optional<std::string>> read_owner(std::string device, std::uint32_t timeout_ms,
                                                       std::uint32_t* msg_id_out = nullptr) {
  proto::nocturne::AppMain request;
  request.msg_id = proto::next_msg_id();
  request.board_cfg = proto::nocturne::BoardConfig{.get_info = true};
  auto frame = proto::app_to_mcu(request, 2);
  if (msg_id_out) *msg_id_out = frame->msg_id;
  co_return co_await send_mcu_and_wait<std::string>(std::move(device), std::move(frame), timeout_ms, owner_id);
}

struct ReplyWaiting : ::testing::Test {
  void TearDown() override { EXPECT_EQ(testing::pending_reply_count(), 0u); }
  restiva::log::CaptureSink logs{restiva::log::Level::Error};
  restiva::log::ScopedSink scope{logs};
  Runtime bridge{{.name = "bridge", .workers = 4}};
};

TEST_F(ReplyWaiting, ReplyWithinTimeoutGivesTheExtractedValue) {
  FakeHeadband band({.delay = 2ms});
  std::uint32_t id = 0;
  auto result = bridge.spawn(read_owner("dev-value", 3000, &id)).wait();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, FakeHeadband::uid_for(id));
  EXPECT_EQ(band.writes(), 1);
}

TEST_F(ReplyWaiting, NoReplyOrWrongDeviceTimesOutWithOneLogLine) {
  const FakeHeadband::Behaviour cases[] = {{.answer = false}, {.reply_device = "someone-else"}};
  for (const auto& behaviour : cases) {
    FakeHeadband band(behaviour);
    logs.clear();
    std::uint32_t id = 0;
    auto result = bridge.spawn(read_owner("dev-quiet", 40, &id)).wait();
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(logs.count(fmt::format("send_mcu_and_wait msg_id={}, timeout or error", id), "restiva_sdk::ble::lib"), 1u);
    EXPECT_EQ(logs.entries().size(), 1u);
  }
}

TEST_F(ReplyWaiting, LateReplyAfterTimeoutIsDropped) {
  FakeHeadband band({.delay = 80ms});
  auto late = bridge.spawn(read_owner("dev-late", 20)).wait();
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(late->has_value());
  std::this_thread::sleep_for(150ms);  // the late reply arrives and finds no waiter
  EXPECT_EQ(testing::pending_reply_count(), 0u);
}

// The reply arrives while the write is still finishing: the waiter is already there.
TEST_F(ReplyWaiting, ReplyBeforeTheWriteFinishesIsKept) {
  FakeHeadband band({.reply_inside_write = true});
  std::uint32_t id = 0;
  auto result = bridge.spawn(read_owner("dev-fast", 3000, &id)).wait();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, FakeHeadband::uid_for(id));
}

// Two waits under one key (the counter wrapped): the older ends at once without a reply, and
// its clean-up leaves the newer waiter in place for the reply.
TEST_F(ReplyWaiting, KeyCollisionEndsTheOlderWaitAndKeepsTheNewer) {
  auto wait = [](std::uint32_t timeout) -> asio::awaitable<std::optional<MainApp>> {
    co_return co_await testing::await_reply("dev-wrap", 7, timeout);
  };
  auto older = bridge.spawn(wait(60'000));
  while (testing::pending_reply_count() == 0) std::this_thread::yield();
  auto newer = bridge.spawn(wait(60'000));
  auto older_result = older.wait();
  ASSERT_TRUE(older_result.ok());
  EXPECT_FALSE(older_result->has_value());
  EXPECT_EQ(testing::pending_reply_count(), 1u);
  receive_data("dev-wrap", restiva_test::reply_frame(7, "second"));
  auto newer_result = newer.wait();
  ASSERT_TRUE(newer_result.ok() && newer_result->has_value());
  EXPECT_EQ(owner_id(**newer_result), "second");
}

TEST_F(ReplyWaiting, AbortedWaitRemovesItsEntry) {
  FakeHeadband band({.answer = false});
  auto task = bridge.spawn(read_owner("dev-abort", 60'000));
  while (testing::pending_reply_count() == 0) std::this_thread::yield();
  task.abort();
  EXPECT_EQ(task.wait().error().message, "task aborted");
  EXPECT_EQ(testing::pending_reply_count(), 0u);
  EXPECT_EQ(logs.entries().size(), 0u);  // an abort is no timeout
}

TEST_F(ReplyWaiting, ThousandConcurrentWaitsAcrossEightDevicesAllComplete) {
  FakeHeadband band({.delay = 1ms});
  constexpr int kWaits = 1000;
  std::vector<TaskHandle<std::optional<std::string>>> tasks;
  std::vector<std::uint32_t> ids(kWaits);
  for (int i = 0; i < kWaits; ++i) tasks.push_back(bridge.spawn(read_owner(fmt::format("dev-{}", i % 8), 60'000, &ids[i])));
  for (int i = 0; i < kWaits; ++i) {
    auto result = tasks[i].wait();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, FakeHeadband::uid_for(ids[i])) << i;
  }
  EXPECT_EQ(logs.entries().size(), 0u);
}

// Concurrent waits on one device where only every other request is answered: each answered
// wait gets its own reply, each unanswered one ends at its own timeout with its own log line.
TEST_F(ReplyWaiting, ConcurrentWaitsOnOneDeviceEachEndWithTheirOwnOutcome) {
  FakeHeadband band({.delay = 1ms, .respond = [](const std::string&, const proto::nocturne::AppMain& request)
                                       -> std::optional<MainApp> {
                       if (request.msg_id % 2) return std::nullopt;
                       MainApp reply;
                       reply.msg_id = request.msg_id;
                       reply.board_cfg_resp = proto::nocturne::BoardConfigResp{.actived_uid = FakeHeadband::uid_for(request.msg_id)};
                       return reply;
                     }});
  constexpr int kWaits = 64;
  std::vector<TaskHandle<std::optional<std::string>>> tasks;
  std::vector<std::uint32_t> ids(kWaits);
  for (int i = 0; i < kWaits; ++i) tasks.push_back(bridge.spawn(read_owner("dev-mixed", 100, &ids[i])));
  for (int i = 0; i < kWaits; ++i) {
    auto result = tasks[i].wait();
    ASSERT_TRUE(result.ok());
    const bool answered = ids[i] % 2 == 0;
    EXPECT_EQ(*result, answered ? std::optional(FakeHeadband::uid_for(ids[i])) : std::nullopt) << ids[i];
    EXPECT_EQ(logs.count(fmt::format("send_mcu_and_wait msg_id={}, timeout or error", ids[i])), answered ? 0u : 1u);
  }
}

TEST_F(ReplyWaiting, WriteWithoutInstalledWriterIsLoggedAndTimesOut) {
  set_frame_writer({});  // uninstalls the Bluetooth link's writer
  std::uint32_t id = 0;
  auto result = bridge.spawn(read_owner("dev-nowriter", 10, &id)).wait();
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(logs.contains("No frame writer installed"));
  EXPECT_EQ(logs.count(fmt::format("send_mcu_and_wait msg_id={}, timeout or error", id)), 1u);
}

}  // namespace
}  // namespace restiva_sdk::ble
