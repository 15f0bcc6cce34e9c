/*
 * Turns request messages into frames ready to send to the headband's main controller or radio
 * module. The fixed-request builders fill an AppMain under a fresh id and hand it to app_to_mcu.
 * That function and app_to_bt log the request as JSON, unless it carries bulk data, encode it and
 * pass the bytes on for framing. The id counter is the only mutable request state here, shared by
 * all callers.
 */
#include "proto/requests.hpp"

#include "foundation/log.hpp"
#include "proto/msg_builder.hpp"
#include "proto/nocturne/enums.hpp"
#include "proto/nocturne/json.hpp"

namespace restiva_sdk::proto {

using namespace nocturne;

namespace {

constinit restiva::log::Target LOG{"restiva_sdk::proto::nocturne::msg_builder::noct_msg_builder"};

// The JSON view for a log line; empty when the view fails.
template <class M, class View>
std::string json_or_empty(const M& message, View view) {
  auto json = view(message);
  return json.ok() ? std::move(json).value() : std::string();
}

// The model code is checked before assembly, so an unsupported one gives "Invalid message type"
// whatever the payload. The id is only carried alongside the bytes.
restiva::Result<Frame> frame_for(std::uint32_t msg_id, std::uint8_t model_code, std::span<const std::uint8_t> payload,
                                 NocturneModuleId destination) {
  const FrameBuilder builder(model_code);
  if (!is_msg_type(model_code)) return restiva::Error{"Invalid message type"};
  auto frame = assemble_frame(builder, payload, static_cast<std::uint8_t>(destination));
  if (!frame) return std::move(frame).take_error();
  return Frame{msg_id, std::move(*frame)};
}

}  // namespace

std::atomic<std::uint32_t>& msg_id_counter() {
  // Allocated once and never deleted, so the counter stays usable while other static objects are
  // being destroyed at exit.
  static auto* counter = new std::atomic<std::uint32_t>(1);
  return *counter;
}

restiva::Result<Frame> app_to_mcu(const AppMain& request, std::uint8_t model_code) {
  const bool carries_ota_data = request.ota_cfg && request.ota_cfg->ota_data;
  // The level is tested first, so the JSON view is not built when info logging is off.
  if (!carries_ota_data && LOG.enabled(restiva::log::Level::Info)) {
    LOG.info("app_to_mcu: {}", json_or_empty(request, app_main_to_json));
  }
  return frame_for(request.msg_id, model_code, encode_app_main(request), NocturneModuleId::MCU);
}

restiva::Result<Frame> app_to_bt(const AppBt& request, std::uint8_t model_code) {
  if (!request.music_data && LOG.enabled(restiva::log::Level::Info)) {
    LOG.info("app_to_bt: {}", json_or_empty(request, app_bt_to_json));
  }
  return frame_for(request.msg_id, model_code, encode_app_bt(request), NocturneModuleId::BT);
}

namespace {

// Takes an id on each call, so an id is used up even when framing then fails, as with a bad model
// code.
AppMain afe_request(std::uint8_t subscription, std::uint32_t notch_filter) {
  AppMain request;
  request.msg_id = next_msg_id();
  request.afe_cfg = AfeConfig{.channel_subscriptions = {subscription}, .notch_filter = notch_filter};
  return request;
}

}  // namespace

restiva::Result<Frame> build_stop_eeg_request(std::uint8_t model_code) {
  return app_to_mcu(afe_request(0x00, 0), model_code);
}

restiva::Result<Frame> build_start_eeg_request(std::uint32_t notch_filter, std::uint8_t model_code) {
  return app_to_mcu(afe_request(0x01, notch_filter), model_code);
}

restiva::Result<Frame> build_config_query_request() {
  AppMain request;
  request.msg_id = next_msg_id();
  request.sleep_cfg = SleepConfig{.get_solution = true};
  return app_to_mcu(request, DEFAULT_DEVICE_TYPE);
}

}  // namespace restiva_sdk::proto
