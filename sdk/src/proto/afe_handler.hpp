// EEG packets: the converter's samples arrive in `afe_data` as 3-byte signed big-endian counts
// (b0 most significant, its top bit the sign); each count times EEG_SCALE is microvolts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/nocturne/messages.hpp"
#include "utils/callback_dispatcher.hpp"

namespace restiva_sdk::proto {

// Microvolts per count: 6400049 / 2^24, the float nearest to 0.38147265.
inline constexpr float EEG_SCALE = 6400049.0f / 16777216.0f;

// One float per 3-byte group: the signed 24-bit big-endian count times `scale`, in float
// arithmetic. REQUIRES: bytes.size() is a multiple of 3 (a trailing partial group is ignored).
std::vector<float> decode_eeg_samples(std::span<const std::uint8_t> bytes, float scale);

// The EEG packet of `afe`, or nothing when its channel list is empty. Only the first channel is
// decoded; a length that is not a multiple of 3 is logged ("Invalid data length: {}") and gives
// a packet without voltages.
std::optional<utils::EEGData> eeg_packet(const nocturne::AfeData& afe);

}  // namespace restiva_sdk::proto
