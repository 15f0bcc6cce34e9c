#include "model/sleep_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <filesystem>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "foundation/log.hpp"
#include "model/sqlite.hpp"
#include "utils/file.hpp"

namespace restiva_sdk::model {
namespace {

using utils::Fd;
using utils::os_error;
using utils::write_all;

constinit restiva::log::Target EXT_LOG{"restiva_sdk::model::sleep_record_ext"};

// The record id that `name` ("{record id}.dat") is the record file of, if it is one.
std::optional<std::uint32_t> record_id_of(std::string_view name) {
  constexpr std::string_view SUFFIX = ".dat";
  if (!name.ends_with(SUFFIX)) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - SUFFIX.size());
  std::uint32_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (fmt::format("{}{}", id, SUFFIX) != name) return std::nullopt;  // "+1.dat", "01.dat"
  return id;
}

// Writes "{path}.tmp" (mode 0o666 before the umask) and renames it onto `path`, after creating
// the missing parent directories (0o777 before the umask). No flush to the disk.
// A file that holds `bytes` already is left alone, and its modification time with it: the
// upload tells a changed record file by its size and time. A temporary file that a crash left
// behind goes all the same.
restiva::Result<void> replace_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::string temporary = path + ".tmp";
  if (utils::file_holds(path, bytes)) {
    ::unlink(temporary.c_str());
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return restiva::Error{ec.message()};
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return os_error(errno);
  if (auto written = write_all(fd.get(), bytes.data(), bytes.size()); !written) return written;
  if (fd.close() != 0) return os_error(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return os_error(errno);
  return {};
}

// Moves every page's series `field` into one list, in page order, then sorts it stably by
// timestamp: entries with equal timestamps keep their page order.
template <class T>
std::vector<T> merged_series(std::map<std::uint32_t, SleepRecord>& pages, std::vector<T> SleepRecord::*field) {
  std::vector<T> merged;
  for (auto& [page_id, page] : pages) {
    auto& series = page.*field;
    merged.insert(merged.end(), std::make_move_iterator(series.begin()), std::make_move_iterator(series.end()));
  }
  std::stable_sort(merged.begin(), merged.end(), [](const T& a, const T& b) { return a.timestamp < b.timestamp; });
  return merged;
}

}  // namespace

std::string located(std::string_view name) {
  const auto directory = init_db_working_directory();
  return directory ? fmt::format("{}/{}", *directory, name) : std::string(name);
}

std::vector<std::uint32_t> record_file_ids() {
  std::vector<std::uint32_t> ids;
  std::error_code ec;
  std::filesystem::directory_iterator entries(located(fmt::format("{}/records", RECORDS_BASE_DIR)), ec);
  for (const std::filesystem::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
    if (auto id = record_id_of(entries->path().filename().native())) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

restiva::Result<void> save_record_file(const SleepRecord& record, std::uint32_t page_id) {
  const auto bytes = proto::nocturne::encode_sleep_record(record);
  const bool whole = page_id == record.begin_timestamp && !record.has_next_page;
  return replace_file(
      located(whole ? record_file_path(record.begin_timestamp) : page_file_path(record.begin_timestamp, page_id)),
      bytes);
}

restiva::Result<std::optional<std::vector<std::uint8_t>>> read_record_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::optional<std::vector<std::uint8_t>>();
  std::vector<std::uint8_t> content;
  std::array<std::uint8_t, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return std::optional(std::move(content));
    content.insert(content.end(), buffer.begin(), buffer.begin() + n);
  }
}

void add_record_page(RecordPageMap& map, std::uint32_t page_id, SleepRecord page) {
  if (page.begin_timestamp != map.record_id) {
    EXT_LOG.warn("Page record ID mismatch: expected {}, got {}", map.record_id, page.begin_timestamp);
    return;
  }
  map.pages.insert_or_assign(page_id, std::move(page));
}

std::optional<SleepRecord> merge_record_pages(RecordPageMap map) {
  if (map.pages.empty()) return std::nullopt;
  auto& pages = map.pages;
  const SleepRecord& first = pages.begin()->second;
  const SleepRecord& last = pages.rbegin()->second;

  SleepRecord merged;
  merged.begin_timestamp = map.record_id;
  merged.interval = first.interval;
  merged.begin_event_timestamp = first.begin_event_timestamp;
  merged.begin_event_type = first.begin_event_type;
  merged.actived_user_id = first.actived_user_id;
  merged.firmware = first.firmware;
  merged.actived_uid = first.actived_uid;
  merged.sn = first.sn;
  merged.end_event_timestamp = last.end_event_timestamp;
  merged.end_event_type = last.end_event_type;
  for (const auto& [page_id, page] : pages) {
    merged.record_ids.push_back(page_id);
    if (page.asleep_solution_id != 0) merged.asleep_solution_id = page.asleep_solution_id;
  }
  // The series last: they are moved out of the pages.
  merged.ces_results = merged_series(pages, &SleepRecord::ces_results);
  merged.body_posture_results = merged_series(pages, &SleepRecord::body_posture_results);
  merged.head_rotation_results = merged_series(pages, &SleepRecord::head_rotation_results);
  merged.music_play_records = merged_series(pages, &SleepRecord::music_play_records);
  merged.eeg_records = merged_series(pages, &SleepRecord::eeg_records);
  merged.solution_id_records = merged_series(pages, &SleepRecord::solution_id_records);
  merged.heat_results = merged_series(pages, &SleepRecord::heat_results);
  return merged;
}

std::mutex& record_files_lock(std::uint32_t record_id) {
  static auto* locks = new std::array<std::mutex, 64>;
  return (*locks)[record_id % locks->size()];
}

}  // namespace restiva_sdk::model
