// Device commands against the fake headband: the frames each command writes, decoded back
// (project id, destination, message and msg_id order), the pauses between writes, and the
// waiting reads' results, defaults and log lines.
#include <variant>

#include <gtest/gtest.h>

#include "ble/commands.hpp"
#include "fake_headband.hpp"
#include "foundation/log.hpp"
#include "model/device.hpp"
#include "proto/requests.hpp"

namespace restiva_sdk::ble {
namespace {

using namespace proto::nocturne;
using model::ContactState;
using namespace std::chrono_literals;
using restiva::log::CaptureSink;
using restiva::log::Level;
using restiva::log::ScopedSink;
using restiva_test::FakeHeadband;
using restiva_test::WrittenFrame;

// Each read that gets no reply waits this long before giving its default, so the twelve unanswered
// reads in the two tables take about 12 x 30 = 360 ms together. A reply from the fake headband has
// to arrive within it.
constexpr std::uint32_t SHORT_TIMEOUT_MS = 30;
// Destination values as they appear in a frame. Both helpers below test for BT and treat every
// other destination as carrying an AppMain.
constexpr std::uint8_t MCU = 2, BT = 1;
// Project ids expected in the frames. 2 is also what a device with no registered type gets, and
// what the waiting reads and the setters other than set_owner_id write whatever type is
// registered.
constexpr std::uint8_t NOCTURNE = 2, VELA = 7, SONNET = 15;

using Request = std::variant<AppMain, AppBt>;

// What a written frame should hold; its msg_id is checked for order separately.
struct Expected {
  std::uint8_t destination;
  std::uint8_t project;
  // The alternative counts as well as the fields: variants holding different types are unequal, so
  // an AppBt expected where an AppMain was written fails. The msg_id stays at its default here and
  // has to match the 0 that decoded() puts in.
  Request request;
};

// Reads the id through the decoder the destination selects, so ids of frames to both controllers
// can be compared with each other. The payload has to decode as that type.
std::uint32_t msg_id_of(const WrittenFrame& frame) {
  if (frame.destination() == BT) return decode_app_bt(frame.payload())->msg_id;
  return decode_app_main(frame.payload())->msg_id;
}

// The written frame decoded as what it was sent to, with its msg_id cleared for comparison.
Request decoded(const WrittenFrame& frame) {
  if (frame.destination() == BT) {
    auto bt = decode_app_bt(frame.payload());
    // EXPECT rather than ASSERT, because the fatal form can only be used in a function returning
    // void.
    EXPECT_TRUE(bt.ok());
    bt->msg_id = 0;
    return *bt;
  }
  auto main = decode_app_main(frame.payload());
  EXPECT_TRUE(main.ok());
  main->msg_id = 0;
  return *main;
}

// Shared by all the tests here. GoogleTest builds a new object for each test, so the sink and the
// runtime start fresh, while the device types and contact state set in SetUpTestSuite live in the
// model and stay for the whole suite.
struct Commands : ::testing::Test {
  // Runs once, before the first test. Devices used below but not registered here, such as
  // c-unknown, show what a command does without a cached type.
  static void SetUpTestSuite() {
    model::set_device_type("c-vela", VELA);
    model::set_device_type("c-sonnet", SONNET);
    // Contact lost is reported to a device that has lost it already: a change to NoContact
    // would start the record fetch on the fake headband's runtime, which ends with each case.
    model::set_contact_state("c-lost", ContactState::NoContact);
  }
  // Runs the command on the bridge runtime and blocks the test thread until it ends, so the frames
  // and log lines read afterwards include those the command produced before finishing.
  template <class T>
  T run(asio::awaitable<T> command) {
    auto result = bridge.spawn(std::move(command)).wait();
    EXPECT_TRUE(result.ok());
    return std::move(*result);
  }
  // Needed beside the template because a void result has no value to move out. For an
  // awaitable<void> both overloads fit, and the non-template one is preferred.
  void run(asio::awaitable<void> command) { EXPECT_TRUE(bridge.spawn(std::move(command)).wait().ok()); }

  // The order of these three members matters. The scope is built from the sink, so the sink comes
  // first; the runtime comes last and is therefore destroyed first, while the sink is still in
  // place.
  CaptureSink logs{Level::Info};
  ScopedSink scope{logs};
  qv_ble_core::Runtime bridge{{.name = "bridge", .workers = 2}};
};

// Table test: each case runs one command against its own silent headband, then compares every
// frame with the expected list in write order. The waiting reads are here only for their request,
// so their wrappers drop the result.
TEST_F(Commands, RequestsOnTheWire) {
  using Command = std::function<asio::awaitable<void>(std::string)>;
  const BoardConfig get_info{.get_info = true};
  // Expected in both frames of set_owner_id. The case with an empty owner spells out 12345678
  // instead of using the constant, so it also pins the number itself.
  const BoardConfig owner{.actived_uid = "owner-1", .actived_user_id = FIXED_ACTIVED_USER_ID};
  const IrConfig contact{.get_contact_state = true};
  struct Case {
    const char* name;
    const char* device;
    Command command;
    // In write order, and complete: one frame more or fewer than listed fails the case.
    std::vector<Expected> frames;
  };
  // The device is chosen so that the project id tells something. c-sonnet is registered as 15, so
  // a read expected to write 2 proves that the cached type is not used; with c-unknown both ways
  // would give 2. The arguments differ from each other for a similar reason: set_ces_solution(d,
  // 1800, 4, 60, 3) must land as ces_time 1800, solution_id 4, period 60 and default_gear 3, so a
  // swapped pair shows.
  const Case cases[] = {
      {"connect_and_init: board and contact, then contact, for the cached model", "c-sonnet",
       [](std::string d) { return connect_and_init(d); },
       {{MCU, SONNET, AppMain{.board_cfg = get_info, .ir_cfg = contact}}, {MCU, SONNET, AppMain{.ir_cfg = contact}}}},
      {"connect_and_init of an unknown device: model 2", "c-unknown", [](std::string d) { return connect_and_init(d); },
       {{MCU, NOCTURNE, AppMain{.board_cfg = get_info, .ir_cfg = contact}}, {MCU, NOCTURNE, AppMain{.ir_cfg = contact}}}},
      {"set_owner_id: main controller, then radio module", "c-vela",
       [](std::string d) { return set_owner_id(d, "owner-1"); },
       {{MCU, VELA, AppMain{.board_cfg = owner}}, {BT, VELA, AppBt{.board_cfg = owner}}}},
      {"set_owner_id with an empty owner keeps the user id", "c-unknown", [](std::string d) { return set_owner_id(d, ""); },
       {{MCU, NOCTURNE, AppMain{.board_cfg = BoardConfig{.actived_user_id = 12345678}}},
        {BT, NOCTURNE, AppBt{.board_cfg = BoardConfig{.actived_user_id = 12345678}}}}},
      {"query_mcu_board_info uses the cached model", "c-sonnet", [](std::string d) { return query_mcu_board_info(d); },
       {{MCU, SONNET, AppMain{.board_cfg = get_info}}}},
      {"query_led_always_on", "c-sonnet", [](std::string d) { return query_led_always_on(d); },
       {{MCU, SONNET, AppMain{.led_cfg = LedConfig{.get_config = true}}}}},
      {"query_sleep_solution_cfg", "c-sonnet", [](std::string d) { return query_sleep_solution_cfg(d); },
       {{MCU, SONNET, AppMain{.sleep_cfg = SleepConfig{.get_solution = true}}}}},
      {"query_contact_state", "c-vela", [](std::string d) { return query_contact_state(d); },
       {{MCU, VELA, AppMain{.ir_cfg = contact}}}},
      {"query_device_config: three queries", "c-vela", [](std::string d) { return query_device_config(d); },
       {{MCU, VELA, AppMain{.board_cfg = get_info}},
        {MCU, VELA, AppMain{.led_cfg = LedConfig{.get_config = true}}},
        {MCU, VELA, AppMain{.sleep_cfg = SleepConfig{.get_solution = true}}}}},
      {"read_owner_id: model 2 whatever is cached", "c-sonnet",
       [](std::string d) -> asio::awaitable<void> { co_await read_owner_id(d, SHORT_TIMEOUT_MS); },
       {{MCU, NOCTURNE, AppMain{.board_cfg = get_info}}}},
      {"read_contact_state", "c-sonnet",
       [](std::string d) -> asio::awaitable<void> { co_await read_contact_state(d, SHORT_TIMEOUT_MS); },
       {{MCU, NOCTURNE, AppMain{.ir_cfg = contact}}}},
      {"read_led_always_on", "c-sonnet",
       [](std::string d) -> asio::awaitable<void> { co_await read_led_always_on(d, SHORT_TIMEOUT_MS); },
       {{MCU, NOCTURNE, AppMain{.led_cfg = LedConfig{.get_config = true}}}}},
      {"read_music_duration: the configuration query", "c-sonnet",
       [](std::string d) -> asio::awaitable<void> { co_await read_music_duration(d, SHORT_TIMEOUT_MS); },
       {{MCU, NOCTURNE, AppMain{.sleep_cfg = SleepConfig{.get_solution = true}}}}},
      {"read_ces_solution_json", "c-sonnet",
       [](std::string d) -> asio::awaitable<void> { (void)co_await read_ces_solution_json(d, SHORT_TIMEOUT_MS); },
       {{MCU, NOCTURNE, AppMain{.sleep_cfg = SleepConfig{.get_solution = true}}}}},
      {"read_heat_solution_json", "c-sonnet",
       [](std::string d) -> asio::awaitable<void> { (void)co_await read_heat_solution_json(d, SHORT_TIMEOUT_MS); },
       {{MCU, NOCTURNE, AppMain{.sleep_cfg = SleepConfig{.get_solution = true}}}}},
      {"set_led_always_on false: an empty but present LedConfig, model 2", "c-vela",
       [](std::string d) { return set_led_always_on(d, false); }, {{MCU, NOCTURNE, AppMain{.led_cfg = LedConfig{}}}}},
      {"set_led_always_on true", "c-vela", [](std::string d) { return set_led_always_on(d, true); },
       {{MCU, NOCTURNE, AppMain{.led_cfg = LedConfig{.enable_led = true}}}}},
      {"set_subscribe_sleep_data true: 1", "c-vela", [](std::string d) { return set_subscribe_sleep_data(d, true); },
       {{MCU, NOCTURNE, AppMain{.sleep_cfg = SleepConfig{.subscription = true, .subscription_data = 1}}}}},
      {"set_subscribe_sleep_data false: 2, no subscription", "c-vela",
       [](std::string d) { return set_subscribe_sleep_data(d, false); },
       {{MCU, NOCTURNE, AppMain{.sleep_cfg = SleepConfig{.subscription_data = 2}}}}},
      {"set_ces_solution with only ces_time", "c-vela",
       [](std::string d) { return set_ces_solution(d, 1800, std::nullopt, std::nullopt, std::nullopt); },
       {{MCU, NOCTURNE, AppMain{.sleep_cfg = SleepConfig{.ces_solution = CesSolution{.ces_time = 1800}}}}}},
      {"set_ces_solution with everything", "c-vela", [](std::string d) { return set_ces_solution(d, 1800, 4, 60, 3); },
       {{MCU, NOCTURNE,
         AppMain{.sleep_cfg = SleepConfig{.ces_solution = CesSolution{.ces_time = 1800, .default_gear = 3, .period = 60},
                                          .solution_id = 4}}}}},
      {"set_heat_options without auto_on", "c-vela", [](std::string d) { return set_heat_options(d, 3, 600, std::nullopt); },
       {{MCU, NOCTURNE, AppMain{.sleep_cfg = SleepConfig{.heat_solution = HeatSolution{.value = 3, .duration = 600}}}}}},
      {"set_heat_options auto_on false: 2", "c-vela", [](std::string d) { return set_heat_options(d, 3, 600, false); },
       {{MCU, NOCTURNE,
         AppMain{.sleep_cfg = SleepConfig{.heat_solution = HeatSolution{.value = 3, .duration = 600, .auto_on = 2}}}}}},
      {"set_heat_options auto_on true: 1", "c-vela", [](std::string d) { return set_heat_options(d, 1, 2, true); },
       {{MCU, NOCTURNE,
         AppMain{.sleep_cfg = SleepConfig{.heat_solution = HeatSolution{.value = 1, .duration = 2, .auto_on = 1}}}}}},
      {"set_music_duration: main controller, then radio module", "c-vela",
       [](std::string d) { return set_music_duration(d, 1200); },
       {{MCU, NOCTURNE, AppMain{.sleep_cfg = SleepConfig{.music_solution = MusicSolution{.music_time = 1200}}}},
        {BT, NOCTURNE, AppBt{.music_solution = MusicSolution{.music_time = 1200}}}}},
      {"subscribe_eeg uses the cached model", "c-vela", [](std::string d) { return subscribe_eeg(d, 1); },
       {{MCU, VELA, AppMain{.afe_cfg = AfeConfig{.channel_subscriptions = {1}, .notch_filter = 1}}}}},
      {"unsubscribe_eeg", "c-vela", [](std::string d) { return unsubscribe_eeg(d); },
       {{MCU, VELA, AppMain{.afe_cfg = AfeConfig{.channel_subscriptions = {0}}}}}},
  };
  for (const auto& c : cases) {
    // A new band for each case, so written() holds this case's frames alone. It has to exist
    // before the command runs, and as it does not answer, the waiting reads end by their timeout.
    FakeHeadband band({.answer = false});
    run(c.command(c.device));
    const auto written = band.written();
    // Has to be fatal, since the loop below indexes c.frames by the number of written frames. A
    // mismatch therefore ends the whole test, and the cases after it do not run.
    ASSERT_EQ(written.size(), c.frames.size()) << c.name;
    for (std::size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(written[i].device, c.device) << c.name;
      EXPECT_EQ(written[i].destination(), c.frames[i].destination) << c.name << " #" << i;
      EXPECT_EQ(written[i].project(), c.frames[i].project) << c.name << " #" << i;
      EXPECT_TRUE(decoded(written[i]) == c.frames[i].request) << c.name << " #" << i;
      if (i > 0) {
        // The ids must follow on without a gap, also when the destination changes: the two frames
        // of set_owner_id carry n and n + 1. The first frame's id is not checked, as it depends on
        // what was sent before.
        EXPECT_EQ(msg_id_of(written[i]), msg_id_of(written[i - 1]) + 1) << c.name << " #" << i;
      }
    }
  }
}

// Kept out of the table because the frame holds the current time, which no fixed expected value
// can match.
TEST_F(Commands, BoardInfoQueryToTheRadioModuleCarriesTheTime) {
  FakeHeadband band({.answer = false});
  // Both bounds are cut to whole seconds and compared inclusively. A call starting at 100.9 s and
  // ending at 101.1 s gives 100 and 101, and a sync_time of either passes.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  run(query_bt_board_info("c-sonnet"));
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const auto written = band.written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].destination(), BT);
  EXPECT_EQ(written[0].project(), SONNET);
  auto request = decode_app_bt(written[0].payload());
  ASSERT_TRUE(request.ok());
  EXPECT_GE(request->sync_time, static_cast<std::uint64_t>(before.count()));
  EXPECT_LE(request->sync_time, static_cast<std::uint64_t>(after.count()));
  // Cleared once its range is checked, so that the comparison below covers the rest of the request
  // and shows that nothing but get_info is set.
  request->sync_time = 0;
  request->msg_id = 0;
  EXPECT_TRUE(*request == (AppBt{.board_cfg = BoardConfig{.get_info = true}}));
}

// Setup in one sequence: connect (two frames), owner (two), configuration (three), then its log
// line; the pauses separate the owner's two writes and the three queries.
TEST_F(Commands, SetupDeviceSequenceAndPauses) {
  FakeHeadband band({.answer = false});
  run(setup_device("c-setup", "owner-2"));
  const auto written = band.written();
  // Fatal because indexes up to 6 are read below. The 7 is 2 for connecting, 2 for the owner and 3
  // for the configuration.
  ASSERT_EQ(written.size(), 7u);
  std::vector<std::uint8_t> destinations;
  for (const auto& frame : written) destinations.push_back(frame.destination());
  // The one BT entry, at index 3, is the owner's second write, so this also pins where the owner
  // step sits in the sequence.
  EXPECT_EQ(destinations, (std::vector<std::uint8_t>{MCU, MCU, MCU, BT, MCU, MCU, MCU}));
  // Index 3 is the owner's second write, 5 and 6 the second and third queries; each is measured
  // against the frame before it. The steps between stages, such as 1 to 2 and 3 to 4, are not
  // checked. Only a lower bound is tested, as a busy machine can stretch a pause.
  for (std::size_t i : {3u, 5u, 6u}) EXPECT_GE(written[i].at - written[i - 1].at, PAUSE_BETWEEN_WRITES) << i;
  const auto entries = logs.entries();
  ASSERT_FALSE(entries.empty());
  // Being the last entry captured, the completion line must come after the lines of all the steps.
  EXPECT_EQ(entries.back().message, "Device setup completed for c-setup");
  for (const char* line : {"Connecting to device: c-setup", "Connected successfully", "Setting owner for device c-setup: owner-2",
                           "Querying device configuration for c-setup"}) {
    EXPECT_EQ(logs.count(line, "restiva_sdk::model::device"), 1u) << line;
  }
}

// Each read is wrapped to return a string, so that one table can hold reads of different result
// types. The band answers through the case's respond function, and the test checks the result, the
// single request written and whether a timeout was logged.
TEST_F(Commands, WaitingReads) {
  using Respond = std::function<std::optional<MainApp>(std::uint32_t msg_id)>;
  using Read = std::function<asio::awaitable<std::string>(std::string)>;
  const Read owner = [](std::string d) -> asio::awaitable<std::string> { co_return co_await read_owner_id(d, SHORT_TIMEOUT_MS); };
  const Read contact = [](std::string d) -> asio::awaitable<std::string> {
    co_return std::string(contact_state_name(co_await read_contact_state(d, SHORT_TIMEOUT_MS)));
  };
  const Read led = [](std::string d) -> asio::awaitable<std::string> {
    co_return (co_await read_led_always_on(d, SHORT_TIMEOUT_MS)) ? "true" : "false";
  };
  const Read music = [](std::string d) -> asio::awaitable<std::string> {
    co_return std::to_string(co_await read_music_duration(d, SHORT_TIMEOUT_MS));
  };
  const Read ces = [](std::string d) -> asio::awaitable<std::string> {
    // Dereferenced without a check because a missing solution or a timeout is expected to come
    // back as a value too, holding the text null.
    co_return *(co_await read_ces_solution_json(d, SHORT_TIMEOUT_MS));
  };
  const Read heat = [](std::string d) -> asio::awaitable<std::string> {
    co_return *(co_await read_heat_solution_json(d, SHORT_TIMEOUT_MS));
  };
  // Turns a fixed message into a responder. The message is captured by value because the responder
  // is kept in the table after this call returns; each use copies it and stamps the request's
  // msg_id on the copy, which is what ties the reply to the waiting read.
  const auto reply = [](MainApp m) -> Respond {
    return [m](std::uint32_t id) {
      MainApp r = m;
      r.msg_id = id;
      return std::optional(r);
    };
  };
  // An empty optional means the band sends nothing, so the read runs into its timeout.
  const Respond silent = [](std::uint32_t) { return std::optional<MainApp>(); };
  struct Case {
    const char* name;
    Read read;
    Respond respond;
    std::string result;
    // Last, with a default, so that cases can leave it out. Only the contact lost case names
    // another device, the one already set to NoContact in SetUpTestSuite.
    const char* device = "c-read";
  };
  // Several cases keep apart replies that are easily confused. A present but empty LedConfigResp
  // reads as false, while a reply without it gives the default true. A CesSolution with all fields
  // zero gives {}, an absent one null. With ces_time 1800, period 60 and default_gear left at
  // zero, the JSON has cesTime and period only.
  const Case cases[] = {
      {"owner id", owner, reply({.board_cfg_resp = BoardConfigResp{.actived_uid = "alice"}}), "alice"},
      {"empty owner id gives the default", owner, reply({.board_cfg_resp = BoardConfigResp{}}), ""},
      {"owner id, no reply", owner, silent, ""},
      {"contact lost", contact, reply({.ir_data = IrData{}}), "NoContact", "c-lost"},
      {"contact", contact, reply({.ir_data = IrData{.lead_on = true}}), "Contact"},
      {"contact, reply without ir_data", contact, reply({}), "Unknown"},
      {"contact, no reply", contact, silent, "Unknown"},
      {"led off", led, reply({.led_cfg_resp = LedConfigResp{}}), "false"},
      {"led, reply without led_cfg_resp", led, reply({}), "true"},
      {"led, no reply", led, silent, "true"},
      {"music duration", music,
       reply({.sleep_cfg_resp = SleepConfigResp{.music_solution = MusicSolution{.music_time = 900}}}), "900"},
      {"music, no music_solution", music, reply({.sleep_cfg_resp = SleepConfigResp{}}), "0"},
      {"music, no reply", music, silent, "0"},
      {"ces: zero fields left out", ces,
       reply({.sleep_cfg_resp = SleepConfigResp{.ces_solution = CesSolution{.ces_time = 1800, .period = 60}}}),
       R"({"cesTime":1800,"period":60})"},
      {"ces all zero", ces, reply({.sleep_cfg_resp = SleepConfigResp{.ces_solution = CesSolution{}}}), "{}"},
      {"ces absent", ces, reply({.sleep_cfg_resp = SleepConfigResp{}}), "null"},
      {"ces, no reply", ces, silent, "null"},
      {"heat", heat,
       reply({.sleep_cfg_resp = SleepConfigResp{.heat_solution = HeatSolution{.value = 3, .duration = 10, .auto_on = 1}}}),
       R"({"value":3,"duration":10,"autoOn":1})"},
      {"heat, no reply", heat, silent, "null"},
  };
  for (const auto& c : cases) {
    // Capturing c by reference is enough, as the band is destroyed at the end of this pass of the
    // loop, while c is still alive.
    FakeHeadband band({.respond = [&c](const std::string&, const AppMain& request) { return c.respond(request.msg_id); }});
    // The sink lasts for the whole test, so it is emptied to make the count below concern this
    // case alone.
    logs.clear();
    EXPECT_EQ(run(c.read(c.device)), c.result) << c.name;
    const auto written = band.written();
    ASSERT_EQ(written.size(), 1u) << c.name;
    // Called only to learn whether the case replies at all; the id passed does not matter.
    const bool answered = c.respond(0).has_value();
    const auto line = fmt::format("send_mcu_and_wait msg_id={}, timeout or error", msg_id_of(written[0]));
    // Tells apart two ways to the same default. A led reply without led_cfg_resp and no led reply
    // both give true, but only the second may log the timeout line, exactly once and with the id
    // found in the written frame.
    EXPECT_EQ(logs.count(line, "restiva_sdk::ble::lib"), answered ? 0u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace restiva_sdk::ble
