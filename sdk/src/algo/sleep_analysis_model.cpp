#include "algo/sleep_analysis_model.hpp"

namespace restiva_sdk::algo {

StateMapping map_state(std::uint32_t state) {
  switch (state) {
    case 0: return {0, STAGE_UNKNOWN};
    case 1: return {1, STAGE_WAKE};
    case 2: return {2, STAGE_LIGHT};
    case 3: return {3, STAGE_DEEP};
    case 4: return {4, STAGE_REM};
    case 5: return {5, STAGE_UNKNOWN};  // EEG off
    case 9: return {9, STAGE_UNKNOWN};  // stage unknown
    default: return {1, STAGE_WAKE};    // 6 to 8 and 10 and above
  }
}

SleepReport empty_sleep_report(std::uint32_t begin_timestamp, SharedSleepRecord record) {
  SleepReport report;
  report.rejected = true;
  report.record = std::move(record);
  report.record_begin_timestamp = begin_timestamp;
  return report;
}

}  // namespace restiva_sdk::algo
