// Fuzzes receive_data with frames built here around the fuzzer's bytes, so that they carry a
// correct length and CRC and the fuzzer reaches the payload decoding and the message handling
// behind the CRC check. The input is a list of chunks, each led by a control byte:
//   control & 0x80  a frame: [model][source][destination][payload length, u16 LE][payload],
//                   fed in notifications of 20 + (control & 0x3f) * 8 bytes; with control & 0x40
//                   its CRC is spoilt (damaged frames and resynchronisation)
//   otherwise       (control & 0x3f) * 9 + 1 raw bytes fed as one notification
// The seeds in corpus/receive_data_fuzzer/ are devices' replies and reports in this form.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ble/dispatch.hpp"
#include "foundation/log.hpp"
#include "proto/nocturne/enums.hpp"
#include "support/frames.hpp"

namespace {

using restiva_sdk::proto::nocturne::MsgType;

constexpr std::array<MsgType, 3> MODELS{MsgType::Nocturne, MsgType::Vela, MsgType::Sonnet};
constexpr std::size_t FRAME_FIELDS = 5;  // model, source, destination, payload length

// Builds the frame the chunk at the front of `input` describes and feeds it; returns the rest.
std::span<const std::uint8_t> feed_frame(std::uint8_t control, std::span<const std::uint8_t> input) {
  if (input.size() < FRAME_FIELDS) return {};
  const auto model = static_cast<std::uint8_t>(MODELS[input[0] % MODELS.size()]);
  const std::size_t length = std::min(static_cast<std::size_t>(input[3] | input[4] << 8), input.size() - FRAME_FIELDS);
  restiva_test::Bytes frame = restiva_test::make_frame(input.subspan(FRAME_FIELDS, length), input[1], input[2], model);
  if (control & 0x40) frame.back() ^= 0x5a;
  const std::size_t notification = 20 + (control & 0x3f) * 8u;
  for (std::size_t at = 0; at < frame.size(); at += notification) {
    restiva_sdk::ble::receive_data("fuzz", std::span(frame).subspan(at, std::min(notification, frame.size() - at)));
  }
  return input.subspan(FRAME_FIELDS + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static restiva::log::CaptureSink* quiet = new restiva::log::CaptureSink(restiva::log::Level::Off);
  static bool installed = (restiva::log::set_sink(quiet), true);
  (void)installed;
  std::span<const std::uint8_t> input(data, size);
  while (!input.empty()) {
    const std::uint8_t control = input[0];
    input = input.subspan(1);
    if (control & 0x80) {
      input = feed_frame(control, input);
      continue;
    }
    const std::size_t n = std::min<std::size_t>(input.size(), (control & 0x3f) * 9 + 1);
    restiva_sdk::ble::receive_data("fuzz", input.first(n));
    input = input.subspan(n);
  }
  return 0;
}
