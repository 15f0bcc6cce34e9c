#include "qv-ble-core/src/connect.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
#include "qv-ble-core/src/testing.hpp"

namespace qv_ble_core {

static constinit restiva::log::Target LOG{"qv_ble_core::connect"};

namespace {

// The notification stream of each device's running loop; closing a stream ends its loop.
class NotificationLoops {
 public:
  // Installs `stream` as the device's loop, ending the loop it replaces.
  void replace(const std::string& device_id, std::shared_ptr<bluez::NotificationStream> stream) {
    std::lock_guard lock(mutex_);
    auto& slot = loops_[device_id];
    if (slot) slot->close();
    slot = std::move(stream);
  }
  void end(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    auto it = loops_.find(device_id);
    if (it == loops_.end()) return;
    it->second->close();
    loops_.erase(it);
  }
  // Forgets `stream` when its loop has ended by itself (and was not replaced meanwhile).
  void ended(const std::string& device_id, const std::shared_ptr<bluez::NotificationStream>& stream) {
    std::lock_guard lock(mutex_);
    auto it = loops_.find(device_id);
    if (it != loops_.end() && it->second == stream) loops_.erase(it);
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return loops_.size();
  }
  bool running(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    return loops_.contains(device_id);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<bluez::NotificationStream>> loops_;
};

NotificationLoops& NOTIFICATION_LOOPS() {
  static NotificationLoops* loops = new NotificationLoops;
  return *loops;
}

// What the battery callback was given per device id. BlueZ echoes every read of Battery Level
// as a Value change, which would deliver the read's level twice: a notified level equal to the
// last one delivered is not delivered again, and one that arrives while a read runs is held
// back until the read's level is known (the echo is dropped, anything else follows the read).
class BatteryLevels {
 public:
  void begin_read(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    ++states_[device_id].reads;
  }
  // The levels to deliver, in order, when a read ends with `level` (none: it gave no level).
  std::vector<std::uint8_t> end_read(const std::string& device_id, std::optional<std::uint8_t> level) {
    std::lock_guard lock(mutex_);
    auto& state = states_[device_id];
    --state.reads;
    std::vector<std::uint8_t> out;
    out.reserve(2);
    if (level && *level <= 100) {
      out.push_back(*level);
      state.last = level;
    }
    if (state.reads == 0 && state.held) {
      const std::uint8_t held = *std::exchange(state.held, std::nullopt);
      if (held != level && held <= 100 && held != state.last) {
        out.push_back(held);
        state.last = held;
      }
    }
    return out;
  }
  // Whether a notified `level` is to be delivered now.
  bool notified(const std::string& device_id, std::uint8_t level) {
    std::lock_guard lock(mutex_);
    auto& state = states_[device_id];
    if (state.reads > 0) {
      state.held = level;
      return false;
    }
    if (level > 100 || state.last == level) return false;
    state.last = level;
    return true;
  }
  // A new link: its first level is new whatever the last link's was.
  void forget_last(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    states_[device_id].last.reset();
  }

 private:
  struct State {
    std::optional<std::uint8_t> last;  // delivered last
    int reads = 0;                     // reads running
    std::optional<std::uint8_t> held;  // notified during a read
  };
  std::mutex mutex_;
  std::map<std::string, State> states_;
};

BatteryLevels& BATTERY_LEVELS() {
  static BatteryLevels* levels = new BatteryLevels;
  return *levels;
}

void deliver_notified_battery_level(const PeripheralId& id, std::uint8_t level) {
  if (BATTERY_LEVELS().notified(id.text(), level)) run_battery_level_callback(id, level);
}

bool is_data_notification(const bluez::Peripheral& peripheral, const std::vector<bluez::Uuid>& services,
                          const bluez::Uuid& uuid) {
  for (const auto& c : peripheral.characteristics()) {
    if (c.uuid == uuid && (c.properties & bluez::NOTIFY) &&
        std::find(services.begin(), services.end(), c.service_uuid) != services.end()) {
      return true;
    }
  }
  return false;
}

asio::awaitable<void> notification_loop(std::vector<bluez::Uuid> services, bluez::Peripheral peripheral,
                                        std::shared_ptr<bluez::NotificationStream> stream) {
  const std::string device_id = peripheral.id().text();
  while (auto n = co_await stream->next()) {
    LOG.trace("Received uuid: {}, value: {}", n->uuid, restiva::log::decimal_bytes(n->value));
    const bool battery = n->source == bluez::Notification::Source::Battery;
    if (!battery && is_data_notification(peripheral, services, n->uuid)) {
      DATA_RECEIVED_CALLBACK().run(device_id, std::move(n->value));
    } else if (n->uuid == battery_level_uuid() && !n->value.empty()) {
      LOG.debug("battery level: {}", n->value[0]);
      deliver_notified_battery_level(peripheral.id(), n->value[0]);
    }
  }
  NOTIFICATION_LOOPS().ended(device_id, stream);
}

const bluez::Characteristic* first_with_uuid(const bluez::Peripheral& peripheral, const bluez::Uuid& uuid) {
  for (const auto& c : peripheral.characteristics()) {
    if (c.uuid == uuid) return &c;
  }
  return nullptr;
}

// Steps after the link is up; a failure leaves the link for the caller to drop. With
// `keep_loop` the device's running notification loop stays, and no new one starts.
asio::awaitable<restiva::Result<void>> set_up(bluez::Peripheral& peripheral, std::vector<bluez::Uuid>& services,
                                              bool keep_loop) {
  LOG.info("Discovering services...");
  if (auto found = co_await peripheral.discover_services(); !found) co_return found;
  const bluez::Characteristic* rx = nullptr;
  for (const auto& c : peripheral.characteristics()) {
    if ((c.properties & bluez::NOTIFY) && std::find(services.begin(), services.end(), c.service_uuid) != services.end()) {
      rx = &c;
      break;
    }
  }
  if (!rx) co_return restiva::Error{"Notify characteristic not found"};
  LOG.debug("RX Characteristic: {}", bluez::debug_string(*rx));
  // Opened before subscribing, so the first notification already has a reader.
  std::optional<restiva::Result<bluez::NotificationStream>> stream;
  if (!keep_loop) stream.emplace(co_await peripheral.notifications());
  if (auto subscribed = co_await peripheral.subscribe(*rx); !subscribed) co_return subscribed;
  LOG.debug("Subscribed to RX characteristic.");

  BATTERY_LEVELS().forget_last(peripheral.id().text());
  if (BatteryRead battery_read(peripheral.id()); const auto* battery = first_with_uuid(peripheral, battery_level_uuid())) {
    if (auto subscribed = co_await peripheral.subscribe(*battery); !subscribed) {
      LOG.error("Failed to subscribe to battery: {}", bluez::debug_error(subscribed.error()));
    }
    auto value = co_await peripheral.read(*battery);
    if (!value) {
      LOG.error("Failed to read battery level: {}", bluez::debug_error(value.error()));
    } else if (!value->empty()) {  // an empty value carries no level
      LOG.info("Read battery level: {}", (*value)[0]);
      battery_read.deliver((*value)[0]);
    }
  } else {
    // BlueZ's battery plugin hides the Battery Service and reports its level as Battery1; when
    // that comes only after this step, the notification loop reports it.
    auto level = co_await peripheral.battery_percentage();
    if (!level) {
      LOG.error("Failed to read battery level: {}", bluez::debug_error(level.error()));
    } else if (*level) {
      LOG.info("Read battery level: {}", **level);
      battery_read.deliver(**level);
    }
  }
  auto info = co_await read_device_info(peripheral);
  LOG.info("BLE Device info: {}", debug_string(info));

  if (!stream) co_return restiva::Result<void>{};
  if (!*stream) {
    LOG.error("Failed to process notifications: {}", stream->error().message);
    co_return restiva::Result<void>{};
  }
  auto shared = std::make_shared<bluez::NotificationStream>(std::move(**stream));
  NOTIFICATION_LOOPS().replace(peripheral.id().text(), shared);
  bus_runtime().spawn(notification_loop(services, peripheral, std::move(shared)));
  co_return restiva::Result<void>{};
}

// The link as the attempt's watch tells it: Connected or Disconnected.
ConnectionState link_state(bluez::ConnectProgress& progress) {
  if (!progress.watch) return ConnectionState::Disconnected;
  progress.watch->poll();
  return progress.watch->connected() ? ConnectionState::Connected : ConnectionState::Disconnected;
}

// The clean-up of an abandoned connect attempt (see ConnectAttempt).
asio::awaitable<void> abandon(bluez::Adapter adapter, PeripheralId id, bluez::ConnectProgress progress, LinkRequest request) {
  co_await request.turn();
  if (auto peripheral = co_await find_peripheral(adapter, id)) {
    if (progress.connect_sent && !progress.connected_before) (void)co_await peripheral->disconnect();
    if (!progress.watch) {
      if (auto watch = co_await peripheral->watch()) progress.watch.emplace(std::move(*watch));
    }
  }
  request.settle(id, [&] { return link_state(progress); });
}

// BlueZ's Disconnect of the device `id`.
asio::awaitable<restiva::Result<void>> end_link(bluez::Adapter& adapter, const PeripheralId& id) {
  auto peripheral = co_await find_peripheral(adapter, id);
  if (!peripheral) co_return std::move(peripheral).take_error();
  co_return co_await peripheral->disconnect();
}

// The part of a disconnect that runs once its place is taken. Once made, a disconnect takes
// effect: the connects it cut short are reported Disconnected only once BlueZ has been asked to
// end the link, and its Disconnecting report stays true. So its task takes no cancellation from
// its first step on: cancelling it ends the caller's wait only (the host's future).
asio::awaitable<void> disconnect_in_turn(std::string device_id, LinkRequest request) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto target = peripheral_target(device_id);
  if (!target) {
    if (target.error().reason == NoTarget::Reason::NoAdapter) {
      LOG.error("No central adapter available.");
    } else {
      LOG.error("Failed to disconnect: {}", target.error().message);
    }
    co_return;
  }
  LOG.info("disconnect_ble, peripheral_id: {}", target->id);
  co_await request.turn();
  run_connection_state_callback(target->id, ConnectionState::Disconnecting);
  bluez::Manager manager(target->adapter);
  const auto bluez = manager.bluez();
  if (auto done = co_await end_link(target->adapter, target->id); !done) {
    // Without BlueZ there is no link to end: it ended when BlueZ left, and was reported then.
    if (!(co_await manager.bluez_now()).stayed(bluez)) {
      LOG.info("disconnect_ble: BlueZ is not on the bus, the link ended with it ({})", done.error().message);
    } else {
      LOG.error("Failed to disconnect: {}", done.error().message);
      co_return;
    }
  }
  NOTIFICATION_LOOPS().end(device_id);
}

}  // namespace

BatteryRead::BatteryRead(PeripheralId id) : id_(std::move(id)) { BATTERY_LEVELS().begin_read(id_.text()); }

BatteryRead::~BatteryRead() { finish(std::nullopt); }

void BatteryRead::deliver(std::uint8_t level) { finish(level); }

void BatteryRead::finish(std::optional<std::uint8_t> level) {
  if (std::exchange(done_, true)) return;
  for (std::uint8_t delivered : BATTERY_LEVELS().end_read(id_.text(), level)) run_battery_level_callback(id_, delivered);
}

const bluez::Uuid& battery_level_uuid() {
  static const bluez::Uuid uuid = bluez::Uuid::from_u16(0x2A19);
  return uuid;
}

std::string debug_string(const BLEDeviceInfo& info) {
  return fmt::format("BLEDeviceInfo {{ manufacturer: {:?}, model: {:?}, serial: {:?}, hardware: {:?}, firmware: {:?} }}",
                     info.manufacturer, info.model, info.serial, info.hardware, info.firmware);
}

std::string utf8_lossy(const std::vector<std::uint8_t>& bytes) {
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // The maximal valid prefix of the sequence is replaced as one unit.
    std::size_t len = 1;
    while (len <= need && i + len < bytes.size()) {
      const std::uint8_t c = bytes[i + len];
      const bool ok = len == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++len;
    }
    if (len == need + 1) {
      out.append(reinterpret_cast<const char*>(&bytes[i]), len);
    } else {
      out += kReplacement;
    }
    i += len;
  }
  return out;
}

asio::awaitable<restiva::Result<bluez::Peripheral>> find_peripheral(bluez::Adapter& adapter, const PeripheralId& id) {
  co_return co_await adapter.peripheral(id);
}

asio::awaitable<restiva::Result<void>> connect_peripheral(bluez::Adapter& adapter, const PeripheralId& id,
                                                          std::vector<bluez::Uuid> services, bluez::ConnectProgress& progress,
                                                          std::chrono::milliseconds resolve_timeout) {
  auto peripheral = co_await find_peripheral(adapter, id);
  if (!peripheral) co_return std::move(peripheral).take_error();
  auto ready = co_await peripheral->connect(progress, resolve_timeout);
  if (ready) ready = co_await set_up(*peripheral, services, progress.connected_before && NOTIFICATION_LOOPS().running(id.text()));
  // Reported as Disconnected: make that true rather than leave the link up unused.
  if (!ready && progress.connect_sent) (void)co_await peripheral->disconnect();
  co_return ready;
}

ConnectAttempt::ConnectAttempt(bluez::Adapter adapter, PeripheralId id, LinkRequest request)
    : adapter_(std::move(adapter)), id_(std::move(id)), request_(std::move(request)) {}

ConnectAttempt::~ConnectAttempt() {
  if (settled_ || request_.was_cut_short()) return;
  spawn_task(abandon(std::move(adapter_), std::move(id_), std::move(progress_), std::move(request_)));
}

void ConnectAttempt::settle(bool connected) {
  settled_ = true;
  request_.settle(id_, [&] { return connected ? link_state(progress_) : ConnectionState::Disconnected; });
}

asio::awaitable<std::string> read_characteristic(bluez::Peripheral& peripheral, const bluez::Uuid& uuid) {
  const auto* c = first_with_uuid(peripheral, uuid);
  if (!c) co_return std::string();
  auto value = co_await peripheral.read(*c);
  if (!value) co_return std::string();
  co_return utf8_lossy(*value);
}

asio::awaitable<BLEDeviceInfo> read_device_info(bluez::Peripheral& peripheral) {
  static const bluez::Uuid kStrings[] = {bluez::Uuid::from_u16(0x2A29), bluez::Uuid::from_u16(0x2A24),
                                         bluez::Uuid::from_u16(0x2A25), bluez::Uuid::from_u16(0x2A27),
                                         bluez::Uuid::from_u16(0x2A26)};
  BLEDeviceInfo info;
  std::string* fields[] = {&info.manufacturer, &info.model, &info.serial, &info.hardware, &info.firmware};
  for (std::size_t i = 0; i < 5; ++i) *fields[i] = co_await read_characteristic(peripheral, kStrings[i]);
  co_return info;
}

asio::awaitable<void> disconnect_peripheral(std::string device_id) {
  auto request = LinkRequest::disconnect(device_id);  // in the caller's order
  return disconnect_in_turn(std::move(device_id), std::move(request));
}

std::size_t test_hooks::notification_loop_count() { return NOTIFICATION_LOOPS().size(); }

}  // namespace qv_ble_core
