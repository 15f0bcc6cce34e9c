// Frame layout, CRC and the request builders.
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/log.hpp"
#include "proto/msg_builder.hpp"
#include "proto/requests.hpp"
#include "support/frames.hpp"

namespace restiva_sdk::proto {
namespace {

using restiva_test::Bytes;
using restiva_test::make_frame;
using restiva_test::reference_crc;

// Turns text into bytes, so that the CRC can be taken over a readable literal.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Crc16Modbus, MatchesTheStandardAndTheBitwiseReference) {
  // 0x4B37 is the published check value of CRC-16/MODBUS for these nine digits. Empty input
  // returns the start value 0xFFFF unchanged.
  EXPECT_EQ(crc16_modbus(bytes_of("123456789")), 0x4B37);
  EXPECT_EQ(crc16_modbus({}), 0xFFFF);
  Bytes all(1000);
  // Because 7 is odd, i * 7 + 3 modulo 256 runs through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t len : {1u, 2u, 13u, 255u, 1000u}) {
    EXPECT_EQ(crc16_modbus(std::span(all).first(len)), reference_crc(std::span(all).first(len))) << len;
  }
}

// The payloads given for the fixed requests, framed for each model code.
TEST(RequestBuilders, FixedRequestsHaveTheDocumentedBytes) {
  struct Case {
    const char* name;
    std::uint32_t msg_id;
    std::uint8_t model;
    // The build is deferred in a function because the request takes its id from the counter, which
    // the loop sets just before the call.
    std::function<restiva::Result<Frame>()> build;
    Bytes payload;
  };
  // The payloads are protobuf fields. In 08 05 2A 03 12 01 00, 08 05 is msg_id 5, 2A 03 opens
  // field 5 with three bytes, and 12 01 00 is its field 2 holding the single byte 0. The second
  // byte must therefore match the msg_id column.
  const Case cases[] = {
      {"config query", 1, 2, [] { return build_config_query_request(); }, {0x08, 0x01, 0x3A, 0x02, 0x28, 0x01}},
      {"stop eeg", 5, 2, [] { return build_stop_eeg_request(2); }, {0x08, 0x05, 0x2A, 0x03, 0x12, 0x01, 0x00}},
      {"start eeg vela", 6, 7, [] { return build_start_eeg_request(1, 7); },
       {0x08, 0x06, 0x2A, 0x05, 0x12, 0x01, 0x01, 0x18, 0x01}},
      {"stop eeg sonnet", 9, 15, [] { return build_stop_eeg_request(15); },
       {0x08, 0x09, 0x2A, 0x03, 0x12, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    msg_id_counter().store(c.msg_id);
    auto frame = c.build();
    ASSERT_TRUE(frame.ok()) << c.name;
    EXPECT_EQ(frame->msg_id, c.msg_id) << c.name;
    EXPECT_EQ(frame->bytes, make_frame(c.payload, 0, 2, c.model)) << c.name;
    // The builder uses the counter's current value and leaves it one higher, so a stored 5 goes
    // into the frame and 6 remains.
    EXPECT_EQ(msg_id_counter().load(), c.msg_id + 1) << c.name;
  }
}

TEST(RequestBuilders, ModelCodeChangesOnlyProjectIdAndCrc) {
  nocturne::AppMain request;
  // The id is set by hand, so both frames carry the same payload and only the model code can make
  // them differ.
  request.msg_id = 77;
  request.led_cfg = nocturne::LedConfig{.get_config = true};
  auto nocturne_frame = app_to_mcu(request, 2);
  auto vela_frame = app_to_mcu(request, 7);
  ASSERT_TRUE(nocturne_frame.ok() && vela_frame.ok());
  ASSERT_EQ(nocturne_frame->bytes.size(), vela_frame->bytes.size());
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < vela_frame->bytes.size(); ++i)
    if (nocturne_frame->bytes[i] != vela_frame->bytes[i]) differing.push_back(i);
  const std::size_t n = vela_frame->bytes.size();
  // Byte 5 is the project id and the last two bytes are the CRC. The check allows a difference
  // there without demanding one, since one CRC byte may happen to agree. The next check confirms
  // the project id itself.
  for (std::size_t i : differing) EXPECT_TRUE(i == 5 || i >= n - 2) << i;
  EXPECT_EQ(vela_frame->bytes[5], 7);
}

// A default AppMain encodes to no bytes, so its frame is just the 14 bytes of header and CRC. For
// app_to_bt the third argument of make_frame is 1 instead of 2.
TEST(RequestBuilders, EmptyRequestGivesFourteenByteFrameAndBtFramesGoToBt) {
  auto empty = app_to_mcu(nocturne::AppMain{}, 2);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->bytes, make_frame(Bytes{}, 0, 2, 2));
  nocturne::AppBt bt;
  bt.msg_id = 3;
  bt.sync_time = 1700000000;
  auto frame = app_to_bt(bt, 7);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->bytes, make_frame(nocturne::encode_app_bt(bt), 0, 1, 7));
}

TEST(RequestBuilders, RefusesUnknownModelCodeAndOversizedPayload) {
  restiva::log::CaptureSink sink(restiva::log::Level::Error);
  restiva::log::ScopedSink scope(sink);
  // Model code 3 is refused before a frame is made, while 2, 7 and 15 are used successfully in the
  // tests above.
  auto bad_model = app_to_mcu(nocturne::AppMain{.msg_id = 1}, 3);
  ASSERT_FALSE(bad_model.ok());
  EXPECT_EQ(bad_model.error().message, "Invalid message type");

  // An owner id of 70000 bytes cannot be framed with a 16-bit length: nothing is framed, and the
  // error goes to the caller, who reports it once (nothing is logged here).
  nocturne::AppMain huge;
  huge.msg_id = 2;
  huge.board_cfg = nocturne::BoardConfig{.actived_uid = std::string(70000, 'u')};
  auto refused = app_to_mcu(huge, 2);
  ASSERT_FALSE(refused.ok());
  // 70011 is the 70000 characters, plus 2 bytes of key and 3 of length for the text, 1 and 3 for
  // the enclosing board_cfg, and 2 for msg_id. The limit applies to the encoded payload, not to
  // the text alone.
  EXPECT_EQ(refused.error().message, "Payload of 70011 bytes is too long for a frame (at most 65535)");
  EXPECT_TRUE(sink.entries().empty());

  // The largest payload that fits is framed whole.
  FrameBuilder builder(2);
  Bytes max_payload(MAX_PAYLOAD_LEN, 0xAB);
  auto frame = assemble_frame(builder, max_payload, 2);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->size(), MAX_PAYLOAD_LEN + 14);
  // Bytes 7 and 8 hold the 16-bit payload length. At 65535 both are 0xff, so this says nothing
  // about their order.
  EXPECT_EQ((*frame)[7], 0xff);
  EXPECT_EQ((*frame)[8], 0xff);
}

TEST(RequestBuilders, LogLinesSkipOtaAndMusicChunks) {
  restiva::log::CaptureSink sink;
  restiva::log::ScopedSink scope(sink);
  const std::string target = "restiva_sdk::proto::nocturne::msg_builder::noct_msg_builder";
  struct Case {
    const char* name;
    std::function<void()> build;
    std::size_t mcu_lines, bt_lines;
  };
  // A request carrying ota_data leaves no line from app_to_mcu, while the same ota_cfg without
  // data does. In app_to_bt it is music_data that is skipped, and ota_data is still logged.
  const Case cases[] = {
      {"ota data", [] { (void)app_to_mcu({.msg_id = 1, .ota_cfg = nocturne::OtaConfig{.ota_data = nocturne::OtaData{}}}, 2); }, 0, 0},
      {"ota without data", [] { (void)app_to_mcu({.msg_id = 1, .ota_cfg = nocturne::OtaConfig{.size = 4}}, 2); }, 1, 0},
      {"music data", [] { (void)app_to_bt({.msg_id = 1, .music_data = nocturne::MusicData{}}, 2); }, 0, 0},
      {"bt ota data", [] { (void)app_to_bt({.msg_id = 1, .ota_cfg = nocturne::OtaConfig{.ota_data = nocturne::OtaData{}}}, 2); }, 0, 1},
  };
  for (const auto& c : cases) {
    sink.clear();
    c.build();
    std::size_t mcu = 0, bt = 0;
    for (const auto& e : sink.entries()) {
      // Building a frame also logs under other targets, such as the builder's header line checked
      // below, so only the request lines are counted.
      if (e.target != target) continue;
      mcu += e.message.starts_with("app_to_mcu: ");
      bt += e.message.starts_with("app_to_bt: ");
    }
    EXPECT_EQ(mcu, c.mcu_lines) << c.name;
    EXPECT_EQ(bt, c.bt_lines) << c.name;
  }
  sink.clear();
  (void)app_to_mcu({.msg_id = 4, .ir_cfg = nocturne::IrConfig{.get_contact_state = true}}, 2);
  EXPECT_EQ(sink.count("app_to_mcu: {\"msgId\":4,\"irCfg\":{\"getContactState\":true}}", target), 1u);
  // The header line has its own target and shows the first seven frame bytes. Byte 5 of them is
  // the project id, here 2.
  EXPECT_EQ(sink.count("BuilderType: Nocturne, Project ID: 0x2, Header version: 2, header_prefix: [4b, 56, 54, 51, 2, 2, 1]",
                       "restiva_sdk::proto::msg_builder"),
            1u);
}

TEST(RequestBuilders, ConcurrentRequestsNeverShareAnId) {
  constexpr int kThreads = 8, kEach = 500;
  // The outer vector gets its full size before the threads start, and thread t appends only to
  // ids[t], so the lists need no lock.
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(build_config_query_request()->msg_id);
    });
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> all;
  for (auto& list : ids) all.insert(list.begin(), list.end());
  // The set drops duplicates, so its size reaches 8 * 500 = 4000 only if no id was handed out
  // twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace restiva_sdk::proto
