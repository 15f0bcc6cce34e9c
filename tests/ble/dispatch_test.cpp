// Frame dispatch: the per-device parsers behind receive_data, and the handling of decoded
// messages: the per-device caches, delivery of EEG packets and sleep-data samples, record-page
// acceptance, the "Resp: {}" record and when it is left out.
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "ble/commands.hpp"
#include "ble/dispatch.hpp"
#include "ble/exchange.hpp"
#include "ble/record_fetch.hpp"
#include "ble/testing.hpp"
#include "fake_headband.hpp"
#include "foundation/log.hpp"
#include "model/device.hpp"
#include "proto/afe_handler.hpp"
#include "proto/msg_parser.hpp"
#include "support/inbox.hpp"
#include "utils/callback_dispatcher.hpp"

namespace restiva_sdk::ble {
namespace {

using namespace proto::nocturne;
using proto::ParsedMessage;
using namespace std::chrono_literals;
using restiva::log::CaptureSink;
using restiva::log::Level;
using restiva::log::ScopedSink;
using restiva_test::Bytes;
using restiva_test::Inbox;
using restiva_test::reply_frame;

// Log target the handling writes under. Counts are narrowed to it where lines of another target
// could otherwise mix in.
constexpr std::string_view PARSER = "restiva_sdk::proto::msg_parser";

// ---- The parser registry -------------------------------------------------------------------------

using Strings = std::vector<std::string>;

// The range is half open, so slice(b, 0, 8) and slice(b, 8, b.size()) split a frame without losing
// or repeating a byte. Nothing checks the bounds: the caller must keep from <= to <= b.size().
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// "<device>:Mcu2App#<msg_id>" for each decoded message, in order.
std::string describe(const ParsedMessage& m) {
  // The generic lambda is compiled for each alternative of ParsedMessage, so each one has to have
  // a msg_id, and a new alternative without one would not build.
  std::uint32_t id = std::visit([](const auto& msg) { return msg.msg_id; }, m);
  return fmt::format("{}#{}", proto::direction_name(m), id);
}

// Records decoded messages for as long as it lives. The subscriber captures this, so the
// destructor has to take it out again, or a later frame would write into a dead object. The mutex
// lets messages arrive on another thread than the one that calls take().
struct Subscribed {
  Subscribed() {
    testing::set_message_subscriber([this](const std::string& device, const ParsedMessage& m) {
      std::lock_guard lock(mutex);
      out.push_back(device + ":" + describe(m));
    });
  }
  ~Subscribed() { testing::set_message_subscriber({}); }
  // Hands over what has been gathered and leaves the list empty, so a second call gives just the
  // messages that came in between.
  Strings take() {
    std::lock_guard lock(mutex);
    return std::exchange(out, {});
  }
  std::mutex mutex;
  Strings out;
};

TEST(ReceiveData, CreatesParserWithTheKnownModelAndKeepsPerDeviceBuffers) {
  restiva::log::CaptureSink logs;
  restiva::log::ScopedSink scope(logs);
  Subscribed sub;
  // The type has to be set before the first receive_data, because the parser is created there and
  // the log line names the type known at that moment. For rd-a below no type is set, and its
  // parser reports Nocturne.
  model::set_device_type("rd-vela", 7);
  // An empty chunk is refused with a log line, yet the parser for the device is created all the
  // same.
  receive_data("rd-vela", Bytes{});
  EXPECT_EQ(logs.count("Creating parser for device rd-vela with type Vela", "restiva_sdk::model::device"), 1u);
  EXPECT_EQ(logs.count("Data should not be empty"), 1u);

  // Both frames are cut after byte 8 and the halves go in as a, b, a, b. With one buffer for both
  // devices the head of f2 would land in the middle of f1 and neither message would come out as
  // expected.
  const Bytes f1 = reply_frame(11), f2 = reply_frame(12);
  receive_data("rd-a", slice(f1, 0, 8));
  receive_data("rd-b", slice(f2, 0, 8));
  receive_data("rd-a", slice(f1, 8, f1.size()));
  receive_data("rd-b", slice(f2, 8, f2.size()));
  EXPECT_EQ(sub.take(), (Strings{"rd-a:Mcu2App#11", "rd-b:Mcu2App#12"}));
  EXPECT_EQ(logs.count("Creating parser for device rd-a with type Nocturne"), 1u);
}

// ---- Handling ------------------------------------------------------------------------------------

struct Eeg {
  std::string device;
  utils::EEGData data;
};
struct Sleep {
  std::string device;
  utils::PySleepData data;
};

// Process-wide inboxes: a delivery may still run when a test has ended.
Inbox<Eeg>& eeg_inbox() {
  // Allocated once and never deleted, so the inbox outlives static destruction too, and a late
  // delivery at process exit still finds a live object.
  static auto* inbox = new Inbox<Eeg>;
  return *inbox;
}
Inbox<Sleep>& sleep_inbox() {
  static auto* inbox = new Inbox<Sleep>;
  return *inbox;
}

// A device id not used before in this process, so that deliveries of earlier runs do not count.
std::string fresh_device(std::string_view stem) {
  // One counter serves all stems, so the ids differ even between tests with the same stem. When
  // the tests are repeated in one process the counter goes on, while the inboxes still hold the
  // earlier items.
  static std::atomic<int> next{0};
  return fmt::format("{}-{}", stem, next++);
}

// Picks one device's items in the order the inbox holds them. Tests share the inboxes and do not
// empty them, so a plain count of the whole inbox would include other tests' deliveries.
template <class T>
std::vector<T> for_device(const Inbox<T>& inbox, const std::string& device) {
  std::vector<T> out;
  for (auto& item : inbox.items()) {
    if (item.device == device) out.push_back(item);
  }
  return out;
}

struct Handling : ::testing::Test {
  static void SetUpTestSuite() {
    // The callbacks are registered once for the suite and write to the process-wide inboxes, not
    // to fixture members, because a delivery can outlast the fixture object of the test that
    // caused it.
    utils::register_eeg_data_callback([](std::string d, utils::EEGData e) { eeg_inbox().push({std::move(d), std::move(e)}); });
    utils::register_sleep_data_callback([](std::string d, utils::PySleepData s) { sleep_inbox().push({std::move(d), s}); });
  }
  static void TearDownTestSuite() {
    utils::register_eeg_data_callback(nullptr);
    utils::register_sleep_data_callback(nullptr);
  }
  // The sink must stay declared before the scope that refers to it: members are destroyed in
  // reverse order, so the scope ends while the sink still exists. Info is the level the "Resp: "
  // records need.
  CaptureSink logs{Level::Info};
  ScopedSink scope{logs};
};

TEST_F(Handling, BoardInformationFillsTheCaches) {
  // The message holds no device type, so the 7 expected below has to be worked out by the handling
  // from what the reply carries. It is the number that the parser test sees logged as Vela.
  handle_parsed_message("h-board", MainApp{.board_cfg_resp = BoardConfigResp{.sn = "TMX48E0001", .fw_version = "1.6.0"}});
  EXPECT_EQ(model::get_device_sn("h-board"), "TMX48E0001");
  EXPECT_EQ(model::get_mcu_fw_version("h-board"), "1.6.0");
  EXPECT_EQ(model::get_device_type("h-board"), 7);
  EXPECT_FALSE(model::get_bt_fw_version("h-board").has_value());

  // Without a firmware version nothing is stored, whatever the serial number.
  handle_parsed_message("h-no-fw", MainApp{.board_cfg_resp = BoardConfigResp{.sn = "TMX48E0002"}});
  EXPECT_FALSE(model::get_device_sn("h-no-fw").has_value());
  // 2 is what a device without a stored type gives, which shows that the serial number alone did
  // not set one.
  EXPECT_EQ(model::get_device_type("h-no-fw"), 2);

  // A radio-module reply sets its own firmware version only.
  handle_parsed_message("h-bt", BtApp{.board_cfg_resp = BoardConfigResp{.sn = "TMX48E0003", .fw_version = "2.0"}});
  EXPECT_EQ(model::get_bt_fw_version("h-bt"), "2.0");
  EXPECT_FALSE(model::get_mcu_fw_version("h-bt").has_value());
  EXPECT_FALSE(model::get_device_sn("h-bt").has_value());
}

TEST_F(Handling, ContactAndOrientation) {
  handle_parsed_message("h-contact", MainApp{.ir_data = IrData{.lead_on = false}});
  EXPECT_EQ(model::get_contact_state("h-contact"), model::ContactState::NoContact);
  EXPECT_EQ(logs.count("contact_state: NoContact", PARSER), 1u);
  handle_parsed_message("h-contact", MainApp{.ir_data = IrData{.lead_on = true}});
  EXPECT_EQ(model::get_contact_state("h-contact"), model::ContactState::Contact);
  // The log is not cleared between the two messages, but the counts do not overlap: the earlier
  // line reads "contact_state: NoContact", which does not contain "contact_state: Contact".
  EXPECT_EQ(logs.count("contact_state: Contact", PARSER), 1u);

  handle_parsed_message("h-pose", MainApp{.device_pose = DevicePose{.backward = true}});
  EXPECT_EQ(model::get_device_orientation("h-pose"), 1);
  // A pose without the backward field counts as not backward and resets the cached 1 to 0; the old
  // value is not kept.
  handle_parsed_message("h-pose", MainApp{.device_pose = DevicePose{}});
  EXPECT_EQ(model::get_device_orientation("h-pose"), 0);
}

TEST_F(Handling, SleepDataSampleCarriesEightValuesWithoutMusicDuration) {
  const std::string device = fresh_device("h-sleep");
  // The field values all differ, so two swapped fields would show. The 99 of music_duration has no
  // place in the expected eight.
  handle_parsed_message(device, MainApp{.sleep_data = SleepData{.seq_num = 1,
                                                                   .sleep_state = 3,
                                                                   .posture = 4,
                                                                   .ces_value = 5,
                                                                   .ces_duration = 6,
                                                                   .music_duration = 99,
                                                                   .fall_asleep_value = 7,
                                                                   .eeg_value = 8,
                                                                   .heat_duration = 10}});
  // Delivery happens apart from the call, so the test polls: at most 2500 rounds of 2 ms, about 5
  // s, ending at the first sample. If none comes, the size check below fails instead of the test
  // hanging.
  for (int i = 0; i < 2500 && for_device(sleep_inbox(), device).empty(); ++i) std::this_thread::sleep_for(2ms);
  const auto got = for_device(sleep_inbox(), device);
  ASSERT_EQ(got.size(), 1u);
  const auto& s = got[0].data;
  EXPECT_EQ((std::array{s.seq_num, s.sleep_state, s.posture, s.ces_value, s.ces_duration, s.fall_asleep_value,
                        s.eeg_value, s.heat_duration}),
            (std::array<std::uint32_t, 8>{1, 3, 4, 5, 6, 7, 8, 10}));
}

TEST_F(Handling, EegPacketsAreDeliveredEvenWithoutVoltagesButNotWithoutChannels) {
  const std::string device = fresh_device("h-eeg");
  handle_parsed_message(device, MainApp{.afe_data = AfeData{.seq_num = 1}});  // no channel: nothing
  // Four bytes are no whole number of three-byte samples. The conversion logs the length and gives
  // no voltages, but the packet is still delivered with an empty list.
  handle_parsed_message(device, MainApp{.afe_data = AfeData{.seq_num = 2, .channel_adc_value = {{1, 2, 3, 4}}}});
  handle_parsed_message(device, MainApp{.afe_data = AfeData{.seq_num = 3,
                                                             .lead_off_status = 2,
                                                             .channel_adc_value = {{0x00, 0x01, 0x00}},
                                                             .is_filtered = true}});
  for (int i = 0; i < 2500 && for_device(eeg_inbox(), device).size() < 2; ++i) std::this_thread::sleep_for(2ms);
  const auto got = for_device(eeg_inbox(), device);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data.seq_num, 2u);
  EXPECT_TRUE(got[0].data.eeg_voltages.empty());
  EXPECT_EQ(got[1].data.seq_num, 3u);
  EXPECT_EQ(got[1].data.lead_off_status, 2);
  EXPECT_TRUE(got[1].data.is_filtered);
  // The three bytes 00 01 00 form one sample of 256, since the middle byte weighs 256 in either
  // byte order. The comparison is exact, without a tolerance.
  EXPECT_EQ(got[1].data.eeg_voltages, std::vector<float>{256 * proto::EEG_SCALE});
  EXPECT_EQ(logs.count("Invalid data length: 4", "restiva_sdk::proto::afe_handler"), 1u);
}

// A reply that answers a pending read and carries a sample does both.
TEST_F(Handling, ReplyCompletesItsReadAndDeliversItsSample) {
  // The reply repeats the msg_id of the request, which ties it to the pending read; read_owner_id
  // then returns the actived_uid. The sample travels in the same message.
  restiva_test::FakeHeadband band({.respond = [](const std::string&, const AppMain& request) {
    return std::optional(MainApp{.msg_id = request.msg_id,
                                 .board_cfg_resp = BoardConfigResp{.actived_uid = "owner-7"},
                                 .sleep_data = SleepData{.seq_num = 77}});
  }});
  qv_ble_core::Runtime bridge({.name = "bridge", .workers = 2});
  const std::string device = fresh_device("h-both");
  auto owner = bridge.spawn(read_owner_id(device)).wait();
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, "owner-7");
  // The end of the read says nothing about the sample, which is delivered on its own path, so it
  // needs its own wait.
  for (int i = 0; i < 2500 && for_device(sleep_inbox(), device).empty(); ++i) std::this_thread::sleep_for(2ms);
  const auto got = for_device(sleep_inbox(), device);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.seq_num, 77u);
}

TEST_F(Handling, RecordPageAcceptance) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> registered;  // record id remembered for the msg_id
    std::uint32_t begin;
    bool next_page;
    std::optional<std::uint32_t> page_id;  // nothing: rejected
    const char* log;
  };
  // A page with begin 0 is refused first. Otherwise it passes if begin equals the registered id or
  // another page follows, and page_id is the registered id, not begin: 100 registered with begin
  // 200 and a next page gives 100. Without a registration the id counts as 0, so begin 0 would
  // match it if zero were not refused separately; that case also logs a single number instead of
  // the pair.
  const Case cases[] = {
      {"the requested record", 100, 100, false, 100, nullptr},
      {"another id without a next page", 100, 200, false, std::nullopt, "Invalid record_id 100/200, ignore"},
      {"another id with a next page", 100, 200, true, 100, nullptr},
      {"zero begin is never accepted", 100, 0, true, std::nullopt, "Invalid record_id 100/0, ignore"},
      {"unregistered zero begin", std::nullopt, 0, false, std::nullopt, "Invalid record_id 0, ignore"},
      {"unregistered with a next page", std::nullopt, 300, true, 0, nullptr},
      {"unregistered without a next page", std::nullopt, 300, false, std::nullopt, "Invalid record_id 0/300, ignore"},
  };
  std::uint32_t msg_id = 4'000'000'000u;
  for (const auto& c : cases) {
    logs.clear();
    // A new id for each case keeps a registration from reaching the next one, which the
    // unregistered cases depend on. The values fit in 32 bits only as unsigned.
    ++msg_id;
    if (c.registered) ble::remember_record_request(msg_id, *c.registered);
    const SleepRecord page{.begin_timestamp = c.begin, .has_next_page = c.next_page};
    const auto accepted = accept_record_page("h-page", msg_id, page);
    ASSERT_EQ(accepted.has_value(), c.page_id.has_value()) << c.name;
    if (accepted) {
      EXPECT_EQ(accepted->page_id, *c.page_id) << c.name;
      // No serial number is cached for h-page, so the empty one stays empty and the record equals
      // the page sent.
      EXPECT_EQ(accepted->record, page) << c.name;
    }
    std::size_t parser_lines = 0;  // the save task of an accepted page may log under its own target
    for (const auto& e : logs.entries()) parser_lines += e.target == PARSER;
    EXPECT_EQ(parser_lines, c.log ? 1u : 0u) << c.name;
    if (c.log) {
      EXPECT_EQ(logs.count(c.log, PARSER), 1u) << c.name;
    }
    // Through the handling: the same line, and a page is never logged as a response.
    logs.clear();
    // The same msg_id goes through a second time and has to give the same line, such as 100/200,
    // so a refused page must not use up the registration.
    handle_parsed_message("h-page", MainApp{.msg_id = msg_id, .sleep_record = page});
    if (c.log) {
      EXPECT_EQ(logs.count(c.log, PARSER), 1u) << c.name;
    }
    EXPECT_FALSE(logs.contains("Resp: ")) << c.name;
  }
}

TEST_F(Handling, RecordPageTakesTheCachedSerialNumberWhenItHasNone) {
  // One registration serves all three calls below, the last for another device: it is looked up by
  // msg_id alone and survives an accepted page.
  ble::remember_record_request(4'100'000'000u, 500);
  model::set_device_sn("h-sn", "SN-CACHED");
  const SleepRecord page{.begin_timestamp = 500};
  EXPECT_EQ(accept_record_page("h-sn", 4'100'000'000u, page)->record.sn, "SN-CACHED");
  SleepRecord own = page;
  own.sn = "SN-OWN";
  EXPECT_EQ(accept_record_page("h-sn", 4'100'000'000u, own)->record.sn, "SN-OWN");
  // Without a cached serial number the page is still accepted, with sn left empty.
  EXPECT_EQ(accept_record_page("h-no-sn", 4'100'000'000u, page)->record.sn, "");
}

TEST_F(Handling, ResponseRecord) {
  struct Case {
    const char* name;
    ParsedMessage message;
    const char* resp;  // nullptr: no "Resp: {}" record
  };
  const Bytes samples{0, 0, 1};
  // Messages with EEG or IMU samples leave no record, while the same kinds without samples do. A
  // quality message is left out under id 21 but logged under 22. Unset fields do not appear in the
  // JSON, so a message without an id shows no msgId.
  const Case cases[] = {
      {"main-controller reply", MainApp{.msg_id = 7, .led_cfg_resp = LedConfigResp{.led_on = true}},
       R"(Resp: {"Mcu2App":{"msgId":7,"ledCfgResp":{"ledOn":true}}})"},
      {"radio-module reply", BtApp{.msg_id = 3}, R"(Resp: {"Bt2App":{"msgId":3}})"},
      {"request to the radio module", AppBt{.msg_id = 4}, R"(Resp: {"App2Bt":{"msgId":4}})"},
      {"request to the main controller", AppMain{.msg_id = 5}, R"(Resp: {"App2Mcu":{"msgId":5}})"},
      {"EEG samples", MainApp{.afe_data = AfeData{.channel_adc_value = {samples}}}, nullptr},
      {"AFE data without channels", MainApp{.afe_data = AfeData{.seq_num = 2}},
       R"(Resp: {"Mcu2App":{"afeData":{"seqNum":2}}})"},
      {"IMU samples", MainApp{.imu_data = ImuData{.gyro_data = {1}}}, nullptr},
      {"IMU without samples", MainApp{.imu_data = ImuData{.seq_num = 1}}, R"(Resp: {"Mcu2App":{"imuData":{"seqNum":1}}})"},
      {"signal quality notification", MainApp{.msg_id = 21, .quality = EegSinalQuality{}}, nullptr},
      {"signal quality under another id", MainApp{.msg_id = 22, .quality = EegSinalQuality{}},
       R"(Resp: {"Mcu2App":{"msgId":22,"quality":{}}})"},
      {"a view that fails is logged empty", MainApp{.sleep_data = SleepData{.sleep_state = 6}}, "Resp: "},
  };
  for (const auto& c : cases) {
    logs.clear();
    handle_parsed_message("h-resp", c.message);
    std::vector<std::string> resp;
    // Other lines may be logged for the same message, so just the "Resp: " ones are gathered.
    // Comparing whole lists checks the text and also that there is exactly one record, or none.
    for (const auto& e : logs.entries()) {
      if (e.message.starts_with("Resp: ")) resp.push_back(e.message);
    }
    EXPECT_EQ(resp, c.resp ? std::vector<std::string>{c.resp} : std::vector<std::string>{}) << c.name;
  }
  // Only written when info is enabled.
  CaptureSink quiet{Level::Warn};
  ScopedSink quiet_scope(quiet);
  handle_parsed_message("h-resp", MainApp{.msg_id = 7});
  EXPECT_TRUE(quiet.entries().empty());
}

}  // namespace
}  // namespace restiva_sdk::ble
