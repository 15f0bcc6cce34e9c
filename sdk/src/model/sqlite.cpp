/*
 * Opens the SQLite database, creates its tables, indexes and triggers, and runs the parameterised
 * statements that store and list record and page rows. init_db has to succeed first: it publishes
 * the absolute path and its working directory in one lock-guarded slot, and open_db_connection
 * reads the path there to make a fresh connection for each call. A query is then prepared on that
 * connection, bound and stepped. SQLite failures travel back as Result errors built from the
 * connection's last error, and the handles are released when their Connection and Statement
 * objects are destroyed.
 */
#include "model/sqlite.hpp"

#include <array>
#include <filesystem>
#include <span>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "foundation/log.hpp"

namespace restiva_sdk::model {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::model::sqlite"};

// Run in order, since indexes and triggers need their tables. IF NOT EXISTS lets init_db run again
// on an existing file, but it also means that an edited column list does not reach a table already
// there. An upsert that changes sn on a row with a non-zero uploadAt sets uploadAt back to 0; one
// that writes equal values only renews updatedAt. page_records has no foreign key, so a page can
// be registered before its record's row exists.
constexpr std::array<std::string_view, 14> SCHEMA = {
    "PRAGMA journal_mode = WAL;",
    "PRAGMA foreign_keys = ON;",
    "CREATE TABLE IF NOT EXISTS records (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    owner TEXT NOT NULL DEFAULT '',\n"
    "    firmware TEXT NOT NULL DEFAULT '',\n"
    "    sn TEXT NOT NULL DEFAULT '',\n"
    "    beginTime INTEGER NOT NULL DEFAULT 0,\n"
    "    endTime INTEGER NOT NULL DEFAULT 0,\n"
    "    createdAt INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),\n"
    "    updatedAt INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),\n"
    "    uploadAt INTEGER NOT NULL DEFAULT 0,\n"
    "    CHECK (beginTime >= 0),\n"
    "    CHECK (endTime >= beginTime),\n"
    "    CHECK (createdAt > 0)\n"
    ");",
    "CREATE TABLE IF NOT EXISTS page_records (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    recordId INTEGER NOT NULL,\n"
    "    createdAt INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))\n"
    ");",
    "CREATE TABLE IF NOT EXISTS oss_uploads (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    record_id INTEGER NOT NULL,\n"
    "    file_path TEXT NOT NULL,\n"
    "    file_size INTEGER NOT NULL,\n"
    "    file_mtime INTEGER NOT NULL,\n"
    "    checksum TEXT NOT NULL,\n"
    "    oss_url TEXT NOT NULL,\n"
    "    uploaded_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),\n"
    "    FOREIGN KEY (record_id) REFERENCES records(id) ON DELETE CASCADE,\n"
    "    UNIQUE(record_id, file_path),\n"
    "    CHECK (file_size >= 0),\n"
    "    CHECK (file_mtime > 0),\n"
    "    CHECK (uploaded_at > 0),\n"
    "    CHECK (length(checksum) > 0),\n"
    "    CHECK (length(oss_url) > 0)\n"
    ");",
    "CREATE INDEX IF NOT EXISTS idx_records_beginTime ON records(beginTime);",
    "CREATE INDEX IF NOT EXISTS idx_records_endTime ON records(endTime);",
    "CREATE INDEX IF NOT EXISTS idx_records_updatedAt ON records(updatedAt);",
    "CREATE INDEX IF NOT EXISTS idx_page_records_recordId ON page_records(recordId);",
    "CREATE INDEX IF NOT EXISTS idx_oss_uploads_record_id ON oss_uploads(record_id);",
    "CREATE INDEX IF NOT EXISTS idx_oss_uploads_checksum ON oss_uploads(checksum);",
    "CREATE INDEX IF NOT EXISTS idx_oss_uploads_uploaded_at ON oss_uploads(uploaded_at);",
    "CREATE TRIGGER IF NOT EXISTS update_records_timestamp\n"
    "AFTER UPDATE ON records\n"
    "FOR EACH ROW\n"
    "BEGIN\n"
    "    UPDATE records SET updatedAt = strftime('%s', 'now') WHERE id = NEW.id;\n"
    "END;",
    "CREATE TRIGGER IF NOT EXISTS reset_uploadAt_on_change\n"
    "AFTER UPDATE ON records\n"
    "FOR EACH ROW\n"
    "WHEN (OLD.owner != NEW.owner OR OLD.firmware != NEW.firmware OR OLD.sn != NEW.sn\n"
    "      OR OLD.beginTime != NEW.beginTime OR OLD.endTime != NEW.endTime)\n"
    "     AND OLD.uploadAt != 0\n"
    "BEGIN\n"
    "    UPDATE records SET uploadAt = 0 WHERE id = NEW.id;\n"
    "END;",
};

// Set on every connection: a writer waits this long for another writer's lock.
constexpr std::string_view BUSY_TIMEOUT = "PRAGMA busy_timeout = 5000;";

// The busy timeout comes first: the journal-mode statement already needs a lock, which a
// connection closing at that moment (its last-close checkpoint) holds for a short while.
constexpr std::array<std::string_view, 4> CONNECTION_PRAGMAS = {
    BUSY_TIMEOUT,
    "PRAGMA journal_mode = WAL;",
    "PRAGMA foreign_keys = ON;",
    "PRAGMA synchronous = NORMAL;",
};

// Both fixed together by init_db.
struct DbPathSlot {
  // Guards both fields below: the getters take it shared, init_db takes it exclusively.
  std::shared_mutex lock;
  std::optional<std::string> path;
  std::optional<std::string> working_dir;  // of that init_db call
};

// Built on first use and never deleted, so threads or static destructors still running at process
// exit can use the lock and the strings.
DbPathSlot& DB_PATH() {
  static DbPathSlot* slot = new DbPathSlot;
  return *slot;
}

// Falls back to the bare code when SQLite gives no text: SQLITE_NOMEM without a message becomes
// "an SQLite error (code 7)".
restiva::Error error_of(int code, const char* message) {
  if (message == nullptr || *message == '\0') return restiva::make_error("an SQLite error (code {})", code);
  return restiva::make_error("{} (code {})", message, code);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// An empty name and ":memory:" open a private database per connection: every later
// connection would see an empty database and the data would be lost.
bool names_no_file(std::string_view path) { return path.empty() || path == ":memory:"; }

// Stops at the first failure. There is no surrounding transaction, so statements that ran before
// it keep their effect.
restiva::Result<void> execute_all(Connection& db, std::span<const std::string_view> statements) {
  for (std::string_view sql : statements) {
    if (auto done = db.execute(sql); !done) return done;
  }
  return {};
}

// A directory that already exists is no error. A bare file name has no parent, and nothing is
// created for it.
restiva::Result<void> create_parent_directory(const std::string& db_path) {
  const std::filesystem::path parent = std::filesystem::path(db_path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);  // mode 0o777 before the umask
  if (ec) return restiva::Error{ec.message()};
  return {};
}

}  // namespace

// Call this right after the failing call, because a later call on the same connection replaces the
// stored error. A null handle means that SQLite could not allocate one, hence the out-of-memory
// code.
restiva::Error sqlite_error(sqlite3* db) {
  if (db == nullptr) return error_of(SQLITE_NOMEM, nullptr);
  return error_of(sqlite3_errcode(db), sqlite3_errmsg(db));
}

// A moved-from statement holds null, which SQLite finalises as a no-op.
Statement::~Statement() { sqlite3_finalize(stmt_); }

restiva::Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return sqlite_error(db_);
  return {};
}

restiva::Result<void> Statement::bind(int index, std::string_view value) {
  // The explicit length keeps text with embedded NULs whole, and SQLITE_TRANSIENT makes SQLite
  // copy it, so the view may end before the statement is stepped.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return sqlite_error(db_);
  }
  return {};
}

restiva::Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    // Covers a lock still held after the busy timeout as well as constraint failures.
    default:
      return sqlite_error(db_);
  }
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_text(int column) const {
  // Fetch the text before its byte count: this call may convert the value to UTF-8, and the count
  // must be that of the converted text. The copy is needed because the next step invalidates the
  // pointer. SQL NULL comes back as an empty string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

restiva::Result<Connection> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite usually hands out a handle even when opening fails, and it must still be closed. The
  // error returned below is built before this object is destroyed, so its message is read from a
  // live handle.
  Connection connection(db);  // closes `db` on every path
  if (rc != SQLITE_OK) return db == nullptr ? error_of(rc, nullptr) : sqlite_error(db);
  return connection;
}

// With close_v2, a statement that outlives its connection keeps the underlying handle alive until
// it is finalised. A moved-from connection passes null, which does nothing.
Connection::~Connection() { sqlite3_close_v2(db_); }

restiva::Result<void> Connection::execute(std::string_view sql) {
  // sqlite3_exec reads up to the first NUL, so anything after an embedded one would be dropped
  // without an error.
  if (has_nul(sql)) return restiva::Error{"failed to process a string"};
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite_error(db_);
  return {};
}

restiva::Result<Statement> Connection::prepare(std::string_view sql) {
  if (has_nul(sql)) return restiva::Error{"failed to process a string"};
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view needs no terminator. Only the first statement in the text is
  // compiled.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return sqlite_error(db_);
  }
  return Statement(db_, stmt);
}

std::optional<std::string> db_path() {
  // The returned copy is made while the lock is held, so a concurrent init_db cannot change the
  // string during the copy.
  std::shared_lock lock(DB_PATH().lock);
  return DB_PATH().path;
}

std::optional<std::string> init_db_working_directory() {
  std::shared_lock lock(DB_PATH().lock);
  return DB_PATH().working_dir;
}

restiva::Result<void> init_db(const std::string& db_path) {
  LOG.info("Initializing database at {}", db_path);
  if (names_no_file(db_path)) {
    return restiva::make_error("Invalid database path \"{}\": the database must be a file", db_path);
  }
  // Refused before anything is created: the directory part would end at the NUL.
  if (has_nul(db_path)) return restiva::Error{"failed to process a path"};
  // Both fixed now, from this call's working directory: a host may change it later.
  std::error_code ec;
  const std::filesystem::path working_dir = std::filesystem::current_path(ec);
  if (ec) return restiva::Error{ec.message()};
  // Called from "/srv/app" with "data/r.db", this gives "/srv/app/data/r.db".
  const std::string path = (working_dir / db_path).string();  // an absolute db_path stays as it is
  if (auto created = create_parent_directory(path); !created) return created;
  auto db = Connection::open(path);
  if (!db) return std::move(db).take_error();
  // A second init_db while another connection writes waits for the lock like every other user.
  if (auto done = db->execute(BUSY_TIMEOUT); !done) return done;
  if (auto done = execute_all(*db, SCHEMA); !done) return done;
  {
    // Published only after the schema is in place, so a failed call leaves the earlier path and
    // directory in force. The lock covers just the two assignments, and readers never wait for the
    // file work.
    std::unique_lock lock(DB_PATH().lock);
    DB_PATH().path = path;
    DB_PATH().working_dir = working_dir.string();
  }
  LOG.info("Database initialized successfully");
  return {};
}

restiva::Result<Connection> open_db_connection() {
  auto path = db_path();
  if (!path) return restiva::Error{"Database not initialized. Call init_db() first."};
  auto db = Connection::open(*path);
  if (!db) return db;
  // Foreign keys, synchronous and the busy timeout are settings of a connection, not of the file,
  // so each new connection has to set them again.
  if (auto done = execute_all(*db, CONNECTION_PRAGMAS); !done) return std::move(done).take_error();
  return db;
}

// Since the id is the primary key and conflicts are ignored, saving a page again succeeds and
// keeps the record it was first assigned to.
restiva::Result<void> insert_page_record(Connection& db, std::uint32_t page_id, std::uint32_t record_id) {
  return db.run(INSERT_PAGE_RECORD_SQL, page_id, record_id);
}

restiva::Result<std::vector<std::uint32_t>> select_page_ids(Connection& db, std::uint32_t record_id) {
  auto stmt = db.prepare(SELECT_PAGE_IDS_SQL);
  if (!stmt) return std::move(stmt).take_error();
  if (auto bound = stmt->bind_all(record_id); !bound) return std::move(bound).take_error();
  std::vector<std::uint32_t> ids;
  for (auto row = stmt->step(); row.ok() && row.value(); row = stmt->step()) {
    ids.push_back(static_cast<std::uint32_t>(stmt->column_int64(0)));
  }
  return ids;
}

// A failing step discards the ids read so far and returns the error, so a successful result is the
// complete list.
restiva::Result<std::vector<std::uint32_t>> select_record_ids(Connection& db) {
  auto stmt = db.prepare(SELECT_RECORD_IDS_SQL);
  if (!stmt) return std::move(stmt).take_error();
  std::vector<std::uint32_t> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!row.value()) return ids;
    ids.push_back(static_cast<std::uint32_t>(stmt->column_int64(0)));
  }
}

// The conflict clause updates the row in place instead of replacing it. A replace would delete the
// old row first, and with it, by cascade, its oss_uploads rows. createdAt survives for the same
// reason, and the update triggers fire.
restiva::Result<void> upsert_record(Connection& db, const RecordRow& row) {
  return db.run(UPSERT_RECORD_SQL, row.id, std::string_view(row.owner), std::string_view(row.firmware),
                std::string_view(row.sn), row.begin_time, row.end_time);
}

}  // namespace restiva_sdk::model
