#include "proto/afe_handler.hpp"

#include "utils/log.hpp"

namespace restiva_sdk::proto {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::proto::afe_handler"};

}  // namespace

std::vector<float> decode_eeg_samples(std::span<const std::uint8_t> bytes, float scale) {
  const std::size_t count = bytes.size() / 3;
  std::vector<float> out(count);
  const std::uint8_t* in = bytes.data();
  float* dst = out.data();
  for (std::size_t i = 0; i < count; ++i, in += 3) {
    // The count sits in the top 24 bits; the arithmetic shift brings it down with its sign.
    const auto raw = static_cast<std::int32_t>((std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                                               (std::uint32_t{in[2]} << 8));
    dst[i] = static_cast<float>(raw >> 8) * scale;
  }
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
