/*
 * Turns the bytes of a device's notifications into messages and fans each one out. receive_data
 * finds or creates the device's parser and feeds it under that parser's own lock; the parser was
 * built with dispatch as its callback, which runs handle_parsed_message first, for reply waiters,
 * caches, queues and the log, and then publish, for the installed subscriber. The parser registry
 * and the subscriber slot are shared by the whole process, each behind its own mutex.
 */
#include "ble/dispatch.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>

#include "ble/exchange.hpp"
#include "ble/record_fetch.hpp"
#include "ble/testing.hpp"
#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
#include "model/device.hpp"
#include "proto/afe_handler.hpp"
#include "proto/msg_parser.hpp"
#include "proto/nocturne/enums.hpp"
#include "proto/nocturne/json.hpp"
#include "utils/callback_dispatcher.hpp"

namespace restiva_sdk::ble {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::proto::msg_parser"};
constinit restiva::log::Target DEVICE_LOG{"restiva_sdk::model::device"};

// The signal-quality notification arrives under this msg_id; it is not logged.
constexpr std::uint32_t QUALITY_NOTIFICATION_MSG_ID = 21;

// {"<direction>":<the message's JSON view>}; an empty text when the view fails.
std::string response_text(const proto::ParsedMessage& message) {
  // The closing else stands for MainApp, so a further alternative in ParsedMessage needs a branch
  // of its own.
  auto json = std::visit(
      [](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, proto::nocturne::AppBt>) return proto::nocturne::app_bt_to_json(m);
        else if constexpr (std::is_same_v<M, proto::nocturne::BtApp>) return proto::nocturne::bt_app_to_json(m);
        else if constexpr (std::is_same_v<M, proto::nocturne::AppMain>) return proto::nocturne::app_main_to_json(m);
        else return proto::nocturne::main_app_to_json(m);
      },
      message);
  if (!json) return {};
  return fmt::format("{{\"{}\":{}}}", proto::direction_name(message), *json);
}

void log_response(const proto::ParsedMessage& message) {
  // The level is checked first so that no JSON is built when info logging is off.
  if (LOG.enabled(restiva::log::Level::Info)) LOG.info("Resp: {}", response_text(message));
}

utils::PySleepData sleep_sample(const proto::nocturne::SleepData& data) {
  return {.seq_num = data.seq_num,
          .sleep_state = static_cast<std::uint32_t>(data.sleep_state),
          .posture = static_cast<std::uint32_t>(data.posture),
          .ces_value = data.ces_value,
          .ces_duration = data.ces_duration,
          .fall_asleep_value = data.fall_asleep_value,
          .eeg_value = data.eeg_value,
          .heat_duration = data.heat_duration};
}

// Whether a main-controller message is one of the streams that are not logged.
bool is_stream_sample(const proto::nocturne::MainApp& reply) {
  // AFE or motion data without samples does not count as a stream, so such a message is still
  // logged.
  if (reply.sleep_record) return true;
  if (reply.afe_data && !reply.afe_data->channel_adc_value.empty()) return true;
  if (reply.imu_data && (!reply.imu_data->acc_data.empty() || !reply.imu_data->gyro_data.empty())) return true;
  return reply.msg_id == QUALITY_NOTIFICATION_MSG_ID && reply.quality.has_value();
}

void handle_main_app(const std::string& device_id, const proto::nocturne::MainApp& reply) {
  // Runs before the caches below are filled, so a task woken by this reply cannot rely on them
  // holding its values yet.
  complete_reply_waiter(device_id, reply);
  // An empty firmware version discards the whole board answer, serial number included.
  if (const auto& board = reply.board_cfg_resp; board && !board->fw_version.empty()) {
    model::set_device_sn(device_id, board->sn);  // an empty serial number changes nothing
    model::set_mcu_fw_version(device_id, board->fw_version);
  }
  if (reply.sleep_data) utils::dispatch_sleep_data(device_id, sleep_sample(*reply.sleep_data));
  if (reply.sleep_record) {
    if (auto page = accept_record_page(device_id, reply.msg_id, *reply.sleep_record)) {
      // Spawned because this plain function runs under the parser lock and cannot await the save.
      qv_ble_core::spawn_task(save_page(std::move(*page)));
    }
  }
  if (reply.afe_data) {
    if (auto packet = proto::eeg_packet(*reply.afe_data)) utils::dispatch_eeg_sample(device_id, std::move(*packet));
  }
  if (reply.ir_data) {
    const auto state = model::contact_state_of(*reply.ir_data);
    LOG.info("contact_state: {}", model::contact_state_name(state));
    update_contact_state(device_id, state);
  }
  if (reply.device_pose) model::set_device_orientation(device_id, reply.device_pose->backward ? 1 : 0);
}

}  // namespace

void handle_parsed_message(const std::string& device_id, const proto::ParsedMessage& message) {
  if (const auto* reply = std::get_if<proto::nocturne::MainApp>(&message)) {
    handle_main_app(device_id, *reply);
    // Skips only the log line; the message is already handled, and dispatch still publishes it.
    if (is_stream_sample(*reply)) return;
  } else if (const auto* bt_reply = std::get_if<proto::nocturne::BtApp>(&message)) {
    if (const auto& board = bt_reply->board_cfg_resp; board && !board->fw_version.empty()) {
      model::set_bt_fw_version(device_id, board->fw_version);
    }
  }
  log_response(message);
}

namespace {

struct SubscriberSlot {
  // Lets publish return without touching the mutex while no subscriber is installed.
  std::atomic<bool> present{false};
  std::shared_mutex mutex;
  testing::MessageSubscriber subscriber;
};

SubscriberSlot& subscriber_slot() {
  // Never deleted, so threads still running at process exit find it valid.
  static auto* slot = new SubscriberSlot;
  return *slot;
}

void publish(const std::string& device_id, const proto::ParsedMessage& message) {
  auto& slot = subscriber_slot();
  if (!slot.present.load(std::memory_order_acquire)) return;
  std::shared_lock lock(slot.mutex);
  // Checked again because the subscriber may have been removed since the flag was read. It runs
  // under the shared lock, so it must not call set_message_subscriber, which would wait for that
  // same lock.
  if (slot.subscriber) slot.subscriber(device_id, message);
}

void dispatch(const std::string& device_id, const proto::ParsedMessage& message) {
  handle_parsed_message(device_id, message);
  publish(device_id, message);
}

struct LockedParser {
  LockedParser(const std::string& device_id, std::uint8_t project_id) : parser(device_id, project_id, dispatch) {}
  std::mutex mutex;
  proto::FrameParser parser;
};

struct ParserRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<LockedParser>> parsers;
};

ParserRegistry& parser_registry() {
  static auto* registry = new ParserRegistry;
  return *registry;
}

std::shared_ptr<LockedParser> parser_for(const std::string& device_id) {
  auto& registry = parser_registry();
  std::lock_guard lock(registry.mutex);
  // A new device gets a null entry here; if building its parser throws, the entry stays null and
  // the next call tries again.
  auto& entry = registry.parsers[device_id];
  if (!entry) {
    // Read only at creation: a later change of the device's model code does not reach an existing
    // parser.
    const std::uint8_t model_code = model::get_device_type(device_id);
    DEVICE_LOG.debug("Creating parser for device {} with type {}", device_id, proto::nocturne::msg_type_name(model_code));
    entry = std::make_shared<LockedParser>(device_id, model_code);
  }
  return entry;
}

}  // namespace

void testing::set_message_subscriber(MessageSubscriber subscriber) {
  auto& slot = subscriber_slot();
  std::unique_lock lock(slot.mutex);
  // Set before the move, since a moved-from subscriber no longer tells whether one was given.
  slot.present.store(static_cast<bool>(subscriber), std::memory_order_release);
  slot.subscriber = std::move(subscriber);
}

void receive_data(const std::string& device_id, std::span<const std::uint8_t> data) {
  const auto locked = parser_for(device_id);
  // Not recursive: code called from dispatch must not feed the same device again on this thread.
  std::lock_guard lock(locked->mutex);
  locked->parser.receive(data);
}

}  // namespace restiva_sdk::ble
