/*
 * Builds the name an uploaded record is stored under and the form of it that goes into a URL. A
 * timestamp becomes a short local-time tag, the tag joins the record's id and owner in a key, and
 * the key is then percent-encoded segment by segment. The functions share no mutable state of
 * their own, but the tag depends on the process's time zone.
 */
#include "upload/object_name.hpp"

#include <time.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace restiva_sdk::upload {
namespace {

constexpr std::string_view KEY_ROOT = "nocturne/records/partner";
// The last second whose day number fits a signed 32-bit count, and the calendar's last year.
constexpr std::int64_t LAST_TAGGED_SECOND = 185542587187199;
constexpr int LAST_TAGGED_YEAR = 262142;

}  // namespace

std::string time_tag(std::uint64_t begin_event_timestamp) {
  static constexpr std::string_view FALLBACK = "00-00_00-00";
  // A value of 2^63 or more turns negative in the cast, so it is clamped to 0 and tagged as the
  // epoch, not with the fallback.
  const std::int64_t seconds = std::max<std::int64_t>(0, static_cast<std::int64_t>(begin_event_timestamp));
  if (seconds > LAST_TAGGED_SECOND) return std::string(FALLBACK);
  ::tzset();  // follow a changed TZ
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr || local.tm_year + 1900 > LAST_TAGGED_YEAR) return std::string(FALLBACK);
  return fmt::format("{:02}-{:02}_{:02}-{:02}", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

std::string object_key(const proto::nocturne::SleepRecord& record, std::uint32_t record_id, std::string_view tag,
                       std::string_view user_agent, int anonymous_number) {
  std::string prefix;
  std::string name = fmt::format("{}_{}_{}", record_id, tag, user_agent);
  if (!record.sn.empty()) {
    // Slashes inside sn stay and add path segments; trailing ones are stripped below, so "A1/"
    // ends the prefix in "/A1".
    prefix = fmt::format("{}/{}", KEY_ROOT, record.sn);
  } else if (!record.actived_uid.empty()) {
    prefix = fmt::format("{}/uid_{}", KEY_ROOT, record.actived_uid);
  } else if (record.actived_user_id != 0) {
    prefix = fmt::format("{}/user_{}", KEY_ROOT, record.actived_user_id);
  } else {
    prefix = fmt::format("{}/anonymous", KEY_ROOT);
    name = fmt::format("{}_{}_anonymous_{}", record_id, tag, anonymous_number);
  }
  while (prefix.ends_with('/')) prefix.pop_back();
  return fmt::format("{}/{}.dat", prefix, name);
}

std::string encode_object_key(std::string_view key) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size() * 3);
  std::size_t segment_start = 0;
  // Runs one step past the end so that the last segment is flushed too, without a slash after it.
  for (std::size_t i = 0; i <= key.size(); ++i) {
    if (i < key.size() && key[i] != '/') continue;
    const std::string_view segment = key.substr(segment_start, i - segment_start);
    const bool dots_only = segment == "." || segment == "..";
    for (const char c : segment) {
      // Unsigned, since a negative char would index outside HEX: 0xE9 gives "%E9".
      const auto byte = static_cast<unsigned char>(c);
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '~' || (c == '.' && !dots_only);
      if (plain) {
        out.push_back(c);
      } else {
        out.push_back('%');
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0xf]);
      }
    }
    if (i < key.size()) out.push_back('/');
    segment_start = i + 1;
  }
  return out;
}

}  // namespace restiva_sdk::upload
