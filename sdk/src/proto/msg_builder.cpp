#include "proto/msg_builder.hpp"

#include "proto/nocturne/enums.hpp"
#include "utils/log.hpp"

namespace restiva_sdk::proto {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::proto::msg_builder"};

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr auto CRC_TABLE = make_crc_table();

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ CRC_TABLE[(crc ^ b) & 0xff]);
  return crc;
}

FrameBuilder::FrameBuilder(std::uint8_t id) : header_prefix(proto::header_prefix(id)), project_id(id) {
  LOG.debug("BuilderType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}", nocturne::msg_type_name(id), id,
            header_version, restiva::log::hex_bytes(header_prefix));
}

std::optional<std::vector<std::uint8_t>> assemble_frame(const FrameBuilder& builder,
                                                        std::span<const std::uint8_t> payload,
                                                        std::uint8_t destination_module) {
  if (payload.size() > MAX_PAYLOAD_LEN) {
    LOG.error("Payload of {} bytes is too long for a frame (at most {}), nothing is sent", payload.size(),
              MAX_PAYLOAD_LEN);
    return std::nullopt;
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(HEADER_LEN + payload.size() + CRC_LEN);
  frame.insert(frame.end(), builder.header_prefix.begin(), builder.header_prefix.end());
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
