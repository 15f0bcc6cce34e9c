/*
 * Builds outgoing device frames and computes the checksum that the parser also uses on incoming
 * ones. A FrameBuilder fixes the seven prefix bytes once; assemble_frame appends length, modules,
 * reserved byte and payload, and takes the CRC last because it covers all of them. The CRC tables
 * are computed at compile time and only read afterwards.
 */
#include "proto/msg_builder.hpp"

#include "foundation/log.hpp"
#include "proto/nocturne/enums.hpp"

namespace restiva_sdk::proto {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::proto::msg_builder"};

// Slicing-by-8 tables of the reflected polynomial 0xA001: TABLES[0] is the usual byte table;
// TABLES[k][i] is the CRC of byte i followed by k zero bytes, so eight bytes fold in one step.
using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    t[0][i] = crc;
  }
  // Each table extends the previous one by a zero byte, so k must rise: t[k] is computed from t[k
  // - 1].
  for (std::size_t k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i) t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff]);
  return t;
}

constexpr CrcTables CRC_TABLES = make_crc_tables();

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) {
  const auto& t = CRC_TABLES;
  std::uint16_t crc = 0xFFFF;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    // The running CRC is 16 bits wide and so mixes into the first two bytes only, low half first.
    // p[0] has seven bytes after it and uses table 7; p[7] has none and uses table 0.
    crc = static_cast<std::uint16_t>(t[7][(p[0] ^ crc) & 0xff] ^ t[6][(p[1] ^ (crc >> 8)) & 0xff] ^ t[5][p[2]] ^
                                     t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
  }
  // Takes the 0 to 7 bytes left over: of "123456789" the loop above folds eight and this one the
  // '9'. Empty input returns 0xFFFF.
  for (; n > 0; --n, ++p) crc = static_cast<std::uint16_t>((crc >> 8) ^ t[0][(crc ^ *p) & 0xff]);
  return crc;
}

// Frames copy the prefix computed here, so changing project_id or header_version later does not
// alter them. The `proto::` is needed because the member hides the function of the same name.
FrameBuilder::FrameBuilder(std::uint8_t id) : header_prefix(proto::header_prefix(id)), project_id(id) {
  LOG.debug("BuilderType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}", nocturne::msg_type_name(id), id,
            header_version, restiva::log::hex_bytes(header_prefix));
}

restiva::Result<std::vector<std::uint8_t>> assemble_frame(const FrameBuilder& builder,
                                                          std::span<const std::uint8_t> payload,
                                                          std::uint8_t destination_module) {
  if (payload.size() > MAX_PAYLOAD_LEN) {
    return restiva::make_error("Payload of {} bytes is too long for a frame (at most {})", payload.size(),
                               MAX_PAYLOAD_LEN);
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(HEADER_LEN + payload.size() + CRC_LEN);
  frame.insert(frame.end(), builder.header_prefix.begin(), builder.header_prefix.end());
  // Low byte first: a payload of 300 bytes (0x012C) is written as 2C 01.
  frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
  frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(nocturne::NocturneModuleId::APP));
  frame.push_back(destination_module);
  frame.push_back(builder.reserved);
  frame.insert(frame.end(), payload.begin(), payload.end());
  const std::uint16_t crc = crc16_modbus(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xff));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

}  // namespace restiva_sdk::proto
