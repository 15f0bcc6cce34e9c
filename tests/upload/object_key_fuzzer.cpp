// Fuzzer: any record that decodes gives an object key whose URL path decodes back to the key,
// holds only unreserved bytes, '/' and %XX escapes, and has no "." or ".." segment that a
// server or client could fold into another path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/nocturne/messages.hpp"
#include "upload/object_name.hpp"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void check(std::string_view key, std::string_view path) {
  std::string decoded;
  std::size_t segment_start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size()) std::abort();
      const int high = hex_value(path[i + 1]);
      const int low = hex_value(path[i + 2]);
      if (high < 0 || low < 0) std::abort();
      decoded.push_back(static_cast<char>(high * 16 + low));
      i += 2;
      continue;
    }
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.' || c == '~' || c == '/';
    if (!allowed) std::abort();
    if (c == '/') {
      const std::string_view segment = path.substr(segment_start, i - segment_start);
      if (segment == "." || segment == "..") std::abort();
      segment_start = i + 1;
    }
    decoded.push_back(c);
  }
  const std::string_view last = path.substr(segment_start);
  if (last == "." || last == ".." || decoded != key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The raw bytes as a key, and the key of any record they decode to.
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  check(raw, restiva_sdk::upload::encode_object_key(raw));
  auto record = restiva_sdk::proto::nocturne::decode_sleep_record({data, size});
  if (!record) return 0;
  const std::string key = restiva_sdk::upload::object_key(*record, record->begin_timestamp, "01-01_00-00",
                                                          "RestivaSDK_0.6.0 (Linux 6.1; x86_64) host", 1000);
  check(key, restiva_sdk::upload::encode_object_key(key));
  return 0;
}
