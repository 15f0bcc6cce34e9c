// Fuzzer: any bytes that decode as a SleepRecord are analysed as they are and once more with
// the year and firmware checks made to pass, so the fuzzer reaches the whole analysis without
// first having to find a plausible header. An accepted report must describe a night within
// one day that ends after it begins, with at most one epoch per second of it.
#include <cstdint>
#include <cstdlib>

#include "algo/sleep_analysis.hpp"

namespace {

using namespace restiva_sdk::algo;

void check(SleepRecord record) {
  const SleepReport report = analyze_shared_record(std::move(record));
  if (report.rejected) return;
  const bool sound = report.begin_offset < report.end_offset && report.end_offset <= MAX_NIGHT_OFFSET &&
                     report.start_ms < report.end_ms && report.epoch_stages.size() <= MAX_NIGHT_OFFSET + 1 &&
                     report.epoch_drowsiness.size() == report.epoch_stages.size();
  if (!sound) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = restiva_sdk::proto::nocturne::decode_sleep_record({data, size});
  if (!decoded) return 0;
  SleepRecord plausible = decoded.value();
  plausible.begin_timestamp = 1700000000 + plausible.begin_timestamp % 100000000;  // 2023 to 2026
  plausible.firmware = "1.6.0";
  check(std::move(decoded).value());
  check(std::move(plausible));
  return 0;
}
