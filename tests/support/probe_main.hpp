// The stdin loop of the test tools ("probes") that Python tests drive, and the number parser
// they share (their hex parser is in support/hex.hpp). A probe reads one request per line (a
// trailing '\r' dropped) and answers each with one or more lines, flushed at once so that a
// driver may wait for each answer. A malformed request ends the probe with status 2 after
// "bad input line: {line}" on standard error: the test that sent it is wrong, and says so loudly.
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

#include "support/hex.hpp"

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

// A decimal number that fills the whole text and fits `T`; none for anything else.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace restiva_test
