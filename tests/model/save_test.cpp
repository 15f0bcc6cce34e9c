// Saving a fetched page: gate, page and record files, page bookkeeping, merge,
// the record's row, and pages of one record saved at the same time.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "algo/sleep_analysis.hpp"
#include "foundation/log.hpp"
#include "model/sleep_record.hpp"
#include "model/sleep_record_ext.hpp"
#include "model/sqlite.hpp"
#include "support/record_files.hpp"

namespace restiva_sdk::model {

// Rows compare and print field by field.
bool operator==(const RecordRow& a, const RecordRow& b) {
  return std::tie(a.id, a.owner, a.firmware, a.sn, a.begin_time, a.end_time) ==
         std::tie(b.id, b.owner, b.firmware, b.sn, b.begin_time, b.end_time);
}
void PrintTo(const RecordRow& r, std::ostream* os) {
  *os << fmt::format("({}, {}, {}, {}, {}, {})", r.id, r.owner, r.firmware, r.sn, r.begin_time, r.end_time);
}

namespace {

namespace pb = proto::nocturne;
using restiva_test::night_page;
using restiva_test::read_record;
using restiva_test::RECORD_ID;
using restiva_test::WorkInTempDir;

constexpr std::string_view FAILED_TARGET = "restiva_sdk::proto::msg_parser";

std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Before any init_db: the process-wide path is still empty (each test runs in its own process
// under CTest; this one must come first when the whole program runs).
TEST(SaveRecordPagesWithoutDatabase, PageIsReportedAndOnlyAWholeRecordFileIsWritten) {
  ASSERT_FALSE(db_path());
  restiva::log::CaptureSink logs;
  restiva::log::ScopedSink scope(logs);
  WorkInTempDir work;
  EXPECT_EQ(save_record_pages(night_page(0, 600, true), RECORD_ID + 300), std::nullopt);
  EXPECT_EQ(logs.count(fmt::format("Failed to save record_id {}-{}: Database not initialized. Call init_db() first.",
                                   RECORD_ID, RECORD_ID + 300),
                       FAILED_TARGET),
            1u);
  EXPECT_EQ(files_under("."), std::vector<std::string>{});  // failed before anything was written

  EXPECT_EQ(save_record_pages(night_page(0, 600, false), RECORD_ID), std::nullopt);
  EXPECT_EQ(logs.count(fmt::format("Failed to save record_id {}-{}: Database not initialized. Call init_db() first.",
                                   RECORD_ID, RECORD_ID),
                       FAILED_TARGET),
            1u);
  EXPECT_EQ(files_under("."), std::vector<std::string>{fmt::format("examples/records/{}.dat", RECORD_ID)});
}

struct PageRow {
  std::int64_t id, record_id;
  bool operator==(const PageRow&) const = default;
};

struct SaveRecordPages : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(init_db(db_file).ok());
  }

  // The rows of `sql`, each read by `read`; a failure fails the test.
  template <class Row, class Read>
  static std::vector<Row> query(std::string_view sql, Read read) {
    std::vector<Row> rows;
    auto db = open_db_connection();
    auto stmt = db.ok() ? db->prepare(sql) : restiva::Result<Statement>(db.error());
    if (!stmt) {
      ADD_FAILURE() << stmt.error().message;
      return rows;
    }
    for (auto more = stmt->step(); more.ok() ? *more : (ADD_FAILURE() << more.error().message, false); more = stmt->step()) {
      rows.push_back(read(*stmt));
    }
    return rows;
  }

  static std::vector<RecordRow> records() {
    return query<RecordRow>("SELECT id, owner, firmware, sn, beginTime, endTime FROM records ORDER BY id;",
                            [](const Statement& s) {
                              return RecordRow{static_cast<std::uint32_t>(s.column_int64(0)), s.column_text(1),
                                               s.column_text(2), s.column_text(3), s.column_int64(4), s.column_int64(5)};
                            });
  }

  static std::vector<PageRow> page_rows() {
    return query<PageRow>("SELECT id, recordId FROM page_records ORDER BY id;",
                          [](const Statement& s) { return PageRow{s.column_int64(0), s.column_int64(1)}; });
  }

  // The row that the analysis of `record` gives.
  static RecordRow row_of(const SleepRecord& record) {
    auto report = algo::analyze_shared_record(record);
    return {record.begin_timestamp, record.actived_uid, record.firmware, record.sn,
            static_cast<std::int64_t>(report.start_ms / 1000), static_cast<std::int64_t>(report.end_ms / 1000)};
  }

  static SleepRecord merged(std::initializer_list<std::pair<std::uint32_t, SleepRecord>> pages) {
    RecordPageMap map{.record_id = RECORD_ID};
    for (const auto& [id, page] : pages) add_record_page(map, id, page);
    return *merge_record_pages(std::move(map));
  }

  restiva::log::CaptureSink logs{restiva::log::Level::Warn};
  restiva::log::ScopedSink scope{logs};
  WorkInTempDir work;
  std::string db_file = work.dir().file("records.db");
  const std::string record_file = fmt::format("examples/records/{}.dat", RECORD_ID);
  std::string page_file(std::uint32_t page_id) { return fmt::format("examples/records/{}_{}.dat", RECORD_ID, page_id); }
};

TEST_F(SaveRecordPages, WholeRecordGoesToItsRecordFileAndRow) {
  const SleepRecord page = night_page(0, 900, false);
  EXPECT_EQ(save_record_pages(page, RECORD_ID), RECORD_ID);  // due for upload
  EXPECT_EQ(files_under("examples"), std::vector<std::string>{fmt::format("records/{}.dat", RECORD_ID)});
  EXPECT_EQ(read_record(record_file), page);
  EXPECT_EQ(page_rows(), std::vector<PageRow>{});
  const RecordRow expected{RECORD_ID, "owner-1", "1.6.0", "TMX26E000001", RECORD_ID, RECORD_ID + 900};
  EXPECT_EQ(records(), std::vector<RecordRow>{expected});
  EXPECT_EQ(logs.entries().size(), 0u);
}

// First page (requested under the record id, more to come), then a later page: each step
// keeps its page file, rewrites the record file from all page files, and upserts the row from
// the analysis of the merged record (not of the page itself).
TEST_F(SaveRecordPages, PagedRecordIsMergedAfterEveryPage) {
  const std::uint32_t later_id = RECORD_ID + 3600;
  const SleepRecord first = night_page(0, 570, true);
  const SleepRecord later = night_page(600, 1200, false);

  EXPECT_EQ(save_record_pages(first, RECORD_ID), RECORD_ID);
  EXPECT_EQ(files_under("examples/records"),
            (std::vector<std::string>{fmt::format("{}.dat", RECORD_ID), fmt::format("{}_{}.dat", RECORD_ID, RECORD_ID)}));
  EXPECT_EQ(read_record(page_file(RECORD_ID)), first);
  EXPECT_EQ(read_record(record_file), merged({{RECORD_ID, first}}));
  EXPECT_EQ(page_rows(), std::vector<PageRow>{});
  EXPECT_EQ(records(), std::vector<RecordRow>{row_of(merged({{RECORD_ID, first}}))});

  EXPECT_EQ(save_record_pages(later, later_id), RECORD_ID);
  EXPECT_EQ(read_record(page_file(later_id)), later);
  EXPECT_EQ(page_rows(), (std::vector<PageRow>{{later_id, RECORD_ID}}));
  const SleepRecord whole = merged({{RECORD_ID, first}, {later_id, later}});
  EXPECT_EQ(read_record(record_file), whole);
  const RecordRow row = row_of(whole);
  EXPECT_EQ(row.begin_time, RECORD_ID);
  EXPECT_EQ(row.end_time, RECORD_ID + 1200);  // the later page alone would begin at +600
  EXPECT_EQ(records(), std::vector<RecordRow>{row});
  EXPECT_EQ(logs.entries().size(), 0u);
}

TEST_F(SaveRecordPages, RejectedPageLeavesNoTrace) {
  SleepRecord page = night_page(0, 900, false, 1640995199);  // 2021-12-31: outside the accepted years
  EXPECT_EQ(save_record_pages(page, page.begin_timestamp), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists("examples"));
  EXPECT_EQ(records(), std::vector<RecordRow>{});
  EXPECT_EQ(page_rows(), std::vector<PageRow>{});
  ASSERT_EQ(logs.entries().size(), 1u);  // only the analysis' own reason
  EXPECT_EQ(logs.entries()[0].message, "Invalid year: 2021");
}

// A page id already taken by another record: its row stays, the page file is written, and this
// record's merge cannot see the page, so no record file is made for it.
TEST_F(SaveRecordPages, PageIdOfAnotherRecordKeepsTheFirstRowAndIsNotMerged) {
  const std::uint32_t page_id = RECORD_ID + 100;
  const std::uint32_t other_record = RECORD_ID + 86400;
  EXPECT_EQ(save_record_pages(night_page(600, 900, true, other_record), page_id), other_record);
  // Nothing of this record could be merged: there is no record file to upload.
  EXPECT_EQ(save_record_pages(night_page(0, 300, false), page_id), std::nullopt);
  EXPECT_EQ(page_rows(), (std::vector<PageRow>{{page_id, other_record}}));
  EXPECT_TRUE(read_record(page_file(page_id)));
  EXPECT_FALSE(std::filesystem::exists(record_file));
  EXPECT_EQ(logs.count(fmt::format("No valid pages found for record_id {}", RECORD_ID), "restiva_sdk::model::sqlite"), 1u);
  // The row then comes from the page itself.
  const auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], row_of(night_page(0, 300, false)));
}

TEST_F(SaveRecordPages, UnusablePageFilesAreSkippedByTheMerge) {
  const std::uint32_t later_id = RECORD_ID + 3600;
  std::filesystem::create_directories("examples/records");
  std::ofstream(page_file(RECORD_ID)) << "\xff\xff";  // an undecodable first page
  const SleepRecord later = night_page(600, 1200, false);
  save_record_pages(later, later_id);
  EXPECT_TRUE(logs.contains(fmt::format("Failed to decode page_record for page_id {}: ", RECORD_ID)));
  EXPECT_EQ(read_record(record_file), merged({{later_id, later}}));
}

TEST_F(SaveRecordPages, FileFailures) {
  std::filesystem::create_directories(record_file + ".tmp");
  // A whole record that cannot be written ends its task.
  EXPECT_EQ(save_record_pages(night_page(0, 900, false), RECORD_ID), std::nullopt);
  EXPECT_EQ(logs.count(fmt::format("Failed to save record_id {}-{}: Is a directory", RECORD_ID, RECORD_ID), FAILED_TARGET),
            1u);
  EXPECT_EQ(records(), std::vector<RecordRow>{});
  // A merged record that cannot be written is logged; the row still follows.
  EXPECT_EQ(save_record_pages(night_page(0, 900, true), RECORD_ID), RECORD_ID);
  EXPECT_EQ(logs.count(fmt::format("Failed to write merged record to file for record_id {}: Is a directory", RECORD_ID),
                       "restiva_sdk::model::sqlite"),
            1u);
  EXPECT_EQ(records().size(), 1u);
}

// A save whose row cannot be written (another process holding the database past the busy
// timeout, here a trigger): one warning, which says that the next start takes the record up
// when the save left its record file on disk. The row restore_record_row writes from that
// file is the one the save itself writes once it can.
struct RowRefusedCase {
  const char* name;
  SleepRecord page;
  std::uint32_t page_id;
  bool record_file_left;
};

struct RowRefused : SaveRecordPages, ::testing::WithParamInterface<RowRefusedCase> {};

TEST_P(RowRefused, OneWarningAndTheNextStartWritesTheRowTheSaveWould) {
  const RowRefusedCase& c = GetParam();
  auto db = open_db_connection();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->execute("CREATE TRIGGER refuse_records BEFORE INSERT ON records "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                          "CREATE TRIGGER refuse_pages BEFORE INSERT ON page_records "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .ok());
  EXPECT_EQ(save_record_pages(c.page, c.page_id), std::nullopt);
  const std::string failed = fmt::format("Failed to save record_id {}-{}: refused (code 19)", RECORD_ID, c.page_id);
  ASSERT_EQ(logs.entries().size(), 1u);
  EXPECT_EQ(logs.entries()[0].message,
            c.record_file_left ? failed + "; the record will be taken up at the next start" : failed);
  EXPECT_EQ(logs.entries()[0].target, FAILED_TARGET);
  EXPECT_EQ(std::filesystem::exists(record_file), c.record_file_left);
  ASSERT_TRUE(db->execute("DROP TRIGGER refuse_records; DROP TRIGGER refuse_pages;").ok());

  auto restored = restore_record_row(*db, RECORD_ID);
  if (!c.record_file_left) {
    EXPECT_FALSE(restored.ok());
    EXPECT_EQ(records(), std::vector<RecordRow>{});
    return;
  }
  ASSERT_TRUE(restored.ok()) << restored.error().message;
  const auto rows = records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].begin_time, RECORD_ID);  // the analysed night, not zero times
  EXPECT_EQ(save_record_pages(c.page, c.page_id), RECORD_ID);
  EXPECT_EQ(records(), rows);
}

INSTANTIATE_TEST_SUITE_P(
    Saves, RowRefused,
    ::testing::Values(RowRefusedCase{"WholeRecord", night_page(0, 900, false), RECORD_ID, true},
                      RowRefusedCase{"FirstPageMergedIntoTheRecordFile", night_page(0, 570, true), RECORD_ID, true},
                      RowRefusedCase{"LaterPageRefusedBeforeAnyFile", night_page(600, 1200, false), RECORD_ID + 3600,
                                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaveRecordPages, RecordFileThatIsNoRecordOfItsNameGetsNoRow) {
  std::filesystem::create_directories("examples/records");
  auto db = open_db_connection();
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(restore_record_row(*db, RECORD_ID).error().message, "the file cannot be opened");
  std::ofstream(record_file) << "\xff\xff";
  EXPECT_TRUE(restore_record_row(*db, RECORD_ID).error().message.starts_with("failed to decode Protobuf message"));
  ASSERT_TRUE(save_record_file(night_page(0, 900, false, RECORD_ID + 86400), RECORD_ID + 86400).ok());
  std::filesystem::rename(fmt::format("examples/records/{}.dat", RECORD_ID + 86400), record_file);
  EXPECT_EQ(restore_record_row(*db, RECORD_ID).error().message,
            fmt::format("the file holds record {}", RECORD_ID + 86400));
  EXPECT_EQ(records(), std::vector<RecordRow>{});
}

// Only "{record id}.dat", the id written as the module writes it, names a record file.
TEST_F(SaveRecordPages, RecordFileIdsAreTheRecordFilesOfTheRecordsFolder) {
  EXPECT_EQ(record_file_ids(), std::vector<std::uint32_t>{});  // no folder yet
  std::filesystem::create_directories("examples/records");
  for (const char* name : {"1700000000.dat", "4294967295.dat", "1700000000_1700000030.dat", "1700000000.dat.tmp",
                           "1700000000.zip", "01700000000.dat", "+5.dat", "-5.dat", "4294967296.dat", "notes.dat",
                           ".dat", "5.DAT", " 5.dat"}) {
    std::ofstream(fmt::format("examples/records/{}", name)) << "x";
  }
  EXPECT_EQ(record_file_ids(), (std::vector<std::uint32_t>{1700000000, 4294967295}));
}

// init_db fixes the database path and the records' working directory from the working directory
// of the call: a host that changes directory later still saves into them, and nothing appears
// in its new directory.
TEST(InitDb, FixesTheDatabaseAndTheRecordsFolderFromTheWorkingDirectoryOfTheCall) {
  restiva::log::CaptureSink logs{restiva::log::Level::Warn};
  restiva::log::ScopedSink scope{logs};
  WorkInTempDir work;
  const std::filesystem::path home = std::filesystem::current_path();
  ASSERT_TRUE(init_db("records.db").ok());
  EXPECT_EQ(db_path(), (home / "records.db").string());
  restiva_test::TempDir elsewhere;
  std::filesystem::current_path(elsewhere.path());

  const std::uint32_t paged_id = RECORD_ID + 86400;
  const SleepRecord first = night_page(0, 570, true, paged_id);
  const SleepRecord later = night_page(600, 1200, false, paged_id);
  EXPECT_EQ(save_record_pages(night_page(0, 900, false), RECORD_ID), RECORD_ID);
  EXPECT_EQ(save_record_pages(first, paged_id), paged_id);
  EXPECT_EQ(save_record_pages(later, paged_id + 3600), paged_id);  // merged with the first page's file
  EXPECT_EQ(logs.entries().size(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_TRUE(read_record((home / fmt::format("examples/records/{}.dat", RECORD_ID)).string()));
  const auto merged = read_record((home / fmt::format("examples/records/{}.dat", paged_id)).string());
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->record_ids, (std::vector<std::uint32_t>{paged_id, paged_id + 3600}));
  auto db = open_db_connection();
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(select_record_ids(*db).value(), (std::vector<std::uint32_t>{RECORD_ID, paged_id}));
  EXPECT_EQ(record_file_ids(), (std::vector<std::uint32_t>{RECORD_ID, paged_id}));
}

// Pages of one record saved by many tasks at once: the record file ends complete (every page
// merged, nothing torn), and so does the row.
TEST_F(SaveRecordPages, ConcurrentPagesOfOneRecordEndInTheCompleteRecord) {
  constexpr std::uint32_t kPages = 8;
  std::vector<std::pair<std::uint32_t, SleepRecord>> pages;
  for (std::uint32_t i = 0; i < kPages; ++i) {
    pages.emplace_back(i == 0 ? RECORD_ID : RECORD_ID + i, night_page(i * 600, i * 600 + 570, i + 1 < kPages));
  }
  std::vector<std::thread> threads;
  for (const auto& entry : pages) threads.emplace_back([entry] { save_record_pages(entry.second, entry.first); });
  for (auto& t : threads) t.join();

  RecordPageMap map{.record_id = RECORD_ID};
  for (const auto& [id, page] : pages) add_record_page(map, id, page);
  const SleepRecord whole = *merge_record_pages(std::move(map));
  EXPECT_EQ(read_record(record_file), whole);
  EXPECT_EQ(records(), std::vector<RecordRow>{row_of(whole)});
  EXPECT_EQ(page_rows().size(), kPages - 1);
  EXPECT_FALSE(std::filesystem::exists(record_file + ".tmp"));
  EXPECT_EQ(logs.entries().size(), 0u);
}

}  // namespace
}  // namespace restiva_sdk::model
