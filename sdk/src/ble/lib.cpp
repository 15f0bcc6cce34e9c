#include "ble/lib.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/enums.hpp"
#include "model/device.hpp"
#include "proto/msg_parser.hpp"
#include "proto/nocturne/enums.hpp"
#include "proto/nocturne/msg_builder.hpp"
#include "qv-ble-core/src/adapter.hpp"
#include "qv-ble-core/src/connect.hpp"
#include "qv-ble-core/src/write.hpp"
#include "foundation/async_stream.hpp"
#include "foundation/log.hpp"

namespace restiva_sdk::ble {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::ble::lib"};

}  // namespace

// ==== Frame writer seam and reply waiting ========================================================

namespace {

struct FrameWriterSlot {
  std::shared_mutex mutex;
  std::shared_ptr<const FrameWriter> writer;
};

FrameWriterSlot& frame_writer_slot() {
  // The Bluetooth link's writer from the start: a write before initialize_central_adapter is
  // refused by the link itself ("No central adapter available.").
  static auto* slot = new FrameWriterSlot{{}, std::make_shared<const FrameWriter>(&ble_write_value)};
  return *slot;
}

}  // namespace

void set_frame_writer(FrameWriter writer) {
  auto installed = writer ? std::make_shared<const FrameWriter>(std::move(writer)) : nullptr;
  auto& slot = frame_writer_slot();
  std::unique_lock lock(slot.mutex);
  slot.writer.swap(installed);
}

asio::awaitable<void> write_value(std::string device_id, std::vector<std::uint8_t> bytes, bool without_response) {
  std::shared_ptr<const FrameWriter> writer;
  {
    auto& slot = frame_writer_slot();
    std::shared_lock lock(slot.mutex);
    writer = slot.writer;
  }
  if (!writer) {
    LOG.error("No frame writer installed, {} bytes for {} dropped", bytes.size(), device_id);
    co_return;
  }
  // `writer` stays alive in this frame for as long as its coroutine runs.
  co_await (*writer)(std::move(device_id), std::move(bytes), without_response);
}

namespace detail {

// The reply to one request: a stream that carries at most one reply and ends once the reply is
// given, the waiter is replaced, or its wait is over (a late reply is then dropped).
struct ReplyWaiter {
  explicit ReplyWaiter(asio::any_io_executor executor) : reply(std::move(executor)) {}

  // Ends the wait with `value` (nothing when replaced); the first end wins.
  void finish(std::optional<proto::nocturne::MainApp> value) {
    if (value) reply.push(std::move(*value));
    reply.close();
  }

  restiva::AsyncStream<proto::nocturne::MainApp> reply;
};

}  // namespace detail

namespace {

using detail::ReplyWaiter;

struct ReplyWaiters {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<ReplyWaiter>> map;
};

ReplyWaiters& reply_waiters() {
  static auto* waiters = new ReplyWaiters;
  return *waiters;
}

std::string reply_key(const std::string& device_id, std::uint32_t msg_id) {
  return fmt::format("{}_{}", device_id, msg_id);
}

}  // namespace

PendingReply::PendingReply(asio::any_io_executor executor, const std::string& device_id, std::uint32_t msg_id)
    : key_(reply_key(device_id, msg_id)), waiter_(std::make_shared<ReplyWaiter>(std::move(executor))) {
  std::shared_ptr<ReplyWaiter> replaced;
  {
    auto& waiters = reply_waiters();
    std::lock_guard lock(waiters.mutex);
    auto [it, inserted] = waiters.map.try_emplace(key_, waiter_);
    if (!inserted) replaced = std::exchange(it->second, waiter_);
  }
  if (replaced) replaced->finish(std::nullopt);  // possible only after MSG_ID_COUNTER wrapped
}

PendingReply::~PendingReply() {
  auto& waiters = reply_waiters();
  std::lock_guard lock(waiters.mutex);
  auto it = waiters.map.find(key_);
  if (it != waiters.map.end() && it->second == waiter_) waiters.map.erase(it);
}

asio::awaitable<std::optional<proto::nocturne::MainApp>> PendingReply::wait(std::uint32_t timeout_ms) {
  auto reply = co_await waiter_->reply.next_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
  waiter_->finish(std::nullopt);  // from now on a late reply is dropped
  asio::cancellation_state task = co_await asio::this_coro::cancellation_state;
  if (!reply && task.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);  // the task was aborted
  }
  co_return reply;
}

asio::awaitable<std::optional<proto::nocturne::MainApp>> await_reply(std::string device_id, std::uint32_t msg_id,
                                                                     std::uint32_t timeout_ms) {
  PendingReply pending(co_await asio::this_coro::executor, device_id, msg_id);
  co_return co_await pending.wait(timeout_ms);
}

bool complete_reply_waiter(const std::string& device_id, const proto::nocturne::MainApp& reply) {
  auto& waiters = reply_waiters();
  std::shared_ptr<ReplyWaiter> waiter;
  {
    std::lock_guard lock(waiters.mutex);
    if (waiters.map.empty()) return false;
    auto it = waiters.map.find(reply_key(device_id, reply.msg_id));
    if (it == waiters.map.end()) return false;
    waiter = std::move(it->second);
    waiters.map.erase(it);
  }
  waiter->finish(reply);
  return true;
}

std::size_t pending_reply_count() {
  auto& waiters = reply_waiters();
  std::lock_guard lock(waiters.mutex);
  return waiters.map.size();
}

asio::awaitable<std::optional<proto::nocturne::MainApp>> send_mcu_and_wait_reply(std::string device_id,
                                                                                 std::vector<std::uint8_t> frame,
                                                                                 std::uint32_t msg_id,
                                                                                 std::uint32_t timeout_ms) {
  // Register first: a reply that arrives while the write is still finishing is kept.
  PendingReply pending(co_await asio::this_coro::executor, device_id, msg_id);
  co_await write_value(device_id, std::move(frame), true);
  auto reply = co_await pending.wait(timeout_ms);
  if (!reply) LOG.error("send_mcu_and_wait msg_id={}, timeout or error", msg_id);
  co_return reply;
}

// ==== end of frame writer seam and reply waiting =================================================

// ==== Bluetooth link: adapter, connection, battery, writes =======================================

namespace {
constinit restiva::log::Target DEVICE_LOG{"restiva_sdk::model::device"};

std::string uuid_list_debug(const std::vector<qv_ble_core::bluez::Uuid>& uuids) {
  return fmt::format("[{}]", fmt::join(uuids, ", "));
}
}  // namespace

asio::awaitable<restiva::Result<void>> initialize_central_adapter() {
  set_frame_writer(&ble_write_value);
  auto started = co_await qv_ble_core::initialize_central_adapter();
  if (!started) co_return started;
  qv_ble_core::DATA_RECEIVED_CALLBACK().set(&on_data_received);
  LOG.debug("Auto-configured received data callback for device parsing");
  co_return restiva::Result<void>{};
}

void on_data_received(std::string device_id, std::vector<std::uint8_t> bytes) { proto::receive_data(device_id, bytes); }

std::optional<std::uint8_t> detect_device_type(const std::string& device_id,
                                               const std::vector<qv_ble_core::bluez::Uuid>& services,
                                               const std::optional<std::string>& local_name) {
  using proto::nocturne::MsgType;
  struct ByService {
    std::string_view uuid;
    MsgType model;
    const char* log;
  };
  static constexpr ByService kByService[] = {
      {SONNET_SERVICE_UUID, MsgType::Sonnet, "Detected Sonnet device by service UUID"},
      {VELA_SERVICE_UUID, MsgType::Vela, "Detected Vela device by service UUID"},
      {NOCTURNE_SERVICE_UUID, MsgType::Nocturne, "Detected Nocturne device by service UUID"},
  };
  for (const auto& row : kByService) {
    if (std::find(services.begin(), services.end(), *qv_ble_core::bluez::Uuid::parse(row.uuid)) != services.end()) {
      DEVICE_LOG.info("{}", row.log);
      return static_cast<std::uint8_t>(row.model);
    }
  }
  struct ByName {
    std::string_view words[2];
    MsgType model;
    std::string_view name;
  };
  static constexpr ByName kByName[] = {
      {{"Sonnet", {}}, MsgType::Sonnet, "Sonnet"},
      {{"Vela", "TMX48E"}, MsgType::Vela, "Vela"},
      {{"Restiva", "Nocturne"}, MsgType::Nocturne, "Nocturne"},
  };
  if (local_name) {
    for (const auto& row : kByName) {
      for (auto word : row.words) {
        if (!word.empty() && local_name->find(word) != std::string::npos) {
          DEVICE_LOG.info("Detected {} device by name pattern: {}", row.name, *local_name);
          return static_cast<std::uint8_t>(row.model);
        }
      }
    }
  }
  const std::string name_debug = local_name ? fmt::format("Some({:?})", *local_name) : "None";
  DEVICE_LOG.warn("Unable to detect device type from service UUIDs: {} and name: {}", uuid_list_debug(services),
                  name_debug);
  DEVICE_LOG.warn("Failed to auto-detect device type for {}, using default", device_id);
  return std::nullopt;
}

asio::awaitable<void> connect_ble(std::string device_id) {
  auto adapter = qv_ble_core::get_central_adapter();
  if (!adapter) {
    LOG.error("No central adapter available.");
    co_return;
  }
  auto id = qv_ble_core::peripheral_id_for(device_id);
  if (!id) {  // no identifier to report on: nothing reached BlueZ
    LOG.error("Failed to connect to peripheral: {}", id.error().message);
    co_return;
  }
  LOG.info("connect_ble, peripheral_id: {}", *id);
  qv_ble_core::run_connection_state_callback(*id, qv_ble_core::ConnectionState::Connecting);
  auto connected = co_await qv_ble_core::connect_peripheral(*adapter, *id, DEVICE_SERVICE_UUIDS());
  if (!connected.result) {
    LOG.error("Failed to connect to peripheral: {}", connected.result.error().message);
    // Once: when BlueZ had the link up, the event listener reports its end.
    if (!connected.disconnect_reported) {
      qv_ble_core::run_connection_state_callback(*id, qv_ble_core::ConnectionState::Disconnected);
    }
    co_return;
  }
  LOG.info("Successfully connected to peripheral: {:?}", device_id);
  if (auto peripheral = co_await qv_ble_core::find_peripheral(*adapter, *id)) {
    if (auto props = co_await peripheral->properties(); props && *props) {
      const auto& p = **props;
      if (auto model = detect_device_type(device_id, p.services, p.local_name)) model::set_device_type(device_id, *model);
      if (p.local_name && !p.local_name->empty()) model::set_device_name(device_id, *p.local_name);
    }
  }
  qv_ble_core::run_connection_state_callback(*id, qv_ble_core::ConnectionState::Connected);
}

asio::awaitable<void> disconnect_ble(std::string device_id) { co_await qv_ble_core::disconnect_peripheral(std::move(device_id)); }

asio::awaitable<restiva::Result<void>> read_device_battery(std::string device_id) {
  auto adapter = qv_ble_core::get_central_adapter();
  if (!adapter) co_return restiva::Error{"No central adapter"};
  auto id = qv_ble_core::peripheral_id_for(device_id);
  if (!id) co_return std::move(id).take_error();
  auto peripheral = co_await qv_ble_core::find_peripheral(*adapter, *id);
  if (!peripheral) co_return std::move(peripheral).take_error();
  if (auto found = co_await peripheral->discover_services(); !found) co_return found;
  const qv_ble_core::bluez::Characteristic* battery = nullptr;
  for (const auto& c : peripheral->characteristics()) {
    if (c.uuid == qv_ble_core::battery_level_uuid()) {
      battery = &c;
      break;
    }
  }
  qv_ble_core::BatteryRead read(peripheral->id());
  std::optional<std::uint8_t> level;
  if (battery) {
    auto value = co_await peripheral->read(*battery);
    if (!value) {
      LOG.error("Failed to read battery level: {}", value.error().message);
    } else if (!value->empty()) {  // an empty value carries no level
      level = (*value)[0];
    }
  } else {
    // A stock BlueZ's battery plugin hides the Battery Service and offers its level as Battery1.
    auto percentage = co_await peripheral->battery_percentage();
    if (!percentage) co_return std::move(percentage).take_error();
    if (!*percentage) co_return restiva::Error{"Battery characteristic not found"};
    level = *percentage;
  }
  if (level) {
    LOG.info("Read battery level: {}", *level);
    read.deliver(*level);
  }
  co_return restiva::Result<void>{};
}

asio::awaitable<void> ble_write_value(std::string device_id, std::vector<std::uint8_t> bytes, bool without_response) {
  co_await qv_ble_core::write_value(std::move(device_id), bytes, DEVICE_SERVICE_UUIDS(), without_response);
}

// ==== end of Bluetooth link =======================================================================

// ---- Record fetch -------------------------------------------------------------------------------

namespace {

struct RecordIdsByMsgId {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::uint32_t> ids;
};

RecordIdsByMsgId& record_ids_by_msg_id() {
  static auto* map = new RecordIdsByMsgId;
  return *map;
}

}  // namespace

void remember_record_request(std::uint32_t msg_id, std::uint32_t record_id) {
  auto& map = record_ids_by_msg_id();
  std::lock_guard lock(map.mutex);
  map.ids.insert_or_assign(msg_id, record_id);
}

std::uint32_t record_id_for_msg_id(std::uint32_t msg_id) {
  auto& map = record_ids_by_msg_id();
  std::lock_guard lock(map.mutex);
  const auto it = map.ids.find(msg_id);
  return it == map.ids.end() ? 0 : it->second;
}

std::atomic<bool>& FETCH_IN_PROGRESS() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

std::optional<std::vector<std::uint32_t>> extract_record_ids(const proto::nocturne::MainApp& reply) {
  if (!reply.sleep_cfg_resp) return std::nullopt;
  return reply.sleep_cfg_resp->record_ids;
}

std::optional<std::monostate> extract_nothing(const proto::nocturne::MainApp&) { return std::nullopt; }

namespace {

// Frames `request` for DEFAULT_DEVICE_TYPE and runs it through send_mcu_and_wait.
template <class T>
asio::awaitable<std::optional<T>> send_record_request(
    const std::string& device_id, const proto::nocturne::AppMain& request, std::uint32_t timeout_ms,
    std::optional<T> (*extract)(const proto::nocturne::MainApp&)) {
  auto frame = proto::nocturne::app_to_mcu(request, proto::nocturne::DEFAULT_DEVICE_TYPE);
  if (!frame) {  // a request this small always fits a frame
    LOG.error("Failed to build record request msg_id={}: {}", request.msg_id, frame.error().message);
    co_return std::nullopt;
  }
  co_return co_await send_mcu_and_wait<T>(device_id, std::move(frame->bytes), frame->msg_id, timeout_ms, extract);
}

proto::nocturne::AppMain sleep_config_request(proto::nocturne::SleepConfig config) {
  proto::nocturne::AppMain request;
  request.msg_id = proto::nocturne::next_msg_id();
  request.sleep_cfg = std::move(config);
  return request;
}

}  // namespace

asio::awaitable<void> fetch_sleep_records(std::string device_id, std::uint32_t reply_timeout_ms) {
  FetchInProgressGuard guard;
  if (!guard.armed()) {
    LOG.warn("fetch_sleep_records: already fetching records, please wait");
    co_return;
  }
  const auto list_request = sleep_config_request({.get_record_ids = true});
  const auto ids = (co_await send_record_request(device_id, list_request, reply_timeout_ms, &extract_record_ids))
                       .value_or(std::vector<std::uint32_t>{});
  LOG.info("Sleep record IDs: [{}]", fmt::join(ids, ", "));
  for (const std::uint32_t id : ids) {
    const auto request = sleep_config_request({.get_record_id = id});
    remember_record_request(request.msg_id, id);  // before the write: the reply's page finds it
    co_await send_record_request(device_id, request, reply_timeout_ms, &extract_nothing);
  }
  guard.disarm();
}

}  // namespace restiva_sdk::ble
