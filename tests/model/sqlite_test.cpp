/*
 * Checks the SQLite layer through real database files in temporary directories. The fixture sets
 * the path with init_db, which open_db_connection then uses without being given one, so init_db
 * has to come first. Tests write through the module's functions and read back with plain SQL, so a
 * conversion error in a write cannot be hidden by a matching one in a read. The remaining tests
 * cover init_db itself: waiting for a writer, refusing bad paths and creating parent directories.
 */
#include "model/sqlite.hpp"

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace restiva_sdk::model {
namespace {

using restiva_test::TempDir;

// Reads column 0 of the first row only; a query that yields no row fails the test.
std::int64_t query_int(Connection& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << stmt.error().message;
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && row.value()) << sql;
  return stmt->column_int64(0);
}

std::string query_text(Connection& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << stmt.error().message;
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && row.value()) << sql;
  return stmt->column_text(0);
}

// The connection is declared after the directory, so it is destroyed first, before the directory
// that holds its file.
class RecordDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_db(dir.file("records.db")).ok());
    auto opened = open_db_connection();
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db.emplace(std::move(opened).value());
  }
  TempDir dir;
  std::optional<Connection> db;
};

TEST_F(RecordDatabase, EveryConnectionIsPrepared) {
  // WAL mode is stored in the database file, but the three settings below belong to a connection
  // and must be set on each one opened.
  EXPECT_EQ(query_text(*db, "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(query_int(*db, "PRAGMA foreign_keys;"), 1);
  EXPECT_EQ(query_int(*db, "PRAGMA busy_timeout;"), 5000);
  EXPECT_EQ(query_int(*db, "PRAGMA synchronous;"), 1);  // NORMAL
}

TEST_F(RecordDatabase, PageRowsKeepTheirFirstRecordAndIdsPast2038SurviveTheRoundTrip) {
  // As a signed 32-bit value this would be -268435455 and would sort before 7.
  const std::uint32_t late = 0xF0000001u;  // above 2^31: lost if bound as a 32-bit signed value
  ASSERT_TRUE(insert_page_record(*db, late, 100).ok());
  ASSERT_TRUE(insert_page_record(*db, 7, 100).ok());
  ASSERT_TRUE(insert_page_record(*db, 7, 200).ok());  // ignored: page 7 already belongs to 100
  auto ids = select_page_ids(*db, 100);
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  EXPECT_EQ(ids.value(), (std::vector<std::uint32_t>{7, late}));
  EXPECT_EQ(select_page_ids(*db, 200).value(), std::vector<std::uint32_t>{});
  // Reads the stored integer itself: a negative id could wrap back to the right unsigned value in
  // select_page_ids, but here it would sort below 7 and the query would return 7.
  EXPECT_EQ(query_int(*db, "SELECT id FROM page_records WHERE recordId = 100 ORDER BY id DESC LIMIT 1;"),
            std::int64_t{late});
}

TEST_F(RecordDatabase, UpsertOverwritesTheRowAndKeepsCreatedAt) {
  // 4294967301, which cut to 32 bits would be 5. The end time would shrink alike and still pass
  // the CHECK, so only reading the value back shows a loss.
  const std::int64_t past_2038 = (std::int64_t{1} << 32) + 5;
  ASSERT_TRUE(upsert_record(*db, {.id = 0xF0000000u, .owner = "u1", .firmware = "f1", .sn = "s1",
                                  .begin_time = past_2038, .end_time = past_2038 + 10})
                  .ok());
  // A marker no current time would give: both upserts may fall in the same second, so an unmarked
  // createdAt could look kept when it was written anew.
  ASSERT_TRUE(db->execute("UPDATE records SET createdAt = 1;").ok());
  auto second = upsert_record(*db, {.id = 0xF0000000u, .owner = "u2", .firmware = "f2", .sn = "s2",
                                    .begin_time = past_2038, .end_time = past_2038 + 20});
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(query_int(*db, "SELECT id FROM records;"), std::int64_t{0xF0000000u});
  EXPECT_EQ(query_text(*db, "SELECT owner || firmware || sn FROM records;"), "u2f2s2");
  EXPECT_EQ(query_int(*db, "SELECT endTime FROM records;"), past_2038 + 20);
  EXPECT_EQ(query_int(*db, "SELECT createdAt FROM records;"), 1);
}

TEST_F(RecordDatabase, ConstraintFailuresCarrySqliteMessageAndCode) {
  auto bad = upsert_record(*db, {.id = 1, .begin_time = 10, .end_time = 9});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "CHECK constraint failed: endTime >= beginTime (code 19)");
  EXPECT_EQ(query_int(*db, "SELECT count(*) FROM records;"), 0);

  // No record 5 exists, and SQLite enforces the reference only because the connection has
  // foreign_keys on.
  auto orphan = db->run(
      "INSERT INTO oss_uploads (record_id, file_path, file_size, file_mtime, checksum, oss_url) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      std::int64_t{5}, std::string_view("p"), std::int64_t{1}, std::int64_t{1}, std::string_view("c"),
      std::string_view("u"));
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed (code 19)");
}

TEST_F(RecordDatabase, StatementTextsWithNulAreRefused) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length past the NUL; a plain C string would end there and the test
  // would pass only "SELECT 1;".
  EXPECT_EQ(db->execute("SELECT 1;\0DROP TABLE records;"sv).error().message, "failed to process a string");
  EXPECT_EQ(db->prepare("SELECT 1\0"sv).error().message, "failed to process a string");
}

// Another connection holds the write lock for a moment; init_db must wait for it, not fail.
TEST_F(RecordDatabase, SecondInitDbWaitsForAWriter) {
  // IMMEDIATE takes the write lock at once, so it is already held when init_db starts below.
  ASSERT_TRUE(db->execute("BEGIN IMMEDIATE; INSERT INTO page_records (id, recordId) VALUES (1, 1);").ok());
  // The lock is released after about 300 ms, well within the 5000 ms busy timeout.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(db->execute("COMMIT;").ok());
  });
  auto again = init_db(dir.file("records.db"));
  writer.join();
  EXPECT_TRUE(again.ok()) << again.error().message;
}

struct BadPathCase {
  const char* name;
  std::string path;  // relative to the test directory unless empty or special
  std::string expected_error;
};

class InitDbRefuses : public ::testing::TestWithParam<BadPathCase> {};

TEST_P(InitDbRefuses, AndKeepsTheEarlierPath) {
  TempDir dir;
  ASSERT_TRUE(init_db(dir.file("good.db")).ok());
  std::ofstream(dir.file("plain-file")) << "x";
  std::filesystem::create_directory(dir.file("a-directory"));

  const BadPathCase& c = GetParam();
  // The empty path and ":memory:" must reach init_db unchanged; prefixed with the directory they
  // would become ordinary paths.
  const bool relative = !c.path.empty() && c.path != ":memory:" && c.path.front() != '/';
  const auto entries = [&dir] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
    return names;
  };
  // Taken after the setup files exist, so any difference comes from the refused call.
  const auto before = entries();
  auto result = init_db(relative ? dir.file(c.path) : c.path);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, c.expected_error);
  EXPECT_EQ(db_path(), dir.file("good.db"));
  EXPECT_EQ(entries(), before);  // refused before anything was created
}

// The explicit length 9 keeps the NUL inside the path; without it the string would be just "d".
INSTANTIATE_TEST_SUITE_P(
    Paths, InitDbRefuses,
    ::testing::Values(
        BadPathCase{"EmptyPathWouldLoseEveryWrite", "",
                    "Invalid database path \"\": the database must be a file"},
        BadPathCase{"MemoryDatabaseWouldLoseEveryWrite", ":memory:",
                    "Invalid database path \":memory:\": the database must be a file"},
        BadPathCase{"ParentIsAFile", "plain-file/sub/records.db", "Not a directory"},
        BadPathCase{"PathIsADirectory", "a-directory", "unable to open database file (code 14)"},
        BadPathCase{"PathWithNul", std::string("d\0ir/x.db", 9), "failed to process a path"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file must exist as soon as init_db returns, before any other connection is opened.
TEST(InitDb, CreatesEveryMissingParentDirectory) {
  TempDir dir;
  const std::string path = dir.file("one/two/three/records.db");
  auto result = init_db(path);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(db_path(), path);
}

}  // namespace
}  // namespace restiva_sdk::model
