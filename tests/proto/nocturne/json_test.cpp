// The JSON view: member order and omission, camel-case keys, the form of each kind, float
// layout, Base64, string escaping and the "Invalid variant" failure.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "proto/nocturne/json.hpp"

namespace {

using namespace restiva_sdk::proto::nocturne;

// JSON has no notation for NaN or infinity; the view writes null for both, as the cases below
// show.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Turns a failed conversion into text, so a table row that fails shows the error message in the
// comparison instead of reading a value that is not there.
std::string view(const restiva::Result<std::string>& json) { return json ? *json : "error: " + json.error().message; }

// Zero scalars, empty lists and absent parts are left out, but a part that is present stays, as {}
// when all its members are default. List elements are written even when they are zero.
TEST(JsonView, MessagesShowTheirNonDefaultMembersInTagOrder) {
  MainApp pid_reply;
  // ki is zero and disappears. NaN does not count as the default, so kd stays and is written as
  // null.
  pid_reply.heat_debug_resp.emplace().pid = HeatPidParam{.kp = 1.5f, .ki = 0.0f, .kd = NaN};
  MainApp zero_pid;
  zero_pid.heat_debug_resp.emplace().pid.emplace();
  MainApp euler;
  // Inside a list nothing may be dropped, or positions would shift: 0.0 stays, and -0.0 keeps its
  // sign.
  euler.imu_data.emplace().euler_angle = {0.0f, -0.0f, 1e20f, INF};
  MainApp imu_errors;
  // Value 0 in a repeated enumeration is an element like the others and appears as NONE, unlike a
  // single enumeration member, which is left out at 0.
  imu_errors.imu_cfg_resp = ImuConfigResp{.errors = {0, 2}};
  MainApp no_imu_errors;
  no_imu_errors.imu_cfg_resp.emplace();
  MainApp stage;
  stage.sleep_data = SleepData{.sleep_state = 9};
  MainApp event;
  event.device_event_resp.emplace().records = {{.timestamp = 5, .event_type = 11}};
  MainApp led{.msg_id = 5};
  led.led_cfg_resp = LedConfigResp{.resp = 1, .led_on = true};
  MainApp record;
  // The record's begin_timestamp is a plain number, while the timestamp inside the series is a
  // 64-bit field and so a string. The empty second element still appears as {}.
  record.sleep_record = SleepRecord{.begin_timestamp = 1, .ces_results = {{.timestamp = 1000, .value = 3}, {}}};
  MainApp adc;
  // The byte aa splits into the six-bit groups 101010 and 100000, which are q and g, with two
  // padding signs. An empty element becomes an empty string and keeps its place.
  adc.afe_data = AfeData{.channel_adc_value = {{0xaa}, {}}, .timestamp = std::numeric_limits<std::uint64_t>::max()};
  MainApp wide;
  // Both 32-bit extremes are written as plain numbers; only 64-bit integers become strings.
  wide.at_cmd_resp = AtCommandResp{.status = std::numeric_limits<std::int32_t>::min(), .value1 = 4294967295u};
  MainApp wave;
  // An underscore is dropped and the letter after it capitalised, while digits stay where they
  // are: unit_period0_us becomes unitPeriod0Us.
  wave.ces_waveform_resp = CesWaveForm{.unit_period0_us = 1, .n_period0 = 2};
  AppMain ir_off{.msg_id = 7};
  ir_off.ir_cfg.emplace();
  AppMain ir_on{.msg_id = 7};
  ir_on.ir_cfg = IrConfig{.get_contact_state = true};
  AppMain flags{.get_offline_music_cfg = true};
  BtApp error_code;
  error_code.board_cfg_resp = BoardConfigResp{.error_code = -2};
  AppBt ota;
  ota.ota_cfg = OtaConfig{.idle_auto_update = true, .bt_ota_finished = true, .sonnet_state = 6};

  struct Case {
    const char* name;
    std::string json;
    const char* expected;
  };
  const Case cases[] = {
      {"default request", view(app_main_to_json(AppMain{})), "{}"},
      {"present default part", view(app_main_to_json(ir_off)), R"({"msgId":7,"irCfg":{}})"},
      {"flag", view(app_main_to_json(ir_on)), R"({"msgId":7,"irCfg":{"getContactState":true}})"},
      {"camel case of a long name", view(app_main_to_json(flags)), R"({"getOfflineMusicCfg":true})"},
      {"uint64 as string", view(bt_app_to_json(BtApp{.time = 42})), R"({"time":"42"})"},
      {"negative int32", view(bt_app_to_json(error_code)), R"({"boardCfgResp":{"errorCode":-2}})"},
      {"float zero left out, NaN null", view(main_app_to_json(pid_reply)), R"({"heatDebugResp":{"pid":{"kp":1.5,"kd":null}}})"},
      {"all-zero floats", view(main_app_to_json(zero_pid)), R"({"heatDebugResp":{"pid":{}}})"},
      {"float list", view(main_app_to_json(euler)), R"({"imuData":{"eulerAngle":[0.0,-0.0,1e+20,null]}})"},
      {"repeated enumeration with 0", view(main_app_to_json(imu_errors)), R"({"imuCfgResp":{"errors":["NONE","ACC_CONFIG_ERR"]}})"},
      {"empty repeated enumeration", view(main_app_to_json(no_imu_errors)), R"({"imuCfgResp":{}})"},
      {"enumeration with a gap below", view(main_app_to_json(stage)), R"({"sleepData":{"sleepState":"SLEEP_STAGE_UNKNOWN"}})"},
      {"trailing underscore name", view(main_app_to_json(event)),
       R"({"deviceEventResp":{"records":[{"timestamp":"5","eventType":"PAIRING_ENTER_"}]}})"},
      {"reply", view(main_app_to_json(led)), R"({"msgId":5,"ledCfgResp":{"resp":"FAIL","ledOn":true}})"},
      {"record series", view(main_app_to_json(record)),
       R"({"sleepRecord":{"beginTimestamp":1,"cesResults":[{"timestamp":"1000","value":3},{}]}})"},
      {"bytes list", view(main_app_to_json(adc)),
       R"({"afeData":{"channelAdcValue":["qg==",""],"timestamp":"18446744073709551615"}})"},
      {"extreme numbers and digits in keys", view(main_app_to_json(wide)),
       R"({"atCmdResp":{"status":-2147483648,"value1":4294967295}})"},
      {"digits stay in camel case", view(main_app_to_json(wave)), R"({"cesWaveformResp":{"unitPeriod0Us":1,"nPeriod0":2}})"},
      {"fields 5 6 7 in order", view(app_bt_to_json(ota)),
       R"({"otaCfg":{"idleAutoUpdate":true,"btOtaFinished":true,"sonnetState":"BT_OTA_FINISHED"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.json, c.expected) << c.name;
}

// One number without a name makes the conversion return an error instead of a partial text, even
// when the rest of the message could be shown.
TEST(JsonView, UnnamedEnumerationFailsTheWholeMessage) {
  struct Case {
    const char* name;
    MainApp message;
    const char* expected;
  };
  MainApp gap;
  gap.sleep_data = SleepData{.sleep_state = 6};
  // Both values have no name. sleep_data is field 12 and device_event field 20, so the error names
  // 7 and not 99, although device_event was set first.
  MainApp first_in_key_order{.device_event = 99};
  first_in_key_order.sleep_data = SleepData{.sleep_state = 7};
  MainApp negative;
  negative.afe_data = AfeData{.lead_off_status = -1};
  MainApp list;
  // The 1 has a name and passes; the error comes from the second element, so list elements are
  // looked up one by one.
  list.imu_cfg_resp = ImuConfigResp{.errors = {1, 4}};
  MainApp list_negative;
  list_negative.imu_cfg_resp = ImuConfigResp{.errors = {-1}};
  MainApp in_record;
  in_record.sleep_record = SleepRecord{.body_posture_results = {{.value = 1}, {.value = 5}}};
  const Case cases[] = {
      {"value in a gap", gap, "Invalid variant 6"},
      {"first in key order", first_in_key_order, "Invalid variant 7"},
      {"negative value", negative, "Invalid variant -1"},
      {"list element above the names", list, "Invalid variant 4"},
      {"negative list element", list_negative, "Invalid variant -1"},
      {"inside a record series", in_record, "Invalid variant 5"},
  };
  for (const Case& c : cases) {
    const auto json = main_app_to_json(c.message);
    ASSERT_FALSE(json.ok()) << c.name;
    EXPECT_EQ(json.error().message, c.expected) << c.name;
  }
}

TEST(JsonView, FloatsUseTheirShortestRoundTripDigits) {
  struct Case {
    float value;
    const char* text;
  };
  // The notation changes with the magnitude: 1e-6 and 1e12 are written out in full, 1e-7 and 1e13
  // with an exponent. Whole numbers keep a trailing .0, and 9.999999e12 is its shortest digits
  // filled up with zeros.
  const Case cases[] = {
      {1.5f, "1.5"},       {100.0f, "100.0"},      {0.1f, "0.1"},          {-2.5f, "-2.5"},
      {0.000123f, "0.000123"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"},        {1.5e-7f, "1.5e-7"},
      {1e12f, "1000000000000.0"}, {9.999999e12f, "9999999000000.0"}, {1e13f, "1e+13"},
      {3.4028235e38f, "3.4028235e+38"}, {1e-45f, "1e-45"}, {16777216.0f, "16777216.0"},
      {123456.79f, "123456.79"}, {-1e20f, "-1e+20"}, {-INF, "null"},
  };
  for (const Case& c : cases) {
    MainApp reply;
    // Only kp is set, so the other gains are left out and the text holds exactly one number. A
    // zero could not be a case here, because kp itself would vanish.
    reply.heat_debug_resp.emplace().pid = HeatPidParam{.kp = c.value};
    EXPECT_EQ(view(main_app_to_json(reply)), std::string(R"({"heatDebugResp":{"pid":{"kp":)") + c.text + "}}}")
        << c.text;
  }
}

TEST(JsonView, BytesAreBase64WithPadding) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // The cases cover lengths with no, one and two padding signs and the last two characters of the
  // alphabet. FB FF splits into 62, 63 and 60, which gives +/8=.
  const Case cases[] = {
      {{0x01, 0x00, 0x01}, "AQAB"}, {{0xff}, "/w=="}, {{0xfb, 0xff}, "+/8="}, {{0, 0, 0, 0}, "AAAAAA=="},
      {{'M', 'a', 'n', 'y'}, "TWFueQ=="},
  };
  for (const Case& c : cases) {
    AppMain request;
    request.afe_cfg = AfeConfig{.channel_subscriptions = c.bytes};
    EXPECT_EQ(view(app_main_to_json(request)), std::string(R"({"afeCfg":{"channelSubscriptions":")") + c.text + "\"}}");
  }
}

TEST(JsonView, StringsAreEscaped) {
  MainApp reply;
  reply.at_cmd_resp = AtCommandResp{.str_value = "\"\t\x01\xc3\xa9\\/\x7f\x1f\b\f\n\r"};
  EXPECT_EQ(view(main_app_to_json(reply)),
            "{\"atCmdResp\":{\"strValue\":\"\\\"\\t\\u0001\xc3\xa9\\\\/\x7f\\u001f\\b\\f\\n\\r\"}}");
}

TEST(JsonView, SolutionsShowTheirThreeNumbers) {
  // These two functions are compared directly with text, without view. The rule for zeros is the
  // same, so a default solution gives {}.
  EXPECT_EQ(ces_solution_to_json(CesSolution{}), "{}");
  EXPECT_EQ(ces_solution_to_json(CesSolution{.ces_time = 1, .default_gear = 2, .period = 3}),
            R"({"cesTime":1,"defaultGear":2,"period":3})");
  EXPECT_EQ(heat_solution_to_json(HeatSolution{.value = 45, .auto_on = 1}), R"({"value":45,"autoOn":1})");
}

}  // namespace
