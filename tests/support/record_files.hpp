// Fixtures of the record saving tests: a working directory of the test's own (the record files
// lie under "examples/records" relative to it), reading a record file back, and pages that pass
// the sleep analysis.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "model/sleep_record.hpp"
#include "proto/nocturne/messages.hpp"
#include "support/night.hpp"
#include "support/temp_dir.hpp"

namespace restiva_test {

// Makes a fresh temporary directory the working directory for the guard's life.
class WorkInTempDir {
 public:
  WorkInTempDir() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~WorkInTempDir() { std::filesystem::current_path(previous_); }
  WorkInTempDir(const WorkInTempDir&) = delete;
  WorkInTempDir& operator=(const WorkInTempDir&) = delete;

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::filesystem::path previous_;
};

// The record in a page or record file, or nothing when it is missing or undecodable.
inline std::optional<restiva_sdk::proto::nocturne::SleepRecord> read_record(const std::string& path) {
  auto bytes = restiva_sdk::model::read_record_file(path);
  if (!bytes.ok() || !bytes.value()) return std::nullopt;
  auto record = restiva_sdk::proto::nocturne::decode_sleep_record(**bytes);
  if (!record.ok()) return std::nullopt;
  return std::move(record).value();
}

inline constexpr std::uint32_t RECORD_ID = restiva_sdk::algo::testing::NIGHT_BEGIN;

// A page of record `record_id` that passes the analysis: light sleep sampled every 30 s from
// `first_offset` to `last_offset` (seconds from the record's begin).
inline restiva_sdk::proto::nocturne::SleepRecord night_page(std::uint32_t first_offset, std::uint32_t last_offset,
                                                            bool has_next_page, std::uint32_t record_id = RECORD_ID) {
  auto page = restiva_sdk::algo::testing::plain_record();
  page.begin_timestamp = record_id;
  page.actived_uid = "owner-1";
  page.has_next_page = has_next_page;
  for (std::uint32_t t = first_offset; t <= last_offset; t += 30) {
    page.eeg_records.push_back(restiva_sdk::algo::testing::eeg(t, 50, 2));
  }
  return page;
}

}  // namespace restiva_test
