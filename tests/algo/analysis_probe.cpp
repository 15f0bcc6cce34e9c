// Test tool: analyses SleepRecords given on stdin and prints the gist of each report.
//
// Input, one per line:  the hex of one encoded SleepRecord (may be empty: the default record).
// Output, one per line: a compact JSON object
//   {"rejected":false,"begin_offset":0,"end_offset":60,"start_ms":..,"end_ms":..,"epoch_seconds":30,
//    "onset_epoch":null,"onset_offset":null,"stages":[2,2,2],"ces_pairs":0,"heat_pairs":0,
//    "posture_changes":0,"head_rotation_changes":0,"music_runs":0,"solution_runs":0}
// where "stages" are the voted stage codes per epoch and each timeline shows its size (the
// number of entries of a map, the number of values of a pair list); or {"error":"<text>"}
// when the line is no hex or no record.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "algo/sleep_analysis.hpp"
#include "support/hex.hpp"
#include "support/probe_main.hpp"

namespace algo = restiva_sdk::algo;

namespace {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

template <class T> std::string json_optional(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : "null";
}

std::string probe(const std::string& line) {
  const auto bytes = restiva_test::parse_hex(line);
  if (!bytes) return fmt::format("{{\"error\":{}}}", json_string("invalid hex"));
  auto decoded = restiva_sdk::proto::nocturne::decode_sleep_record(*bytes);
  if (!decoded) return fmt::format("{{\"error\":{}}}", json_string(decoded.error().to_string()));
  const algo::SleepReport r = algo::analyze_shared_record(std::move(decoded).value());
  std::vector<unsigned> stages(r.epoch_stages.begin(), r.epoch_stages.end());
  return fmt::format(
      "{{\"rejected\":{},\"begin_offset\":{},\"end_offset\":{},\"start_ms\":{},\"end_ms\":{},\"epoch_seconds\":{},"
      "\"onset_epoch\":{},\"onset_offset\":{},\"stages\":[{}],\"ces_pairs\":{},\"heat_pairs\":{},"
      "\"posture_changes\":{},\"head_rotation_changes\":{},\"music_runs\":{},\"solution_runs\":{}}}",
      r.rejected, r.begin_offset, r.end_offset, r.start_ms, r.end_ms, r.epoch_seconds, json_optional(r.onset_epoch),
      json_optional(r.onset_offset), fmt::join(stages, ","), r.ces_pairs.size(), r.heat_pairs.size(),
      r.posture_changes.size(), r.head_rotation_changes.size(), r.music_runs.size(), r.solution_runs.size());
}

}  // namespace

int main() { return restiva_test::probe_main(probe); }
