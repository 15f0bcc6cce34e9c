// Upload of record files to the object store.
//
// `schedule_record_upload` runs at most one upload task per record id; a schedule that arrives
// while that task runs makes it upload once more when it ends, so the last saved version of a
// record is always sent. The upload of "examples/records/{id}.dat":
//   1. read and decode the record; fingerprint the file;
//   2. stop when `oss_uploads` holds this fingerprint for the file already;
//   3. key "nocturne/records/partner/{owner}/{id}_{MM-DD_hh-mm}_{USER_AGENT}.dat", where owner is
//      `sn`, "uid_{actived_uid}" or "user_{actived_user_id}" (first one set), or for an anonymous
//      record "nocturne/records/partner/anonymous/{id}_{MM-DD_hh-mm}_anonymous_{1000..9998}.dat";
//   4. PUT the file (above 20480 bytes: a one-entry ZIP archive of it, "application/zip") to
//      "https://{bucket}.{endpoint host}/{percent-encoded key}", signed with the unencoded key;
//   5. on a 2xx status, store the key and the fingerprint of step 1 in `oss_uploads`.
// File, SQLite and network work run on the blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "proto/nocturne/messages.hpp"
#include "utils/result.hpp"

namespace restiva_sdk::upload {

// Starts the upload of the record file of `record_id` unless one is running; returns at once.
void schedule_record_upload(std::uint32_t record_id);

// Whether an upload task of `record_id` is scheduled or running.
bool record_upload_in_flight(std::uint32_t record_id);

// One upload attempt of the record file of `record_id`, run on the blocking pool.
asio::awaitable<restiva::Result<void>> upload_record(std::uint32_t record_id);

// "%m-%d_%H-%M" of the local time of `begin_event_timestamp` (seconds since the epoch), or
// "00-00_00-00" beyond the calendar.
std::string time_tag(std::uint64_t begin_event_timestamp);

// The object key of a record (see above); `anonymous_number` is used for anonymous records only.
std::string object_key(const proto::nocturne::SleepRecord& record, std::uint32_t record_id, std::string_view tag,
                       std::string_view user_agent, int anonymous_number);

// The key as a URL path: every byte but letters, digits, '-', '_', '.', '~' and '/' as %XX, and
// the dots of a "." or ".." segment too, so no byte of the key can change the request's target.
std::string encode_object_key(std::string_view key);

}  // namespace restiva_sdk::upload
