#include "qv-ble-core/src/adapter.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
#include "qv-ble-core/src/link.hpp"
#include "qv-ble-core/src/scan.hpp"
#include "qv-ble-core/src/testing.hpp"

namespace qv_ble_core {

static constinit restiva::log::Target LOG{"qv_ble_core::adapter"};

namespace {

using bluez::CentralEvent;

// The running listener. Listeners are numbered in the order their adapters were stored; the
// newest that has started runs, and ends the wait of the one it replaces, whatever that waits
// on (adapter events or BlueZ's return). A failed subscription replaces nothing.
class Listeners {
 public:
  // The number of a listener about to start (call under CENTRAL_ADAPTER's lock).
  std::uint64_t next() {
    std::lock_guard lock(mutex_);
    return ++issued_;
  }
  // Makes `close` (what listener `generation` waits on now) the running listener's, ending the
  // wait of an older one; false when a newer listener runs already.
  bool adopt(std::uint64_t generation, std::function<void()> close) {
    std::lock_guard lock(mutex_);
    if (generation < adopted_) return false;
    if (generation > adopted_ && close_) close_();
    close_ = std::move(close);
    adopted_ = generation;
    return true;
  }
  // Whether no newer listener has taken over from listener `generation`.
  bool running(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    return adopted_ == generation;
  }
  // Whether listener `generation` belongs to the adapter stored last (call under
  // CENTRAL_ADAPTER's lock).
  bool newest(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    return issued_ == generation;
  }
  // The host was told the adapter's state is Unknown (BlueZ left): the next listener to start
  // from a listing tells it the listed state, once.
  void owe_state() { state_owed_.store(true); }
  bool take_owed_state() { return state_owed_.exchange(false); }

 private:
  std::mutex mutex_;
  std::uint64_t issued_ = 0;
  std::uint64_t adopted_ = 0;
  std::function<void()> close_;
  std::atomic<bool> state_owed_{false};
};

Listeners& LISTENERS() {
  static Listeners* listeners = new Listeners;
  return *listeners;
}

std::string adapters_debug(const std::vector<bluez::Adapter>& adapters) {
  std::vector<std::string> items;
  for (const auto& a : adapters) items.push_back(fmt::format("Adapter {{ path: {:?} }}", a.path()));
  return fmt::format("[{}]", fmt::join(items, ", "));
}

std::string bytes_debug(const std::vector<std::uint8_t>& bytes) { return fmt::format("{}", restiva::log::decimal_bytes(bytes)); }

template <class Map>
std::string map_debug(const Map& map) {
  std::vector<std::string> items;
  for (const auto& [key, value] : map) items.push_back(fmt::format("{}: {}", key, bytes_debug(value)));
  return fmt::format("{{{}}}", fmt::join(items, ", "));
}

// A discovery while a scan runs and a discovered callback is registered: look the device up,
// read its properties and hand the result over. Any failure drops the event.
asio::awaitable<void> report_discovery(bluez::Adapter& adapter, const PeripheralId& id) {
  if (!DEVICE_DISCOVERED_CALLBACK().present() || !SCAN_RUNNING().load()) co_return;
  auto peripheral = co_await adapter.peripheral(id);
  if (!peripheral) co_return;
  auto props = co_await peripheral->properties();
  if (!props || !*props) co_return;
  const auto& p = **props;
  ScanResult result{.id = id.text(), .name = p.local_name.value_or("N/A"), .rssi = p.rssi.value_or(0)};
  for (const auto& uuid : p.services) result.service_uuids.push_back(uuid.to_string());
  DEVICE_DISCOVERED_CALLBACK().run(std::move(result));
}

void report_adapter_state(CentralAdapterState state) {
  LOG.info("Central StateUpdate: {}", to_string(state));
  run_adapter_state_callback(state);
}

asio::awaitable<void> handle_event(bluez::Adapter& adapter, CentralEvent event) {
  using Kind = CentralEvent::Kind;
  switch (event.kind) {
    case Kind::DeviceDiscovered:
    case Kind::DeviceUpdated:
      LOG.trace("DeviceDiscovered or DeviceUpdated: {}", event.id);
      co_await report_discovery(adapter, event.id);
      break;
    case Kind::DeviceConnected:
      LOG.info("DeviceConnected: {}", event.id);
      break;
    case Kind::DeviceDisconnected:
      LOG.info("DeviceDisconnected: {}", event.id);
      report_link_end(event.id);
      break;
    case Kind::DeviceRemoved:
      break;
    case Kind::ManufacturerDataAdvertisement:
      LOG.debug("ManufacturerDataAdvertisement: {}, {}", event.id, map_debug(event.manufacturer_data));
      break;
    case Kind::ServiceDataAdvertisement:
      LOG.trace("ServiceDataAdvertisement: {}, {}", event.id, map_debug(event.service_data));
      break;
    case Kind::ServicesAdvertisement:
      if (LOG.enabled(restiva::log::Level::Trace)) {
        std::vector<std::string> shorts;
        for (const auto& uuid : event.services) shorts.push_back(fmt::format("{:?}", short_uuid(uuid)));
        LOG.trace("ServicesAdvertisement: {}, [{}]", event.id, fmt::join(shorts, ", "));
      }
      break;
    case Kind::StateUpdate:
      report_adapter_state(event.state);
      break;
  }
}

// What a listener follows: the adapter events from `signals` on (subscribed before the adapters
// were listed, so that no event falls between the listing and the stream), the adapter chosen
// from that listing, and its devices connected then.
struct Start {
  bluez::Adapter adapter;
  restiva::Result<bluez::SignalStream> signals;
  std::set<std::string> connected;
};

// The devices of `adapter` that BlueZ has connected now; none when the listing fails.
asio::awaitable<std::set<std::string>> connected_devices(bluez::Adapter& adapter) {
  std::set<std::string> connected;
  if (auto listed = co_await adapter.connected_peripherals()) {
    for (auto& id : *listed) connected.insert(std::move(id.path));
  }
  co_return connected;
}

// Hands `start`'s adapter events to the host until the stream ends. True when it ended by itself
// (BlueZ left the bus, or our bus connection dropped); false when a newer listener took over
// or the stream could not be had.
asio::awaitable<bool> follow(Start& start, std::uint64_t generation) {
  if (!start.signals) {
    LOG.warn("Failed to initialize event listener: {}", start.signals.error().message);
    co_return false;
  }
  bluez::EventStream events(std::move(*start.signals), start.adapter.path());
  if (!LISTENERS().adopt(generation, events.closer())) co_return false;
  if (LISTENERS().take_owed_state()) report_adapter_state(start.adapter.state());
  // `connected` is kept up to date by the events: the stream was subscribed before the listing,
  // so every change after it is still to come and applied in order.
  auto& connected = start.connected;
  LOG.info("central.events listener started.");
  while (auto event = co_await events.next()) {
    if (event->kind == CentralEvent::Kind::DeviceConnected) connected.insert(event->id.path);
    if (event->kind == CentralEvent::Kind::DeviceDisconnected) connected.erase(event->id.path);
    // A device object removed with its link up (no Connected change may come): the link ended.
    if (event->kind == CentralEvent::Kind::DeviceRemoved && connected.erase(event->id.path)) {
      event->kind = CentralEvent::Kind::DeviceDisconnected;
    }
    co_await handle_event(start.adapter, std::move(*event));
  }
  if (LISTENERS().running(generation)) co_return true;
  LOG.info("central.events stopped.");  // replaced by a newer initialisation
  co_return false;
}

// BlueZ is on the bus again: subscribes its adapter events, then finds the adapter again (the
// first listed; BlueZ registers its adapters after it has taken its name, so there may be none
// yet) and stores it, unless a newer initialisation stored one. None when BlueZ left again
// first, or a newer listener took over.
asio::awaitable<std::optional<Start>> take_over(bluez::Manager& manager, std::uint64_t generation) {
  auto signals = co_await manager.event_signals();
  if (!signals || !LISTENERS().adopt(generation, signals->closer())) co_return std::nullopt;
  auto adapters = co_await manager.adapters();
  while (adapters && adapters->empty()) {
    if (!co_await signals->next()) co_return std::nullopt;
    adapters = co_await manager.adapters();
  }
  if (!adapters) co_return std::nullopt;
  bluez::Adapter& central = adapters->front();
  auto connected = co_await connected_devices(central);
  {
    auto& slot = CENTRAL_ADAPTER();
    std::unique_lock lock(slot.mutex);
    if (LISTENERS().newest(generation)) slot.adapter = central;
  }
  LOG.info("BlueZ is back, using adapter: {}", central.info());
  co_return Start{central, std::move(signals), std::move(connected)};
}

// Waits for BlueZ's return and takes over from it. None when the listener ends instead: a newer
// one took over, or the bus connection is gone.
asio::awaitable<std::optional<Start>> bluez_return(bluez::Manager& manager, std::uint64_t generation) {
  auto presence = co_await manager.presence();
  if (!presence) {
    LOG.warn("Cannot follow BlueZ's return: {}", presence.error().message);
    co_return std::nullopt;
  }
  std::optional<Start> start;
  while (!start && LISTENERS().adopt(generation, presence->closer())) {
    const bool arrived = co_await presence->arrived();
    if (!arrived) break;
    start = co_await take_over(manager, generation);
  }
  co_return start;
}

// Follows the adapter of `start`, and BlueZ's restarts: when BlueZ leaves the bus, the links and
// the discovery session die with it unsignalled and are reported here, and the adapter's state
// is reported Unknown (nobody can tell it without BlueZ: a stopped bluetoothd powers its
// adapters off, a crashed one leaves them on); when BlueZ is back, the listener takes over from
// a new listing and reports the adapter's state as listed.
asio::awaitable<void> central_event_listener(Start start, std::uint64_t generation) {
  LOG.info("Starting central event listener...");
  LOG.info("Initializing central event listener...");
  bluez::Manager manager(start.adapter);
  while (co_await follow(start, generation)) {
    for (const auto& path : start.connected) report_link_end(PeripheralId{path});
    report_adapter_state(CentralAdapterState::Unknown);
    LISTENERS().owe_state();
    LOG.warn("central.events stopped.");
    co_await scan_session_lost();
    auto back = co_await bluez_return(manager, generation);
    if (!back) co_return;
    start = std::move(*back);
  }
}

void start_event_listener(Start start) {
  spawn_task(central_event_listener(std::move(start), LISTENERS().next()));
}

}  // namespace

void test_hooks::start_event_listener(bluez::Adapter adapter, restiva::Result<bluez::SignalStream> signals) {
  qv_ble_core::start_event_listener(Start{std::move(adapter), std::move(signals), {}});
}

std::string short_uuid(const bluez::Uuid& uuid) {
  static const bluez::Uuid kBase = bluez::Uuid::from_u16(0);
  if (!std::equal(uuid.bytes.begin() + 4, uuid.bytes.end(), kBase.bytes.begin() + 4)) return uuid.to_string();
  const std::uint32_t value = std::uint32_t{uuid.bytes[0]} << 24 | std::uint32_t{uuid.bytes[1]} << 16 |
                              std::uint32_t{uuid.bytes[2]} << 8 | uuid.bytes[3];
  return value <= 0xffff ? fmt::format("{:#04x}", value) : fmt::format("{:#06x}", value);
}

asio::awaitable<restiva::Result<void>> initialize_central_adapter() {
  LOG.debug("Initializing central adapter...");
  auto manager = co_await bluez::Manager::create(bus_runtime().executor());
  if (!manager) co_return std::move(manager).take_error();
  LOG.debug("Bluetooth manager: {}", manager->debug_string());
  // Match rules before GetManagedObjects: no adapter event falls between listing and listening.
  auto signals = co_await manager->event_signals();
  auto adapters = co_await manager->adapters();
  if (!adapters) co_return std::move(adapters).take_error();
  LOG.debug("Bluetooth adapters: {}", adapters_debug(*adapters));
  if (adapters->empty()) co_return restiva::Error{"No Bluetooth adapters found."};
  bluez::Adapter& central = adapters->front();
  // The info texts come from the listing's snapshot: logging them cannot fail.
  LOG.info("Using adapter: {}", central.info());
  for (std::size_t i = 1; i < adapters->size(); ++i) LOG.debug("Other adapter: {}", (*adapters)[i].info());
  // Listed here rather than in the listener, so that the listener's start makes no bus traffic
  // after this call returned.
  auto connected = co_await connected_devices(central);
  {
    auto& slot = CENTRAL_ADAPTER();
    std::unique_lock lock(slot.mutex);
    slot.adapter = central;
    LOG.info("Central adapter initialized.");
    start_event_listener(Start{central, std::move(signals), std::move(connected)});
  }
  co_return restiva::Result<void>{};
}

}  // namespace qv_ble_core
