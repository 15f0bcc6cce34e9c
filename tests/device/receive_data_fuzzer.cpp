// Fuzzes receive_data: the input is cut into chunks whose sizes come from the input itself and
// mixed with valid frames (some mutated by input bytes), fed to one device's parser.
#include <cstddef>
#include <cstdint>
#include <span>

#include "device/frames.hpp"
#include "proto/msg_parser.hpp"
#include "foundation/log.hpp"

namespace {

const restiva_test::Bytes& valid_frame() {
  static const auto* frame = new restiva_test::Bytes(restiva_test::reply_frame(42, "owner-id"));
  return *frame;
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
    if (control & 0x80) {  // a valid frame, optionally with one byte changed
      restiva_test::Bytes frame = valid_frame();
      if ((control & 0x40) && !input.empty()) {
        frame[input[0] % frame.size()] ^= static_cast<std::uint8_t>(control | 1);
        input = input.subspan(1);
      }
      restiva_sdk::proto::receive_data("fuzz", frame);
      continue;
    }
    const std::size_t n = std::min<std::size_t>(input.size(), (control & 0x3f) * 9 + 1);
    restiva_sdk::proto::receive_data("fuzz", input.first(n));
    input = input.subspan(n);
  }
  return 0;
}
