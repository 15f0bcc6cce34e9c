/*
 * Turns a frame's payload into a typed message, choosing the type from the two module bytes before
 * any payload byte is read. The source byte decides first, and the destination counts only when
 * the source is not a device module. parse_payload makes that choice and decode_as runs the
 * schema-driven decoder; both report failure as a ProtoError value in the variant's second
 * alternative. Nothing is kept between calls.
 */
#include "proto/enums.hpp"

#include <array>

#include "foundation/log.hpp"
#include "proto/nocturne/enums.hpp"

namespace restiva_sdk::proto {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::proto::enums"};

using nocturne::DEFAULT_DEVICE_TYPE;
using nocturne::msg_type_name;

constexpr std::uint8_t BT = static_cast<std::uint8_t>(nocturne::NocturneModuleId::BT);
constexpr std::uint8_t MCU = static_cast<std::uint8_t>(nocturne::NocturneModuleId::MCU);
constexpr std::uint8_t CES = static_cast<std::uint8_t>(nocturne::NocturneModuleId::CES);

// The range test relies on BT, MCU and CES being consecutive codes, 1 to 3. APP (0) and codes from
// 4 up fall outside it.
bool is_device_module(std::uint8_t code) { return code >= BT && code <= CES; }

// Decodes straight into the outcome: the message types are large, so no copy or move of one.
template <class M>
std::variant<ParsedMessage, ProtoError> decode_as(std::string_view type_name, std::span<const std::uint8_t> payload) {
  std::variant<ParsedMessage, ProtoError> outcome(std::in_place_index<0>, std::in_place_type<M>);
  if (auto error = nocturne::merge_message(M::schema(), &std::get<M>(std::get<0>(outcome)), payload)) {
    LOG.error("Decoding error for type {}: {}", type_name, restiva::log::decimal_bytes(payload));
    // emplace destroys the partly merged message, so a failed decode hands out the error alone.
    outcome.template emplace<1>(ProtoError{.kind = ProtoError::Kind::DecodingError, .decode_error = std::move(*error)});
  }
  return outcome;
}

}  // namespace

std::string_view direction_name(const ParsedMessage& message) {
  static constexpr std::array<std::string_view, 4> NAMES{"App2Bt", "Bt2App", "App2Mcu", "Mcu2App"};
  // The names follow the order of the variant's alternatives, so a change of order there needs the
  // same change here.
  return NAMES[message.index()];
}

std::string ProtoError::debug_string() const {
  switch (kind) {
    case Kind::InvalidSourceModule: return fmt::format("InvalidSourceModule({}, {})", msg_type_name(model_code), source);
    case Kind::InvalidDestinationModule:
      return fmt::format("InvalidDestinationModule({}, {})", msg_type_name(model_code), destination);
    case Kind::InvalidModule:
      return fmt::format("InvalidModule({}, {}, {})", msg_type_name(model_code), source, destination);
    case Kind::DecodingError: return fmt::format("DecodingError({})", decode_error ? decode_error->debug_string() : "");
  }
  return {};
}

std::variant<ParsedMessage, ProtoError> parse_payload(std::uint8_t source, std::uint8_t destination,
                                                      std::span<const std::uint8_t> payload) {
  using namespace nocturne;
  using Kind = ProtoError::Kind;
  // Has to precede the single-module tests: source 2 with destination 1 would otherwise pass as a
  // MainApp on its source alone.
  if (is_device_module(source) && is_device_module(destination)) {
    // The header's project id is not a parameter, so errors carry the default model code and print
    // "Nocturne" whatever model sent the frame.
    return ProtoError{.kind = Kind::InvalidModule, .model_code = DEFAULT_DEVICE_TYPE, .source = source, .destination = destination};
  }
  if (source == BT) return decode_as<BtApp>("proto::nocturne::BtApp", payload);
  if (source == MCU) return decode_as<MainApp>("proto::nocturne::MainApp", payload);
  if (source == CES) return ProtoError{.kind = Kind::InvalidSourceModule, .model_code = DEFAULT_DEVICE_TYPE, .source = source};
  // Reached with source 0 or a source above 3; destination 0, 3 or higher then falls through to
  // the error.
  if (destination == BT) return decode_as<AppBt>("proto::nocturne::AppBt", payload);
  if (destination == MCU) return decode_as<AppMain>("proto::nocturne::AppMain", payload);
  return ProtoError{.kind = Kind::InvalidDestinationModule, .model_code = DEFAULT_DEVICE_TYPE, .destination = destination};
}

}  // namespace restiva_sdk::proto
