// The BLE central role over BlueZ: manager, adapters, peripherals and their characteristics,
// adapter events and notification streams, on one private system-bus `Connection`.
//
// Handles are cheap values that share the connection. A `Peripheral` knows no characteristics
// until `discover_services` has run on it. Every BlueZ request waits at most 30 s. Errors carry
// the D-Bus error as "{error name}: {message}".
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "foundation/result.hpp"
#include "qv-ble-core/src/bluez/dbus_connection.hpp"

namespace qv_ble_core::bluez {

// A 128-bit UUID; text form 36 lower-case characters (8-4-4-4-12).
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts 32 hex digits, the hyphenated form, that form in braces or after "urn:uuid:".
  static std::optional<Uuid> parse(std::string_view text);
  // The Bluetooth base UUID with a 16-bit value.
  static Uuid from_u16(std::uint16_t value);
  std::string to_string() const;
  auto operator<=>(const Uuid&) const = default;
};

// GATT characteristic property bits.
enum CharPropFlags : std::uint8_t {
  BROADCAST = 0x01,
  READ = 0x02,
  WRITE_WITHOUT_RESPONSE = 0x04,
  WRITE = 0x08,
  NOTIFY = 0x10,
  INDICATE = 0x20,
  AUTHENTICATED_SIGNED_WRITES = 0x40,
  EXTENDED_PROPERTIES = 0x80,
};

struct Characteristic {
  Uuid uuid;
  Uuid service_uuid;
  std::uint8_t properties = 0;
  std::vector<Uuid> descriptors;
  std::string path;                  // BlueZ object path
  std::optional<std::uint16_t> mtu;  // the link's ATT MTU, where BlueZ reports it (5.62 on)
};
// "Characteristic { uuid: ..., service_uuid: ..., properties: READ | NOTIFY, descriptors: {...} }"
std::string debug_string(const Characteristic& c);

// The BlueZ object path of a device; its text form drops the leading "/org/bluez/".
struct PeripheralId {
  std::string path;
  std::string text() const;
  bool operator==(const PeripheralId&) const = default;
};

// Whether `device_id` names a BlueZ device object: "hciN/dev_..." forming a valid object path.
bool valid_device_id(std::string_view device_id);

struct PeripheralProperties {
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
  std::vector<Uuid> services;
};

enum class AdapterState : std::uint8_t { Unknown, PoweredOn, PoweredOff };

struct CentralEvent {
  enum class Kind : std::uint8_t {
    DeviceDiscovered,
    DeviceUpdated,
    DeviceConnected,
    DeviceDisconnected,
    DeviceRemoved,  // the device object is gone (its link, if it had one, with it)
    ManufacturerDataAdvertisement,
    ServiceDataAdvertisement,
    ServicesAdvertisement,
    StateUpdate,
  };
  Kind kind;
  PeripheralId id;
  std::uint64_t stamp = 0;  // the stamp of the signal it came from
  std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturer_data;
  std::map<Uuid, std::vector<std::uint8_t>> service_data;
  std::vector<Uuid> services;
  AdapterState state = AdapterState::Unknown;
};

struct Notification {
  enum class Source : std::uint8_t {
    Characteristic,  // a Value change of the characteristic `uuid`
    Battery,         // org.bluez.Battery1's Percentage on the device object, as one byte
  };
  Uuid uuid;
  std::vector<std::uint8_t> value;
  Source source = Source::Characteristic;
};

enum class WriteType : std::uint8_t { WithResponse, WithoutResponse };

// One device's link as BlueZ tells it, followed from a snapshot of its properties on: the
// changes of Connected and ServicesResolved since, and the end of the device object (its
// InterfacesRemoved, its adapter's, or BlueZ leaving the bus). Signals sent before an answer
// from BlueZ have arrived once the answer has, so `poll` after an answer gives the link as it
// was then, or later.
class LinkWatch {
 public:
  LinkWatch(SignalStream signals, std::string device_path, const Props& snapshot);
  // Applies the changes that have arrived, without waiting.
  void poll();
  // Waits for the next change until `deadline` and applies it; false at the deadline.
  asio::awaitable<bool> next_until(std::chrono::steady_clock::time_point deadline);
  bool connected() const { return connected_; }
  bool resolved() const { return resolved_; }
  // The device object (or its adapter, or BlueZ) is gone.
  bool gone() const { return gone_; }

 private:
  void apply(Signal& signal);
  void end();

  SignalStream signals_;
  std::string device_path_;
  std::string adapter_path_;
  bool connected_ = false;
  bool resolved_ = false;
  bool gone_ = false;
};

// How far `Peripheral::connect` got, and the watch on the link it opened; kept by its caller,
// so that both are known after a failure and after a cancellation alike.
struct ConnectProgress {
  bool connected_before = false;   // BlueZ had the link up before our Connect
  bool connect_sent = false;       // Connect went to BlueZ
  std::optional<LinkWatch> watch;  // opened before Connect
};

// The adapter's events (device discoveries and changes, connections, power), in bus order.
class EventStream {
 public:
  EventStream(SignalStream signals, std::string adapter_path)
      : signals_(std::move(signals)), adapter_path_(std::move(adapter_path)) {}
  asio::awaitable<std::optional<CentralEvent>> next();
  // Follows the adapter at `adapter_path` from the next signal on.
  void follow(std::string adapter_path) { adapter_path_ = std::move(adapter_path); }
  // Ends the stream from any thread (valid while the stream is moved, or gone).
  std::function<void()> closer() const { return signals_.closer(); }
  // The stamp of the signal that ended the stream (BlueZ leaving the bus, see SignalStream).
  std::uint64_t ended_at() const { return signals_.ended_at(); }

 private:
  SignalStream signals_;
  std::string adapter_path_;
  std::vector<CentralEvent> pending_;  // produced by one signal, handed out in order
  std::size_t taken_ = 0;
};

// Value notifications of one peripheral's characteristics, and the level of BlueZ's battery
// plugin (org.bluez.Battery1, when it appears and when it changes); ends when the peripheral
// disconnects, the stream is closed, or BlueZ or the bus goes away.
//
// Every match rule names its object exactly (path=): dbus-daemon 1.14 takes rules that differ
// only in path_namespace for one, so removing one device's rule could silence another's.
class NotificationStream {
 public:
  NotificationStream(SignalStream signals, std::map<std::string, Uuid, std::less<>> uuids, std::string device_path)
      : signals_(std::move(signals)), uuids_(std::move(uuids)), device_path_(std::move(device_path)) {}
  asio::awaitable<std::optional<Notification>> next();
  void close() { signals_.close(); }

 private:
  SignalStream signals_;
  std::map<std::string, Uuid, std::less<>> uuids_;  // characteristic path -> UUID
  std::string device_path_;
};

class Peripheral {
 public:
  Peripheral(std::shared_ptr<Connection> conn, PeripheralId id) : conn_(std::move(conn)), id_(std::move(id)) {}

  const PeripheralId& id() const { return id_; }
  // Watches the link (see LinkWatch), from a snapshot read now.
  asio::awaitable<restiva::Result<LinkWatch>> watch();
  // Connects; returns once BlueZ reports the services resolved ("Service discovery timed out"
  // when that takes longer than `resolve_timeout`). Fails at once when the link drops or the
  // device object goes away meanwhile.
  asio::awaitable<restiva::Result<void>> connect(ConnectProgress& progress,
                                                 std::chrono::milliseconds resolve_timeout = kCallTimeout);
  // BlueZ's Disconnect, which also gives up a connect it has pending.
  asio::awaitable<restiva::Result<void>> disconnect();
  // Fills `characteristics()` from BlueZ's GATT objects of this device.
  asio::awaitable<restiva::Result<void>> discover_services();
  // Ascending by UUID, then service UUID.
  const std::vector<Characteristic>& characteristics() const { return characteristics_; }
  asio::awaitable<restiva::Result<void>> subscribe(const Characteristic& c);
  asio::awaitable<restiva::Result<std::vector<std::uint8_t>>> read(const Characteristic& c);
  asio::awaitable<restiva::Result<void>> write(const Characteristic& c, std::span<const std::uint8_t> data,
                                               WriteType type);
  // From org.bluez.Device1; none when BlueZ gives no properties.
  asio::awaitable<restiva::Result<std::optional<PeripheralProperties>>> properties();
  // org.bluez.Battery1's Percentage: what BlueZ's battery plugin read of a Battery Service it
  // hides from GATT clients. None while the device object has no such interface.
  asio::awaitable<restiva::Result<std::optional<std::uint8_t>>> battery_percentage();
  // Opens the stream over the discovered characteristics (call before subscribing, so the
  // first notification is not missed).
  asio::awaitable<restiva::Result<NotificationStream>> notifications();

 private:
  std::shared_ptr<Connection> conn_;
  PeripheralId id_;
  std::vector<Characteristic> characteristics_;
};

class Adapter {
 public:
  Adapter(std::shared_ptr<Connection> conn, std::string path, std::string info, AdapterState state)
      : conn_(std::move(conn)), path_(std::move(path)), info_(std::move(info)), state_(state) {}

  const std::string& path() const { return path_; }
  // "{name} ({modalias})", taken from the adapter's properties when it was listed.
  const std::string& info() const { return info_; }
  // Powered or not when it was listed.
  AdapterState state() const { return state_; }
  // Looks the device object up (an error when BlueZ has no such device).
  asio::awaitable<restiva::Result<Peripheral>> peripheral(PeripheralId id);
  // The devices of this adapter that BlueZ has connected now.
  asio::awaitable<restiva::Result<std::vector<PeripheralId>>> connected_peripherals();
  // Powers the adapter, sets the discovery filter (service UUIDs, duplicates, transport auto)
  // and starts discovery; the first refusal is the error.
  asio::awaitable<restiva::Result<void>> start_scan(std::vector<Uuid> services);
  asio::awaitable<restiva::Result<void>> stop_scan();

 private:
  friend class Manager;
  std::shared_ptr<Connection> conn_;
  std::string path_;
  std::string info_;
  AdapterState state_;
};

// BlueZ's arrivals on the bus (org.bluez gaining an owner), from the moment it was opened.
class BluezPresence {
 public:
  BluezPresence(SignalStream signals, bool present) : signals_(std::move(signals)), present_(present) {}
  // Waits until BlueZ is on the bus: at once on the first call when it was there at the
  // opening, else at its next arrival. False once the stream has ended (closed, or the bus
  // connection dropped).
  asio::awaitable<bool> arrived();
  // Ends the stream from any thread (valid while the stream is moved, or gone).
  std::function<void()> closer() const { return signals_.closer(); }

 private:
  SignalStream signals_;
  bool present_;
};

class Manager {
 public:
  // Opens a private system-bus connection served on `executor` and follows org.bluez's owner.
  static asio::awaitable<restiva::Result<Manager>> create(asio::any_io_executor executor);
  // The manager on `adapter`'s connection.
  explicit Manager(const Adapter& adapter) : conn_(adapter.conn_) {}
  // Follows BlueZ's arrivals on the bus from now on (see BluezPresence).
  asio::awaitable<restiva::Result<BluezPresence>> presence();
  // The signals of every adapter's events, from now on: subscribe before `adapters()` so that
  // nothing between the listing and the stream is lost. `EventStream` picks one adapter's.
  asio::awaitable<restiva::Result<SignalStream>> event_signals();
  // Every org.bluez.Adapter1 object, by ascending path.
  asio::awaitable<restiva::Result<std::vector<Adapter>>> adapters();
  std::string debug_string() const;
  // BlueZ's owner on the bus as the connection knows it now.
  Connection::Owner bluez() const;
  // The same after a round trip to the bus daemon: every owner change the daemon made before it
  // answered is known then.
  asio::awaitable<Connection::Owner> bluez_now();

 private:
  explicit Manager(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<Connection> conn_;
};

// "NotPermitted(\"Read not permitted\")" from "org.bluez.Error.NotPermitted: Read not permitted".
std::string debug_error(const restiva::Error& error);

}  // namespace qv_ble_core::bluez

template <>
struct fmt::formatter<qv_ble_core::bluez::PeripheralId> : fmt::formatter<std::string_view> {
  auto format(const qv_ble_core::bluez::PeripheralId& id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "PeripheralId({:?})", id.path);
  }
};
template <>
struct fmt::formatter<qv_ble_core::bluez::Uuid> : fmt::formatter<std::string_view> {
  auto format(const qv_ble_core::bluez::Uuid& uuid, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(uuid.to_string(), ctx);
  }
};
