// Device frames: layout, CRC and assembly.
//
//   offset  size  field
//   0       4     magic "KVTQ"
//   4       1     header version, 2
//   5       1     project id: the model code (2, 7 or 15)
//   6       1     payload version, 1
//   7       2     payload length n, u16 little-endian
//   9       1     source module (0, APP, in every frame built here)
//   10      1     destination module (2 MCU, 1 BT)
//   11      1     reserved, 0
//   12      n     payload: one protocol message's encoding
//   12+n    2     CRC-16/MODBUS of bytes 0..11+n, u16 little-endian
//
// Bytes 0..6 are the header prefix by which the parser finds frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/result.hpp"

namespace restiva_sdk::proto {

inline constexpr std::size_t HEADER_PREFIX_LEN = 7;
inline constexpr std::size_t HEADER_LEN = 12;
inline constexpr std::size_t CRC_LEN = 2;
inline constexpr std::size_t MAX_PAYLOAD_LEN = 65535;
inline constexpr std::uint8_t HEADER_VERSION = 2;
inline constexpr std::uint8_t PAYLOAD_VERSION = 1;

using HeaderPrefix = std::array<std::uint8_t, HEADER_PREFIX_LEN>;

// "KVTQ", header version 2, `project_id`, payload version 1.
constexpr HeaderPrefix header_prefix(std::uint8_t project_id) {
  return {'K', 'V', 'T', 'Q', HEADER_VERSION, project_id, PAYLOAD_VERSION};
}

// CRC-16/MODBUS (reflected 0x8005, init 0xFFFF, no final XOR): "123456789" gives 0x4B37.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes);

struct FrameBuilder {
  // Logs its debug line "BuilderType: ..." when debug is enabled.
  explicit FrameBuilder(std::uint8_t project_id);

  HeaderPrefix header_prefix;
  std::uint8_t project_id;
  std::uint8_t header_version = HEADER_VERSION;
  std::uint8_t reserved = 0;
};

// The frame of `payload` for `destination_module`, or an error when the payload is longer
// than a frame's 16-bit length can say (the caller reports it).
restiva::Result<std::vector<std::uint8_t>> assemble_frame(const FrameBuilder& builder,
                                                          std::span<const std::uint8_t> payload,
                                                          std::uint8_t destination_module);

}  // namespace restiva_sdk::proto
