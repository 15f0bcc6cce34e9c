// Process-wide state of the BLE core: the callback slots through which adapter state,
// discoveries, connection state, received data and battery levels leave the library, the scan
// flag SCAN_RUNNING, the adapter slot CENTRAL_ADAPTER, the write size WRITE_MTU, the runtime
// BUS_RUNTIME that reads the system bus, and the per-device locks WRITE_LOCKS.
//
// Every static is created on first use and never destroyed. A slot is a reader-writer lock
// over an optional callable: registration takes the write lock (so it waits for runs of that
// slot in progress), a run holds the read lock while the callable runs. A callable must not
// register into (or fill) its own slot, and a host must not hold a lock that its callable needs while
// registering (the host layer releases its interpreter lock first).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/async_mutex.hpp"
#include "foundation/runtime.hpp"
#include "qv-ble-core/src/bluez/central.hpp"

namespace qv_ble_core {

using CentralAdapterState = bluez::AdapterState;
using bluez::PeripheralId;

enum class ConnectionState : std::uint8_t { Connecting = 0, Connected = 1, Disconnecting = 2, Disconnected = 3 };

std::string_view to_string(CentralAdapterState state);
std::string_view to_string(ConnectionState state);

// One discovered peripheral, as the discovered callback receives it.
struct ScanResult {
  std::string id;
  std::string name;
  std::int16_t rssi = 0;
  std::vector<std::string> service_uuids;
};

using AdapterStateCallback = std::function<void(CentralAdapterState)>;
using DeviceDiscoveredCallback = std::function<void(ScanResult)>;
using ScanRecordCallback = std::function<void(std::string, std::vector<std::uint8_t>)>;
using ConnectionStateCallback = std::function<void(std::string, ConnectionState)>;
using DataReceivedCallback = std::function<void(std::string, std::vector<std::uint8_t>)>;
using BatteryLevelCallback = std::function<void(std::string, std::uint8_t)>;

template <class F>
class CallbackSlot {
 public:
  // Replaces the callable (the previous one is destroyed under the write lock).
  void set(F callable) {
    std::unique_lock lock(mutex_);
    callable_.reset();
    callable_.emplace(std::move(callable));
    filled_.store(true);
  }
  // Puts `callable` into an empty slot; a filled slot keeps its callable. A filled slot is
  // recognised without its lock, so a fill never waits for the runs of a slot that was filled
  // before it began: two runs of different slots may each fill the other's slot.
  void fill(F callable) {
    if (filled_.load()) return;
    std::unique_lock lock(mutex_);
    if (!callable_) callable_.emplace(std::move(callable));
    filled_.store(true);
  }
  void clear() {
    std::unique_lock lock(mutex_);
    callable_.reset();
    filled_.store(false);
  }
  bool present() const {
    std::shared_lock lock(mutex_);
    return callable_.has_value();
  }
  // Calls the callable under the read lock; false when the slot is empty.
  template <class... A>
  bool run(A&&... args) const {
    std::shared_lock lock(mutex_);
    if (!callable_) return false;
    (*callable_)(std::forward<A>(args)...);
    return true;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<F> callable_;
  std::atomic<bool> filled_{false};  // whether callable_ holds one; written under the write lock
};

CallbackSlot<AdapterStateCallback>& ADAPTER_STATE_CALLBACK();
CallbackSlot<DeviceDiscoveredCallback>& DEVICE_DISCOVERED_CALLBACK();
CallbackSlot<ScanRecordCallback>& SCAN_RECORD_CALLBACK();
CallbackSlot<ConnectionStateCallback>& CONNECTION_STATE_CALLBACK();
CallbackSlot<DataReceivedCallback>& DATA_RECEIVED_CALLBACK();
CallbackSlot<BatteryLevelCallback>& BATTERY_LEVEL_CALLBACK();

void register_adapter_state_callback(AdapterStateCallback callback);
void register_device_discovered_callback(DeviceDiscoveredCallback callback);
void register_connection_state_callback(ConnectionStateCallback callback);
void register_battery_level_callback(BatteryLevelCallback callback);

// Logs "run_adapter_state_callback: {}", then calls the callable or logs
// "Adapter state callback is not set".
void run_adapter_state_callback(CentralAdapterState state);
void run_connection_state_callback(const PeripheralId& id, ConnectionState state);
void run_battery_level_callback(const PeripheralId& id, std::uint8_t level);

// Whether a scan was asked for and not stopped; set and cleared by scan.
std::atomic<bool>& SCAN_RUNNING();

// CENTRAL_ADAPTER: the adapter chosen by the latest successful initialisation.
struct CentralAdapterSlot {
  std::shared_mutex mutex;
  std::optional<bluez::Adapter> adapter;
};
CentralAdapterSlot& CENTRAL_ADAPTER();
// A copy of the stored handle, or none before the first successful initialisation.
std::optional<bluez::Adapter> get_central_adapter();

// BUS_RUNTIME: one worker thread, which serves the system-bus connection (its socket, libdbus's
// dispatching) and runs the notification loops, so that a notification travels from the socket
// to the data slot on that one thread, without a hand-over; the data slot's callable runs there
// too. Built on first use, never destroyed.
Runtime& bus_runtime();

// WRITE_MTU: 517 for the life of the process; writes without response go in chunks of at most
// WRITE_MTU - 3, writes with response of at most 512 bytes.
std::size_t write_mtu();

// An asynchronous lock per device id, made on first use and kept for the process.
class DeviceLocks {
 public:
  restiva::AsyncMutex& of(const std::string& device_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<restiva::AsyncMutex>> locks_;
};
// WRITE_LOCKS: the writes to one device follow each other on the link.
DeviceLocks& WRITE_LOCKS();

// The peripheral identifier of a host's device id ("/org/bluez/{}"); an error for an id that
// is not "hciN/dev_..." with a valid object path (nothing is sent to BlueZ for it), quoting at
// most the id's first 64 bytes.
restiva::Result<PeripheralId> peripheral_id_for(std::string_view device_id);

// Where an operation on one device starts: the central adapter and the device's peripheral id.
struct PeripheralTarget {
  bluez::Adapter adapter;
  PeripheralId id;
};
// Why an operation has no target; each caller words it in its own log line or error.
struct NoTarget {
  enum class Reason : std::uint8_t {
    NoAdapter,        // no successful initialisation yet
    InvalidDeviceId,  // `message` is peripheral_id_for's error
  };
  Reason reason;
  std::string message;
};
// The central adapter (get_central_adapter), then the peripheral id of `device_id`
// (peripheral_id_for); the adapter is looked for first. Nothing is sent to BlueZ.
restiva::Result<PeripheralTarget, NoTarget> peripheral_target(std::string_view device_id);

}  // namespace qv_ble_core
