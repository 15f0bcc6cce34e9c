// Sleep report: what the analysis of one SleepRecord derives, and the fixed tables it uses.
//
// Every offset is in seconds from the record's `begin_timestamp`, taken as the low 32 bits of
// a series element's timestamp and compared unsigned. One night spans at most 86400 s.
// Ordered maps keyed by offset are sorted vectors of (offset, value) with unique offsets
// (`OffsetMap`): the analysis fills them in offset order, or sorts once and keeps the last
// value of each offset, so no node-based map is needed.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/nocturne/messages.hpp"

namespace restiva_sdk::algo {

using proto::nocturne::SleepRecord;
using SharedSleepRecord = std::shared_ptr<const SleepRecord>;

// The longest night, in seconds; offsets above it are device garbage.
inline constexpr std::uint32_t MAX_NIGHT_OFFSET = 86400;

// Ascending, unique offsets; `offset_map_from` builds one from unordered points.
template <class V> using OffsetMap = std::vector<std::pair<std::uint32_t, V>>;

// Sorts `points` by offset and keeps, of equal offsets, the one that came last: the map an
// ordered-map insert of the points in list order would give.
template <class V> OffsetMap<V> offset_map_from(OffsetMap<V> points) {
  const auto by_offset = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(points.begin(), points.end(), by_offset)) {
    std::stable_sort(points.begin(), points.end(), by_offset);
  }
  // Keep the last of each run of equal offsets, in place.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (kept > 0 && points[kept - 1].first == points[i].first) {
      points[kept - 1].second = std::move(points[i].second);
    } else {
      if (kept != i) points[kept] = std::move(points[i]);
      ++kept;
    }
  }
  points.resize(kept);
  return points;
}

// The monotone insert rule of the sample tables: a sample enters only at or after `floor` and
// at or after the previously accepted offset; an equal offset replaces the previous value.
template <class V> void monotone_insert(OffsetMap<V>& table, std::uint32_t floor, std::uint32_t offset, V value) {
  if (offset < floor) return;
  if (!table.empty()) {
    if (offset < table.back().first) return;
    if (offset == table.back().first) {
      table.back().second = value;
      return;
    }
  }
  table.emplace_back(offset, value);
}

// Samples of the trimmed EEG series: one of each kind per element of the valid stretch whose
// offset lies within one night.
struct DrowsinessSample {
  std::uint64_t offset;
  std::uint32_t value;  // 0 when the element's bit 14 is set, else its drowsiness
  bool operator==(const DrowsinessSample&) const = default;
};
struct StateSample {
  std::uint64_t offset;
  std::uint32_t value;  // 0 when bits 14 and 15 are both set, else the SleepStateType
  bool operator==(const StateSample&) const = default;
};
struct ContactSample {
  std::uint32_t offset;
  std::uint16_t contact_state;  // the value's bits 12-15 in place, other bits 0
  bool operator==(const ContactSample&) const = default;
};

// The sample tables of one night: offset -> value, all offsets at or after `begin_offset`
// (monotone insert rule) except the heat table, which holds the whole trimmed heat series.
struct SampleTables {
  OffsetMap<std::uint8_t> drowsiness;
  OffsetMap<std::uint32_t> state;
  OffsetMap<std::uint16_t> contact;
  OffsetMap<std::uint32_t> ces;
  OffsetMap<std::uint32_t> heat;
};

// A run of music or of a solution: start offset -> (end offset, id), both from `begin_offset`.
struct Run {
  std::uint32_t end;
  std::uint32_t id;
  bool operator==(const Run&) const = default;
};

// Stage codes, with the meanings of the declared SleepStage.
inline constexpr std::uint8_t STAGE_UNKNOWN = 0;
inline constexpr std::uint8_t STAGE_WAKE = 1;
inline constexpr std::uint8_t STAGE_LIGHT = 2;
inline constexpr std::uint8_t STAGE_DEEP = 3;
inline constexpr std::uint8_t STAGE_REM = 4;
inline constexpr int STAGE_COUNT = 5;

// State table: a SleepStateType as kept in `epoch_states`, and its stage code.
struct StateMapping {
  std::uint32_t epoch_state;
  std::uint8_t stage;
};
constexpr StateMapping map_state(std::uint32_t state) {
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

// TRANSITIONS[previous][new]: whether the vote may move from one stage code to another.
inline constexpr std::array<std::array<bool, STAGE_COUNT>, STAGE_COUNT> TRANSITIONS{{
    {true, false, true, false, false},
    {false, true, false, true, false},
    {true, false, true, false, true},
    {false, true, false, true, false},
    {false, false, true, false, true},
}};

// Working record of one epoch.
struct Epoch {
  std::uint64_t time;  // Unix seconds of the epoch's start
  std::int32_t drowsiness;
  bool contact_bit15;
  bool contact_bit14;
  bool ces_active;
  std::uint8_t contact_level;  // bits 12-13 of the contact state
  std::uint8_t stage;          // stage code from the state table
};

struct VotedEpoch {
  std::uint64_t time;
  std::uint8_t stage;
};

struct SleepReport {
  bool rejected = true;
  SharedSleepRecord record;
  std::uint32_t record_begin_timestamp = 0;
  std::string owner_uid;
  std::uint32_t owner_user_id = 0;
  std::uint32_t asleep_solution_id = 0;
  bool has_end_event = false;

  // The night, in offsets and in Unix milliseconds.
  std::uint32_t begin_offset = 0;
  std::uint32_t end_offset = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint32_t epoch_seconds = 0;

  // The cleaned series.
  std::vector<proto::nocturne::CesResult> trimmed_ces_results;
  std::vector<DrowsinessSample> drowsiness_samples;
  std::vector<StateSample> state_samples;
  std::vector<ContactSample> contact_samples;

  // Epochs: bounds, one entry per epoch in each list, and the sleep onset.
  std::uint32_t first_epoch_offset = 0;
  std::uint32_t last_epoch_offset = 0;
  std::uint32_t last_epoch_start = 0;
  std::vector<std::uint32_t> epoch_ces_values;
  std::vector<std::uint8_t> epoch_drowsiness;
  std::vector<std::uint32_t> epoch_states;
  std::vector<std::uint8_t> epoch_contact_high;
  std::vector<std::uint8_t> epoch_stages;  // stage codes after the vote
  std::optional<std::int32_t> onset_epoch;
  std::optional<std::uint32_t> onset_offset;

  // Event timelines, offsets from `begin_offset`.
  std::vector<std::uint32_t> ces_pairs;   // offset, value, offset, value, ...
  std::vector<std::uint32_t> heat_pairs;  // offset, value, ...
  OffsetMap<std::uint32_t> posture_changes;
  OffsetMap<std::uint32_t> head_rotation_changes;
  OffsetMap<Run> music_runs;
  OffsetMap<Run> solution_runs;
};

// The report of a rejected record: only `rejected` (true), `record` and
// `record_begin_timestamp` are set.
SleepReport empty_sleep_report(std::uint32_t begin_timestamp, SharedSleepRecord record);

}  // namespace restiva_sdk::algo
