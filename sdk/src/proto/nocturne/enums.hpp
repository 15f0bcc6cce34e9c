// The code sets of the device frame header: the model code (`MsgType`), which is also the
// frame's project id, and the module codes of its source and destination bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace restiva_sdk::proto::nocturne {

enum class MsgType : std::uint8_t { Nocturne = 2, Vela = 7, Sonnet = 15 };

// The model code of a device whose model is not known.
inline constexpr std::uint8_t DEFAULT_DEVICE_TYPE = static_cast<std::uint8_t>(MsgType::Nocturne);

// "Nocturne" for 2, "Vela" for 7, "Sonnet" for every other code.
constexpr std::string_view msg_type_name(std::uint8_t code) {
  switch (code) {
    case static_cast<std::uint8_t>(MsgType::Nocturne): return "Nocturne";
    case static_cast<std::uint8_t>(MsgType::Vela): return "Vela";
    default: return "Sonnet";
  }
}

// Whether `code` is one of the three model codes (2, 7, 15).
constexpr bool is_msg_type(std::uint8_t code) {
  return code == static_cast<std::uint8_t>(MsgType::Nocturne) || code == static_cast<std::uint8_t>(MsgType::Vela) ||
         code == static_cast<std::uint8_t>(MsgType::Sonnet);
}

enum class NocturneModuleId : std::uint8_t { APP = 0, BT = 1, MCU = 2, CES = 3 };

}  // namespace restiva_sdk::proto::nocturne
