// Small SleepRecord fixtures for the sleep analysis tests and benchmarks.
#pragma once

#include <cstdint>

#include "algo/sleep_analysis_model.hpp"

namespace restiva_sdk::algo::testing {

namespace pb = proto::nocturne;

// 2023-11-14 22:13:20 UTC: inside the accepted years.
inline constexpr std::uint32_t NIGHT_BEGIN = 1700000000;

// An EegRecord value from its parts: drowsiness (bits 0-7), state (8-11), contact (12-15).
constexpr std::uint32_t eeg_value(std::uint32_t drowsiness, std::uint32_t state, std::uint32_t contact = 0) {
  return drowsiness | (state << 8) | (contact << 12);
}

inline pb::EegRecord eeg(std::uint64_t offset, std::uint32_t drowsiness, std::uint32_t state,
                         std::uint32_t contact = 0) {
  return {.timestamp = offset, .value = eeg_value(drowsiness, state, contact)};
}

// A record that passes the year and firmware checks and holds no series.
inline SleepRecord plain_record() {
  SleepRecord record;
  record.begin_timestamp = NIGHT_BEGIN;
  record.firmware = "1.6.0";
  record.sn = "TMX26E000001";
  return record;
}

// A night of `epochs` EEG samples `seconds` apart: light sleep with drowsiness cycling through
// 40..79, a stimulation in the first quarter, posture and head-rotation changes, music and a
// solution. The shape of a real record, for benchmarks and smoke tests.
inline SleepRecord typical_night(std::uint32_t epochs, std::uint32_t seconds) {
  SleepRecord record = plain_record();
  record.interval = seconds;
  record.eeg_records.reserve(epochs);
  for (std::uint32_t i = 0; i < epochs; ++i) {
    const std::uint32_t state = 1 + (i / 40) % 4;
    record.eeg_records.push_back(eeg(std::uint64_t{i} * seconds, 40 + i % 40, state, i % 97 == 0 ? 1 : 0));
  }
  const std::uint32_t night = epochs * seconds;
  for (std::uint32_t t = 0; t < night / 4; t += 60) record.ces_results.push_back({.timestamp = t, .value = 1 + t % 10});
  for (std::uint32_t t = 0; t < night; t += 600) {
    record.heat_results.push_back({.timestamp = t, .value = 10 + t % 500});
    record.body_posture_results.push_back({.timestamp = t, .value = static_cast<std::int32_t>((t / 1800) % 5)});
    record.head_rotation_results.push_back({.timestamp = t, .value = static_cast<std::int32_t>((t / 1200) % 5)});
  }
  record.music_play_records = {{.timestamp = 0, .id = 7, .playing = true},
                               {.timestamp = night / 8, .id = 7, .playing = false}};
  record.solution_id_records = {{.timestamp = 0, .value = 3, .running = true},
                                {.timestamp = night / 4, .value = 3, .running = false}};
  return record;
}

}  // namespace restiva_sdk::algo::testing
