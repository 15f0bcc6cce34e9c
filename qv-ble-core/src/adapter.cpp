#include "qv-ble-core/src/adapter.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "foundation/async_mutex.hpp"
#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
#include "qv-ble-core/src/link.hpp"
#include "qv-ble-core/src/scan.hpp"
#include "qv-ble-core/src/testing.hpp"

namespace qv_ble_core {

static constinit restiva::log::Target LOG{"qv_ble_core::adapter"};

namespace {

using bluez::CentralEvent;
using namespace std::chrono_literals;

// How long the listener waits before it lists BlueZ's objects again after a failed listing.
constexpr auto kRelistPause = 1s;

// The one event listener of the process: the bus connection it listens on (its manager), and
// the adapter it follows, which a later initialisation re-points. It ends only when its bus
// connection drops; the next initialisation then opens a new one and starts a new listener.
struct Listener {
  std::mutex mutex;
  std::optional<bluez::Manager> manager;  // none: no listener runs
  std::uint64_t number = 0;               // of the listener that runs, or ran last
  std::string adapter_path;               // the adapter followed

  std::string followed() {
    std::lock_guard lock(mutex);
    return adapter_path;
  }
};

Listener& LISTENER() {
  static Listener* listener = new Listener;
  return *listener;
}

// Initialisations take turns: each lists the adapters and re-points the one listener.
restiva::AsyncMutex& INITIALISATIONS() {
  static auto* turns = new restiva::AsyncMutex(shared_runtime().executor());
  return *turns;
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
      report_link_end(event.id, event.stamp);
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

// What the listener follows: the adapter events from `signals` on (subscribed before the
// adapters were listed, so that no event falls between the listing and the stream), the adapter
// chosen from that listing, and its devices connected then.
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

// Hands `start`'s adapter events to the host until the stream ends (BlueZ left the bus, or our
// bus connection dropped). Keeps `start.connected` up to date: the stream was subscribed
// before the listing, so every change after it is still to come and applied in order. Gives
// the stamp of the stream's end; 0 when the stream could not be had.
asio::awaitable<std::uint64_t> follow(Start& start) {
  if (!start.signals) {
    LOG.warn("Failed to initialize event listener: {}", start.signals.error().message);
    co_return 0;
  }
  bluez::EventStream events(std::move(*start.signals), start.adapter.path());
  LOG.info("central.events listener started.");
  auto& connected = start.connected;
  while (auto event = co_await events.next()) {
    if (event->kind == CentralEvent::Kind::DeviceConnected) connected.insert(event->id.path);
    if (event->kind == CentralEvent::Kind::DeviceDisconnected) connected.erase(event->id.path);
    // A device object removed with its link up (no Connected change may come): the link ended.
    if (event->kind == CentralEvent::Kind::DeviceRemoved && connected.erase(event->id.path)) {
      event->kind = CentralEvent::Kind::DeviceDisconnected;
    }
    co_await handle_event(start.adapter, std::move(*event));
    events.follow(LISTENER().followed());
  }
  co_return events.ended_at();
}

// Waits `pause` on the running task's executor.
asio::awaitable<void> pause(std::chrono::steady_clock::duration pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
}

// Stores `central` in CENTRAL_ADAPTER and has the listener follow it.
void use_adapter(const bluez::Adapter& central) {
  auto& slot = CENTRAL_ADAPTER();
  std::unique_lock lock(slot.mutex);
  slot.adapter = central;
  std::lock_guard followed(LISTENER().mutex);
  LISTENER().adapter_path = central.path();
}

// BlueZ is on the bus again: subscribes its adapter
// events, then lists its objects and finds the adapter (the first listed; BlueZ registers its
// adapters after it has taken its name, so there may be none yet). A failed listing is one
// warning and is tried again after a pause, for as long as this BlueZ stays. None when it left
// first (or our bus connection dropped).
asio::awaitable<std::optional<Start>> take_over(bluez::Manager& manager) {
  const auto returned = manager.bluez();
  while (manager.bluez().stayed(returned)) {
    auto signals = co_await manager.event_signals();
    restiva::Result<std::vector<bluez::Adapter>> adapters = restiva::Error{"not subscribed"};
    if (signals) {
      adapters = co_await manager.adapters();
    } else {
      adapters = signals.error();
    }
    while (adapters && adapters->empty()) {
      if (!co_await signals->next()) co_return std::nullopt;
      adapters = co_await manager.adapters();
    }
    if (!adapters) {
      if (!(co_await manager.bluez_now()).stayed(returned)) break;
      LOG.warn("Failed to list BlueZ's adapters after its return: {}; next try in {} s", adapters.error().message,
               std::chrono::duration_cast<std::chrono::seconds>(kRelistPause).count());
      co_await pause(kRelistPause);
      continue;
    }
    bluez::Adapter& central = adapters->front();
    auto connected = co_await connected_devices(central);
    if (!(co_await manager.bluez_now()).stayed(returned)) break;
    use_adapter(central);
    LOG.info("BlueZ is back, using adapter: {}", central.info());
    co_return Start{central, std::move(signals), std::move(connected)};
  }
  co_return std::nullopt;
}

// Waits for BlueZ's return and takes over from it. None when the bus connection is gone.
asio::awaitable<std::optional<Start>> bluez_return(bluez::Manager& manager) {
  auto presence = co_await manager.presence();
  if (!presence) {
    LOG.warn("Cannot follow BlueZ's return: {}", presence.error().message);
    co_return std::nullopt;
  }
  while (co_await presence->arrived()) {
    if (auto start = co_await take_over(manager)) co_return start;
  }
  co_return std::nullopt;
}

// Follows the adapter of `start`, and BlueZ's restarts: when BlueZ leaves the bus, the links and
// the discovery session die with it unsignalled and are reported here, and the adapter's state
// is reported Unknown (nobody can tell it without BlueZ: a stopped bluetoothd powers its
// adapters off, a crashed one leaves them on); when BlueZ is back, the listener takes over from
// a new listing of its own and reports the adapter's state as listed. When the bus connection
// drops, the listener ends and leaves its place to the next initialisation.
asio::awaitable<void> central_event_listener(Start start, std::uint64_t number) {
  LOG.info("Starting central event listener...");
  LOG.info("Initializing central event listener...");
  bluez::Manager manager(start.adapter);
  while (true) {
    const std::uint64_t ended_at = co_await follow(start);
    if (ended_at == 0) break;
    for (const auto& path : start.connected) report_link_end(PeripheralId{path}, ended_at);
    report_adapter_state(CentralAdapterState::Unknown);
    LOG.info("central.events stopped.");
    co_await scan_session_lost();
    auto back = co_await bluez_return(manager);
    if (!back) break;
    start = std::move(*back);
    report_adapter_state(start.adapter.state());
  }
  std::lock_guard lock(LISTENER().mutex);
  if (LISTENER().number == number) LISTENER().manager.reset();
}

}  // namespace

void test_hooks::start_event_listener(bluez::Adapter adapter, restiva::Result<bluez::SignalStream> signals) {
  // Numbered 0, it is never the one registered: its end leaves the running listener in place.
  spawn_task(central_event_listener(Start{std::move(adapter), std::move(signals), {}}, 0));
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
  auto turn = co_await INITIALISATIONS().lock();
  // The running listener's connection serves again: its stream goes on, and no event is
  // handled twice. A new connection (the first, or after the last one dropped) gets a listener.
  std::optional<bluez::Manager> manager;
  {
    std::lock_guard lock(LISTENER().mutex);
    manager = LISTENER().manager;
  }
  const bool new_listener = !manager;
  if (new_listener) {
    auto created = co_await bluez::Manager::create(bus_runtime().executor());
    if (!created) co_return std::move(created).take_error();
    manager.emplace(std::move(*created));
  }
  LOG.debug("Bluetooth manager: {}", manager->debug_string());
  // After a round trip: BlueZ's arrival just before this call is known by now.
  const auto bluez = co_await manager->bluez_now();
  // Match rules before GetManagedObjects: no adapter event falls between listing and listening.
  restiva::Result<bluez::SignalStream> signals = restiva::Error{"not subscribed"};
  if (new_listener) signals = co_await manager->event_signals();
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
  std::set<std::string> connected;
  if (new_listener) connected = co_await connected_devices(central);
  // A listing that BlueZ answered just before it left the bus tells nothing that still holds.
  if (!(co_await manager->bluez_now()).held_since(bluez)) {
    co_return restiva::Error{"BlueZ left the bus during the initialisation."};
  }
  use_adapter(central);
  LOG.info("Central adapter initialized.");
  if (!new_listener) co_return restiva::Result<void>{};
  std::uint64_t number = 0;
  {
    std::lock_guard lock(LISTENER().mutex);
    LISTENER().manager = std::move(manager);
    number = ++LISTENER().number;
  }
  // Started with no lock held: the listener may run at once on this thread, up to its first wait.
  spawn_task(central_event_listener(Start{central, std::move(signals), std::move(connected)}, number));
  co_return restiva::Result<void>{};
}

}  // namespace qv_ble_core
