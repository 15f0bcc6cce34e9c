// Test tool: our device frames, built and parsed by the SDK's own code, for tests that check
// them against an independent peer. One command per line on stdin:
//
//   CRC <hex>                     -> the CRC-16/MODBUS of the bytes, four upper-case hex digits
//   MCU <model code> <hex>        -> OK <frame hex> | ERR <text>: the AppMain payload decoded by
//                                    our codec and framed by app_to_mcu
//   BT <model code> <hex>         -> the same for an AppBt payload and app_to_bt
//   MODEL <device id> <code>      -> OK: the device's model code, as once it is identified; its
//                                    parser, created on its first FEED, looks for that code
//   FEED <device id> <hex>        -> the bytes fed to the device's parser; one line per decoded
//                                    message, "<direction> <msg_id> <JSON view, empty when it
//                                    fails>", then END
//
// app_to_mcu and app_to_bt frame the msg_id that the request carries (only the fixed request
// builders draw one from MSG_ID_COUNTER), so the frame of a given payload is deterministic.
// A malformed command line ends the tool with status 2. Log records go to standard error.
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "proto/nocturne/enums.hpp"
#include "proto/nocturne/json.hpp"
#include "proto/requests.hpp"
#include "support/hex.hpp"
#include "support/probe_main.hpp"

namespace proto = restiva_sdk::proto;
namespace nocturne = restiva_sdk::proto::nocturne;

namespace {

using restiva_test::parse_hex;
using restiva_test::parse_number;
using restiva_test::ProbeAnswer;
using restiva_test::ProbeFields;

// MCU and BT: decodes the payload (fields: model code, hex) with `decode` and frames it with `frame`.
template <class Decode, class FrameFn>
ProbeAnswer build(ProbeFields fields, Decode decode, FrameFn frame) {
  const auto model_code = parse_number<std::uint8_t>(fields[0]);
  const auto payload = parse_hex(fields[1]);
  if (!model_code || !payload) return std::nullopt;
  auto request = decode(*payload);
  if (!request) return "ERR " + request.error().to_string();
  auto framed = frame(request.value(), *model_code);
  if (!framed.ok()) return "ERR " + framed.error().message;
  return "OK " + restiva_test::to_hex(framed.value().bytes);
}

ProbeAnswer crc(ProbeFields fields) {
  const auto bytes = parse_hex(fields[0]);
  if (!bytes) return std::nullopt;
  return fmt::format("{:04X}", proto::crc16_modbus(*bytes));
}

// Each device's model code (MODEL) and its parser, made on its first FEED for the model code it
// had then, as the device session makes them.
std::map<std::string, std::uint8_t> MODELS;
std::map<std::string, proto::FrameParser> PARSERS;

ProbeAnswer model(ProbeFields fields) {
  const auto code = parse_number<std::uint8_t>(fields[1]);
  if (fields[0].empty() || !code) return std::nullopt;
  MODELS[fields[0]] = *code;
  return "OK";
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

ProbeAnswer feed(ProbeFields fields) {
  const std::string& device_id = fields[0];
  const auto data = parse_hex(fields[1]);
  if (device_id.empty() || !data) return std::nullopt;
  auto parser = PARSERS.find(device_id);
  if (parser == PARSERS.end()) {
    const auto model = MODELS.find(device_id);
    const std::uint8_t code = model == MODELS.end() ? nocturne::DEFAULT_DEVICE_TYPE : model->second;
    parser = PARSERS.try_emplace(device_id, device_id, code, &show).first;
  }
  feed_output().clear();
  parser->second.receive(*data);
  return feed_output() + "END";
}

const restiva_test::ProbeCommand kCommands[] = {
    {"CRC", 1, crc},
    {"MCU", 2, [](ProbeFields f) { return build(f, nocturne::decode_app_main, proto::app_to_mcu); }},
    {"BT", 2, [](ProbeFields f) { return build(f, nocturne::decode_app_bt, proto::app_to_bt); }},
    {"MODEL", 2, model},
    {"FEED", 2, feed},
};

}  // namespace

int main() { return restiva_test::probe_main(kCommands, ' '); }
