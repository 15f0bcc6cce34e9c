#include "upload/oss.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "foundation/async_semaphore.hpp"
#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
#include "model/sleep_record.hpp"
#include "model/sleep_record_ext.hpp"
#include "model/sqlite.hpp"
#include "proto/nocturne/messages.hpp"
#include "upload/https_client.hpp"
#include "upload/object_name.hpp"
#include "upload/oss_uploader.hpp"
#include "upload/record_file.hpp"
#include "upload/testing.hpp"

namespace restiva_sdk::upload {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::upload::oss"};

constexpr std::uint64_t COMPRESSION_THRESHOLD = 20480;

constexpr std::string_view SELECT_UPLOAD_SQL =
    "SELECT oss_url, checksum FROM oss_uploads \n"
    "     WHERE record_id = ? AND file_path = ? \n"
    "     ORDER BY uploaded_at DESC LIMIT 1";
constexpr std::string_view INSERT_UPLOAD_SQL =
    "INSERT OR REPLACE INTO oss_uploads \n"
    "     (record_id, file_path, file_size, file_mtime, checksum, oss_url) \n"
    "     VALUES (?, ?, ?, ?, ?, ?)";

// UPLOADS_IN_FLIGHT: the record ids whose upload task is scheduled, running or waiting to retry.
struct Pending {
  bool again = false;  // scheduled again since the current attempt began: one more attempt
  std::shared_ptr<asio::steady_timer> retry;  // the pause before the next attempt, while it runs
};

struct InFlight {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, Pending> pending;
};

InFlight& UPLOADS_IN_FLIGHT() {
  static InFlight* set = new InFlight;
  return *set;
}

// Ends the pause now: a wait in it completes at once, and so does one that has not begun yet.
// The timer belongs to its task's strand, so the change is made there.
void end_pause(std::shared_ptr<asio::steady_timer> timer) {
  auto executor = timer->get_executor();
  asio::post(executor, [timer = std::move(timer)] { timer->expires_at(asio::steady_timer::clock_type::now()); });
}

// Held by the task of one record id; releasing it removes the id from UPLOADS_IN_FLIGHT.
class InFlightMark {
 public:
  // A mark when the id was free; none while an upload of it is scheduled, running or waiting to
  // retry, which is then asked to make one more attempt (at once, when it waits to retry).
  static std::optional<InFlightMark> acquire(std::uint32_t id) {
    InFlight& set = UPLOADS_IN_FLIGHT();
    std::lock_guard lock(set.mutex);
    auto [entry, added] = set.pending.try_emplace(id);
    if (added) return InFlightMark(id);
    entry->second.again = true;
    if (entry->second.retry) end_pause(entry->second.retry);
    return std::nullopt;
  }

  // An attempt begins: it reads the file after every schedule made so far, and no pause is due.
  void begin_attempt() {
    InFlight& set = UPLOADS_IN_FLIGHT();
    std::lock_guard lock(set.mutex);
    Pending& entry = set.pending.at(*id_);
    entry.again = false;
    entry.retry.reset();
  }

  enum class Next { attempt, wait, end };

  // What follows an attempt: another attempt at once when the record was scheduled again since
  // it began; else the wait for `retry` when one is due (a schedule ends it early); else the end,
  // with the mark released. All under the lock, so that a schedule either comes before and is
  // seen here, or after and starts a new task.
  Next after_attempt(std::shared_ptr<asio::steady_timer> retry) {
    InFlight& set = UPLOADS_IN_FLIGHT();
    std::lock_guard lock(set.mutex);
    auto entry = set.pending.find(*id_);
    if (entry->second.again) return Next::attempt;
    if (retry) {
      entry->second.retry = std::move(retry);
      return Next::wait;
    }
    set.pending.erase(entry);
    id_.reset();
    return Next::end;
  }

  InFlightMark(InFlightMark&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
  InFlightMark& operator=(InFlightMark&&) = delete;
  ~InFlightMark() {
    if (!id_) return;
    InFlight& set = UPLOADS_IN_FLIGHT();
    std::lock_guard lock(set.mutex);
    set.pending.erase(*id_);
  }

 private:
  explicit InFlightMark(std::uint32_t id) : id_(id) {}

  std::optional<std::uint32_t> id_;
};

// UPLOAD_SLOTS: how many upload attempts run at once; the others wait for a slot in arrival
// order without holding a thread. Each running attempt borrows one of the HTTPS client's
// pooled handles, so the pool stays as small as this.
constexpr std::size_t CONCURRENT_UPLOADS = 4;

restiva::AsyncSemaphore& UPLOAD_SLOTS() {
  static auto* slots = new restiva::AsyncSemaphore(qv_ble_core::shared_runtime().executor(), CONCURRENT_UPLOADS);
  return *slots;
}

// The pause before the retry of an attempt that may succeed later: doubled after each such
// failure of the task, up to the longest.
constexpr std::chrono::seconds FIRST_RETRY_PAUSE{2};
constexpr std::chrono::seconds LONGEST_RETRY_PAUSE{256};

// A failed attempt: its error, and whether the same attempt may succeed when made later (the
// store or the way to it failed for now: no connection, TLS, a time limit, 5xx, 408, 429).
struct Failure {
  restiva::Error error;
  bool transient = false;
};
using Attempt = restiva::Result<void, Failure>;

// Whether a store's answer of `status` may turn into a success when the request is repeated.
bool transient_status(long status) { return (status >= 500 && status <= 599) || status == 408 || status == 429; }

// The one warning of a failed attempt, naming when the next one comes (if one does).
void log_failure(std::uint32_t record_id, const restiva::Error& error, std::optional<std::chrono::seconds> retry) {
  if (retry) {
    LOG.warn("Failed to upload {}: {}; next try in {} s", model::record_file_path(record_id), error.message,
             retry->count());
  } else {
    LOG.warn("Failed to upload {}: {}", model::record_file_path(record_id), error.message);
  }
}

// The archive path: the record path with its extension replaced by "zip".
std::string archive_path(std::string_view path) {
  return fmt::format("{}.zip", path.substr(0, path.rfind('.')));
}

int anonymous_number() {
  thread_local std::mt19937 random{std::random_device{}()};
  return std::uniform_int_distribution<int>(1000, 9998)(random);
}

// Whether the newest upload of this file of the record holds another fingerprint, or none.
restiva::Result<bool> changed_since_upload(model::Connection& db, std::uint32_t record_id, const std::string& path,
                                           const Fingerprint& fingerprint) {
  auto stmt = db.prepare(SELECT_UPLOAD_SQL);
  if (!stmt) return std::move(stmt).take_error();
  if (auto bound = stmt->bind_all(record_id, std::string_view(path)); !bound) return std::move(bound).take_error();
  auto row = stmt->step();
  if (!row) return std::move(row).take_error();
  return !row.value() || stmt->column_text(1) != fingerprint.text;
}

// `text` with every occurrence of `secret` shown as "***": a store may quote the request's
// signature in its error response (a signature mismatch report does), and that text is logged.
std::string without(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 3) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// What an error quotes of a reply body: at most this many bytes, on one line.
constexpr std::size_t QUOTED_BODY_LIMIT = 300;

// A byte of a reply body as a log line shows it: printable ASCII as it is, a backslash doubled,
// anything else (line breaks and other control characters, the bytes of non-ASCII characters)
// as an escape, so that the line stays one line of plain ASCII whatever the body holds.
std::string shown_byte(char c) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\\': return "\\\\";
    default: break;
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string(1, c);
  return fmt::format("\\x{:02x}", byte);
}

// The reply body as the error of a failed upload quotes it: the request's signature masked
// first (a cut must not leave part of it), then at most QUOTED_BODY_LIMIT bytes on one line,
// followed by the whole body's length when anything was left out.
std::string quoted_body(const HttpResponse& response, std::string_view signature) {
  const std::string text = without(response.body, signature);
  std::string quoted;
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    const std::string shown = shown_byte(text[at]);
    if (quoted.size() + shown.size() > QUOTED_BODY_LIMIT) break;
    quoted += shown;
  }
  if (at < text.size() || response.body_size > response.body.size()) {
    quoted += fmt::format("... ({} bytes in all)", response.body_size);
  }
  return quoted;
}

struct Body {
  std::string bytes;
  std::string content_type;
};

// The body of the PUT: the record file's content, or above COMPRESSION_THRESHOLD bytes a ZIP
// archive of it, built in memory (the notice names the archive after the record file).
restiva::Result<Body> make_body(const std::string& path, std::string content) {
  if (content.size() <= COMPRESSION_THRESHOLD) return Body{std::move(content), "application/octet-stream"};
  auto archive = zip_archive(path.substr(path.rfind('/') + 1), content);
  if (!archive) return std::move(archive).take_error();
  LOG.info("Compressed {} to {}", path, archive_path(path));
  return Body{std::move(archive).value(), "application/zip"};
}

Attempt put_object(const ObjectStoreConfig& config, const std::string& key, const Body& body) {
  OpenSslScope openssl;  // the signature and the request
  if (!openssl) return Failure{restiva::Error{EXITING_TEXT}};
  const std::string url = fmt::format("https://{}.{}/{}", config.bucket, config.endpoint_host(), encode_object_key(key));
  const std::string date = http_date(std::chrono::system_clock::now());
  const std::map<std::string, std::string> signed_headers = {
      {"Date", date},
      {"Content-Type", body.content_type},
      {"Content-Length", std::to_string(body.bytes.size())},
  };
  const std::string signature = sign_oss_request(config, key, signed_headers);
  const std::string authorization = fmt::format("OSS {}:{}", config.access_key_id, signature);
  auto response = config.client->put(
      url, {{"Date", date}, {"Content-Type", body.content_type}, {"Authorization", authorization}}, body.bytes);
  if (!response) return Failure{std::move(response).take_error(), true};  // no answer: connection, TLS, time
  if (response->status < 200 || response->status > 299) {
    return Failure{restiva::make_error("OSS upload failed: {} {} - {}", response->status,
                                       reason_phrase(response->status), quoted_body(*response, signature)),
                   transient_status(response->status)};
  }
  return {};
}

// The whole upload attempt; blocking.
Attempt upload_record_now(std::uint32_t record_id) {
  const std::string path = model::record_file_path(record_id);
  // The record, its fingerprint and the body all come from one version of the file: a newer
  // version saved meanwhile differs from the fingerprint stored below and is sent by the next
  // attempt, and one sent already is never sent again.
  auto snapshot = read_record_snapshot(model::located(path));
  if (!snapshot) return Failure{std::move(snapshot).take_error()};
  const std::string& content = snapshot->content;
  const Fingerprint& fingerprint = snapshot->fingerprint;
  auto record = proto::nocturne::decode_sleep_record(
      {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  if (!record) return Failure{restiva::Error{record.error().to_string()}};

  auto db = model::open_db_connection();
  if (!db) return Failure{std::move(db).take_error()};
  auto changed = changed_since_upload(*db, record_id, path, fingerprint);
  if (!changed) return Failure{std::move(changed).take_error()};
  if (!changed.value()) return {};  // unchanged since its last upload

  const std::string key = object_key(*record, record_id, time_tag(record->begin_event_timestamp), user_agent(),
                                     anonymous_number());
  auto config = object_store_config();
  if (!config) return Failure{restiva::Error{"OSS uploader not initialized"}};

  auto body = make_body(path, std::move(snapshot->content));
  if (!body) return Failure{std::move(body).take_error()};
  if (auto sent = put_object(*config, key, *body); !sent) return sent;

  auto stored = db->run(INSERT_UPLOAD_SQL, record_id, std::string_view(path), fingerprint.size, fingerprint.mtime,
                        std::string_view(fingerprint.text), std::string_view(key));
  if (!stored) return Failure{std::move(stored).take_error()};
  return {};
}

// One attempt, run on the blocking pool once one of the upload slots is free; not logged.
asio::awaitable<Attempt> attempt_upload(std::uint32_t record_id) {
  // The slot goes with the attempt: a task dropped while its attempt runs frees the slot only
  // once the attempt has ended.
  auto slot = co_await UPLOAD_SLOTS().acquire();
  auto attempt = [record_id, slot = std::move(slot)] { return upload_record_now(record_id); };
  auto outcome = co_await qv_ble_core::spawn_blocking_task(std::move(attempt));
  if (!outcome) co_return Failure{std::move(outcome).take_error()};
  co_return std::move(outcome).value();
}

// The task of one record id: holds its mark from its start to its end, whatever happens. A save
// during an attempt may come after the attempt has read the file: the task then runs again,
// which sends the newer file (or finds it sent already). An attempt that may succeed later is
// made again after a pause, which holds no upload slot and which a new save of the record ends
// at once; the task ends with a success, a failure that repeating cannot mend, or the process.
asio::awaitable<void> run_upload(InFlightMark mark, std::uint32_t record_id) {
  std::chrono::seconds pause = FIRST_RETRY_PAUSE;
  for (;;) {
    // Without settings records are kept locally only; init_db has said so.
    if (!object_store_config()) co_return;
    mark.begin_attempt();
    auto attempt = co_await attempt_upload(record_id);
    std::shared_ptr<asio::steady_timer> retry;
    if (!attempt && attempt.error().transient) {
      retry = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, pause);
      log_failure(record_id, attempt.error().error, pause);
      pause = std::min(pause * 2, LONGEST_RETRY_PAUSE);
    } else if (!attempt) {
      log_failure(record_id, attempt.error().error, std::nullopt);
    }
    switch (mark.after_attempt(retry)) {
      case InFlightMark::Next::attempt:
        break;
      case InFlightMark::Next::wait: {
        std::error_code ended_early;  // by a new save of the record
        co_await retry->async_wait(asio::redirect_error(asio::use_awaitable, ended_early));
        break;
      }
      case InFlightMark::Next::end:
        co_return;
    }
  }
}

// Schedules the upload of every record file whose current version has no upload row: what a
// failure or the end of an earlier process left behind. That takes in the records the database
// lists and the record files it lacks, whose rows are first written from the files as their
// saves would have (a save that wrote the file but not the row, cut short by the end of the
// process or by a locked database). A file sent unchanged already is left alone; a missing file
// of a listed record, or a file whose row cannot be written, is one warning. Each record's
// archive file that an earlier version of this module may have left beside it is removed.
void schedule_pending_uploads() {
  constexpr std::string_view FAILED = "Failed to look for record files not uploaded yet: {}";
  auto db = model::open_db_connection();
  if (!db) return LOG.warn(FAILED, db.error().message);
  auto ids = model::select_record_ids(*db);
  if (!ids) return LOG.warn(FAILED, ids.error().message);
  const std::vector<std::uint32_t> files = model::record_file_ids();
  std::vector<std::uint32_t> unlisted;
  std::set_difference(files.begin(), files.end(), ids->begin(), ids->end(), std::back_inserter(unlisted));
  for (const std::uint32_t record_id : unlisted) {
    if (auto restored = model::restore_record_row(*db, record_id); !restored) {
      log_failure(record_id, restored.error(), std::nullopt);
      continue;
    }
    ids->push_back(record_id);
  }
  for (const std::uint32_t record_id : *ids) {
    const std::string path = model::record_file_path(record_id);
    ::unlink(model::located(archive_path(path)).c_str());
    auto fingerprint = file_fingerprint(model::located(path));
    if (!fingerprint) {
      log_failure(record_id, fingerprint.error(), std::nullopt);
      continue;
    }
    auto changed = changed_since_upload(*db, record_id, path, *fingerprint);
    if (!changed || changed.value()) schedule_record_upload(record_id);  // the attempt reports a failing lookup
  }
}

}  // namespace

void schedule_record_upload(std::uint32_t record_id) {
  auto mark = InFlightMark::acquire(record_id);
  if (!mark) return;  // the upload in flight goes on alone
  qv_ble_core::spawn_task(run_upload(std::move(*mark), record_id));
}

restiva::Result<void> init_db(const std::string& db_path) {
  if (auto installed = install_object_store_config(); !installed) return installed;
  if (auto opened = model::init_db(db_path); !opened) return opened;
  if (object_store_config()) schedule_pending_uploads();
  return {};
}

bool testing::record_upload_in_flight(std::uint32_t record_id) {
  InFlight& set = UPLOADS_IN_FLIGHT();
  std::lock_guard lock(set.mutex);
  return set.pending.contains(record_id);
}

asio::awaitable<restiva::Result<void>> upload_record(std::uint32_t record_id) {
  auto attempt = co_await attempt_upload(record_id);
  if (attempt) co_return restiva::Result<void>();
  log_failure(record_id, attempt.error().error, std::nullopt);
  co_return std::move(attempt).take_error().error;
}

}  // namespace restiva_sdk::upload
