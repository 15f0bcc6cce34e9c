// Object names of record uploads.
//
// Key: "nocturne/records/partner/{owner}/{id}_{MM-DD_hh-mm}_{USER_AGENT}.dat", where owner is
// `sn`, "uid_{actived_uid}" or "user_{actived_user_id}" (the first one set), or for an anonymous
// record "nocturne/records/partner/anonymous/{id}_{MM-DD_hh-mm}_anonymous_{1000..9998}.dat".
// The key is signed and stored as it is; the request path is its percent-encoded form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/nocturne/messages.hpp"

namespace restiva_sdk::upload {

// "%m-%d_%H-%M" of the local time of `begin_event_timestamp` (seconds since the epoch), or
// "00-00_00-00" beyond the calendar.
std::string time_tag(std::uint64_t begin_event_timestamp);

// The object key of a record; `anonymous_number` is used for anonymous records only.
std::string object_key(const proto::nocturne::SleepRecord& record, std::uint32_t record_id, std::string_view tag,
                       std::string_view user_agent, int anonymous_number);

// The key as a URL path: every byte but letters, digits, '-', '_', '.', '~' and '/' as %XX, and
// the dots of a "." or ".." segment too, so no byte of the key can change the request's target.
std::string encode_object_key(std::string_view key);

}  // namespace restiva_sdk::upload
