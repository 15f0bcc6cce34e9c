#include "upload/oss.hpp"
#include "upload/testing.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace restiva_sdk::upload {
namespace {

// Concurrent schedules of one record from many threads (each attempt fails at once: no record
// file) must always end with the record released, ready for its next upload.
TEST(ScheduleRecordUpload, ConcurrentSchedulesEndReleased) {
  constexpr std::uint32_t ID = 4000000001u;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 10; ++i) schedule_record_upload(ID);
      });
    }
    for (auto& thread : threads) thread.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (testing::record_upload_in_flight(ID) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(testing::record_upload_in_flight(ID)) << "round " << round;
  }
}

}  // namespace
}  // namespace restiva_sdk::upload
