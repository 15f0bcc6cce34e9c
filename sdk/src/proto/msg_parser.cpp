#include "proto/msg_parser.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>

#include "ble/lib.hpp"
#include "model/device.hpp"
#include "model/sleep_record_ext.hpp"
#include "proto/afe_handler.hpp"
#include "proto/nocturne/enums.hpp"
#include "proto/nocturne/json.hpp"
#include "foundation/runtime.hpp"
#include "utils/callback_dispatcher.hpp"
#include "foundation/log.hpp"

namespace restiva_sdk::proto {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::proto::msg_parser"};
constinit restiva::log::Target DEVICE_LOG{"restiva_sdk::model::device"};

using restiva::log::decimal_bytes;
using restiva::log::hex2_bytes;

// Whether `bytes` (at most a prefix long) begin a header prefix of one of the model codes.
bool begins_header(std::span<const std::uint8_t> bytes) {
  static constexpr HeaderPrefix PATTERN = header_prefix(0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool ok = i == 5 ? nocturne::is_msg_type(bytes[i]) : bytes[i] == PATTERN[i];
    if (!ok) return false;
  }
  return true;
}

// Index of the first whole header prefix in `bytes`.
std::optional<std::size_t> find_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < HEADER_PREFIX_LEN) return std::nullopt;
  const std::uint8_t* begin = bytes.data();
  const std::uint8_t* last = begin + bytes.size() - HEADER_PREFIX_LEN;
  for (const std::uint8_t* p = begin; p <= last; ++p) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, 'K', static_cast<std::size_t>(last - p) + 1));
    if (!p) return std::nullopt;
    if (begins_header(std::span(p, HEADER_PREFIX_LEN))) return static_cast<std::size_t>(p - begin);
  }
  return std::nullopt;
}

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

FrameParser::FrameParser(std::string device_id, std::uint8_t project_id, MessageHandler handler)
    : device_id_(std::move(device_id)),
      header_prefix_(header_prefix(project_id)),
      project_id_(project_id),
      handler_(std::move(handler)) {
  buffer_.reserve(BUFFER_MAX_SIZE);
  LOG.debug("ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}",
            nocturne::msg_type_name(project_id_), project_id_, HEADER_VERSION, restiva::log::hex_bytes(header_prefix_));
}

void FrameParser::receive(std::span<const std::uint8_t> data) {
  if (data.empty()) {
    LOG.error("Data should not be empty");
    return;
  }
  if (buffered() + data.size() > BUFFER_MAX_SIZE) {
    LOG.error("Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}", BUFFER_MAX_SIZE,
              buffered(), data.size());
    buffer_.clear();
    head_ = 0;
    expected_length_ = 0;
    return;
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  parse_message();
  // Move what is left to the front of the same buffer.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

void FrameParser::parse_message() {
  std::optional<std::size_t> next_header;  // found behind a handled frame, for the next round
  for (;;) {
    auto buf = pending();
    if (expected_length_ == 0) {
      if (buf.size() <= HEADER_LEN) {
        LOG.trace("Buffer length: {}", buf.size());
        return;
      }
      const auto index = next_header ? next_header : find_header(buf);
      next_header.reset();
      if (!index) {
        LOG.warn("Proto header is mismatch, drop the message, buffer: {}", hex2_bytes(buf));
        LOG.warn("header_prefix: {}", decimal_bytes(header_prefix_));
        keep_header_start();
        return;
      }
      if (*index > 0) {
        LOG.warn("Found header at index: {}, unexpected_data: {}", *index, decimal_bytes(buf.first(*index)));
        consume(*index);
        buf = pending();
      }
      if (buf.size() < HEADER_LEN) {  // the rest of the header is still on its way
        LOG.trace("Buffer length: {}", buf.size());
        return;
      }
      const std::size_t length = HEADER_LEN + read_u16(buf, 7) + CRC_LEN;
      if (length > BUFFER_MAX_SIZE) {  // could never complete: treat as a damaged header
        LOG.error("Failed to calculate expected length, buffer: {}", hex2_bytes(buf.first(HEADER_LEN)));
        if (!resynchronise()) return;
        continue;
      }
      expected_length_ = length;
    }
    if (buf.size() < expected_length_) {
      LOG.trace("Expected length: {}, buffer length: {}", expected_length_, buf.size());
      return;
    }
    const auto frame = buf.first(expected_length_);
    const std::uint16_t expected_crc = read_u16(frame, expected_length_ - CRC_LEN);
    const std::uint16_t crc = crc16_modbus(frame.first(expected_length_ - CRC_LEN));
    if (crc != expected_crc) {
      LOG.error("CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: {}, buffer: {}",
                expected_crc, crc, expected_length_, hex2_bytes(frame));
      LOG.error("CRC verification failed");
      if (!resynchronise()) return;
      continue;
    }
    LOG.trace("CRC verification passed, buffer: {}", hex2_bytes(frame));
    const auto payload = frame.subspan(HEADER_LEN, expected_length_ - HEADER_LEN - CRC_LEN);
    LOG.trace("Source module: {}, Destination module: {}, payload: {}", frame[9], frame[10], decimal_bytes(payload));
    auto outcome = parse_payload(frame[9], frame[10], payload);
    if (const auto* error = std::get_if<ProtoError>(&outcome)) {
      LOG.error("Failed to parse message, error: {}", error->debug_string());
      if (!resynchronise()) return;
      continue;
    }
    handler_(device_id_, std::get<ParsedMessage>(outcome));
    consume(expected_length_);
    expected_length_ = 0;
    next_header = find_header(pending());
    if (!next_header) return;
    LOG.trace("parsing next message");
  }
}

// Drops the damaged header and moves to the next header prefix. Returns whether one was found.
bool FrameParser::resynchronise() {
  expected_length_ = 0;
  consume(std::min(HEADER_PREFIX_LEN, buffered()));
  const auto index = find_header(pending());
  if (!index) {
    keep_header_start();
    return false;
  }
  consume(*index);
  return true;
}

// Drops the buffer but for its longest tail that may be the start of a header prefix cut off
// by the notification boundary.
void FrameParser::keep_header_start() {
  const auto buf = pending();
  std::size_t keep = std::min(HEADER_PREFIX_LEN - 1, buf.size());
  while (keep > 0 && !begins_header(buf.last(keep))) --keep;
  consume(buf.size() - keep);
  expected_length_ = 0;
}

// ---- Message handling -----------------------------------------------------------------------

namespace {

// The signal-quality notification arrives under this msg_id; it is not logged.
constexpr std::uint32_t QUALITY_NOTIFICATION_MSG_ID = 21;

// Each accepted page is saved by a task of its own. Saving blocks (analysis, files, database),
// so the body runs on the blocking pool and never holds up the thread that reads the link.
asio::awaitable<void> save_page(RecordPage page) {
  auto save = [page = std::move(page)]() mutable { model::save_record_pages(std::move(page.record), page.page_id); };
  (void)co_await qv_ble_core::spawn_blocking_task(std::move(save));
}

// {"<direction>":<the message's JSON view>}; an empty text when the view fails.
std::string response_text(const ParsedMessage& message) {
  auto json = std::visit(
      [](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, nocturne::AppBt>) return nocturne::app_bt_to_json(m);
        else if constexpr (std::is_same_v<M, nocturne::BtApp>) return nocturne::bt_app_to_json(m);
        else if constexpr (std::is_same_v<M, nocturne::AppMain>) return nocturne::app_main_to_json(m);
        else return nocturne::main_app_to_json(m);
      },
      message);
  if (!json) return {};
  return fmt::format("{{\"{}\":{}}}", direction_name(message), *json);
}

void log_response(const ParsedMessage& message) {
  if (LOG.enabled(restiva::log::Level::Info)) LOG.info("Resp: {}", response_text(message));
}

utils::PySleepData sleep_sample(const nocturne::SleepData& data) {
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
bool is_stream_sample(const nocturne::MainApp& reply) {
  if (reply.sleep_record) return true;
  if (reply.afe_data && !reply.afe_data->channel_adc_value.empty()) return true;
  if (reply.imu_data && (!reply.imu_data->acc_data.empty() || !reply.imu_data->gyro_data.empty())) return true;
  return reply.msg_id == QUALITY_NOTIFICATION_MSG_ID && reply.quality.has_value();
}

void handle_main_app(const std::string& device_id, const nocturne::MainApp& reply) {
  ble::complete_reply_waiter(device_id, reply);
  if (const auto& board = reply.board_cfg_resp; board && !board->fw_version.empty()) {
    model::set_device_sn(device_id, board->sn);  // an empty serial number changes nothing
    model::set_mcu_fw_version(device_id, board->fw_version);
  }
  if (reply.sleep_data) utils::dispatch_sleep_data(device_id, sleep_sample(*reply.sleep_data));
  if (reply.sleep_record) {
    if (auto page = accept_record_page(device_id, reply.msg_id, *reply.sleep_record)) {
      qv_ble_core::spawn_task(save_page(std::move(*page)));
    }
  }
  if (reply.afe_data) {
    if (auto packet = eeg_packet(*reply.afe_data)) utils::dispatch_eeg_sample(device_id, std::move(*packet));
  }
  if (reply.ir_data) {
    const auto state = reply.ir_data->lead_on ? model::ContactState::Contact : model::ContactState::NoContact;
    LOG.info("contact_state: {}", model::contact_state_name(state));
    model::set_contact_state(device_id, state);
  }
  if (reply.device_pose) model::set_device_orientation(device_id, reply.device_pose->backward ? 1 : 0);
}

}  // namespace

std::optional<RecordPage> accept_record_page(const std::string& device_id, std::uint32_t msg_id,
                                             const nocturne::SleepRecord& page) {
  const std::uint32_t record_id = ble::record_id_for_msg_id(msg_id);
  const std::uint32_t begin = page.begin_timestamp;
  if (begin == 0 || (begin != record_id && !page.has_next_page)) {
    if (record_id == begin) {
      LOG.info("Invalid record_id {}, ignore", record_id);
    } else {
      LOG.info("Invalid record_id {}/{}, ignore", record_id, begin);
    }
    return std::nullopt;
  }
  RecordPage accepted{page, record_id};
  if (accepted.record.sn.empty()) {
    if (auto sn = model::get_device_sn(device_id)) accepted.record.sn = std::move(*sn);
  }
  return accepted;
}

void handle_parsed_message(const std::string& device_id, const ParsedMessage& message) {
  if (const auto* reply = std::get_if<nocturne::MainApp>(&message)) {
    handle_main_app(device_id, *reply);
    if (is_stream_sample(*reply)) return;
  } else if (const auto* bt_reply = std::get_if<nocturne::BtApp>(&message)) {
    if (const auto& board = bt_reply->board_cfg_resp; board && !board->fw_version.empty()) {
      model::set_bt_fw_version(device_id, board->fw_version);
    }
  }
  log_response(message);
}

namespace {

struct SubscriberSlot {
  std::atomic<bool> present{false};
  std::shared_mutex mutex;
  MessageSubscriber subscriber;
};

SubscriberSlot& subscriber_slot() {
  static auto* slot = new SubscriberSlot;
  return *slot;
}

void publish(const std::string& device_id, const ParsedMessage& message) {
  auto& slot = subscriber_slot();
  if (!slot.present.load(std::memory_order_acquire)) return;
  std::shared_lock lock(slot.mutex);
  if (slot.subscriber) slot.subscriber(device_id, message);
}

void dispatch(const std::string& device_id, const ParsedMessage& message) {
  handle_parsed_message(device_id, message);
  publish(device_id, message);
}

struct LockedParser {
  LockedParser(const std::string& device_id, std::uint8_t project_id) : parser(device_id, project_id, dispatch) {}
  std::mutex mutex;
  FrameParser parser;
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
  auto& entry = registry.parsers[device_id];
  if (!entry) {
    const std::uint8_t model_code = model::get_device_type(device_id);
    DEVICE_LOG.debug("Creating parser for device {} with type {}", device_id, nocturne::msg_type_name(model_code));
    entry = std::make_shared<LockedParser>(device_id, model_code);
  }
  return entry;
}

}  // namespace

void set_message_subscriber(MessageSubscriber subscriber) {
  auto& slot = subscriber_slot();
  std::unique_lock lock(slot.mutex);
  slot.present.store(static_cast<bool>(subscriber), std::memory_order_release);
  slot.subscriber = std::move(subscriber);
}

void receive_data(const std::string& device_id, std::span<const std::uint8_t> data) {
  const auto locked = parser_for(device_id);
  std::lock_guard lock(locked->mutex);
  locked->parser.receive(data);
}

}  // namespace restiva_sdk::proto
