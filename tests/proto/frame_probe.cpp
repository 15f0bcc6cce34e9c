// Test tool: our device frames, built and parsed by the SDK's own road, for tests that check
// them against an independent peer. One command per line on stdin:
//
//   CRC <hex>                     -> the CRC-16/MODBUS of the bytes, four upper-case hex digits
//   MCU <model code> <hex>        -> OK <frame hex> | ERR <text>: the AppMain payload decoded by
//                                    our codec and framed by app_to_mcu
//   BT <model code> <hex>         -> the same for an AppBt payload and app_to_bt
//   MODEL <device id> <code>      -> OK: the device's model code, as once it is identified; its
//                                    parser, created on its first FEED, looks for that code
//   FEED <device id> <hex>        -> the bytes fed to the device's parser; one line per decoded
//                                    message, "<direction> <msg_id> <JSON view, empty when it fails>",
//                                    then END
//
// app_to_mcu and app_to_bt frame the msg_id that the request carries (only the fixed request
// builders draw one from MSG_ID_COUNTER), so the frame of a given payload is deterministic.
// A malformed command line ends the tool with status 2. Log records go to standard error.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "proto/nocturne/enums.hpp"
#include "proto/nocturne/json.hpp"
#include "proto/requests.hpp"

namespace proto = restiva_sdk::proto;
namespace nocturne = restiva_sdk::proto::nocturne;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> parse_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  Bytes bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char* first = hex.data() + 2 * i;
    if (std::from_chars(first, first + 2, bytes[i], 16).ptr != first + 2) return std::nullopt;
  }
  return bytes;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(2 * bytes.size());
  for (const auto b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

std::optional<std::uint8_t> parse_model_code(const std::string& text) {
  std::uint8_t code;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return code;
}

// Decodes the payload with `decode` and frames it with `frame`.
template <class Decode, class FrameFn>
std::string build(const Bytes& payload, std::uint8_t model_code, Decode decode, FrameFn frame) {
  auto request = decode(payload);
  if (!request) return "ERR " + request.error().to_string();
  auto framed = frame(request.value(), model_code);
  if (!framed.ok()) return "ERR " + framed.error().message;
  return "OK " + to_hex(framed.value().bytes);
}

// The decoded messages of the FEED being run, one line each.
std::string& feed_output() {
  static std::string out;
  return out;
}

void show(const std::string&, const proto::ParsedMessage& message) {
  std::visit(
      [&message](const auto& m) {
        auto json = nocturne::to_json(m);
        feed_output() += fmt::format("{} {} {}\n", proto::direction_name(message), m.msg_id, json.ok() ? json.value() : "");
      },
      message);
}

// Each device's model code (MODEL) and its parser, made on its first FEED for the model code it
// had then, as the device session makes them.
std::map<std::string, std::uint8_t> MODELS;
std::map<std::string, proto::FrameParser> PARSERS;

std::string feed(const std::string& device_id, const Bytes& data) {
  auto parser = PARSERS.find(device_id);
  if (parser == PARSERS.end()) {
    const auto model = MODELS.find(device_id);
    const std::uint8_t code = model == MODELS.end() ? nocturne::DEFAULT_DEVICE_TYPE : model->second;
    parser = PARSERS.try_emplace(device_id, device_id, code, &show).first;
  }
  feed_output().clear();
  parser->second.receive(data);
  return feed_output() + "END";
}

std::optional<std::string> run(const std::string& line) {
  std::istringstream in(line);
  std::string command, argument, value, surplus;
  in >> command;
  if (command != "CRC") in >> argument;
  in >> value >> surplus;
  if (!surplus.empty()) return std::nullopt;
  if (command == "MODEL") {
    const auto code = parse_model_code(value);
    if (argument.empty() || !code) return std::nullopt;
    MODELS[argument] = *code;
    return "OK";
  }
  const auto bytes = parse_hex(value);
  if (!bytes) return std::nullopt;
  if (command == "CRC") return fmt::format("{:04X}", proto::crc16_modbus(*bytes));
  if (command == "FEED" && !argument.empty()) return feed(argument, *bytes);
  const auto model_code = parse_model_code(argument);
  if (!model_code) return std::nullopt;
  if (command == "MCU") return build(*bytes, *model_code, nocturne::decode_app_main, proto::app_to_mcu);
  if (command == "BT") return build(*bytes, *model_code, nocturne::decode_app_bt, proto::app_to_bt);
  return std::nullopt;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto result = run(line);
    if (!result) {
      std::cerr << "bad input line: " << line << '\n';
      return 2;
    }
    std::cout << *result << '\n';
  }
  return 0;
}
