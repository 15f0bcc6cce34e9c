// Test helpers: device frames built independently of the code under test (bit-by-bit CRC),
// and a log capture installed for a scope.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proto/nocturne/messages.hpp"

namespace restiva_test {

using Bytes = std::vector<std::uint8_t>;

// CRC-16/MODBUS, bit by bit, straight from its definition.
inline std::uint16_t reference_crc(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

inline Bytes make_frame(std::span<const std::uint8_t> payload, std::uint8_t source = 2, std::uint8_t destination = 0,
                        std::uint8_t project = 2) {
  Bytes f{'K', 'V', 'T', 'Q', 2, project, 1, static_cast<std::uint8_t>(payload.size() & 0xff),
          static_cast<std::uint8_t>(payload.size() >> 8), source, destination, 0};
  f.reserve(f.size() + payload.size() + 2);  // also keeps GCC 12 from a false -Warray-bounds
  f.insert(f.end(), payload.begin(), payload.end());
  const std::uint16_t crc = reference_crc(f);
  f.push_back(crc & 0xff);
  f.push_back(crc >> 8);
  return f;
}

// A main-controller reply frame for `msg_id`, with `uid` as its board's owner id (to tell
// replies apart).
inline Bytes reply_frame(std::uint32_t msg_id, const std::string& uid = "", std::uint8_t project = 2) {
  using namespace restiva_sdk::proto::nocturne;
  MainApp reply;
  reply.msg_id = msg_id;
  if (!uid.empty()) reply.board_cfg_resp = BoardConfigResp{.actived_uid = uid};
  return make_frame(encode(reply), 2, 0, project);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace restiva_test
