#include "model/sleep_record_ext.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "algo/sleep_analysis.hpp"
#include "foundation/log.hpp"
#include "model/sleep_record.hpp"
#include "model/sqlite.hpp"

namespace restiva_sdk::model {
namespace {

constinit restiva::log::Target SQLITE_LOG{"restiva_sdk::model::sqlite"};
// Failures of a page's task are reported under the frame parser's target: the task is started
// by the frame dispatch (ble/dispatch.cpp) through the record fetch's save_page.
constinit restiva::log::Target PARSER_LOG{"restiva_sdk::proto::msg_parser"};

// The pages of `record_id` among `page_ids` whose files can be read and decoded; a page without
// a file is passed over silently.
RecordPageMap load_record_pages(std::uint32_t record_id, const std::vector<std::uint32_t>& page_ids) {
  RecordPageMap map{.record_id = record_id};
  for (const std::uint32_t page_id : page_ids) {
    auto bytes = read_record_file(located(page_file_path(record_id, page_id)));
    if (!bytes) {
      SQLITE_LOG.warn("Failed to read file for page_id {}: {}", page_id, bytes.error().message);
      continue;
    }
    if (!bytes.value()) continue;
    auto page = proto::nocturne::decode_sleep_record(**bytes);
    if (!page) {
      SQLITE_LOG.warn("Failed to decode page_record for page_id {}: {}", page_id, page.error().to_string());
      continue;
    }
    add_record_page(map, page_id, std::move(page).value());
  }
  return map;
}

// The record's row as the save of its record file writes it: owner, firmware and sn of the
// analysed record, the night's start and end of `report` in whole seconds. A rejected report
// still carries the record, with zero times.
restiva::Result<void> write_record_row(Connection& db, std::uint32_t record_id, const algo::SleepReport& report) {
  const SleepRecord& analysed = *report.record;
  return upsert_record(db, {.id = record_id,
                            .owner = analysed.actived_uid,
                            .firmware = analysed.firmware,
                            .sn = analysed.sn,
                            .begin_time = static_cast<std::int64_t>(report.start_ms / 1000),
                            .end_time = static_cast<std::int64_t>(report.end_ms / 1000)});
}

// A failed save, and whether it failed with the record file on disk and the database known:
// the file is then without its row (or with an older one), and the next start takes it up.
// Before the first init_db no start knows where the file lies.
struct SaveFailure {
  restiva::Error error;
  bool taken_up_at_next_start = false;
};

// Everything after the gate for a page that passed it; `checked` is the gate's report. Gives
// whether the record's file is due for upload.
restiva::Result<bool, SaveFailure> save_checked_page(const algo::SleepReport& checked, std::uint32_t page_id) {
  const SleepRecord& page = *checked.record;
  const std::uint32_t record_id = page.begin_timestamp;
  bool record_file_saved = false;
  const auto fail = [&record_file_saved](restiva::Error error) {
    return SaveFailure{std::move(error), record_file_saved && db_path().has_value()};
  };
  bool paged = page.has_next_page;
  if (page_id != record_id) {
    auto db = open_db_connection();
    if (!db) return fail(std::move(db).take_error());
    auto inserted = insert_page_record(*db, page_id, record_id);
    if (!inserted) return fail(std::move(inserted).take_error());
    paged = true;
  }
  if (auto written = save_record_file(page, page_id); !written) return fail(std::move(written).take_error());
  record_file_saved = !paged;

  auto db = open_db_connection();
  if (!db) return fail(std::move(db).take_error());
  // The report behind the record's row. The analysis is pure: for the page itself the gate's
  // report is what a second analysis would give.
  algo::SleepReport merged_report;
  const algo::SleepReport* report = &checked;
  bool upload = true;
  if (paged) {
    auto page_ids = select_page_ids(*db, record_id);
    if (!page_ids) return fail(std::move(page_ids).take_error());
    if (std::find(page_ids->begin(), page_ids->end(), record_id) == page_ids->end()) page_ids->push_back(record_id);
    if (auto merged = merge_record_pages(load_record_pages(record_id, *page_ids))) {
      if (auto written = save_record_file(*merged, record_id); !written) {
        SQLITE_LOG.warn("Failed to write merged record to file for record_id {}: {}", record_id,
                        written.error().message);
      } else {
        record_file_saved = true;
      }
      merged_report = algo::analyze_shared_record(std::move(*merged));
      report = &merged_report;
    } else {
      SQLITE_LOG.warn("No valid pages found for record_id {}", record_id);
      upload = false;
    }
  }
  if (auto written = write_record_row(*db, record_id, *report); !written) return fail(std::move(written).take_error());
  // Due only once the row is written: the upload's bookkeeping row refers to it.
  return upload;
}

}  // namespace

std::optional<std::uint32_t> save_record_pages(proto::nocturne::SleepRecord page, std::uint32_t page_id) {
  const auto checked = algo::analyze_shared_record(std::move(page));
  if (checked.rejected) return std::nullopt;  // the analysis logged why
  const std::uint32_t record_id = checked.record->begin_timestamp;
  // Page tasks of one record take turns: each merge then sees every page file written before
  // it, and the last record file and row are the most complete.
  std::lock_guard turn(record_files_lock(record_id));
  auto saved = save_checked_page(checked, page_id);
  if (!saved && saved.error().taken_up_at_next_start) {
    PARSER_LOG.warn("Failed to save record_id {}-{}: {}; the record will be taken up at the next start", record_id,
                    page_id, saved.error().error.message);
    return std::nullopt;
  }
  if (!saved) {
    PARSER_LOG.warn("Failed to save record_id {}-{}: {}", record_id, page_id, saved.error().error.message);
    return std::nullopt;
  }
  return *saved ? std::optional(record_id) : std::nullopt;
}

restiva::Result<void> restore_record_row(Connection& db, std::uint32_t record_id) {
  std::lock_guard turn(record_files_lock(record_id));  // a save of the record in progress ends first
  auto bytes = read_record_file(located(record_file_path(record_id)));
  if (!bytes) return std::move(bytes).take_error();
  if (!bytes.value()) return restiva::Error{"the file cannot be opened"};
  auto record = proto::nocturne::decode_sleep_record(**bytes);
  if (!record) return restiva::Error{record.error().to_string()};
  if (record->begin_timestamp != record_id) {
    return restiva::make_error("the file holds record {}", record->begin_timestamp);
  }
  return write_record_row(db, record_id, algo::analyze_shared_record(std::move(record).value()));
}

}  // namespace restiva_sdk::model
