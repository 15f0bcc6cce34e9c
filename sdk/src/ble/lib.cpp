#include "ble/lib.hpp"

#include <algorithm>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "ble/dispatch.hpp"
#include "ble/enums.hpp"
#include "ble/exchange.hpp"
#include "foundation/log.hpp"
#include "model/device.hpp"
#include "proto/nocturne/enums.hpp"
#include "qv-ble-core/src/adapter.hpp"
#include "qv-ble-core/src/connect.hpp"
#include "qv-ble-core/src/write.hpp"

namespace restiva_sdk::ble {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::ble::lib"};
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

void on_data_received(std::string device_id, std::vector<std::uint8_t> bytes) { receive_data(device_id, bytes); }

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

namespace {

// A connect in its request's turn, from the peripheral lookup to the final report.
asio::awaitable<void> attempt_connect(std::string device_id, qv_ble_core::PeripheralTarget target,
                                      qv_ble_core::ConnectAttempt& attempt) {
  const qv_ble_core::PeripheralId& id = target.id;
  co_await attempt.take_turn();
  auto connected = co_await qv_ble_core::connect_peripheral(target.adapter, id, DEVICE_SERVICE_UUIDS(), attempt.progress());
  if (!connected) {
    LOG.error("Failed to connect to peripheral: {}", connected.error().message);
    attempt.settle(false);
    co_return;
  }
  LOG.info("Successfully connected to peripheral: {:?}", device_id);
  if (auto peripheral = co_await qv_ble_core::find_peripheral(target.adapter, id)) {
    if (auto props = co_await peripheral->properties(); props && *props) {
      const auto& p = **props;
      if (auto model = detect_device_type(device_id, p.services, p.local_name)) model::set_device_type(device_id, *model);
      if (p.local_name && !p.local_name->empty()) model::set_device_name(device_id, *p.local_name);
    }
  }
  attempt.settle(true);
}

// The part of connect_ble that runs once its place is taken.
asio::awaitable<void> connect_in_turn(std::string device_id, qv_ble_core::LinkRequest request) {
  auto target = qv_ble_core::peripheral_target(device_id);
  if (!target) {
    if (target.error().reason == qv_ble_core::NoTarget::Reason::NoAdapter) {
      LOG.error("No central adapter available.");
    } else {  // no identifier to report on: nothing reached BlueZ
      LOG.error("Failed to connect to peripheral: {}", target.error().message);
    }
    co_return;
  }
  LOG.info("connect_ble, peripheral_id: {}", target->id);
  co_await request.earlier_disconnects();
  // Cancelled while it waited (the cancellation may have come as the wait ended): nothing was
  // reported, nothing is owed.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  request.report_connecting(target->id);
  // From its Connecting on, the attempt owes one final report, however this task ends: the
  // attempt is made before anything else can suspend or throw, so its clean-up sends the report
  // even when the task is cancelled before the body below has started. A later disconnect cuts
  // the attempt short: it then stops where it is, and the disconnect sends its final report.
  auto cut_short = request.cut_short();
  qv_ble_core::ConnectAttempt attempt(target->adapter, target->id, std::move(request));
  auto body = attempt_connect(std::move(device_id), std::move(*target), attempt);
  co_await qv_ble_core::until_cut_short(std::move(body), std::move(cut_short));
}

}  // namespace

asio::awaitable<void> connect_ble(std::string device_id) {
  auto request = qv_ble_core::LinkRequest::connect(device_id);  // in the caller's order
  return connect_in_turn(std::move(device_id), std::move(request));
}

// Not a coroutine: the disconnect's place among the device's link requests is taken now.
asio::awaitable<void> disconnect_ble(std::string device_id) { return qv_ble_core::disconnect_peripheral(std::move(device_id)); }

asio::awaitable<restiva::Result<void>> read_device_battery(std::string device_id) {
  auto target = qv_ble_core::peripheral_target(device_id);
  if (!target) {
    if (target.error().reason == qv_ble_core::NoTarget::Reason::NoAdapter) co_return restiva::Error{"No central adapter"};
    co_return restiva::Error{std::move(target).take_error().message};
  }
  auto peripheral = co_await qv_ble_core::find_peripheral(target->adapter, target->id);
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

}  // namespace restiva_sdk::ble
