/*
 * Builds the report of a rejected record, taking over the caller's shared reference instead of
 * copying the record.
 */
#include "algo/sleep_analysis_model.hpp"

namespace restiva_sdk::algo {

SleepReport empty_sleep_report(std::uint32_t begin_timestamp, SharedSleepRecord record) {
  SleepReport report;
  report.rejected = true;
  report.record = std::move(record);
  report.record_begin_timestamp = begin_timestamp;
  return report;
}

}  // namespace restiva_sdk::algo
