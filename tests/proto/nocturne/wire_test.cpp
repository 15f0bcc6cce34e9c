// Wire rules of the codec: varints, keys, skipping, limits, error texts and their context
// pairs, merge semantics, packed and unpacked runs. Each case decodes bytes and shows either
// the re-encoding or the text rendering of the error.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "codec_cases.hpp"

namespace {

using namespace restiva_sdk::proto::nocturne;
using proto_test::from_hex;
using proto_test::outcome;
using proto_test::to_hex;

// This is a macro and not a constant because it relies on the compiler joining adjacent string
// literals. It has to stand directly before another literal.
#define E "ERR failed to decode Protobuf message: "

// One row of the table: the input as hex, and the whole result string expected for it. For
// accepted input that is "OK " and the hex of the re-encoding, so anything the decoder skips or
// normalizes shows up as a difference between the two columns.
struct WireCase {
  const char* name;
  const char* type;
  const char* input;
  const char* expected;
};

// A key is the tag shifted left by 3 plus the wire type, so 08 is tag 1 as a varint and 1b opens
// group 3. Varints carry 7 bits per byte, lowest first: 85 80 80 80 10 is 5 plus 16 * 2^28, or
// 2^32 + 5, and its low 32 bits give 5. Reading past the whole input is "buffer underflow", while
// reading past the enclosing length with input left is "delimited length exceeded". The two 6-byte
// float runs differ only in the trailing 08 01 that separates these cases.
const WireCase WIRE_CASES[] = {
    // Varints and scalars.
    {"empty input is the default message", "AppMain", "", "OK "},
    {"uint32 keeps the low 32 bits", "AppMain", "08 85 80 80 80 10", "OK 08 05"},
    {"int32 reads and writes ten-byte -1", "MainApp", "92 01 0b 08 ff ff ff ff ff ff ff ff ff 01",
     "OK 92 01 0b 08 ff ff ff ff ff ff ff ff ff 01"},
    {"ten-byte -1 in a uint32 reads 4294967295", "MainApp", "9a 03 0b 18 ff ff ff ff ff ff ff ff ff 01",
     "OK 9a 03 06 18 ff ff ff ff 0f"},
    {"bool varint 2 is true and written as 1", "SleepRecord", "50 02", "OK 50 01"},
    {"uint64 keeps all 64 bits", "BtApp", "28 ff ff ff ff ff ff ff ff ff 01", "OK 28 ff ff ff ff ff ff ff ff ff 01"},
    {"non-minimal varint within ten bytes", "AppMain", "08 81 80 80 80 80 80 80 80 80 00", "OK 08 01"},
    {"negative enumeration is ten bytes", "SleepRecord", "78 ff ff ff ff ff ff ff ff ff 01",
     "OK 78 ff ff ff ff ff ff ff ff ff 01"},
    {"varint of eleven bytes", "AppMain", "08 80 80 80 80 80 80 80 80 80 80 01", E "AppMain.msg_id: invalid varint"},
    {"tenth varint byte above 1", "AppMain", "08 ff ff ff ff ff ff ff ff ff 02", E "AppMain.msg_id: invalid varint"},
    {"varint cut off by the end", "AppMain", "08 96", E "AppMain.msg_id: invalid varint"},
    // Keys: no pair of their own.
    {"key cut off", "AppMain", "88", E "invalid varint"},
    {"key above 2^32-1", "AppMain", "80 80 80 80 80 01", E "invalid key value: 34359738368"},
    {"key range checked before wire type", "AppMain", "86 80 80 80 80 01", E "invalid key value: 34359738374"},
    {"wire type 6", "AppMain", "0e", E "invalid wire type value: 6"},
    {"wire type checked before tag 0", "AppMain", "07", E "invalid wire type value: 7"},
    {"tag 0", "AppMain", "00", E "invalid tag value: 0"},
    // Unknown fields.
    {"unknown fields of wire types 0 1 2 5 skipped", "AppMain",
     "18 96 01 19 01 02 03 04 05 06 07 08 1a 02 ab cd 1d 01 02 03 04 08 07", "OK 08 07"},
    {"unknown group skipped", "AppMain", "1b 08 01 22 01 61 1c 08 07", "OK 08 07"},
    {"nested unknown groups skipped", "AppMain", "1b 2b 2c 1c 08 07", "OK 08 07"},
    {"tags 16 with every wire type skipped in a record", "SleepRecord",
     "80 01 05 81 01 01 02 03 04 05 06 07 08 82 01 01 aa 85 01 01 02 03 04 08 07", "OK 08 07"},
    {"tag 3 and tag 71 skipped in MainApp", "MainApp", "18 01 ba 04 01 00 08 07", "OK 08 07"},
    {"end group tag differs from its group", "AppMain", "1b 24", E "unexpected end group tag"},
    {"end group on its own", "AppMain", "1c", E "unexpected end group tag"},
    {"group that never ends", "AppMain", "1b 08 01", E "invalid varint"},
    {"unknown fixed64 cut off", "AppMain", "19 01 02 03", E "buffer underflow"},
    {"unknown fixed32 cut off", "AppMain", "1d 01", E "buffer underflow"},
    {"unknown length past the end", "AppMain", "1a 05 00", E "buffer underflow"},
    // Known fields with the wrong wire type are errors, never skipped.
    {"varint field sent length-delimited", "AppMain", "0a 01 00",
     E "AppMain.msg_id: invalid wire type: LengthDelimited (expected Varint)"},
    {"message field sent as varint", "AppMain", "28 01",
     E "AppMain.afe_cfg: invalid wire type: Varint (expected LengthDelimited)"},
    {"float field sent as varint", "AppMain", "b2 04 04 12 02 08 01",
     E "HeatPidParam.kp: HeatDebugConfig.pid: AppMain.heat_debug_cfg: invalid wire type: Varint (expected ThirtyTwoBit)"},
    {"repeated uint32 sent as fixed32", "SleepRecord", "6d 00 00 00 00",
     E "SleepRecord.music_ids: invalid wire type: ThirtyTwoBit (expected Varint)"},
    {"repeated float sent as varint", "MainApp", "5a 02 28 01",
     E "ImuData.euler_angle: MainApp.imu_data: invalid wire type: Varint (expected ThirtyTwoBit)"},
    {"AppBt flag 9 sent length-delimited", "AppBt", "4a 00",
     E "AppBt.music_sync_progress: invalid wire type: LengthDelimited (expected Varint)"},
    {"BtApp list 9 length-delimited", "BtApp", "4a 00", "OK 4a 00"},
    // Lengths and nested bodies.
    {"message length past the end", "AppMain", "3a 05 08 01", E "AppMain.sleep_cfg: buffer underflow"},
    {"field runs past its message", "MainApp", "62 01 08 05", E "MainApp.sleep_data: delimited length exceeded"},
    {"key error inside a message gets the carrier pair", "MainApp", "52 01 00", E "MainApp.afe_data: invalid tag value: 0"},
    {"float cut off", "AppMain", "b2 04 05 12 03 0d 00 00",
     E "HeatPidParam.kp: HeatDebugConfig.pid: AppMain.heat_debug_cfg: buffer underflow"},
    {"string not UTF-8", "AppMain", "9a 03 03 22 01 ff",
     E "AtCommand.str_value: AppMain.at_cmd: invalid string value: data is not UTF-8 encoded"},
    {"pairs innermost first", "AppMain", "3a 03 62 01 40",
     E "MockParams.mock_type: SleepConfig.mock_params: AppMain.sleep_cfg: invalid varint"},
    {"series element error", "SleepRecord", "32 03 22 01 ff",
     E "MusicPlayRecord.name: SleepRecord.music_play_records: invalid string value: data is not UTF-8 encoded"},
    {"key error in a series element gets the record pair", "SleepRecord", "12 01 07",
     E "SleepRecord.ces_results: invalid wire type value: 7"},
    {"unknown tag in a series element skipped", "SleepRecord", "12 04 18 01 08 05", "OK 12 02 08 05"},
    {"record nested in MainApp adds the MainApp pair", "MainApp", "6a 03 0a 01 00",
     E "SleepRecord.begin_timestamp: MainApp.sleep_record: invalid wire type: LengthDelimited (expected Varint)"},
    {"failing second list element", "BtApp", "4a 02 08 01 4a 02 10 80",
     E "MusicSyncProgress.offset: BtApp.music_sync_progress: invalid varint"},
    // Packed and unpacked runs.
    {"unpacked and packed values mix", "SleepRecord", "68 01 68 02 6a 03 03 04 05", "OK 6a 05 01 02 03 04 05"},
    {"packed run whose last varint ends past it", "SleepRecord", "6a 01 96 01",
     E "SleepRecord.music_ids: delimited length exceeded"},
    {"packed run longer than the input", "SleepRecord", "6a 05 01", E "SleepRecord.music_ids: buffer underflow"},
    {"packed floats then a single float", "MainApp", "5a 0f 2a 08 00 00 80 3f 00 00 00 40 2d 00 00 40 40",
     "OK 5a 0e 2a 0c 00 00 80 3f 00 00 00 40 00 00 40 40"},
    {"packed floats of 6 bytes at the end", "MainApp", "5a 08 2a 06 00 00 80 3f 00 00",
     E "ImuData.euler_angle: MainApp.imu_data: buffer underflow"},
    {"packed floats of 6 bytes inside", "MainApp", "5a 08 2a 06 00 00 80 3f 00 00 08 01",
     E "ImuData.euler_angle: MainApp.imu_data: delimited length exceeded"},
    // Merging.
    {"nested message sent twice is merged", "MainApp", "62 04 08 01 40 05 62 02 08 02", "OK 62 04 08 02 40 05"},
    {"request part sent twice is merged", "AppMain", "3a 02 10 05 3a 02 20 01", "OK 3a 04 10 05 20 01"},
    {"present all-default message stays present", "AppMain", "4a 00", "OK 4a 00"},
    {"empty series element is kept", "SleepRecord", "12 00", "OK 12 00"},
    {"bytes sent twice keep the second", "MainApp", "5a 06 1a 01 aa 1a 01 bb", "OK 5a 03 1a 01 bb"},
    {"repeated bytes keep every element", "MainApp", "52 09 1a 01 aa 1a 00 1a 02 bb cc", "OK 52 09 1a 01 aa 1a 00 1a 02 bb cc"},
    {"repeated message keeps an empty middle element", "MainApp", "4a 0a 1a 02 08 01 1a 00 1a 02 10 0b",
     "OK 4a 0a 1a 02 08 01 1a 00 1a 02 10 0b"},
    {"vol_of_power keeps an empty middle element", "BtApp", "12 0d 8a 02 02 08 01 8a 02 00 8a 02 02 10 03",
     "OK 12 0d 8a 02 02 08 01 8a 02 00 8a 02 02 10 03"},
    {"ota_data sent twice is merged", "AppBt", "f2 01 0c 12 05 08 05 12 01 aa 12 03 12 01 bb",
     "OK f2 01 07 12 05 08 05 12 01 bb"},
    {"tags 1 and 2 of MusicFileInfo are unknown", "AppBt", "6a 06 08 01 10 02 20 04", "OK 6a 02 20 04"},
};

// The fixture holds no state and exists only to carry the row as the test parameter.
class WireRules : public testing::TestWithParam<WireCase> {};

TEST_P(WireRules, DecodeThenEncode) {
  const WireCase& c = GetParam();
  // Comparing one string covers both results, so a row that should fail but decodes shows its
  // re-encoding in the failure message. The type and input are added because the test name does
  // not contain them.
  EXPECT_EQ(outcome(c.type, from_hex(c.input)), c.expected) << c.type << " " << c.input;
}

// GoogleTest accepts only letters, digits and underscores here, so every other character becomes
// an underscore: "ten-byte -1" turns into "ten_byte__1". Names must stay distinct after this
// replacement, since duplicate parameter names are rejected when the tests are registered.
std::string case_name(const testing::TestParamInfo<WireCase>& info) {
  std::string name;
  // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, WireRules, testing::ValuesIn(WIRE_CASES), case_name);

// ---- UTF-8 check of string fields (SleepRecord firmware, key ca 02) ---------------------------

struct Utf8Case {
  const char* name;
  // Only the bytes of the string itself; the test adds the key and the length.
  const char* text_hex;
  bool valid;
};

// The rows sit on both sides of each UTF-8 limit. f4 8f bf bf is U+10FFFF, the last code point,
// and f4 90 80 80 would be U+110000. ed a0 80 would be the surrogate U+D800, and c0 80 and e0 80
// 80 spell U+0000 in more bytes than it needs.
const Utf8Case UTF8_CASES[] = {
    {"ascii", "61 62", true},
    {"two-byte", "c3 a9", true},
    {"three-byte", "e2 82 ac", true},
    {"four-byte", "f0 9f 98 80", true},
    {"highest code point", "f4 8f bf bf", true},
    {"lone continuation byte", "80", false},
    {"overlong two-byte", "c0 80", false},
    {"overlong three-byte", "e0 80 80", false},
    {"surrogate", "ed a0 80", false},
    {"above U+10FFFF", "f4 90 80 80", false},
    {"cut-off sequence", "e2 82", false},
    {"byte ff", "ff", false},
};

class Utf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, StringFieldChecksUtf8) {
  const auto text = from_hex(GetParam().text_hex);
  // ca 02 is the varint 330, which is tag 41 with the length-delimited wire type. The length is
  // written as a single byte, which is a valid varint only while the text stays under 128 bytes.
  std::vector<std::uint8_t> input = {0xca, 0x02, static_cast<std::uint8_t>(text.size())};
  input.insert(input.end(), text.begin(), text.end());
  const auto decoded = decode_sleep_record(input);
  // A mismatch ends the test here, so each branch below runs only for rows that expect that
  // outcome.
  ASSERT_EQ(decoded.ok(), GetParam().valid);
  if (decoded.ok()) {
    EXPECT_EQ(decoded->firmware, std::string(text.begin(), text.end()));
  } else {
    EXPECT_EQ(decoded.error().to_string(),
              "failed to decode Protobuf message: SleepRecord.firmware: invalid string value: data is not UTF-8 encoded");
  }
}

// case_name takes a WireCase, so the lambda wraps the name in one with the other columns left
// empty.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8, testing::ValuesIn(UTF8_CASES),
                         [](const auto& info) { return case_name({WireCase{info.param.name, "", "", ""}, info.index}); });

// ---- Nesting budget ---------------------------------------------------------------------------

std::vector<std::uint8_t> nested_groups(std::vector<std::uint8_t> prefix, int depth) {
  // Unknown tag 30 groups: start key f3 01, end key f4 01.
  for (int i = 0; i < depth; ++i) prefix.insert(prefix.end(), {0xf3, 0x01});
  // All end keys follow all start keys, which nests the groups instead of placing them side by
  // side. Depth 2 gives f3 01 f3 01 f4 01 f4 01, so each level costs 4 bytes. Since every group
  // has the same tag, the end keys need no particular order.
  for (int i = 0; i < depth; ++i) prefix.insert(prefix.end(), {0xf4, 0x01});
  return prefix;
}

// Wraps `body` as field `key` (a one- or two-byte key) with a length prefix.
std::vector<std::uint8_t> wrap(std::vector<std::uint8_t> key, const std::vector<std::uint8_t>& body) {
  std::size_t n = body.size();
  // The loop body runs at least once, so an empty body still gets its length byte 00.
  do {
    // The high bit is set while more length bits follow. For 99 groups the body has 396 bytes: the
    // first byte is 12 with the high bit, 8c, and the second is 396 >> 7, 03.
    key.push_back(static_cast<std::uint8_t>(n >= 0x80 ? (n & 0x7f) | 0x80 : n));
    n >>= 7;
  } while (n);
  // By now the key already carries the length, so the body can be appended as it is.
  key.insert(key.end(), body.begin(), body.end());
  return key;
}

// Describes one position in a message where a run of unknown groups is placed, to show that the
// nesting limit counts the messages around the groups as well.
struct BudgetCase {
  const char* where;
  const char* type;
  int level;  // nesting level of the message that holds the groups
  // Takes the bare groups and returns the complete input. A plain function pointer is enough
  // because the lambdas in the table capture nothing.
  std::vector<std::uint8_t> (*place)(std::vector<std::uint8_t> groups);
};

// The level has to equal the number of wrap calls in the same row, because the test derives the
// permitted depth from it. In the mock_params row the inner wrap is 62 and the outer one 3a, which
// makes level 2.
const BudgetCase BUDGET_CASES[] = {
    {"AppMain top level", "AppMain", 0, [](auto g) { return g; }},
    {"SleepRecord file", "SleepRecord", 0, [](auto g) { return g; }},
    {"AppMain sleep_cfg", "AppMain", 1, [](auto g) { return wrap({0x3a}, g); }},
    {"MainApp sleep_record", "MainApp", 1, [](auto g) { return wrap({0x6a}, g); }},
    {"AppMain mock_params", "AppMain", 2, [](auto g) { return wrap({0x3a}, wrap({0x62}, g)); }},
    {"MainApp sleep_record series", "MainApp", 2, [](auto g) { return wrap({0x6a}, wrap({0x12}, g)); }},
    {"SleepRecord series", "SleepRecord", 1, [](auto g) { return wrap({0x12}, g); }},
};

// Tests each position at the deepest permitted nesting and at one group more, so a limit that is
// off by one in either direction fails.
TEST(NestingBudget, GroupsNestUpToTheBudgetOfTheirMessage) {
  for (const BudgetCase& c : BUDGET_CASES) {
    // Each enclosing message uses up one level of the 100. At level 2, 98 groups pass and 99 fail.
    const int deepest = 100 - c.level;
    // Only the status is compared, since the re-encoding depends on the messages wrapped around
    // the groups.
    EXPECT_EQ(outcome(c.type, c.place(nested_groups({}, deepest))).substr(0, 2), "OK") << c.where;
    const std::string failed = outcome(c.type, c.place(nested_groups({}, deepest + 1)));
    // Only the end of the text is compared, because the context pairs before it differ from one
    // position to the next.
    EXPECT_EQ(failed.substr(failed.size() - std::string_view("recursion limit reached").size()),
              "recursion limit reached") << c.where;
  }
}

TEST(NestingBudget, FieldInsideTheDeepestGroupExhaustsTheBudget) {
  // 100 groups pass at top level, but a varint field inside the 100th is skipped with budget 0.
  std::vector<std::uint8_t> input;
  for (int i = 0; i < 100; ++i) input.insert(input.end(), {0xf3, 0x01});
  // At top level these bytes would set msg_id. Inside an unknown group they are merely skipped,
  // yet skipping them takes one level more than the group itself, which the 100 groups have
  // already used up.
  input.insert(input.end(), {0x08, 0x01});
  for (int i = 0; i < 100; ++i) input.insert(input.end(), {0xf4, 0x01});
  // The whole text is compared here, which also shows that an error in an unknown field at top
  // level carries no context pair.
  EXPECT_EQ(outcome("AppMain", input), E "recursion limit reached");
}

// ---- Error renderings -------------------------------------------------------------------------

TEST(MessageDecodeError, TextAndDebugRenderingsShowPairsInnermostFirst) {
  // 3a 03 opens sleep_cfg with 3 bytes, 62 01 opens mock_params with 1 byte, and 40 is the key of
  // mock_type, tag 8 as a varint. The input ends there, so the value is missing and the error
  // passes through three levels, each adding a pair.
  const auto decoded = decode_app_main(from_hex("3a 03 62 01 40"));
  // The check must stop the test on failure, because error() is read right after it.
  ASSERT_FALSE(decoded.ok());
  const MessageDecodeError& error = decoded.error();
  EXPECT_EQ(error.description(), "invalid varint");
  EXPECT_EQ(error.to_string(),
            "failed to decode Protobuf message: MockParams.mock_type: SleepConfig.mock_params: AppMain.sleep_cfg: "
            "invalid varint");
  EXPECT_EQ(error.debug_string(),
            "MessageDecodeError { description: \"invalid varint\", stack: [(\"MockParams\", \"mock_type\"), "
            "(\"SleepConfig\", \"mock_params\"), (\"AppMain\", \"sleep_cfg\")] }");
  // Formatting through fmt has to give the user-facing text, not the debug form.
  EXPECT_EQ(fmt::format("{}", error), error.to_string());

  // An error built by hand has no pairs yet, so its description directly follows the fixed prefix.
  // The push below places one "Message.field" pair between the two.
  MessageDecodeError own("buffer underflow");
  EXPECT_EQ(own.to_string(), "failed to decode Protobuf message: buffer underflow");
  own.push("AppMain", "sleep_cfg");
  EXPECT_EQ(own.to_string(), "failed to decode Protobuf message: AppMain.sleep_cfg: buffer underflow");
}

// ---- Encoding rules ----------------------------------------------------------------------------

TEST(Encoding, FloatsOmitZeroAndNegativeZeroButWriteNan) {
  AppMain request;
  // The three values are tags 1 to 3. Negative zero compares equal to zero, so tag 1 is left out
  // and its sign is lost. NaN compares unequal to zero and is written: 15 starts 0.5 as 00 00 00
  // 3f, and 1d starts the NaN as 00 00 c0 7f. That makes 10 bytes for pid and 12 for the message
  // around it.
  request.heat_debug_cfg.emplace().pid = HeatPidParam{-0.0f, 0.5f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(to_hex(encode_app_main(request)), "b2 04 0c 12 0a 15 00 00 00 3f 1d 00 00 c0 7f");
}

TEST(Encoding, OutputIsAllocatedAtItsExactSize) {
  SleepRecord record;
  record.begin_timestamp = 1700000000;
  record.firmware = "1.2.3";
  // The first element is {0, 0}, so the round trip also depends on an all-default element being
  // kept in its place.
  for (std::uint32_t i = 0; i < 200; ++i) record.eeg_records.push_back({i * 30, i});
  // As varints these values take one, two and three bytes, so a length worked out from the element
  // count alone would not fit.
  record.record_ids = {1, 300, 70000};
  const auto bytes = encode_sleep_record(record);
  // A buffer that grew while being written would normally keep spare capacity, so equality here
  // shows that the length was known before the first byte was written. The next check ties that
  // length to encoded_len, which has to agree with the encoder byte for byte.
  EXPECT_EQ(bytes.capacity(), bytes.size());
  EXPECT_EQ(bytes.size(), encoded_len(record));
  const auto decoded = decode_sleep_record(bytes);
  // The record is dereferenced below, so a failed decode has to end the test here.
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, record);
}

TEST(Decoding, NanFloatKeepsItsBits) {
  // 5a 06 opens imu_data, and 2a 04 is a packed run holding one float. Its bytes 01 00 c0 7f are
  // 0x7fc00001, a NaN with an extra low bit set.
  const auto decoded = decode_main_app(from_hex("5a 06 2a 04 01 00 c0 7f"));
  ASSERT_TRUE(decoded.ok());
  // Guards the index below, which would be out of range for an empty run.
  ASSERT_EQ(decoded->imu_data->euler_angle.size(), 1u);
  EXPECT_TRUE(std::isnan(decoded->imu_data->euler_angle[0]));
  // NaN never equals itself, so the values cannot be compared directly, and isnan would also
  // accept a NaN that had lost its low bit. Only the re-encoded bytes show that the pattern
  // survived.
  EXPECT_EQ(to_hex(encode(*decoded)), "5a 06 2a 04 01 00 c0 7f");
}

}  // namespace
