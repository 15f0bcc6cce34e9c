// The record database: one SQLite file whose path the host hands to `init_db` once.
//
// Tables: `records` (one row per whole sleep record), `page_records` (which record a
// separately stored page belongs to) and `oss_uploads` (which record file was uploaded with
// which fingerprint). No connection stays open: every user calls `open_db_connection`, works
// on that connection alone and lets it close. Values are always bound by parameter; integers
// are bound as signed 64-bit values (record ids are Unix times and pass 2^31 in 2038).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.hpp"

namespace restiva_sdk::model {

// A prepared statement; finalised on destruction.
class Statement {
 public:
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text is copied by SQLite.
  restiva::Result<void> bind(int index, std::int64_t value);
  restiva::Result<void> bind(int index, std::string_view value);

  // Binds every argument in order, from parameter 1.
  template <class... A>
  restiva::Result<void> bind_all(const A&... args) {
    int index = 0;
    restiva::Result<void> result;
    ((result.ok() ? (void)(result = bind(++index, as_bindable(args))) : (void)0), ...);
    return result;
  }

  // true: a row is ready; false: the statement has completed.
  restiva::Result<bool> step();

  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  static std::int64_t as_bindable(std::int64_t v) { return v; }
  static std::int64_t as_bindable(std::uint32_t v) { return v; }
  static std::int64_t as_bindable(std::uint64_t v) { return static_cast<std::int64_t>(v); }
  static std::string_view as_bindable(std::string_view v) { return v; }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// An open database connection; closed on destruction.
class Connection {
 public:
  // Opens read-write, creating the file when missing. REQUIRES: `path` has no NUL (init_db
  // refuses such a path, and every other path opened is the one init_db accepted).
  static restiva::Result<Connection> open(const std::string& path);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  // One-shot execution of one or more statements; returned rows are discarded.
  restiva::Result<void> execute(std::string_view sql);
  restiva::Result<Statement> prepare(std::string_view sql);

  // Prepares `sql`, binds `args` from parameter 1 and steps once (a row or completion both
  // count as success).
  template <class... A>
  restiva::Result<void> run(std::string_view sql, const A&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::move(stmt).take_error();
    if (auto bound = stmt->bind_all(args...); !bound) return bound;
    auto stepped = stmt->step();
    if (!stepped) return std::move(stepped).take_error();
    return {};
  }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// SQLite's last error on `db` as "{message} (code {code})".
restiva::Error sqlite_error(sqlite3* db);

// The database path of the last successful `init_db` (absolute), if any.
std::optional<std::string> db_path();
// The working directory that call was made from: the records' working directory
// (sleep_record.hpp).
std::optional<std::string> init_db_working_directory();

// Creates (or opens) the database at `db_path` with its schema and remembers its path, made
// absolute from the working directory of this call, for `open_db_connection`, and that
// working directory (init_db_working_directory).
restiva::Result<void> init_db(const std::string& db_path);

// A new connection on the remembered path, with WAL, foreign keys, a 5000 ms busy timeout
// and synchronous NORMAL. Fails with "Database not initialized. Call init_db() first." before
// the first successful `init_db`.
restiva::Result<Connection> open_db_connection();

// The statements of record saving.
inline constexpr std::string_view INSERT_PAGE_RECORD_SQL =
    "INSERT OR IGNORE INTO page_records (id, recordId) VALUES (?, ?);";
inline constexpr std::string_view SELECT_PAGE_IDS_SQL = "SELECT id FROM page_records WHERE recordId = ?;";
inline constexpr std::string_view SELECT_RECORD_IDS_SQL = "SELECT id FROM records ORDER BY id;";
inline constexpr std::string_view UPSERT_RECORD_SQL =
    "INSERT INTO records (id, owner, firmware, sn, beginTime, endTime)\n"
    "VALUES (?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "owner = excluded.owner,\n"
    "firmware = excluded.firmware,\n"
    "sn = excluded.sn,\n"
    "beginTime = excluded.beginTime,\n"
    "endTime = excluded.endTime;";

// One `records` row as record saving writes it (times in whole seconds since the epoch).
struct RecordRow {
  std::uint32_t id = 0;
  std::string owner;
  std::string firmware;
  std::string sn;
  std::int64_t begin_time = 0;
  std::int64_t end_time = 0;
};

// Remembers that page `page_id` belongs to record `record_id`; an existing row is kept.
restiva::Result<void> insert_page_record(Connection& db, std::uint32_t page_id, std::uint32_t record_id);

// The page ids stored for `record_id` (each row's integer cut to its low 32 bits). A step
// that fails after some rows ends the list; the rows read so far are returned.
restiva::Result<std::vector<std::uint32_t>> select_page_ids(Connection& db, std::uint32_t record_id);

// The ids of every `records` row, in ascending order.
restiva::Result<std::vector<std::uint32_t>> select_record_ids(Connection& db);

// Inserts the row, or overwrites owner, firmware, sn and the two times of an existing one.
restiva::Result<void> upsert_record(Connection& db, const RecordRow& row);

}  // namespace restiva_sdk::model
