// The stdin loop of the test tools ("probes") that Python tests drive, and the parsers they
// share. A probe reads one request per line (a trailing '\r' dropped) and answers each with one
// or more lines, flushed at once so that a driver may wait for each answer. A malformed request
// ends the probe with status 2 after "bad input line: {line}" on standard error: the test that
// sent it is wrong, and says so loudly.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace restiva_test {

// A probe's answer to one request; none when the request is malformed.
using ProbeAnswer = std::optional<std::string>;
// The fields of a command's line after its name.
using ProbeFields = std::span<const std::string>;

// One command of a probe: a line "{name}{separator}{field}..." with exactly `fields` fields
// after the name (fields may be empty).
struct ProbeCommand {
  std::string_view name;
  std::size_t fields;
  std::function<ProbeAnswer(ProbeFields)> answer;
};

// Answers every line of standard input with `answer(line)`; returns the exit status.
inline int probe_main(const std::function<ProbeAnswer(const std::string&)>& answer) {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.ends_with('\r')) line.pop_back();
    const ProbeAnswer result = answer(line);
    if (!result) {
      std::cerr << "bad input line: " << line << std::endl;
      return 2;
    }
    std::cout << *result << std::endl;
  }
  return 0;
}

// Answers every line through the command its first field names; an unknown name or a wrong
// number of fields is malformed.
inline int probe_main(std::span<const ProbeCommand> commands, char separator) {
  return probe_main([&](const std::string& line) -> ProbeAnswer {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t at; (at = line.find(separator, start)) != std::string::npos; start = at + 1) {
      fields.push_back(line.substr(start, at - start));
    }
    fields.push_back(line.substr(start));
    for (const auto& command : commands) {
      if (command.name == fields[0] && command.fields == fields.size() - 1) {
        return command.answer(ProbeFields(fields).subspan(1));
      }
    }
    return std::nullopt;
  });
}

// Bytes from an even number of hex digits of either case; none for anything else.
inline std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view hex) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

// Lower-case hex digits, two per byte.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const auto b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// A decimal number that fills the whole text and fits `T`; none for anything else.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace restiva_test
