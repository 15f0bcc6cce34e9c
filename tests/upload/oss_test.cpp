#include "upload/oss.hpp"
#include "upload/testing.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.hpp"
#include "model/sleep_record.hpp"
#include "model/sqlite.hpp"
#include "proto/nocturne/messages.hpp"
#include "support/temp_dir.hpp"
#include "upload/oss_uploader.hpp"

namespace restiva_sdk::upload {
namespace {

using namespace std::chrono_literals;

// Schedules of one record from 4 threads at once, 10 each.
void schedule_from_threads(std::uint32_t id) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([id] {
      for (int i = 0; i < 10; ++i) schedule_record_upload(id);
    });
  }
  for (auto& thread : threads) thread.join();
}

// Concurrent schedules of one record from many threads (each attempt fails at once: no record
// file) must always end with the record released, ready for its next upload.
TEST(ScheduleRecordUpload, ConcurrentSchedulesEndReleased) {
  constexpr std::uint32_t ID = 4000000001u;
  for (int round = 0; round < 20; ++round) {
    schedule_from_threads(ID);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (testing::record_upload_in_flight(ID) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(testing::record_upload_in_flight(ID)) << "round " << round;
  }
}

// A store whose port refuses every connection: each attempt fails at once and is retried after
// a pause that doubles. Schedules from many threads during a pause end it on the task's own
// strand: the next attempt comes at once, long before the pause would have ended, and the record
// keeps its one task throughout.
TEST(ScheduleRecordUpload, SchedulesFromManyThreadsEndTheRetryPause) {
  constexpr std::uint32_t ID = 4000000002u;
  restiva_test::TempDir dir;
  struct WorkingDirectory {
    std::filesystem::path previous = std::filesystem::current_path();
    ~WorkingDirectory() { std::filesystem::current_path(previous); }
  } restore;
  std::filesystem::current_path(dir.path());
  ::setenv("RESTIVA_OSS_ENDPOINT", "https://oss.localhost:1", 1);
  ::setenv("RESTIVA_OSS_BUCKET", "bucket", 1);
  ::setenv("RESTIVA_OSS_ACCESS_KEY_ID", "AKID", 1);
  ::setenv("RESTIVA_OSS_ACCESS_KEY_SECRET", "secret", 1);
  ASSERT_TRUE(init_db(dir.file("records.db")).ok());
  {
    auto db = model::open_db_connection();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(model::upsert_record(*db, {.id = ID}).ok());
  }
  std::filesystem::create_directories("examples/records");
  proto::nocturne::SleepRecord record;
  record.begin_timestamp = ID;
  record.sn = "SN1";
  const auto bytes = proto::nocturne::encode_sleep_record(record);
  std::ofstream(model::record_file_path(ID), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  restiva::log::CaptureSink sink(restiva::log::Level::Warn);
  restiva::log::ScopedSink scope(sink);
  const auto attempts = [&sink] { return sink.entries().size(); };
  const auto wait_for_attempts = [&](std::size_t count, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (attempts() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return attempts() >= count;
  };
  schedule_record_upload(ID);
  ASSERT_TRUE(wait_for_attempts(1, 30s));
  // From the fourth attempt on the pause is 16 s or more: each round of schedules ends it.
  for (int round = 0; round < 5; ++round) {
    const std::size_t before = attempts();
    schedule_from_threads(ID);
    ASSERT_TRUE(wait_for_attempts(before + 1, 10s)) << sink.entries().back().message;
    EXPECT_TRUE(testing::record_upload_in_flight(ID));
  }
  const auto entries = sink.entries();
  ASSERT_LE(entries.size(), 1u + 5 * 40);  // one task: at most one attempt per schedule
  int pause = 2;
  for (const auto& entry : entries) {
    EXPECT_TRUE(entry.message.starts_with(fmt::format("Failed to upload examples/records/{}.dat: ", ID)));
    EXPECT_TRUE(entry.message.ends_with(fmt::format("; next try in {} s", pause))) << entry.message;
    pause = std::min(pause * 2, 256);
  }
  // Without settings the task ends at its next attempt.
  for (const char* name : {"RESTIVA_OSS_ENDPOINT", "RESTIVA_OSS_BUCKET", "RESTIVA_OSS_ACCESS_KEY_ID",
                           "RESTIVA_OSS_ACCESS_KEY_SECRET"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(install_object_store_config().ok());
  schedule_record_upload(ID);
  for (int i = 0; i < 10000 && testing::record_upload_in_flight(ID); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(testing::record_upload_in_flight(ID));
}

}  // namespace
}  // namespace restiva_sdk::upload
