// What a complete, CRC-checked frame decodes to: a `ParsedMessage` tagged by direction, or
// the `ProtoError` that says why it could not be decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "proto/nocturne/messages.hpp"

namespace restiva_sdk::proto {

// Index = tag: 0 App2Bt (AppBt), 1 Bt2App (BtApp), 2 App2Mcu (AppMain), 3 Mcu2App (MainApp).
using ParsedMessage = std::variant<nocturne::AppBt, nocturne::BtApp, nocturne::AppMain, nocturne::MainApp>;

// "App2Bt", "Bt2App", "App2Mcu" or "Mcu2App".
std::string_view direction_name(const ParsedMessage& message);

struct ProtoError {
  enum class Kind : std::uint8_t { InvalidSourceModule, InvalidDestinationModule, InvalidModule, DecodingError };
  Kind kind;
  std::uint8_t model_code = 0;
  std::uint8_t source = 0;
  std::uint8_t destination = 0;
  std::optional<nocturne::MessageDecodeError> decode_error;

  // InvalidSourceModule(Nocturne, 3), InvalidDestinationModule(Nocturne, 0),
  // InvalidModule(Nocturne, 2, 1), DecodingError(<the decoder's debug text>).
  std::string debug_string() const;
};

// Decodes `payload` by the frame's module bytes: source BT gives Bt2App, source MCU Mcu2App,
// any source above CES (or APP) with destination BT or MCU gives App2Bt or App2Mcu. A decoder
// failure is logged ("Decoding error for type {}: {:?}").
std::variant<ParsedMessage, ProtoError> parse_payload(std::uint8_t source, std::uint8_t destination,
                                                      std::span<const std::uint8_t> payload);

}  // namespace restiva_sdk::proto
