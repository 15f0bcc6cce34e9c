// The schema's messages as the SDK builds and reads them: requests encoded to the exact
// bytes the headband expects, replies and records decoded into their fields, the field
// writers shared by the AppMain and AppBt encoders, and the enumerations' value names.
#include <gtest/gtest.h>

#include "codec_cases.hpp"

namespace {

using namespace restiva_sdk::proto::nocturne;
using proto_test::from_hex;
using proto_test::to_hex;

// Checks both directions: the message must encode to exactly these bytes, and the bytes must
// decode to an equal message. A failed ASSERT leaves only this helper, so a caller's loop goes on
// with its next case.
template <class M>
void expect_wire_form(const M& message, const char* hex) {
  // Passing the expected text through from_hex and to_hex evens out its spacing, and comparing
  // text makes a mismatch readable.
  EXPECT_EQ(to_hex(encode(message)), to_hex(from_hex(hex)));
  const auto decoded = decode<M>(from_hex(hex));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(*decoded, message);
}

TEST(AppMain, RequestsHaveTheirWireForm) {
  struct Case {
    const char* name;
    AppMain message;
    const char* hex;
  };
  AppMain record_ids{.msg_id = 1};
  record_ids.sleep_cfg.emplace().get_record_ids = true;
  AppMain work_mode{.msg_id = 3};
  // emplace makes the part present with default values. Presence is itself information on the
  // wire: the key 92 03 (field 50) is written with length 0, whereas an absent part writes
  // nothing.
  work_mode.work_mode.emplace();
  AppMain heat_debug;
  // The float is sent as four little-endian bytes after the key 0d, so 1.0 is 00 00 80 3f.
  heat_debug.heat_debug_cfg.emplace().pid = HeatPidParam{.kp = 1.0f};
  AppMain afe;
  afe.afe_cfg = AfeConfig{.channel_subscriptions = {1, 0, 1}, .notch_filter = 50};
  AppMain solution;
  solution.device_solution_cfg.emplace().settings = SolutionSettings{.solution_id = 7, .solution_id_orders = {1, 2}};
  AppMain mock;
  // A negative int32 is sign-extended to 64 bits before it is written as a varint, so -1 takes ten
  // bytes: nine ff and then 01. With its one-byte key the element is 11 bytes long, the 0b in the
  // expected text.
  mock.sleep_cfg.emplace().mock_params = {MockParams{.mock_type = -1}};
  AppMain two_mocks;
  // The second element is all defaults but must still be written, as 62 00, or the list would come
  // back one element shorter.
  two_mocks.sleep_cfg.emplace().mock_params = {MockParams{.mock_solution_id = 2}, MockParams{}};
  AppMain ir_off{.msg_id = 7};
  ir_off.ir_cfg.emplace();
  AppMain ir_on{.msg_id = 7};
  ir_on.ir_cfg = IrConfig{.get_contact_state = true};
  // Field numbers from 16 up need a two-byte key. The flags are set first here, yet the expected
  // bytes run in field order, with fields 61 to 63 last.
  AppMain two_byte_keys{.is_night_solution = true, .get_offline_music_cfg = true, .get_leadoff_cfg = true};
  two_byte_keys.offline_music_cfg.emplace();
  two_byte_keys.leadoff_cfg.emplace();
  two_byte_keys.at_cmd = AtCommand{.cmd = 19, .str_value = "x"};
  AppMain sleep_cfg_keys;
  sleep_cfg_keys.sleep_cfg = SleepConfig{.heat_solution = HeatSolution{}, .subscription_data = 1};
  AppMain board;
  // 300 is written as ac 02: the low seven bits are 44 with the continuation bit set, followed by
  // 2 * 128.
  board.board_cfg = BoardConfig{.get_info = true, .actived_uid = "u", .actived_user_id = 300};

  const Case cases[] = {
      {"record id list", record_ids, "08 01 3a 02 08 01"},
      {"present default work mode", work_mode, "08 03 92 03 00"},
      {"night solution flag", AppMain{.is_night_solution = true}, "e8 03 01"},
      {"pid gain", heat_debug, "b2 04 07 12 05 0d 00 00 80 3f"},
      {"afe channels", afe, "2a 07 12 03 01 00 01 18 32"},
      {"solution settings", solution, "72 09 22 07 08 07 a2 01 02 01 02"},
      {"negative mock type", mock, "3a 0d 62 0b 40 ff ff ff ff ff ff ff ff ff 01"},
      {"all-default mock element", two_mocks, "3a 06 62 02 38 02 62 00"},
      {"present default ir config", ir_off, "08 07 4a 00"},
      {"ir config flag", ir_on, "08 07 4a 02 08 01"},
      {"two-byte keys", two_byte_keys, "82 01 00 8a 01 00 9a 03 05 08 13 22 01 78 e8 03 01 f0 03 01 f8 03 01"},
      {"sleep config two-byte keys", sleep_cfg_keys, "3a 06 a2 01 00 a8 01 01"},
      {"board config", board, "12 0a 08 01 b2 01 01 75 c8 01 ac 02"},
      {"default request", AppMain{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire_form(c.message, c.hex);
  }
}

TEST(AppMain, PartSentTwiceMergesIntoOne) {
  // The same part, field 7, arrives twice with different members set. The second occurrence is
  // merged into the first, so get_record_id from the first survives beside subscription from the
  // second.
  const auto decoded = decode_app_main(from_hex("3a 02 10 05 3a 02 20 01"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->sleep_cfg, (SleepConfig{.get_record_id = 5, .subscription = true}));
}

TEST(AppBt, RequestsHaveTheirWireForm) {
  AppBt info;
  info.music_info.emplace();
  AppBt mode;
  mode.work_mode.emplace();
  AppBt sync;
  // Repeated numbers are written packed, under one key with a total length: 22 04 covers the ids
  // 1, 2 and 300, the last taking two bytes.
  sync.music_sync = MusicSync{.music_ids = {1, 2, 300}};
  AppBt ota;
  ota.ota_cfg = OtaConfig{.cmd = 5, .ota_data = OtaData{.offset = 1, .data = {0xaa}, .finished = true, .chip_type = 2}};
  // A 64-bit time in milliseconds does not fit in 32 bits; it takes six varint bytes on the wire.
  AppBt full{.msg_id = 9, .sync_time = 1700000000000ull};
  full.board_cfg.emplace().get_info = true;
  // 1800 becomes 88 0e, which is 8 + 14 * 128.
  full.music_solution = MusicSolution{.music_time = 1800};
  full.music_data = MusicData{.id = 1, .offset = 2, .data = {3}, .finished = true};
  full.music_file_info = MusicFileInfo{.music_size = 4};

  expect_wire_form(AppBt{.msg_id = 5, .power_off = true}, "08 05 30 01");
  expect_wire_form(info, "62 00");
  expect_wire_form(mode, "a2 01 00");
  expect_wire_form(sync, "1a 06 22 04 01 02 ac 02");
  expect_wire_form(ota, "f2 01 0d 08 05 12 09 08 01 12 01 aa 18 01 20 02");
  expect_wire_form(full,
                   "08 09 12 02 08 01 22 03 10 88 0e 28 80 d0 95 ff bc 31 3a 09 08 01 10 02 1a 01 03 20 01 6a 02 28 04");
}

TEST(AppBt, MessageSentTwiceKeepsFlagsOfTheFirst) {
  // Here too the later occurrence adds to the earlier one: playing comes from the first, id from
  // the second, and neither is reset.
  const auto decoded = decode_app_bt(from_hex("62 02 10 01 62 02 08 04"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->music_info, (MusicInfo{.id = 4, .playing = true}));
}

TEST(BtApp, ProgressListKeepsArrivalOrder) {
  // The key 4a appears three times, once with length 0. The empty entry stays as a default element
  // between the other two, so list positions match the order of arrival.
  const auto decoded = decode_bt_app(from_hex("08 02 4a 02 08 01 4a 00 4a 04 08 03 18 01 28 2a"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->msg_id, 2u);
  EXPECT_EQ(decoded->time, 42u);
  EXPECT_EQ(decoded->music_sync_progress,
            (std::vector<MusicSyncProgress>{{.id = 1}, {}, {.id = 3, .finished = true}}));
}

TEST(MainApp, RepliesDecodeIntoTheirParts) {
  // msg_id 7, ir_data (empty), sleep_data, afe_data, then msg_id again, in any order.
  const auto decoded = decode_main_app(from_hex("72 00 62 04 08 01 10 09 08 07 52 08 08 02 10 01 1a 02 01 02"));
  ASSERT_TRUE(decoded.ok());
  const MainApp& reply = *decoded;
  EXPECT_EQ(reply.msg_id, 7u);
  // ir_data came with length 0, so it is present and equal to a default IrData. board_cfg_resp
  // never came and stays without a value; callers must tell these two apart.
  EXPECT_EQ(reply.ir_data, IrData{});
  EXPECT_EQ(reply.sleep_data, (SleepData{.seq_num = 1, .sleep_state = 9}));
  EXPECT_EQ(reply.afe_data, (AfeData{.seq_num = 2, .lead_off_status = 1, .channel_adc_value = {{1, 2}}}));
  EXPECT_FALSE(reply.board_cfg_resp.has_value());
}

// Decoding does not check enumeration values against their names. That happens only in the JSON
// view, so code reading the fields must expect numbers such as 99 or -1.
TEST(MainApp, NumbersPassThroughUnchecked) {
  // device_event 99 (no name), status -1, quality -1, error_code -1 and boot_count from -1's bytes.
  const auto decoded = decode_main_app(from_hex(
      "a0 01 63 9a 03 0b 10 ff ff ff ff ff ff ff ff ff 01 92 01 0b 08 ff ff ff ff ff ff ff ff ff 01 "
      "12 18 a8 01 ff ff ff ff ff ff ff ff ff 01 f8 01 ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(decoded->device_event, 99);
  EXPECT_EQ(decoded->at_cmd_resp->status, -1);
  EXPECT_EQ(decoded->quality->quality, -1);
  EXPECT_EQ(decoded->board_cfg_resp->error_code, -1);
  // The ten-byte varint for -1 is cut to its low 32 bits, which in an unsigned field gives
  // 4294967295.
  EXPECT_EQ(decoded->board_cfg_resp->boot_count, 4294967295u);
}

TEST(MainApp, RepeatedNumbersAcceptBothForms) {
  // Repeated numbers may arrive packed in one block or singly under their own key, even mixed in
  // one message. errors gets 1 and 2 packed and then 3 singly; voltage gets 5 singly and then 6
  // packed. Both forms append in order of arrival.
  const auto decoded = decode_main_app(from_hex("32 06 0a 02 01 02 08 03 82 01 05 08 05 0a 01 06"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->imu_cfg_resp->errors, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(decoded->ces_data->voltage, (std::vector<std::uint32_t>{5, 6}));
}

TEST(SleepRecord, RecordsHaveTheirWireForm) {
  SleepRecord paged{.begin_timestamp = 1, .has_next_page = true};
  SleepRecord ids{.record_ids = {1, 300}};
  SleepRecord mode{.music_play_mode = -1};
  // 9 travels as a plain number, whether or not the enumeration names it.
  SleepRecord unnamed{.begin_event_type = 9};
  // The empty ces_results element is kept as 12 00, just as in the request lists.
  SleepRecord series{.ces_results = {{}}, .music_play_records = {{.timestamp = 60, .id = 2, .playing = true, .name = "rain"}}};
  SleepRecord texts{.firmware = "v1", .app_package = "p", .asleep_offset = 5, .asleep_times = {7}};
  // 2 to the power 40 needs five groups of seven zero bits, the 80 bytes, and then 20, which is 32
  // shifted by 35 bits.
  SleepRecord wide{.begin_event_timestamp = 1ull << 40};

  expect_wire_form(SleepRecord{}, "");
  expect_wire_form(paged, "08 01 c8 01 01");
  expect_wire_form(ids, "9a 06 03 01 ac 02");
  expect_wire_form(mode, "78 ff ff ff ff ff ff ff ff ff 01");
  expect_wire_form(unnamed, "b0 01 09");
  expect_wire_form(series, "12 00 32 0c 08 3c 10 02 18 01 22 04 72 61 69 6e");
  expect_wire_form(texts, "ca 02 02 76 31 ea 05 01 70 88 06 05 92 06 01 07");
  expect_wire_form(wide, "a8 01 80 80 80 80 80 20");
}

TEST(SleepRecord, LastOccurrenceOfAScalarWins) {
  // The first varint is 2 to the power 32 plus 5, and a 32-bit field keeps only the 5. The second
  // firmware text replaces the first, while music_ids collects its packed and its single values.
  const auto decoded = decode_sleep_record(from_hex("08 85 80 80 80 10 ca 02 01 61 ca 02 01 62 6a 02 01 02 68 03"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->begin_timestamp, 5u);
  EXPECT_EQ(decoded->firmware, "b");
  EXPECT_EQ(decoded->music_ids, (std::vector<std::uint32_t>{1, 2, 3}));
}

// A record must decode alike on its own and as the sleep_record part of a MainApp, including the
// error when it fails.
TEST(SleepRecord, SameResultFromAFileAndInsideMainApp) {
  const std::vector<std::string> bodies = {
      "08 01 12 04 08 0a 10 03 c8 01 01 9a 06 02 01 02",  // decodes
      "32 03 22 01 ff",                                    // fails inside a series element
      "0a 01 00",                                          // fails on a wire type
  };
  for (const auto& hex : bodies) {
    SCOPED_TRACE(hex);
    const auto body = from_hex(hex);
    const auto file = decode_sleep_record(body);
    // 6a is the key of field 13 with a length. Writing the length as one byte works only for
    // bodies under 128 bytes; the longest here has 16.
    std::vector<std::uint8_t> payload = {0x6a, static_cast<std::uint8_t>(body.size())};
    payload.insert(payload.end(), body.begin(), body.end());
    const auto nested = decode_main_app(payload);
    ASSERT_EQ(file.ok(), nested.ok());
    if (file.ok()) {
      EXPECT_EQ(nested->sleep_record, *file);
    } else {
      auto expected = file.error();
      // Errors carry the path to the failing field. The nested decode must report the same error
      // with exactly one more step, naming the enclosing message and its field.
      expected.push("MainApp", "sleep_record");
      EXPECT_EQ(nested.error(), expected);
    }
  }
}

TEST(FieldWriters, AppendKeyLengthAndBody) {
  std::vector<std::uint8_t> out = {0x08, 0x01};
  out.reserve(64);
  // The writers append 32 bytes to the two already there, well within the 64 reserved, so the data
  // pointer must stay the same. Raise the reserve if you add calls that exceed it.
  const auto* storage = out.data();
  encode_board_config_field(2, BoardConfig{.get_info = true}, out);
  encode_music_solution_field(10, MusicSolution{}, out);
  encode_music_file_info_field(13, MusicFileInfo{.music_id = 4}, out);
  encode_work_mode_field(50, WorkMode{.mode = 1}, out);
  // The field number comes from the caller, because the same part has different numbers in the two
  // requests: work_mode is 50 in AppMain and 20 in AppBt.
  encode_work_mode_field(20, WorkMode{.mode = -1}, out);
  encode_ota_config_field(30, OtaConfig{}, out);
  EXPECT_EQ(to_hex(out), to_hex(from_hex("08 01 12 02 08 01 52 00 6a 02 20 04 92 03 02 08 01 "
                                         "a2 01 0b 08 ff ff ff ff ff ff ff ff ff 01 f2 01 00")));
  EXPECT_EQ(out.data(), storage) << "writers must not reallocate a buffer with room";
}

TEST(FieldWriters, LengthsCoverKeyLengthAndBody) {
  // The length includes the part's own key and length byte, so an empty part counts 2 and not 0.
  EXPECT_EQ(encoded_len_board_config(BoardConfig{}), 2u);
  EXPECT_EQ(encoded_len_board_config(BoardConfig{.actived_uid = std::string(200, 'u')}), 1u + 2u + (2u + 2u + 200u));  // key, length, (key, length, text)
  // The ids take 3 bytes, their key and length 2 more, and the part's own key and length another
  // 2, which makes 7.
  EXPECT_EQ(encoded_len_music_solution(MusicSolution{.music_ids = {1, 300}}), 7u);
  EXPECT_EQ(encoded_len_ota_config(8, OtaConfig{}), 2u);
  // Field 30 needs a two-byte key. With one length byte and the empty ota_data inside as two
  // bytes, the sum is 5, whereas field 8 above has a one-byte key and totals 2.
  EXPECT_EQ(encoded_len_ota_config(30, OtaConfig{.ota_data = OtaData{}}), 5u);
}

TEST(Enumerations, ValueNamesFollowTheirTables) {
  struct Case {
    std::optional<std::string_view> name;
    std::optional<std::string_view> expected;
  };
  // The casts supply numbers from gaps, past the end and below zero; a lookup must answer them
  // with no name rather than a neighbour's. MockType::UNSET shows that even a declared constant
  // can be without a name.
  const Case cases[] = {
      {value_name(DeviceEventType::PAIRING_ENTER_), "PAIRING_ENTER_"},
      {value_name(static_cast<DeviceEventType>(34)), "LEAD_OFF_EEG"},
      {value_name(static_cast<DeviceEventType>(10)), std::nullopt},
      {value_name(static_cast<DeviceEventType>(16)), std::nullopt},
      {value_name(static_cast<DeviceEventType>(20)), std::nullopt},
      {value_name(static_cast<DeviceEventType>(28)), std::nullopt},
      {value_name(static_cast<DeviceEventType>(30)), std::nullopt},
      {value_name(static_cast<DeviceEventType>(35)), std::nullopt},
      {value_name(static_cast<DeviceEventCode>(11)), "HEAT_ON"},
      {value_name(static_cast<DeviceEventCode>(16)), "HEAT_ERROR"},
      {value_name(static_cast<DeviceEventCode>(8)), std::nullopt},
      {value_name(static_cast<DeviceEventCode>(17)), std::nullopt},
      {value_name(SleepStateType::SLEEP_STAGE_UNKNOWN), "SLEEP_STAGE_UNKNOWN"},
      {value_name(static_cast<SleepStateType>(7)), std::nullopt},
      {value_name(ImuConfigError::NONE), "NONE"},
      {value_name(static_cast<ImuConfigError>(4)), std::nullopt},
      {value_name(MockType::UNSET), std::nullopt},
      {value_name(static_cast<AtCommandType>(31)), "MASK_NTC_GET"},
      {value_name(static_cast<AtCommandType>(-1)), std::nullopt},
      {value_name(static_cast<OtaState>(std::numeric_limits<std::int32_t>::min())), std::nullopt},
  };
  // The rows have no label of their own, so the index is printed to identify a failing one.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].name, cases[i].expected) << "case " << i;
}

}  // namespace
