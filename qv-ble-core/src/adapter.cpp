#include "qv-ble-core/src/adapter.hpp"

#include <mutex>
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

// The event stream of the running listener. A listener takes over only once its own stream is
// subscribed: a failed subscription leaves the running one as it is.
class Listeners {
 public:
  // The generation of a listener about to start (in the order the adapters are stored).
  std::uint64_t next() {
    std::lock_guard lock(mutex_);
    return ++issued_;
  }
  // Makes `stream` (of listener `generation`) the running one and ends the one it replaces;
  // false when a newer listener runs already.
  bool adopt(std::uint64_t generation, std::shared_ptr<bluez::EventStream> stream) {
    std::lock_guard lock(mutex_);
    if (generation < adopted_) return false;
    if (stream_) stream_->close();
    stream_ = std::move(stream);
    adopted_ = generation;
    return true;
  }
  // Forgets `stream` when its listener ended by itself; false when it was replaced.
  bool ended(const std::shared_ptr<bluez::EventStream>& stream) {
    std::lock_guard lock(mutex_);
    if (stream_ != stream) return false;
    stream_.reset();
    return true;
  }

 private:
  std::mutex mutex_;
  std::uint64_t issued_ = 0;
  std::uint64_t adopted_ = 0;
  std::shared_ptr<bluez::EventStream> stream_;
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
      LOG.info("Central StateUpdate: {}", to_string(event.state));
      run_adapter_state_callback(event.state);
      break;
  }
}

// `signals` was subscribed before the adapters were listed (see initialize_central_adapter).
// `connected`: the devices connected when the adapters were listed, after `signals` was subscribed.
asio::awaitable<void> central_event_listener(bluez::Adapter adapter, restiva::Result<bluez::SignalStream> signals,
                                             std::set<std::string> connected, std::uint64_t generation) {
  LOG.info("Starting central event listener...");
  LOG.info("Initializing central event listener...");
  if (!signals) {
    LOG.warn("Failed to initialize event listener: {}", signals.error().message);
    co_return;
  }
  auto events = std::make_shared<bluez::EventStream>(std::move(*signals), adapter.path());
  if (!LISTENERS().adopt(generation, events)) co_return;
  // `connected` is kept up to date by the events: the stream was subscribed before the listing,
  // so every change after it is still to come and applied in order.
  LOG.info("central.events listener started.");
  while (auto event = co_await events->next()) {
    if (event->kind == CentralEvent::Kind::DeviceConnected) connected.insert(event->id.path);
    if (event->kind == CentralEvent::Kind::DeviceDisconnected) connected.erase(event->id.path);
    // A device object removed with its link up (no Connected change may come): the link ended.
    if (event->kind == CentralEvent::Kind::DeviceRemoved && connected.erase(event->id.path)) {
      event->kind = CentralEvent::Kind::DeviceDisconnected;
    }
    co_await handle_event(adapter, std::move(*event));
  }
  if (!LISTENERS().ended(events)) {
    LOG.info("central.events stopped.");  // replaced by a newer initialisation
    co_return;
  }
  // Not replaced: BlueZ left the bus (or our bus connection dropped). Every link and discovery
  // session died with it, and BlueZ signals none of those ends: report them here. Adapter and
  // disconnect reports stop until a new initialisation.
  for (const auto& path : connected) report_link_end(PeripheralId{path});
  LOG.warn("central.events stopped.");
  co_await scan_session_lost();
}

// Starts `central_event_listener` on `signals` (the adapter events, subscribed before the
// adapters were listed).
void start_event_listener(bluez::Adapter adapter, restiva::Result<bluez::SignalStream> signals,
                          std::set<std::string> connected) {
  spawn_task(central_event_listener(std::move(adapter), std::move(signals), std::move(connected), LISTENERS().next()));
}

}  // namespace

void test_hooks::start_event_listener(bluez::Adapter adapter, restiva::Result<bluez::SignalStream> signals) {
  qv_ble_core::start_event_listener(std::move(adapter), std::move(signals), {});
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
  // after this call returned. A failed listing counts none.
  std::set<std::string> connected;
  if (auto listed = co_await central.connected_peripherals()) {
    for (auto& id : *listed) connected.insert(std::move(id.path));
  }
  {
    auto& slot = CENTRAL_ADAPTER();
    std::unique_lock lock(slot.mutex);
    slot.adapter = central;
    LOG.info("Central adapter initialized.");
    start_event_listener(central, std::move(signals), std::move(connected));
  }
  co_return restiva::Result<void>{};
}

}  // namespace qv_ble_core
