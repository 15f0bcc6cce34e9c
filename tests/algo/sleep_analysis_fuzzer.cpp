// Fuzzer: any bytes that decode as a SleepRecord are analysed; the report must describe a
// night within one day that ends after it begins.
#include <cstdint>
#include <cstdlib>

#include "algo/sleep_analysis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = restiva_sdk::proto::nocturne::decode_sleep_record({data, size});
  if (!decoded) return 0;
  const auto report = restiva_sdk::algo::analyze_shared_record(std::move(decoded).value());
  if (report.rejected) return 0;
  const bool sound = report.begin_offset < report.end_offset &&
                     report.end_offset <= restiva_sdk::algo::MAX_NIGHT_OFFSET && report.start_ms < report.end_ms &&
                     report.epoch_stages.size() <= restiva_sdk::algo::MAX_NIGHT_OFFSET + 1;
  if (!sound) std::abort();
  return 0;
}
