// Helpers shared by the codec tests: hex conversion and a one-line outcome of a decode.
#pragma once

#include <cctype>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/nocturne/messages.hpp"

namespace proto_test {

// "08 01 3a" (blanks ignored) -> bytes.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (const char c : hex) {
    if (c == ' ') continue;
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  return bytes;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (const auto b : bytes) {
    if (!text.empty()) text += ' ';
    text += HEX[b >> 4];
    text += HEX[b & 15];
  }
  return text;
}

// "OK <re-encoding as spaced hex>" or "ERR <text rendering of the error>".
template <class M>
std::string outcome(std::span<const std::uint8_t> bytes) {
  const auto decoded = restiva_sdk::proto::nocturne::decode<M>(bytes);
  if (!decoded) return "ERR " + decoded.error().to_string();
  return "OK " + to_hex(restiva_sdk::proto::nocturne::encode(*decoded));
}

// The same for a message type given by its schema name.
inline std::string outcome(std::string_view type, std::span<const std::uint8_t> bytes) {
  namespace n = restiva_sdk::proto::nocturne;
  if (type == "AppMain") return outcome<n::AppMain>(bytes);
  if (type == "MainApp") return outcome<n::MainApp>(bytes);
  if (type == "AppBt") return outcome<n::AppBt>(bytes);
  if (type == "BtApp") return outcome<n::BtApp>(bytes);
  if (type == "SleepRecord") return outcome<n::SleepRecord>(bytes);
  return "unknown type";
}

}  // namespace proto_test
