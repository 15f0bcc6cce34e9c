// EEG packets: the 24-bit big-endian counts and their scale, and the packet of a report.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "foundation/log.hpp"
#include "proto/afe_handler.hpp"
#include "support/frames.hpp"

namespace restiva_sdk::proto {
namespace {

using namespace nocturne;
using restiva::log::CaptureSink;
using restiva::log::Level;
using restiva::log::ScopedSink;
using restiva_test::Bytes;

// One sample is three bytes, high byte first, read as a 24-bit two's complement count and
// multiplied by the scale. The bytes FF FF FF are count -1, which gives -0.38147265.
TEST(EegDecoding, SignedBigEndianCountsTimesTheScale) {
  EXPECT_EQ(EEG_SCALE, 0.38147265f);
  struct Case {
    const char* name;
    Bytes bytes;
    float microvolts;
  };
  const Case cases[] = {
      {"smallest positive", {0x00, 0x00, 0x01}, 0.38147265f},
      {"minus one: sign from the top bit", {0xFF, 0xFF, 0xFF}, -0.38147265f},
      {"most negative", {0x80, 0x00, 0x00}, -3200024.5f},
      {"most positive", {0x7F, 0xFF, 0xFF}, 3200024.0f},
      {"middle byte weighs 256", {0x00, 0x01, 0x00}, 97.657f},
  };
  for (const auto& c : cases) {
    const auto out = decode_eeg_samples(c.bytes, EEG_SCALE);
    ASSERT_EQ(out.size(), 1u) << c.name;
    // The tolerance is relative, about 0.001 for 97.657 but about 32 at the extremes, so the two
    // extremes are compared exactly further down.
    EXPECT_NEAR(out[0], c.microvolts, std::abs(c.microvolts) * 1e-5) << c.name;
  }
  EXPECT_EQ(decode_eeg_samples(Bytes{0x80, 0x00, 0x00}, EEG_SCALE)[0], -3200024.5f);
  EXPECT_EQ(decode_eeg_samples(Bytes{0x7F, 0xFF, 0xFF}, EEG_SCALE)[0], 3200024.0f);
  EXPECT_TRUE(decode_eeg_samples({}, EEG_SCALE).empty());
}

// A long buffer against a plain per-sample reference: order and every bit pattern class.
TEST(EegDecoding, LongBufferMatchesAReferenceSampleBySample) {
  // The fixed seed gives the same bytes on each run, so a failing index can be reproduced.
  std::mt19937 random(7);
  Bytes bytes(3 * 1001);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  const auto out = decode_eeg_samples(bytes, 2.0f);
  ASSERT_EQ(out.size(), 1001u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int32_t count = bytes[3 * i] << 16 | bytes[3 * i + 1] << 8 | bytes[3 * i + 2];
    // Bit 23 is the sign: 0xFFFFFF is 16777215, and subtracting 16777216 leaves -1.
    if (count & 0x800000) count -= 1 << 24;
    // Exact equality holds because a 24-bit count fits a float's significand and doubling loses
    // nothing.
    ASSERT_EQ(out[i], static_cast<float>(count) * 2.0f) << i;
  }
}

TEST(EegPacket, FieldsFirstChannelAndInvalidLength) {
  CaptureSink logs;
  ScopedSink scope(logs);
  // A report without channels gives no packet at all.
  EXPECT_FALSE(eeg_packet(AfeData{.seq_num = 1}).has_value());

  const auto packet = eeg_packet(AfeData{.seq_num = 9,
                                         .lead_off_status = 2,
                                         .channel_adc_value = {{0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF}, {0x7F, 0xFF, 0xFF}},
                                         .is_filtered = true});
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->seq_num, 9u);
  EXPECT_EQ(packet->lead_off_status, 2);
  EXPECT_TRUE(packet->is_filtered);
  EXPECT_EQ(packet->eeg_voltages, (std::vector<float>{EEG_SCALE, -EEG_SCALE}));  // the second channel is ignored
  EXPECT_TRUE(logs.entries().empty());

  // Four bytes are not a whole number of samples. The packet still comes back with its other
  // fields, but without voltages, and the length is logged once.
  const auto odd = eeg_packet(AfeData{.seq_num = 3, .channel_adc_value = {{1, 2, 3, 4}}});
  ASSERT_TRUE(odd.has_value());
  EXPECT_TRUE(odd->eeg_voltages.empty());
  EXPECT_EQ(odd->seq_num, 3u);
  EXPECT_EQ(logs.count("Invalid data length: 4", "restiva_sdk::proto::afe_handler"), 1u);
}

}  // namespace
}  // namespace restiva_sdk::proto
