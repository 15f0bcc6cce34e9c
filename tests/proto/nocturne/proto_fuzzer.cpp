// Fuzzer over the five decoders. The first byte picks the message type, the rest is its input.
// What decodes must re-encode to bytes that decode again to the same encoding, and its JSON
// view must render, the same both times, or fail with "Invalid variant".
#include <cstdlib>
#include <span>
#include <string_view>

#include "proto/nocturne/json.hpp"

namespace nocturne = restiva_sdk::proto::nocturne;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

template <class M>
void round_trip(std::span<const std::uint8_t> input) {
  const auto first = nocturne::decode<M>(input);
  if (!first) {
    check(!first.error().to_string().empty() && !first.error().debug_string().empty());
    return;
  }
  const auto bytes = nocturne::encode(*first);
  check(bytes.size() == nocturne::encoded_len(*first));
  const auto second = nocturne::decode<M>(bytes);
  check(second.ok());
  check(nocturne::encode(*second) == bytes);

  const auto json = nocturne::to_json(*first);
  const auto again = nocturne::to_json(*second);
  check(json.ok() == again.ok());
  if (json.ok()) {
    check(*json == *again);
  } else {
    check(std::string_view(json.error().message).starts_with("Invalid variant "));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: round_trip<nocturne::AppMain>(input); break;
    case 1: round_trip<nocturne::MainApp>(input); break;
    case 2: round_trip<nocturne::AppBt>(input); break;
    case 3: round_trip<nocturne::BtApp>(input); break;
    default: round_trip<nocturne::SleepRecord>(input); break;
  }
  return 0;
}
