// Sleep analysis: checks that one SleepRecord (a page, or a record merged from its pages) is
// plausible and derives its SleepReport: the night's begin and end, the cleaned series, the
// epochs with their voted stages and the sleep onset, and the event timelines.
//
// A pure computation: it reads the shared record, never changes it, touches no file, database
// or process-wide state, and only logs (at warning level) why a record is rejected. Its cost is
// linear in the record's size; the epochs of a night are at most 86401.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "algo/sleep_analysis_model.hpp"

namespace restiva_sdk::algo {

// Analyses `record`; every rejection yields `empty_sleep_report` of the record. Never fails.
// REQUIRES: record is not null.
SleepReport analyze_sleep_record(SharedSleepRecord record);

// Analyses a record handed over by value, through a new shared record with one owner.
SleepReport analyze_shared_record(SleepRecord record);

// ---- Building blocks, in the order the analysis runs them.

// The UTC calendar year of a Unix time.
int utc_year(std::uint32_t unix_seconds);

// The firmware check: an empty firmware fails; headbands whose `sn` starts with "TMX26E" or
// "X26F" need a firmware not below "1.6.0" in byte-wise order.
bool firmware_accepted(std::string_view firmware, std::string_view sn);

// Cuts the night into epochs from the report's `begin_offset`, `epoch_seconds` and
// `record_begin_timestamp`, and fills the epoch bounds, the per-epoch lists, the voted stages
// and the onset. REQUIRES: epoch_seconds > 0; table offsets at or after begin_offset.
void fill_epochs(SleepReport& report, const SampleTables& tables);

// Smooths the epochs' stage codes by a weighted vote over a window of `window` epochs (odd)
// under the transition table, writing voted[i] in index order.
// REQUIRES: voted.size() == epochs.size().
void vote_stages(std::span<const Epoch> epochs, std::span<VotedEpoch> voted, std::uint32_t window);

// The first epoch of five in a row that voted light or deep sleep with drowsiness of at least
// 51 (raised to 5 at least), or none.
std::optional<std::int32_t> find_onset(std::span<const Epoch> epochs, std::span<const VotedEpoch> voted);

// Fills the six event timelines; needs the epochs (onset, last epoch) filled first.
void fill_timelines(SleepReport& report, const SampleTables& tables);

// Heating timeline: (offset from begin, value) pairs of the heat table within [begin, end],
// led by the last valid level before the night when nothing lies at the begin itself.
std::vector<std::uint32_t> heat_timeline(const OffsetMap<std::uint32_t>& heat, std::uint32_t begin,
                                         std::uint32_t end);

// Stimulation timeline: the CES table closed by a 0 point (at the onset, or where the
// drowsiness resumes, at most 45 minutes after the first sample), as relative pairs.
std::vector<std::uint32_t> ces_timeline(OffsetMap<std::uint32_t> ces, const OffsetMap<std::uint8_t>& drowsiness,
                                        std::uint32_t begin, std::uint32_t last_epoch_offset,
                                        std::optional<std::uint32_t> onset_offset);

// Posture or head-rotation timeline: the changes of `points` within [begin, end], re-keyed from
// begin, with the values in force at the begin and at the end.
OffsetMap<std::uint32_t> change_timeline(const OffsetMap<std::uint32_t>& points, std::uint32_t begin,
                                         std::uint32_t end);

// One start (`on`) or stop of music or of a solution.
struct RunEvent {
  std::uint64_t timestamp;
  std::uint32_t id;
  bool on;
};

// Runs of music or of solutions: a start followed by a later stop of the same id after the
// begin makes one run, keyed by its start (0 when it started before the begin).
OffsetMap<Run> run_timeline(std::span<const RunEvent> events, std::uint32_t begin);

}  // namespace restiva_sdk::algo
