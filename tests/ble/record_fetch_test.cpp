// The automatic record fetch against the in-process fake headband: the request sequence, its
// timeouts, the run flag, and the restartable delay in front of it.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "ble/record_fetch.hpp"
#include "ble/testing.hpp"
#include "fake_headband.hpp"
#include "foundation/log.hpp"
#include "model/device.hpp"
#include "model/sqlite.hpp"
#include "proto/nocturne/enums.hpp"
#include "support/record_files.hpp"
#include "upload/testing.hpp"
#include "utils/delay.hpp"

namespace restiva_sdk::ble {
namespace {

namespace pb = proto::nocturne;
using namespace std::chrono_literals;
using qv_ble_core::Runtime;
using qv_ble_core::TaskHandle;
using restiva_test::FakeHeadband;
using utils::DelaySlot;

constexpr std::string_view BLE_LOG = "restiva_sdk::ble::lib";

// Waits (at most 5 s) until no upload of `record_id` runs, so that none outlives its files.
void wait_for_uploads(std::uint32_t record_id) {
  for (int i = 0; i < 5000 && upload::testing::record_upload_in_flight(record_id); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string timeout_line(std::uint32_t msg_id) {
  return fmt::format("send_mcu_and_wait msg_id={}, timeout or error", msg_id);
}

// One request the headband saw.
struct Seen {
  std::string device;
  std::uint32_t msg_id;
  bool list;                 // get_record_ids
  std::uint32_t record_id;   // get_record_id
  std::size_t timeouts_before;  // timeout lines logged when it arrived
};

// A headband that stores `ids`: it answers the list request with them and each per-id request
// with an empty reply, except those in `silent`, and the list itself when `silent_list`.
struct RecordHeadband {
  struct Script {
    std::optional<std::vector<std::uint32_t>> ids;  // nothing: a list reply without sleep_cfg_resp
    std::vector<std::uint32_t> silent;
    bool silent_list = false;
    std::map<std::uint32_t, pb::SleepRecord> pages;  // the page a per-id reply carries
  };

  RecordHeadband(Script script, restiva::log::CaptureSink& logs)
      : script(std::move(script)),
        band({.respond = [this, &logs](const std::string& device, const pb::AppMain& request) {
          return respond(device, request, logs);
        }}) {}

  std::optional<pb::MainApp> respond(const std::string& device, const pb::AppMain& request,
                                     restiva::log::CaptureSink& logs) {
    const auto& cfg = request.sleep_cfg.value_or(pb::SleepConfig{});
    std::size_t timeouts = 0;
    for (const auto& e : logs.entries()) timeouts += e.message.find("timeout or error") != std::string::npos;
    {
      std::lock_guard lock(mutex);
      seen.push_back({device, request.msg_id, cfg.get_record_ids, cfg.get_record_id, timeouts});
    }
    pb::MainApp reply;
    reply.msg_id = request.msg_id;
    if (cfg.get_record_ids) {
      if (script.silent_list) return std::nullopt;
      if (script.ids) reply.sleep_cfg_resp = pb::SleepConfigResp{.record_ids = *script.ids};
      return reply;
    }
    if (std::find(script.silent.begin(), script.silent.end(), cfg.get_record_id) != script.silent.end()) {
      return std::nullopt;
    }
    if (auto page = script.pages.find(cfg.get_record_id); page != script.pages.end()) reply.sleep_record = page->second;
    return reply;
  }

  std::vector<Seen> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }

  Script script;
  std::mutex mutex;
  std::vector<Seen> seen;
  FakeHeadband band;
};

struct RecordFetch : ::testing::Test {
  void TearDown() override {
    EXPECT_FALSE(FETCH_IN_PROGRESS().load());
    EXPECT_EQ(testing::pending_reply_count(), 0u);
  }
  restiva::log::CaptureSink logs{restiva::log::Level::Info};
  restiva::log::ScopedSink scope{logs};
  Runtime runtime{{.name = "fetch", .workers = 2}};
};

TEST_F(RecordFetch, ListThenEachIdInOrderUnderRememberedMsgIds) {
  RecordHeadband headband({.ids = std::vector<std::uint32_t>{11, 22, 33}}, logs);
  model::set_device_type("dev-vela", 7);  // requests are framed for the default model all the same
  ASSERT_TRUE(runtime.spawn(fetch_sleep_records("dev-vela", 2000)).wait().ok());

  const auto seen = headband.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].list);
  EXPECT_EQ(seen[0].device, "dev-vela");
  const std::uint32_t expected_ids[] = {11, 22, 33};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(seen[i + 1].list);
    EXPECT_EQ(seen[i + 1].record_id, expected_ids[i]);
    EXPECT_EQ(record_id_for_msg_id(seen[i + 1].msg_id), expected_ids[i]);
  }
  EXPECT_EQ(logs.count("Sleep record IDs: [11, 22, 33]", BLE_LOG), 1u);
  EXPECT_FALSE(logs.contains("timeout or error"));
}

TEST_F(RecordFetch, FramesAreForTheDefaultModel) {
  std::vector<std::uint8_t> project_ids;
  std::mutex mutex;
  set_frame_writer([&](std::string, std::vector<std::uint8_t> frame, bool without_response) -> asio::awaitable<void> {
    EXPECT_TRUE(without_response);
    std::lock_guard lock(mutex);
    project_ids.push_back(frame.at(5));
    co_return;
  });
  model::set_device_type("dev-sonnet", 15);
  ASSERT_TRUE(runtime.spawn(fetch_sleep_records("dev-sonnet", 10)).wait().ok());
  set_frame_writer({});
  EXPECT_EQ(project_ids, std::vector<std::uint8_t>{pb::DEFAULT_DEVICE_TYPE});
}

// A per-id request without reply waits out its timeout; the next id is asked right after.
TEST_F(RecordFetch, UnansweredIdTimesOutAndTheNextFollows) {
  RecordHeadband headband({.ids = std::vector<std::uint32_t>{1, 2, 3}, .silent = {2}}, logs);
  ASSERT_TRUE(runtime.spawn(fetch_sleep_records("dev-gap", 50)).wait().ok());
  const auto seen = headband.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].record_id, 3u);
  EXPECT_EQ(seen[2].timeouts_before, 0u);
  EXPECT_EQ(seen[3].timeouts_before, 1u);
  EXPECT_EQ(logs.count(timeout_line(seen[2].msg_id), BLE_LOG), 1u);
  EXPECT_EQ(logs.count("Sleep record IDs: [1, 2, 3]", BLE_LOG), 1u);
}

TEST_F(RecordFetch, NoListGivesNoIds) {
  struct Case {
    const char* name;
    RecordHeadband::Script script;
    bool timeout;
  };
  const Case cases[] = {
      {"no reply", {.silent_list = true}, true},
      {"reply without sleep_cfg_resp", {.ids = std::nullopt}, false},
      {"empty list", {.ids = std::vector<std::uint32_t>{}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    RecordHeadband headband(c.script, logs);
    ASSERT_TRUE(runtime.spawn(fetch_sleep_records("dev-empty", 50)).wait().ok());
    const auto seen = headband.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(logs.count(timeout_line(seen[0].msg_id), BLE_LOG), c.timeout ? 1u : 0u);
    EXPECT_EQ(logs.count("Sleep record IDs: []", BLE_LOG), 1u);
    EXPECT_FALSE(FETCH_IN_PROGRESS().load());
  }
}

TEST_F(RecordFetch, SecondRunWarnsAndLeavesTheFlagToTheFirst) {
  RecordHeadband headband({.ids = std::vector<std::uint32_t>{1}}, logs);
  {
    FetchInProgressGuard running;
    ASSERT_TRUE(running.armed());
    ASSERT_TRUE(runtime.spawn(fetch_sleep_records("dev-busy", 50)).wait().ok());
    EXPECT_EQ(logs.count("fetch_sleep_records: already fetching records, please wait", BLE_LOG), 1u);
    EXPECT_TRUE(FETCH_IN_PROGRESS().load());
    EXPECT_TRUE(headband.requests().empty());
  }
  EXPECT_FALSE(FETCH_IN_PROGRESS().load());
}

TEST_F(RecordFetch, AbortedRunClearsTheFlag) {
  RecordHeadband headband({.silent_list = true}, logs);
  auto run = runtime.spawn(fetch_sleep_records("dev-abort", 60'000));
  while (testing::pending_reply_count() == 0) std::this_thread::yield();
  EXPECT_TRUE(FETCH_IN_PROGRESS().load());
  run.abort();
  EXPECT_EQ(run.wait().error().message, "task aborted");
  EXPECT_FALSE(FETCH_IN_PROGRESS().load());
  EXPECT_FALSE(logs.contains("Sleep record IDs"));
}

// From fetch to files: the pages in the replies are saved by their own tasks, merged into the
// record file, and the record gets its row.
TEST_F(RecordFetch, FetchedPagesEndInTheMergedRecordFile) {
  using restiva_test::RECORD_ID;
  restiva_test::WorkInTempDir work;
  // No object-store settings are installed: the record's upload fails quietly.
  ASSERT_TRUE(model::init_db(work.dir().file("records.db")).ok());
  const auto first = restiva_test::night_page(0, 570, true);
  const auto later = restiva_test::night_page(600, 1200, true);
  RecordHeadband headband(
      {.ids = std::vector<std::uint32_t>{RECORD_ID, RECORD_ID + 3600}, .pages = {{RECORD_ID, first}, {RECORD_ID + 3600, later}}},
      logs);
  ASSERT_TRUE(runtime.spawn(fetch_sleep_records("dev-saved", 2000)).wait().ok());

  model::RecordPageMap map{.record_id = RECORD_ID};
  model::add_record_page(map, RECORD_ID, first);
  model::add_record_page(map, RECORD_ID + 3600, later);
  const auto whole = model::merge_record_pages(std::move(map));
  const std::string record_file = fmt::format("examples/records/{}.dat", RECORD_ID);
  for (int i = 0; i < 5000 && restiva_test::read_record(record_file) != whole; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(restiva_test::read_record(record_file), whole);
  EXPECT_EQ(restiva_test::read_record(fmt::format("examples/records/{}_{}.dat", RECORD_ID, RECORD_ID)), first);
  EXPECT_EQ(restiva_test::read_record(fmt::format("examples/records/{}_{}.dat", RECORD_ID, RECORD_ID + 3600)), later);
  EXPECT_FALSE(logs.contains("timeout or error"));
  wait_for_uploads(RECORD_ID);
}

// ---- The delay in front of the fetch ----------------------------------------------------------

asio::awaitable<std::optional<TaskHandle<void>>> peek(std::shared_ptr<DelaySlot> slot) {
  auto locked = co_await slot->mutex.lock();
  co_return slot->task;
}

struct Ran {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> devices;

  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 5s, [&] { return devices.size() >= n; });
    return devices;
  }
};

asio::awaitable<void> note_run(Ran& ran, std::string device) {
  std::lock_guard lock(ran.mutex);
  ran.devices.push_back(std::move(device));
  ran.cv.notify_all();
  co_return;
}

struct FetchDelay : RecordFetch {
  void schedule(std::uint64_t delay_ms, std::string device) {
    auto action = [this](std::string id) { return note_run(ran, std::move(id)); };
    ASSERT_TRUE(runtime.spawn(utils::schedule_delayed(slot, delay_ms, std::move(device), action)).wait().ok());
  }
  std::optional<TaskHandle<void>> slot_task() { return runtime.spawn(peek(slot)).wait().value(); }

  std::shared_ptr<DelaySlot> slot = std::make_shared<DelaySlot>();
  Ran ran;
};

// Each schedule aborts the pending delay: only the latest device is fetched, once.
TEST_F(FetchDelay, LatestScheduleWinsAndAbortsThePendingOne) {
  schedule(60'000, "dev-a");
  auto first = slot_task();
  ASSERT_TRUE(first);
  schedule(10, "dev-b");
  EXPECT_EQ(first->wait().error().message, "task aborted");
  EXPECT_EQ(ran.wait_for(1), std::vector<std::string>{"dev-b"});
  ASSERT_TRUE(slot_task()->wait().ok());
  // The finished task stays in the slot; the next schedule replaces it and runs.
  schedule(10, "dev-c");
  EXPECT_EQ(ran.wait_for(2), (std::vector<std::string>{"dev-b", "dev-c"}));
}

// A contact loss while the delayed fetch already runs aborts that fetch too, and its guard
// clears the run flag.
TEST_F(FetchDelay, RearmAbortsARunningFetch) {
  RecordHeadband headband({.silent_list = true}, logs);
  auto fetch = [](std::string id) { return fetch_sleep_records(std::move(id), 60'000); };
  ASSERT_TRUE(runtime.spawn(utils::schedule_delayed(slot, 0, "dev-a", fetch)).wait().ok());
  auto running = slot_task();
  while (testing::pending_reply_count() == 0) std::this_thread::yield();
  schedule(60'000, "dev-b");
  EXPECT_EQ(running->wait().error().message, "task aborted");
  EXPECT_FALSE(FETCH_IN_PROGRESS().load());
  slot_task()->abort();
}

// The contact rule: a loss arms the process-wide delay unless a fetch runs.
TEST_F(FetchDelay, ContactLossArmsTheDelayUnlessAFetchRuns) {
  restiva::log::CaptureSink debug_logs{restiva::log::Level::Debug};
  restiva::log::ScopedSink debug_scope{debug_logs};
  const auto& process_slot = utils::FETCH_DELAY_SLOT();
  {
    FetchInProgressGuard running;
    update_contact_state("dev-contact", model::ContactState::NoContact);
    EXPECT_EQ(debug_logs.count("fetch_sleep_records: already running", "restiva_sdk::model::sleep_record_ext"), 1u);
  }
  EXPECT_FALSE(runtime.spawn(peek(process_slot)).wait().value());

  update_contact_state("dev-contact", model::ContactState::Contact);
  update_contact_state("dev-contact", model::ContactState::NoContact);
  std::optional<TaskHandle<void>> pending;
  while (!(pending = runtime.spawn(peek(process_slot)).wait().value())) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(pending->is_finished());  // waiting out the 5000 ms
  pending->abort();
  EXPECT_EQ(pending->wait().error().message, "task aborted");
}

}  // namespace
}  // namespace restiva_sdk::ble
