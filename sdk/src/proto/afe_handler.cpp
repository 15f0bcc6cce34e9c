#include "proto/afe_handler.hpp"

#include <cstring>

#include "foundation/log.hpp"

namespace restiva_sdk::proto {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::proto::afe_handler"};

}  // namespace

namespace {

// The sample at `in` as a signed count: placed in the top 24 bits of a word, then brought down
// with its sign by the arithmetic shift.
inline float sample_at(const std::uint8_t* in, float scale) {
  const auto word = static_cast<std::int32_t>((std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                                              (std::uint32_t{in[2]} << 8));
  return static_cast<float>(word >> 8) * scale;
}

// The same from one big-endian 4-byte load, whose last byte (the next sample's) is shifted out.
// REQUIRES: 4 readable bytes at `in`.
inline float sample_at_wide(const std::uint8_t* in, float scale) {
  std::uint32_t word;
  std::memcpy(&word, in, sizeof word);
  return static_cast<float>(static_cast<std::int32_t>(__builtin_bswap32(word)) >> 8) * scale;
}

}  // namespace

std::vector<float> decode_eeg_samples(std::span<const std::uint8_t> bytes, float scale) {
  const std::size_t count = bytes.size() / 3;
  std::vector<float> out(count);
  if (count == 0) return out;
  const std::uint8_t* in = bytes.data();
  float* dst = out.data();
  for (std::size_t i = 0; i + 1 < count; ++i) dst[i] = sample_at_wide(in + 3 * i, scale);
  dst[count - 1] = sample_at(in + 3 * (count - 1), scale);  // its fourth byte may lie past the end
  return out;
}

std::optional<utils::EEGData> eeg_packet(const nocturne::AfeData& afe) {
  if (afe.channel_adc_value.empty()) return std::nullopt;
  const auto& samples = afe.channel_adc_value.front();
  utils::EEGData packet;
  if (samples.size() % 3 != 0) {
    LOG.error("Invalid data length: {}", samples.size());
  } else {
    packet.eeg_voltages = decode_eeg_samples(samples, EEG_SCALE);
  }
  packet.seq_num = afe.seq_num;
  packet.is_filtered = afe.is_filtered;
  packet.lead_off_status = static_cast<std::uint8_t>(afe.lead_off_status);
  return packet;
}

}  // namespace restiva_sdk::proto
