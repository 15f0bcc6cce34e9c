#include "upload/oss.hpp"

#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

#include "foundation/async_semaphore.hpp"
#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
#include "model/sleep_record.hpp"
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

// UPLOADS_IN_FLIGHT: the record ids whose upload task is scheduled or running, each with
// whether the record was scheduled again meanwhile (the task then makes one more attempt).
struct InFlight {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, bool> again;
};

InFlight& UPLOADS_IN_FLIGHT() {
  static InFlight* set = new InFlight;
  return *set;
}

// Held by the task of one record id; releasing it removes the id from UPLOADS_IN_FLIGHT.
class InFlightMark {
 public:
  // A mark when the id was free; none while an upload of it is scheduled or running, which is
  // then asked to run once more.
  static std::optional<InFlightMark> acquire(std::uint32_t id) {
    InFlight& set = UPLOADS_IN_FLIGHT();
    std::lock_guard lock(set.mutex);
    auto [entry, added] = set.again.try_emplace(id, false);
    if (added) return InFlightMark(id);
    entry->second = true;
    return std::nullopt;
  }

  // Whether the record was scheduled again since the current attempt began: then the mark is
  // kept for one more attempt, else released. Both under the lock, so that a schedule either comes
  // before and is seen here, or after and starts a new task.
  bool keep_for_again() {
    InFlight& set = UPLOADS_IN_FLIGHT();
    std::lock_guard lock(set.mutex);
    auto entry = set.again.find(*id_);
    if (std::exchange(entry->second, false)) return true;
    set.again.erase(entry);
    id_.reset();
    return false;
  }

  InFlightMark(InFlightMark&& other) noexcept : id_(std::exchange(other.id_, std::nullopt)) {}
  InFlightMark& operator=(InFlightMark&&) = delete;
  ~InFlightMark() {
    if (!id_) return;
    InFlight& set = UPLOADS_IN_FLIGHT();
    std::lock_guard lock(set.mutex);
    set.again.erase(*id_);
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

// The task of one record id: holds its mark from its start to its end, whatever happens. A save
// during an attempt may come after the attempt has read the file: the task then runs again,
// which sends the newer file (or finds it sent already).
asio::awaitable<void> run_upload(InFlightMark mark, std::uint32_t record_id) {
  do {
    // Without settings records are kept locally only; init_db has said so.
    if (!object_store_config()) co_return;
    (void)co_await upload_record(record_id);  // a failure is logged there; the next save retries
  } while (mark.keep_for_again());
}

// The archive path: the record path with its extension replaced by "zip".
std::string archive_path(std::string_view path) {
  return fmt::format("{}.zip", path.substr(0, path.rfind('.')));
}

int anonymous_number() {
  thread_local std::mt19937 random{std::random_device{}()};
  return std::uniform_int_distribution<int>(1000, 9998)(random);
}

// Deletes the file when the scope ends, whatever happened; a failed deletion is ignored.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

// Whether the newest upload of this file of the record holds another fingerprint, or none.
restiva::Result<bool> changed_since_upload(std::uint32_t record_id, const std::string& path,
                                           const Fingerprint& fingerprint) {
  auto db = model::open_db_connection();
  if (!db) return std::move(db).take_error();
  auto stmt = db->prepare(SELECT_UPLOAD_SQL);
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
// archive of it (written next to the record file and deleted once read).
restiva::Result<Body> make_body(const std::string& path, std::string content) {
  if (content.size() <= COMPRESSION_THRESHOLD) return Body{std::move(content), "application/octet-stream"};
  const std::string archive = archive_path(path);
  const std::string entry = path.substr(path.rfind('/') + 1);
  if (auto zipped = zip_record_content(archive, entry, content); !zipped) return std::move(zipped).take_error();
  LOG.info("Compressed {} to {}", path, archive);
  RemoveOnExit remove(archive);  // the PUT sends the bytes read here
  auto bytes = read_whole_file(archive);
  if (!bytes) return std::move(bytes).take_error();
  return Body{std::move(bytes).value(), "application/zip"};
}

restiva::Result<void> put_object(const ObjectStoreConfig& config, const std::string& key, const Body& body) {
  OpenSslScope openssl;  // the signature and the request
  if (!openssl) return restiva::Error{EXITING_TEXT};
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
  if (!response) return std::move(response).take_error();
  if (response->status < 200 || response->status > 299) {
    return restiva::make_error("OSS upload failed: {} {} - {}", response->status, reason_phrase(response->status),
                               quoted_body(*response, signature));
  }
  return {};
}

// The whole upload attempt; blocking.
restiva::Result<void> upload_record_now(std::uint32_t record_id) {
  const std::string path = model::record_file_path(record_id);
  // The record, its fingerprint and the body all come from one version of the file: a newer
  // version saved meanwhile differs from the fingerprint stored below and is sent by the next
  // attempt, and one sent already is never sent again.
  auto snapshot = read_record_snapshot(path);
  if (!snapshot) return std::move(snapshot).take_error();
  const std::string& content = snapshot->content;
  const Fingerprint& fingerprint = snapshot->fingerprint;
  auto record = proto::nocturne::decode_sleep_record(
      {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  if (!record) return restiva::Error{record.error().to_string()};

  auto changed = changed_since_upload(record_id, path, fingerprint);
  if (!changed) return std::move(changed).take_error();
  if (!changed.value()) return {};  // unchanged since its last upload

  const std::string key = object_key(*record, record_id, time_tag(record->begin_event_timestamp), user_agent(),
                                     anonymous_number());
  auto config = object_store_config();
  if (!config) return restiva::Error{"OSS uploader not initialized"};

  auto body = make_body(path, std::move(snapshot->content));
  if (!body) return std::move(body).take_error();
  if (auto sent = put_object(*config, key, *body); !sent) return sent;

  auto db = model::open_db_connection();
  if (!db) return std::move(db).take_error();
  return db->run(INSERT_UPLOAD_SQL, record_id, std::string_view(path), fingerprint.size, fingerprint.mtime,
                 std::string_view(fingerprint.text), std::string_view(key));
}

}  // namespace

void schedule_record_upload(std::uint32_t record_id) {
  auto mark = InFlightMark::acquire(record_id);
  if (!mark) return;  // the upload in flight goes on alone
  qv_ble_core::spawn_task(run_upload(std::move(*mark), record_id));
}

restiva::Result<void> init_db(const std::string& db_path) {
  if (auto installed = install_object_store_config(); !installed) return installed;
  return model::init_db(db_path);
}

bool testing::record_upload_in_flight(std::uint32_t record_id) {
  InFlight& set = UPLOADS_IN_FLIGHT();
  std::lock_guard lock(set.mutex);
  return set.again.contains(record_id);
}

asio::awaitable<restiva::Result<void>> upload_record(std::uint32_t record_id) {
  // The slot goes with the attempt: a task dropped while its attempt runs frees the slot only
  // once the attempt has ended.
  auto slot = co_await UPLOAD_SLOTS().acquire();
  auto attempt = [record_id, slot = std::move(slot)] { return upload_record_now(record_id); };
  auto outcome = co_await qv_ble_core::spawn_blocking_task(std::move(attempt));
  restiva::Result<void> result = outcome ? std::move(outcome).value() : std::move(outcome).take_error();
  if (!result) LOG.warn("Failed to upload {}: {}", model::record_file_path(record_id), result.error().message);
  co_return result;
}

}  // namespace restiva_sdk::upload
