// Page and record files, and the merge of a paged record's pages into one record.
//
// Files lie under "{RECORDS_BASE_DIR}/records" of the records' working directory: the one that
// the last successful `init_db` was called from, whatever the working directory later (before
// the first `init_db`, the current one). They hold the bare encoding of one SleepRecord (no
// header, no checksum):
//   "examples/records/{record id}.dat"            a whole record, or the merge of its pages
//   "examples/records/{record id}_{page id}.dat"  one page as received
// These names, relative to the records' working directory, are what logs and `oss_uploads`
// show; `located` gives the path where a name lies.
// A record's id is its `begin_timestamp`; a page's id is the id it was requested under. Both
// are unsigned 32-bit numbers, so a path never leaves "examples/records". Every file is written
// to "{path}.tmp" first and then renamed onto its path; a file that already holds the bytes to
// save is not written again (its modification time stays).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "foundation/result.hpp"
#include "proto/nocturne/messages.hpp"

namespace restiva_sdk::model {

using proto::nocturne::SleepRecord;

inline constexpr std::string_view RECORDS_BASE_DIR = "examples";

inline std::string record_file_path(std::uint32_t record_id) {
  return fmt::format("{}/records/{}.dat", RECORDS_BASE_DIR, record_id);
}
inline std::string page_file_path(std::uint32_t record_id, std::uint32_t page_id) {
  return fmt::format("{}/records/{}_{}.dat", RECORDS_BASE_DIR, record_id, page_id);
}

// The path of a record or page file's name: below the records' working directory (that of the
// last successful init_db) once there is one, else the name itself (below the current working
// directory).
std::string located(std::string_view name);

// The ids of the record files ("{record id}.dat", the id written as record_file_path writes it)
// in the records folder, ascending; page files, temporary files and other names are left out.
// None when the folder is missing or cannot be read.
std::vector<std::uint32_t> record_file_ids();

// Writes `record` to its record file when `page_id` is its `begin_timestamp` and it has no next
// page, else to its page file; creates the missing directories. A file with the same bytes is
// left as it is. Errors carry the operating system's text; a temporary file left by a failure
// stays.
restiva::Result<void> save_record_file(const SleepRecord& record, std::uint32_t page_id);

// The content of a page or record file: nothing when the file cannot be opened, an error (the
// operating system's text) when reading it fails.
restiva::Result<std::optional<std::vector<std::uint8_t>>> read_record_file(const std::string& path);

// The pages of one record, by ascending page id.
struct RecordPageMap {
  std::uint32_t record_id = 0;
  std::map<std::uint32_t, SleepRecord> pages;
};

// Puts `page` under `page_id`, replacing a page already there; a page of another record is
// dropped with the warning "Page record ID mismatch: expected {}, got {}".
void add_record_page(RecordPageMap& map, std::uint32_t page_id, SleepRecord page);

// One record from the pages: series concatenated by page id and stably sorted by timestamp,
// header fields from the first page, end event from the last, the last non-zero
// `asleep_solution_id`, `record_ids` the page ids; per-page lists and flags left empty.
// Nothing for an empty map.
std::optional<SleepRecord> merge_record_pages(RecordPageMap map);

// The lock that serialises the file work of one record's page tasks (shared by a fixed set of
// record ids), so that a slower merge never overwrites a more complete record file.
std::mutex& record_files_lock(std::uint32_t record_id);

}  // namespace restiva_sdk::model
