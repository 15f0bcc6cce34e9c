/*
 * Holds the process-wide slots and carries events from the BLE code to the host's callables. A
 * register function replaces what a slot holds; a run function turns the peripheral id into text
 * where there is one and calls the callable on the calling thread. Work on one device can start
 * from peripheral_target, which pairs a copy of the stored adapter with a checked id.
 */
#include "qv-ble-core/src/callbacks.hpp"

#include "foundation/log.hpp"

namespace qv_ble_core {

static constinit restiva::log::Target LOG{"qv_ble_core::callbacks"};

std::string_view to_string(CentralAdapterState state) {
  switch (state) {
    case CentralAdapterState::PoweredOn: return "PoweredOn";
    case CentralAdapterState::PoweredOff: return "PoweredOff";
    default: return "Unknown";
  }
}

std::string_view to_string(ConnectionState state) {
  switch (state) {
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Disconnecting: return "Disconnecting";
    // Disconnected itself lands here, and so would a value outside the enum.
    default: return "Disconnected";
  }
}

// The function-local static is initialised once even when threads race to the first call. Leaking
// the object means no destructor runs at exit while another thread may still be using it.
#define RESTIVA_LEAKED_STATIC(type, name) \
  type& name() {                          \
    static type* value = new type;        \
    return *value;                        \
  }

RESTIVA_LEAKED_STATIC(CallbackSlot<AdapterStateCallback>, ADAPTER_STATE_CALLBACK)
RESTIVA_LEAKED_STATIC(CallbackSlot<DeviceDiscoveredCallback>, DEVICE_DISCOVERED_CALLBACK)
RESTIVA_LEAKED_STATIC(CallbackSlot<ScanRecordCallback>, SCAN_RECORD_CALLBACK)
RESTIVA_LEAKED_STATIC(CallbackSlot<ConnectionStateCallback>, CONNECTION_STATE_CALLBACK)
RESTIVA_LEAKED_STATIC(CallbackSlot<DataReceivedCallback>, DATA_RECEIVED_CALLBACK)
RESTIVA_LEAKED_STATIC(CallbackSlot<BatteryLevelCallback>, BATTERY_LEVEL_CALLBACK)
RESTIVA_LEAKED_STATIC(std::atomic<bool>, SCAN_RUNNING)
RESTIVA_LEAKED_STATIC(CentralAdapterSlot, CENTRAL_ADAPTER)

#undef RESTIVA_LEAKED_STATIC

Runtime& bus_runtime() {
  static Runtime* runtime = new Runtime(Runtime::Options{.name = "bus", .workers = 1});
  return *runtime;
}

void register_adapter_state_callback(AdapterStateCallback callback) { ADAPTER_STATE_CALLBACK().set(std::move(callback)); }
void register_device_discovered_callback(DeviceDiscoveredCallback callback) {
  DEVICE_DISCOVERED_CALLBACK().set(std::move(callback));
}
void register_connection_state_callback(ConnectionStateCallback callback) {
  CONNECTION_STATE_CALLBACK().set(std::move(callback));
}
void register_battery_level_callback(BatteryLevelCallback callback) { BATTERY_LEVEL_CALLBACK().set(std::move(callback)); }

void run_adapter_state_callback(CentralAdapterState state) {
  LOG.info("run_adapter_state_callback: {}", to_string(state));
  // run() returns false only for an empty slot, so the error means that nobody has registered yet.
  if (!ADAPTER_STATE_CALLBACK().run(state)) LOG.error("Adapter state callback is not set");
}

void run_connection_state_callback(const PeripheralId& id, ConnectionState state) {
  LOG.debug("run_connection_state_callback: {}, {}", id.text(), to_string(state));
  // The result is dropped: with no callable registered, the change is lost and only the debug line
  // above records it.
  CONNECTION_STATE_CALLBACK().run(id.text(), state);
}

void run_battery_level_callback(const PeripheralId& id, std::uint8_t level) {
  // No range check here: BatteryLevels in connect.cpp has already dropped levels above 100 and
  // repeated notifications.
  BATTERY_LEVEL_CALLBACK().run(id.text(), level);
}

std::optional<bluez::Adapter> get_central_adapter() {
  auto& slot = CENTRAL_ADAPTER();
  std::shared_lock lock(slot.mutex);
  // The copy is made before the lock is released, so a caller can suspend while using it without
  // blocking a writer.
  return slot.adapter;
}

std::size_t write_mtu() {
  // Fixed for the life of the process: a constant, read without a lock.
  static constexpr std::size_t WRITE_MTU = 517;
  return WRITE_MTU;
}

restiva::AsyncMutex& DeviceLocks::of(const std::string& device_id) {
  std::lock_guard guard(mutex_);
  auto& lock = locks_[device_id];
  // A new id gets a null entry from operator[], filled here. The mutex_ guards only the map; the
  // returned reference outlives it because entries are never erased.
  if (!lock) lock = std::make_unique<restiva::AsyncMutex>(shared_runtime().executor());  // both live for the process
  return *lock;
}

DeviceLocks& WRITE_LOCKS() {
  static DeviceLocks* locks = new DeviceLocks;
  return *locks;
}

restiva::Result<PeripheralId> peripheral_id_for(std::string_view device_id) {
  if (!bluez::valid_device_id(device_id)) {
    // The id comes from the host and may be of any size: the error quotes a bounded prefix.
    constexpr std::size_t kQuoted = 64;
    // A 64-byte id is quoted whole; one of 65 bytes shows its first 64 and "(65 bytes)".
    if (device_id.size() <= kQuoted) return restiva::make_error("Invalid device id: {:?}", device_id);
    return restiva::make_error("Invalid device id: {:?}... ({} bytes)", device_id.substr(0, kQuoted), device_id.size());
  }
  return PeripheralId{fmt::format("/org/bluez/{}", device_id)};
}

restiva::Result<PeripheralTarget, NoTarget> peripheral_target(std::string_view device_id) {
  auto adapter = get_central_adapter();
  if (!adapter) return NoTarget{NoTarget::Reason::NoAdapter, "No central adapter available."};
  auto id = peripheral_id_for(device_id);
  // The reason lets callers tell a bad id from a missing adapter, as disconnect_in_turn does when
  // it logs.
  if (!id) return NoTarget{NoTarget::Reason::InvalidDeviceId, std::move(id).take_error().message};
  // The adapter is this call's own copy, so moving from it leaves the slot filled.
  return PeripheralTarget{std::move(*adapter), std::move(*id)};
}

}  // namespace qv_ble_core
