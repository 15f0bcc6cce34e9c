// Test tool: decodes protocol messages given on stdin and shows what the codec makes of them.
//
// Input, one per line:  TYPE HEX   (TYPE: AppMain, MainApp, AppBt, BtApp or SleepRecord; HEX may be empty)
// Output, one per line: OK <hex of the re-encoding> <compact JSON, empty when the view fails>
//                   or  ERR <text rendering of the decode error>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "proto/nocturne/json.hpp"

namespace nocturne = restiva_sdk::proto::nocturne;

namespace {

std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value;
    if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (const auto b : bytes) {
    text += HEX[b >> 4];
    text += HEX[b & 15];
  }
  return text;
}

template <class M>
std::string probe(const std::vector<std::uint8_t>& bytes) {
  auto decoded = nocturne::decode<M>(bytes);
  if (!decoded) return "ERR " + decoded.error().to_string();
  auto json = nocturne::to_json(*decoded);
  return "OK " + to_hex(nocturne::encode(*decoded)) + " " + (json ? *json : std::string());
}

std::optional<std::string> run(const std::string& type, const std::vector<std::uint8_t>& bytes) {
  if (type == "AppMain") return probe<nocturne::AppMain>(bytes);
  if (type == "MainApp") return probe<nocturne::MainApp>(bytes);
  if (type == "AppBt") return probe<nocturne::AppBt>(bytes);
  if (type == "BtApp") return probe<nocturne::BtApp>(bytes);
  if (type == "SleepRecord") return probe<nocturne::SleepRecord>(bytes);
  return std::nullopt;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string type = line.substr(0, space);
    const auto bytes = parse_hex(space == std::string::npos ? std::string() : line.substr(space + 1));
    const auto result = bytes ? run(type, *bytes) : std::nullopt;
    if (!result) {
      std::cerr << "bad input line: " << line << '\n';
      return 2;
    }
    std::cout << *result << '\n';
  }
  return 0;
}
