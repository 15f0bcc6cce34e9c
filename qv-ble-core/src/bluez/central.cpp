/*
 * Drives Bluetooth LE through BlueZ's D-Bus objects: adapters, scanning, links, GATT reads and
 * writes, and the signals that report changes. Requests to BlueZ go through `call`, and a failure
 * comes back to the caller as an error result. Current state is read with GetAll or
 * GetManagedObjects, while later changes arrive on signal streams that the event, notification,
 * presence and link classes decode one signal at a time. Peripheral::discover_services has to run
 * before notifications(), which builds its match rules from the characteristics stored by the
 * former.
 */
#include "qv-ble-core/src/bluez/central.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace qv_ble_core::bluez {

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kPrefix = "/org/bluez/";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kAdapter1 = "org.bluez.Adapter1";
constexpr const char* kDevice1 = "org.bluez.Device1";
constexpr const char* kService1 = "org.bluez.GattService1";
constexpr const char* kCharacteristic1 = "org.bluez.GattCharacteristic1";
constexpr const char* kDescriptor1 = "org.bluez.GattDescriptor1";
constexpr const char* kBattery1 = "org.bluez.Battery1";

// Gives 0 to 15, or -1 for any other character, which Uuid::parse takes as its signal to reject
// the text; 'b' gives 'b' - 'a' + 10 = 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Texts that Uuid::parse rejects are skipped, so the result may be shorter than the input and
// positions in the two need not match.
std::vector<Uuid> parse_uuids(const std::vector<std::string>& texts) {
  std::vector<Uuid> out;
  for (const auto& t : texts) {
    if (auto u = Uuid::parse(t)) out.push_back(*u);
  }
  return out;
}

std::vector<std::string> uuid_texts(const std::vector<Uuid>& uuids) {
  std::vector<std::string> out;
  for (const auto& u : uuids) out.push_back(u.to_string());
  return out;
}

// One BlueZ call: builds the message (refusing invalid paths) and awaits the answer.
// The texts are views (trivially destructible): g++ 12 may destroy a non-trivial temporary of a
// co_await expression twice, so callers pass no such temporaries.
asio::awaitable<restiva::Result<std::vector<Value>>> call(Connection& conn, std::string_view path, std::string_view interface,
                                               std::string_view member, std::vector<Arg> args = {}) {
  // The views are turned into owned strings before the first suspension and are not read after it.
  auto msg = method_call(kBluez, std::string(path), std::string(interface), std::string(member), args);
  if (!msg) co_return std::move(msg).take_error();
  co_return co_await conn.call(std::move(*msg));
}

// A reply without a body becomes empty Props instead of an error; Peripheral::properties turns
// that case into "no properties".
asio::awaitable<restiva::Result<Props>> get_all(Connection& conn, std::string_view path, std::string_view interface) {
  std::vector<Arg> args{std::string(interface)};
  auto reply = co_await call(conn, path, kProperties, "GetAll", std::move(args));
  if (!reply) co_return std::move(reply).take_error();
  if (reply->empty()) co_return Props{};
  co_return to_props((*reply)[0]);
}

// One round trip returns the objects of all adapters and devices together, so callers filter the
// result by interface and path prefix.
asio::awaitable<restiva::Result<ManagedObjects>> managed_objects(Connection& conn) {
  auto reply = co_await call(conn, "/", kObjectManager, "GetManagedObjects");
  if (!reply) co_return std::move(reply).take_error();
  if (reply->empty()) co_return ManagedObjects{};
  co_return to_managed_objects((*reply)[0]);
}

// The first argument of PropertiesChanged names the interface whose properties changed, so arg0
// lets the bus do that filtering. The rule matches any object until the caller sets `path` or
// `path_namespace`.
MatchRule properties_changed(std::string interface) {
  return MatchRule{.sender = kBluez, .interface = kProperties, .member = "PropertiesChanged", .arg0 = std::move(interface)};
}

// Names missing from the table add no bit, so an unfamiliar flag is ignored: {"read", "notify",
// "other"} gives READ | NOTIFY.
std::uint8_t property_flags(const std::vector<std::string>& flags) {
  static constexpr std::pair<std::string_view, std::uint8_t> kFlags[] = {
      {"broadcast", BROADCAST},
      {"read", READ},
      {"write-without-response", WRITE_WITHOUT_RESPONSE},
      {"write", WRITE},
      {"notify", NOTIFY},
      {"indicate", INDICATE},
      {"authenticated-signed-writes", AUTHENTICATED_SIGNED_WRITES},
      {"extended-properties", EXTENDED_PROPERTIES},
  };
  std::uint8_t bits = 0;
  for (const auto& f : flags) {
    for (const auto& [name, bit] : kFlags) {
      if (f == name) bits |= bit;
    }
  }
  return bits;
}

// An absent property, one of another type and an empty string all come back as "". Callers that
// pass the result to Uuid::parse rely on it rejecting the empty text.
std::string string_prop(const Props& props, std::string_view key) {
  const Value* v = find(props, key);
  return v && v->string() ? *v->string() : std::string();
}

// A signal's (interface, changed properties) for PropertiesChanged, moved out of its
// arguments (the signal's names and path stay).
std::pair<std::string, Props> take_changed_properties(Signal& signal) {
  auto& args = signal.args;
  // The signal carries the interface, the changed values and a list of invalidated names; the last
  // is not looked at. A malformed signal yields an empty interface name, which equals none of the
  // names the callers compare with.
  if (args.size() < 2 || !args[0].string()) return {};
  return {*args[0].string(), to_props(std::move(args[1]))};
}

// Every InterfacesRemoved signal: BlueZ sends them from "/" with the object path as their first
// argument, an object path, which match rules' arg0 does not match.
MatchRule interfaces_removed() {
  return MatchRule{.sender = kBluez, .interface = kObjectManager, .member = "InterfacesRemoved", .path = "/"};
}

// The object from which an InterfacesRemoved `signal` removes `interface`; empty when it does not.
std::string_view removed_from(const Signal& signal, std::string_view interface) {
  // The result is a view, good only while `signal` and its arguments live, so EventStream::next
  // copies it into the event. The empty result equals no object path and fails the callers' prefix
  // tests.
  const auto& args = signal.args;
  if (args.size() < 2 || !args[0].string()) return {};
  const auto removed = args[1].strings();
  if (std::find(removed.begin(), removed.end(), interface) == removed.end()) return {};
  return *args[0].string();
}

bool flag(const Props& props, std::string_view key) {
  const Value* v = find(props, key);
  // boolean() gives an optional, and an empty one compares unequal to true, so a missing property
  // or one of another type reads as false.
  return v && v->boolean() == true;
}

}  // namespace

// ---- Uuid

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The 9 characters of "urn:uuid:" plus the 36 of the hyphenated form make 45; two braces around
  // the same form make 38. What remains has to be 36 or 32 characters long.
  if (text.size() == 45 && text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      // Hyphens must stand at exactly these four positions and nowhere else, which leaves 36 - 4 =
      // 32 characters for the digit loop below.
      if (hyphen != (text[i] == '-')) return std::nullopt;
      if (!hyphen) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  Uuid uuid;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_digit(digits[2 * i]);
    const int lo = hex_digit(digits[2 * i + 1]);
    // This is the only check of the digits themselves, for both accepted lengths. A stray hyphen
    // in the 32-character form is also caught here.
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return uuid;
}

Uuid Uuid::from_u16(std::uint16_t value) {
  // The literal is the Bluetooth base UUID and parses, so the optional is dereferenced unchecked.
  // The short value goes into bytes 2 and 3, high byte first: 0x2A19 becomes
  // 00002a19-0000-1000-8000-00805f9b34fb.
  Uuid uuid = *parse("00000000-0000-1000-8000-00805f9b34fb");
  uuid.bytes[2] = static_cast<std::uint8_t>(value >> 8);
  uuid.bytes[3] = static_cast<std::uint8_t>(value);
  return uuid;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the ones
    // Uuid::parse requires, so the output parses back to the same value.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

// ---- Small forms

std::string PeripheralId::text() const {
  // "/org/bluez/hci0/dev_AA" becomes "hci0/dev_AA", the form valid_device_id expects; a path
  // without the prefix is returned whole.
  std::string_view p = path;
  if (p.starts_with(kPrefix)) p.remove_prefix(std::string_view(kPrefix).size());
  return std::string(p);
}

bool valid_device_id(std::string_view device_id) {
  // hciN/dev_<element>: an adapter, one device element of letters, digits and underscores.
  if (!device_id.starts_with("hci")) return false;
  const auto slash = device_id.find('/');
  // A slash at index 3 means that no digit follows "hci", as in "hci/dev_AA".
  if (slash == std::string_view::npos || slash == 3) return false;
  for (char c : device_id.substr(3, slash - 3)) {
    if (c < '0' || c > '9') return false;
  }
  const std::string_view device = device_id.substr(slash + 1);
  // A size of 4 means that nothing follows "dev_".
  if (!device.starts_with("dev_") || device.size() == 4) return false;
  // The object path check covers the characters of the device element. It would also let a deeper
  // path such as "hci0/dev_AA/service0001" through, hence the separate search for a second slash.
  return valid_object_path(std::string(kPrefix) + std::string(device_id)) &&
         device.find('/') == std::string_view::npos;
}

std::string debug_string(const Characteristic& c) {
  // Indexed by bit number, so the order must follow the values of the property flags. For
  // properties 0x12, bits 1 and 4 are set and the text is "READ | NOTIFY".
  static constexpr const char* kNames[] = {"BROADCAST", "READ", "WRITE_WITHOUT_RESPONSE", "WRITE",
                                           "NOTIFY", "INDICATE", "AUTHENTICATED_SIGNED_WRITES", "EXTENDED_PROPERTIES"};
  std::string props;
  for (int bit = 0; bit < 8; ++bit) {
    if (c.properties & (1u << bit)) props += (props.empty() ? "" : " | ") + std::string(kNames[bit]);
  }
  std::vector<std::string> descriptors;
  for (const auto& d : c.descriptors) descriptors.push_back(d.to_string());
  return fmt::format("Characteristic {{ uuid: {}, service_uuid: {}, properties: {}, descriptors: {{{}}} }}", c.uuid,
                     c.service_uuid, props.empty() ? "0x0" : props, fmt::join(descriptors, ", "));
}

// Splits a message that starts with a D-Bus error name: in "org.bluez.Error.Failed: busy" the
// colon is at 22 and the last dot before it at 15, so the 6 characters from 16 on give
// Failed("busy").
std::string debug_error(const restiva::Error& error) {
  const std::string& m = error.message;
  const auto colon = m.find(": ");
  const auto name_end = colon == std::string::npos ? m.size() : colon;
  const auto dot = m.rfind('.', name_end);
  // Without a colon, without a dot before it, or with a space before it, the text is prose and not
  // an error name. The messages that Peripheral::connect makes itself, such as "Service discovery
  // timed out", end up as Other.
  if (colon == std::string::npos || dot == std::string::npos || m.find(' ') < name_end) {
    return fmt::format("Other({:?})", m);
  }
  return fmt::format("{}({:?})", m.substr(dot + 1, name_end - dot - 1), m.substr(colon + 2));
}

// ---- Manager

asio::awaitable<restiva::Result<Manager>> Manager::create(asio::any_io_executor executor) {
  auto conn = Connection::open_system(std::move(executor));
  if (!conn) co_return std::move(conn).take_error();
  // A named string keeps a non-trivial temporary out of the co_await expression, for the compiler
  // reason given at `call`. The argument vectors in the functions below are named likewise.
  std::string bluez = kBluez;
  auto tracked = co_await (*conn)->track_owner(bluez);
  if (!tracked) co_return std::move(tracked).take_error();
  co_return Manager(std::move(*conn));
}

asio::awaitable<restiva::Result<std::vector<Adapter>>> Manager::adapters() {
  auto objects = co_await managed_objects(*conn_);
  if (!objects) co_return std::move(objects).take_error();
  std::vector<Adapter> adapters;
  for (const auto& [path, interfaces] : *objects) {  // std::map: ascending paths
    auto it = interfaces.find(kAdapter1);
    if (it == interfaces.end()) continue;
    std::string name = string_prop(it->second, "Name");
    // Falls back to the last path element, so "/org/bluez/hci0" is shown as "hci0".
    if (name.empty()) name = path.substr(path.rfind('/') + 1);
    std::string modalias = string_prop(it->second, "Modalias");
    // An adapter that does not report Powered counts as switched off.
    const AdapterState state = flag(it->second, "Powered") ? AdapterState::PoweredOn : AdapterState::PoweredOff;
    adapters.emplace_back(conn_, path, fmt::format("{} ({})", name, modalias.empty() ? "unknown" : modalias), state);
  }
  co_return adapters;
}

asio::awaitable<restiva::Result<SignalStream>> Manager::event_signals() {
  MatchRule added{.sender = kBluez, .interface = kObjectManager, .member = "InterfacesAdded", .path = "/"};
  MatchRule devices = properties_changed(kDevice1);
  // A path namespace matches the path itself and everything below it, so the stream carries the
  // changes of all adapters and their devices. EventStream::next narrows that down to its own
  // adapter.
  devices.path_namespace = "/org/bluez";
  MatchRule adapters = properties_changed(kAdapter1);
  adapters.path_namespace = "/org/bluez";
  std::vector<MatchRule> rules{added, interfaces_removed(), devices, adapters};
  co_return co_await conn_->subscribe(std::move(rules));
}

asio::awaitable<restiva::Result<BluezPresence>> Manager::presence() {
  // Subscribed before the owner is asked for, so that no arrival slips past.
  MatchRule changes{.sender = kBus, .interface = kBus, .member = "NameOwnerChanged", .path = kBusPath, .arg0 = kBluez};
  std::vector<MatchRule> rules{changes};
  auto signals = co_await conn_->subscribe(std::move(rules));
  if (!signals) co_return std::move(signals).take_error();
  std::vector<Arg> args{std::string(kBluez)};
  auto get_owner = method_call(kBus, kBusPath, kBus, "GetNameOwner", args);
  if (!get_owner) co_return std::move(get_owner).take_error();
  auto owner = co_await conn_->call(std::move(*get_owner));
  // Having no owner is a normal answer meaning that BlueZ is not running, and presence can still
  // be watched. Any other error fails the call.
  if (!owner && !owner.error().message.starts_with("org.freedesktop.DBus.Error.NameHasNoOwner")) {
    co_return std::move(owner).take_error();
  }
  // The second argument is true only when the bus named an owner, that is, when BlueZ was already
  // running at the time of the question.
  co_return BluezPresence(std::move(*signals), owner.ok());
}

std::string Manager::debug_string() const { return fmt::format("Manager {{ connection: {:?} }}", conn_->unique_name()); }

Connection::Owner Manager::bluez() const { return conn_->owner(kBluez); }

// The answer is dropped, even a failed one; the round trip itself is what counts. The bus delivers
// messages to a connection in order, so owner changes sent before the reply have reached the
// connection when owner() is read. bluez() skips this and may lag behind.
asio::awaitable<Connection::Owner> Manager::bluez_now() {
  std::vector<Arg> args{std::string(kBluez)};
  if (auto get_owner = method_call(kBus, kBusPath, kBus, "GetNameOwner", args)) (void)co_await conn_->call(std::move(*get_owner));
  co_return conn_->owner(kBluez);
}

// ---- Adapter

asio::awaitable<restiva::Result<Peripheral>> Adapter::peripheral(PeripheralId id) {
  // Serves as an existence check: the values are not used, but an error answer for an unknown
  // device stops the Peripheral from being made. No link is opened here.
  auto props = co_await get_all(*conn_, id.path, kDevice1);
  if (!props) co_return std::move(props).take_error();
  co_return Peripheral(conn_, std::move(id));
}

asio::awaitable<restiva::Result<std::vector<PeripheralId>>> Adapter::connected_peripherals() {
  auto objects = co_await managed_objects(*conn_);
  if (!objects) co_return std::move(objects).take_error();
  // The trailing slash keeps "/org/bluez/hci1" from also matching devices below
  // "/org/bluez/hci10".
  const std::string inside = path_ + "/";
  std::vector<PeripheralId> connected;
  for (const auto& [path, interfaces] : *objects) {
    auto device = interfaces.find(kDevice1);
    if (!path.starts_with(inside) || device == interfaces.end()) continue;
    if (const Value* v = find(device->second, "Connected"); v && v->boolean() == true) connected.push_back({path});
  }
  co_return connected;
}

// The order matters: BlueZ refuses discovery on an adapter that is not powered, and the filter has
// to be in place when discovery begins. The first failure returns at once and earlier steps are
// not undone, so the adapter may stay powered on.
asio::awaitable<restiva::Result<void>> Adapter::start_scan(std::vector<Uuid> services) {
  // Properties.Set takes its value as a variant, hence the Boxed wrapper around the boolean.
  std::vector<Arg> power{std::string(kAdapter1), std::string("Powered"), Boxed{true}};
  if (auto r = co_await call(*conn_, path_, kProperties, "Set", std::move(power)); !r) co_return std::move(r).take_error();
  // DuplicateData asks BlueZ to signal repeated advertisement data too, so that EventStream keeps
  // reporting a device that sends the same content again.
  Options filter{{"UUIDs", uuid_texts(services)}, {"DuplicateData", true}, {"Transport", std::string("auto")}};
  std::vector<Arg> filter_args{std::move(filter)};
  if (auto r = co_await call(*conn_, path_, kAdapter1, "SetDiscoveryFilter", std::move(filter_args)); !r) {
    co_return std::move(r).take_error();
  }
  if (auto r = co_await call(*conn_, path_, kAdapter1, "StartDiscovery"); !r) co_return std::move(r).take_error();
  co_return restiva::Result<void>{};
}

asio::awaitable<restiva::Result<void>> Adapter::stop_scan() {
  auto r = co_await call(*conn_, path_, kAdapter1, "StopDiscovery");
  if (!r) co_return std::move(r).take_error();
  co_return restiva::Result<void>{};
}

// ---- Events

asio::awaitable<std::optional<CentralEvent>> EventStream::next() {
  using Kind = CentralEvent::Kind;
  // One signal can produce several events, so they are buffered in `pending_`, with `taken_` as
  // the index of the next one to hand out. A new signal is awaited only when the buffer is used
  // up. A signal that yields nothing leaves 0 == 0, and the loop goes on to the next.
  while (taken_ == pending_.size()) {
    pending_.clear();
    taken_ = 0;
    auto msg = co_await signals_.next();
    if (!msg) co_return std::nullopt;
    // Events made from the same signal share its stamp, however late the caller collects them.
    auto event = [stamp = msg->stamp](Kind kind, const std::string& path) {
      return CentralEvent{.kind = kind, .id = {path}, .stamp = stamp};
    };
    // Advertisement contents of a device's properties, as events after `first`.
    auto advertised = [this, &event](const std::string& path, const Props& props) {
      if (const Value* v = find(props, "ManufacturerData"); v && v->dict()) {
        auto e = event(Kind::ManufacturerDataAdvertisement, path);
        for (const auto& [key, data] : *v->dict()) {
          // Entries whose key is not an integer or whose data is not a byte array are skipped one
          // by one, while the event itself is still queued. The key is cut to 16 bits.
          if (auto id = key.integer(); id && data.bytes()) e.manufacturer_data[static_cast<std::uint16_t>(*id)] = *data.bytes();
        }
        pending_.push_back(std::move(e));
      }
      if (const Value* v = find(props, "ServiceData"); v && v->dict()) {
        auto e = event(Kind::ServiceDataAdvertisement, path);
        for (const auto& [key, data] : *v->dict()) {
          auto uuid = key.string() ? Uuid::parse(*key.string()) : std::nullopt;
          if (uuid && data.bytes()) e.service_data[*uuid] = *data.bytes();
        }
        pending_.push_back(std::move(e));
      }
      // An empty UUID list gives no event, whereas an empty ManufacturerData or ServiceData
      // dictionary still gives one.
      if (const Value* v = find(props, "UUIDs"); v && !v->strings().empty()) {
        auto e = event(Kind::ServicesAdvertisement, path);
        e.services = parse_uuids(v->strings());
        pending_.push_back(std::move(e));
      }
    };
    const std::string& path = msg->path;
    if (msg->member == "InterfacesAdded") {
      const auto& args = msg->args;
      if (args.size() < 2 || !args[0].string()) continue;
      const std::string& object = *args[0].string();
      if (!object.starts_with(adapter_path_ + "/")) continue;
      auto interfaces = to_props(args[1]);
      const Value* device = find(interfaces, kDevice1);
      if (!device) continue;
      // Discovery is queued before the advertisement contents, so a consumer hears of the device
      // before its data.
      pending_.push_back(event(Kind::DeviceDiscovered, object));
      advertised(object, to_props(*device));
    } else if (msg->member == "InterfacesRemoved") {
      const std::string_view object = removed_from(*msg, kDevice1);
      // The object is empty when the signal removes something other than Device1, and then this
      // test fails as well.
      if (!object.starts_with(adapter_path_ + "/")) continue;
      pending_.push_back(event(Kind::DeviceRemoved, std::string(object)));
    } else {
      const auto change = take_changed_properties(*msg);
      const std::string& interface = change.first;
      const Props& changed = change.second;  // (clang 14 cannot capture a structured binding)
      // Changes of the adapter object and of anything below it pass; the slash again keeps hci1
      // apart from hci10.
      const bool own = path == adapter_path_ || path.starts_with(adapter_path_ + "/");
      if (!own) continue;
      if (interface == kAdapter1 && path == adapter_path_) {
        const Value* powered = find(changed, "Powered");
        // Tests that Powered is present as a boolean, not that it is true, so switching off is
        // reported too. Other adapter changes give no event.
        if (!powered || !powered->boolean()) continue;
        auto e = event(Kind::StateUpdate, path);
        e.state = *powered->boolean() ? AdapterState::PoweredOn : AdapterState::PoweredOff;
        pending_.push_back(std::move(e));
      } else if (interface == kDevice1) {
        // Queued ahead of the update events: a signal with Connected = true and an RSSI gives
        // DeviceConnected and then DeviceUpdated.
        if (const Value* connected = find(changed, "Connected"); connected && connected->boolean()) {
          pending_.push_back(event(*connected->boolean() ? Kind::DeviceConnected : Kind::DeviceDisconnected, path));
        }
        static constexpr std::string_view kAdvertised[] = {"RSSI", "Name", "Alias", "ManufacturerData", "ServiceData",
                                                           "UUIDs", "TxPower"};
        // However many of these keys changed, one DeviceUpdated is queued, followed by the content
        // events. A signal with only Connected gives no DeviceUpdated.
        if (std::any_of(std::begin(kAdvertised), std::end(kAdvertised), [&](auto key) { return find(changed, key); })) {
          pending_.push_back(event(Kind::DeviceUpdated, path));
          advertised(path, changed);
        }
      }
    }
  }
  // The event is moved out but its slot stays until the loop above clears the buffer, so `taken_`
  // has to advance with it.
  co_return std::move(pending_[taken_++]);
}

// ---- BluezPresence

asio::awaitable<bool> BluezPresence::arrived() {
  // The first call answers at once if BlueZ was there at the start. The exchange clears the flag,
  // so that later calls wait for a new arrival instead of reporting the old one again.
  if (std::exchange(present_, false)) co_return true;
  while (auto signal = co_await signals_.next()) {
    // NameOwnerChanged(name, old owner, new owner): BlueZ arrives when the new owner is not empty.
    const auto& args = signal->args;
    if (args.size() == 3 && args[2].string() && !args[2].string()->empty()) co_return true;
  }
  // The signal stream has ended, so no further arrival can be seen.
  co_return false;
}

// ---- Notifications

asio::awaitable<std::optional<Notification>> NotificationStream::next() {
  // The battery plugin's level as a notification: a Percentage of one byte.
  const auto battery = [](const Props& props) -> std::optional<Notification> {
    const Value* percentage = find(props, "Percentage");
    const auto level = percentage ? percentage->integer() : std::nullopt;
    // The level must fit the single byte of the payload; anything else gives no notification. A
    // level of 73 becomes the one byte 0x49 under the Battery Level UUID.
    if (!level || *level < 0 || *level > 0xff) return std::nullopt;
    static const Uuid kBatteryLevel = Uuid::from_u16(0x2A19);
    return Notification{kBatteryLevel, {static_cast<std::uint8_t>(*level)}, Notification::Source::Battery};
  };
  while (true) {
    auto msg = co_await signals_.next();
    if (!msg) co_return std::nullopt;
    if (msg->member == "InterfacesAdded") {
      auto& args = msg->args;
      // The match rule covers every object that BlueZ adds, so additions for other devices have to
      // be passed over here.
      if (args.size() < 2 || !args[0].string() || *args[0].string() != device_path_) continue;
      const auto interfaces = to_props(std::move(args[1]));
      const Value* added = find(interfaces, kBattery1);
      if (!added) continue;
      // The first level comes with the interface itself, so it is taken from this signal instead
      // of waiting for a change.
      if (auto n = battery(to_props(*added))) co_return n;
      continue;
    }
    auto [interface, changed] = take_changed_properties(*msg);
    if (interface == kDevice1) {
      const Value* connected = find(changed, "Connected");
      // A lost link ends the notifications with the same answer as a finished signal stream.
      // Connected = true and other Device1 changes are skipped.
      if (connected && connected->boolean() == false && msg->path == device_path_) {
        signals_.close();
        co_return std::nullopt;
      }
      continue;
    }
    if (interface == kBattery1) {
      if (msg->path != device_path_) continue;
      if (auto n = battery(changed)) co_return n;
      continue;
    }
    auto it = uuids_.find(msg->path);
    auto value = changed.find("Value");
    // Other characteristic properties, such as Notifying, arrive through the same rule; only a
    // Value that holds bytes counts. `changed` belongs to this call, so the bytes can be moved out
    // below without a copy.
    Bytes* bytes = value == changed.end() ? nullptr : std::get_if<Bytes>(&value->second.data);
    if (it == uuids_.end() || !bytes) continue;
    co_return Notification{it->second, std::move(*bytes)};
  }
}

// ---- LinkWatch

LinkWatch::LinkWatch(SignalStream signals, std::string device_path, const Props& snapshot)
    : signals_(std::move(signals)),
      device_path_(std::move(device_path)),
      adapter_path_(device_path_.substr(0, device_path_.rfind('/'))),
      connected_(flag(snapshot, "Connected")),
      resolved_(flag(snapshot, "ServicesResolved")) {}

// Applies what is already queued without waiting, so the accessors then reflect every signal
// received so far.
void LinkWatch::poll() {
  while (auto signal = signals_.try_next()) apply(*signal);
  // Checked after the queue is drained, so that a leftover signal cannot mark the link as
  // connected again after end().
  if (signals_.closed()) end();
}

// True means that a signal was applied or the stream ended, not that the state changed, so callers
// test the state again. False means only that the deadline passed.
asio::awaitable<bool> LinkWatch::next_until(std::chrono::steady_clock::time_point deadline) {
  auto signal = co_await signals_.next_until(deadline);
  if (signal) {
    apply(*signal);
  } else if (signals_.closed()) {
    // The stream gives no signal both at the deadline and at its end; closed() tells the two
    // apart.
    end();
  } else {
    co_return false;
  }
  co_return true;
}

void LinkWatch::apply(Signal& signal) {
  if (signal.member == "InterfacesRemoved") {
    // The rule reports removals for all objects, so the paths are compared here. Removing the
    // adapter counts as well, since its devices go with it.
    if (removed_from(signal, kDevice1) == device_path_ || removed_from(signal, kAdapter1) == adapter_path_) end();
    return;
  }
  auto [interface, changed] = take_changed_properties(signal);
  if (interface != kDevice1) return;
  if (const Value* v = find(changed, "Connected"); v && v->boolean()) {
    connected_ = *v->boolean();
    // Resolved services do not outlive the link. If the same signal also carries ServicesResolved,
    // that value is applied afterwards and wins.
    if (!connected_) resolved_ = false;
  }
  if (const Value* v = find(changed, "ServicesResolved"); v && v->boolean()) resolved_ = *v->boolean();
}

// The device object, its adapter or BlueZ has gone, and the link with it.
void LinkWatch::end() {
  // apply() does not clear this flag, so a removed device stays marked as gone whatever signals
  // follow.
  gone_ = true;
  connected_ = false;
  resolved_ = false;
}

// ---- Peripheral

asio::awaitable<restiva::Result<LinkWatch>> Peripheral::watch() {
  // Subscribed before the snapshot is read, so that no change slips past.
  MatchRule changes = properties_changed(kDevice1);
  // The removal rule cannot be narrowed to this device in the same way, so LinkWatch::apply
  // compares the paths itself.
  changes.path = id_.path;
  std::vector<MatchRule> rules{changes, interfaces_removed()};
  auto signals = co_await conn_->subscribe(std::move(rules));
  if (!signals) co_return std::move(signals).take_error();
  // Changes queued before this answer are applied on top of it later. They carry absolute values
  // in order, so the state still settles on the latest one.
  auto snapshot = co_await get_all(*conn_, id_.path, kDevice1);
  if (!snapshot) co_return std::move(snapshot).take_error();
  co_return LinkWatch(std::move(*signals), id_.path, *snapshot);
}

asio::awaitable<restiva::Result<void>> Peripheral::connect(ConnectProgress& progress, std::chrono::milliseconds resolve_timeout) {
  // Cleared first, so that nothing from an earlier attempt is left when this one fails part way.
  // The fields are then filled in step by step and tell the caller how far it got.
  progress = ConnectProgress{};
  auto watched = co_await watch();
  if (!watched) co_return std::move(watched).take_error();
  // The watch is stored in `progress` and not in this coroutine, so the caller can go on following
  // the link after connect() has returned.
  LinkWatch& link = progress.watch.emplace(std::move(*watched));
  progress.connected_before = link.connected();
  // Set before the request is awaited, so it is also true when the call fails and BlueZ may have
  // begun connecting.
  progress.connect_sent = true;
  // A stock BlueZ answers once the link is up, before the services are resolved.
  if (auto r = co_await call(*conn_, id_.path, kDevice1, "Connect"); !r) co_return std::move(r).take_error();
  // Takes in the signals that came while Connect was pending. Without this the snapshot's
  // Connected = false could still stand, and the loop would report a lost link.
  link.poll();
  // Fixed once, after Connect has answered: the time spent connecting does not count, and a run of
  // unrelated signals cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + resolve_timeout;
  while (!link.resolved()) {
    // Tested before connected(), because end() clears that flag too and a removed device would
    // otherwise be reported as a lost link.
    if (link.gone()) co_return restiva::Error{"Device removed before its services were resolved"};
    if (!link.connected()) co_return restiva::Error{"Link lost before its services were resolved"};
    if (!co_await link.next_until(deadline)) co_return restiva::Error{"Service discovery timed out"};
  }
  co_return restiva::Result<void>{};
}

asio::awaitable<restiva::Result<void>> Peripheral::disconnect() {
  auto r = co_await call(*conn_, id_.path, kDevice1, "Disconnect");
  if (!r) co_return std::move(r).take_error();
  co_return restiva::Result<void>{};
}

asio::awaitable<restiva::Result<void>> Peripheral::discover_services() {
  auto objects = co_await managed_objects(*conn_);
  if (!objects) co_return std::move(objects).take_error();
  const std::string inside = id_.path + "/";
  std::map<std::string, Uuid, std::less<>> services;
  std::map<std::string, std::vector<Uuid>, std::less<>> descriptors;  // by characteristic path
  // Services and descriptors are gathered in a first pass, because a characteristic sorts before
  // the descriptors below it and a single pass would reach it too early.
  for (const auto& [path, interfaces] : *objects) {
    if (!path.starts_with(inside)) continue;
    if (auto it = interfaces.find(kService1); it != interfaces.end()) {
      if (auto uuid = Uuid::parse(string_prop(it->second, "UUID"))) services[path] = *uuid;
    }
    if (auto it = interfaces.find(kDescriptor1); it != interfaces.end()) {
      auto uuid = Uuid::parse(string_prop(it->second, "UUID"));
      if (uuid) descriptors[string_prop(it->second, "Characteristic")].push_back(*uuid);
    }
  }
  std::vector<Characteristic> found;
  for (const auto& [path, interfaces] : *objects) {
    if (!path.starts_with(inside)) continue;
    auto it = interfaces.find(kCharacteristic1);
    if (it == interfaces.end()) continue;
    auto uuid = Uuid::parse(string_prop(it->second, "UUID"));
    auto service = services.find(string_prop(it->second, "Service"));
    // A characteristic with an unreadable UUID, or whose service was not collected above, is left
    // out without failing the whole discovery.
    if (!uuid || service == services.end()) continue;
    const Value* flags = find(it->second, "Flags");
    Characteristic c{.uuid = *uuid, .service_uuid = service->second,
                     .properties = property_flags(flags ? flags->strings() : std::vector<std::string>{}), .path = path};
    if (const Value* mtu = find(it->second, "MTU")) {
      // Values outside 1 to 65535 are ignored and leave `c.mtu` at its default.
      if (auto value = mtu->integer(); value && *value > 0 && *value <= 0xffff) c.mtu = static_cast<std::uint16_t>(*value);
    }
    if (auto d = descriptors.find(path); d != descriptors.end()) c.descriptors = d->second;
    found.push_back(std::move(c));
  }
  // The sort is stable, so characteristics with the same UUID and service UUID keep the ascending
  // path order of the map.
  std::stable_sort(found.begin(), found.end(), [](const Characteristic& a, const Characteristic& b) {
    return std::tie(a.uuid, a.service_uuid) < std::tie(b.uuid, b.service_uuid);
  });
  // Replaced only once everything has been read; a failed request above leaves the earlier list in
  // place.
  characteristics_ = std::move(found);
  co_return restiva::Result<void>{};
}

// Only switches notifying on. The values arrive through the stream made by notifications(), and
// one opened later does not receive what was sent before.
asio::awaitable<restiva::Result<void>> Peripheral::subscribe(const Characteristic& c) {
  auto r = co_await call(*conn_, c.path, kCharacteristic1, "StartNotify");
  if (!r) co_return std::move(r).take_error();
  co_return restiva::Result<void>{};
}

asio::awaitable<restiva::Result<std::vector<std::uint8_t>>> Peripheral::read(const Characteristic& c) {
  // ReadValue requires an options dictionary even when there are no options to give.
  std::vector<Arg> args{Options{}};
  auto r = co_await call(*conn_, c.path, kCharacteristic1, "ReadValue", std::move(args));
  if (!r) co_return std::move(r).take_error();
  // A reply without a byte array reads as an empty value, not as an error.
  if (r->empty() || !(*r)[0].bytes()) co_return std::vector<std::uint8_t>{};
  co_return *(*r)[0].bytes();
}

asio::awaitable<restiva::Result<void>> Peripheral::write(const Characteristic& c, std::span<const std::uint8_t> data,
                                                         WriteType type) {
  // "command" is a write that the device does not acknowledge, "request" one that it does.
  Options options{{"type", std::string(type == WriteType::WithoutResponse ? "command" : "request")}};
  // The data is copied before the first suspension, so the caller's buffer is not needed while the
  // answer is pending.
  std::vector<Arg> args{std::vector<std::uint8_t>(data.begin(), data.end()), std::move(options)};
  auto r = co_await call(*conn_, c.path, kCharacteristic1, "WriteValue", std::move(args));
  if (!r) co_return std::move(r).take_error();
  co_return restiva::Result<void>{};
}

asio::awaitable<restiva::Result<std::optional<PeripheralProperties>>> Peripheral::properties() {
  auto props = co_await get_all(*conn_, id_.path, kDevice1);
  if (!props) co_return std::move(props).take_error();
  if (props->empty()) co_return std::optional<PeripheralProperties>{};
  PeripheralProperties out;
  if (const Value* name = find(*props, "Name"); name && name->string()) out.local_name = *name->string();
  // BlueZ may leave RSSI out, for instance for a device it has not heard lately; the field then
  // keeps its default.
  if (const Value* rssi = find(*props, "RSSI"); rssi && rssi->integer()) out.rssi = static_cast<std::int16_t>(*rssi->integer());
  if (const Value* uuids = find(*props, "UUIDs")) out.services = parse_uuids(uuids->strings());
  co_return std::optional<PeripheralProperties>(std::move(out));
}

asio::awaitable<restiva::Result<std::optional<std::uint8_t>>> Peripheral::battery_percentage() {
  std::vector<Arg> args{std::string(kBattery1), std::string("Percentage")};
  auto reply = co_await call(*conn_, id_.path, kProperties, "Get", std::move(args));
  if (!reply) {
    // No Battery1 on the object (or no level yet): BlueZ answers InvalidArgs.
    if (reply.error().message.starts_with("org.freedesktop.DBus.Error.InvalidArgs")) co_return std::optional<std::uint8_t>{};
    co_return std::move(reply).take_error();
  }
  const auto level = reply->empty() ? std::nullopt : (*reply)[0].integer();
  // An odd level is an error here, whereas NotificationStream::next skips it and waits for the
  // next signal.
  if (!level || *level < 0 || *level > 0xff) co_return restiva::Error{"Invalid battery percentage"};
  co_return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*level));
}

asio::awaitable<restiva::Result<NotificationStream>> Peripheral::notifications() {
  // Exact rules only: one per characteristic that can notify, and the device object's own.
  std::vector<MatchRule> rules;
  std::map<std::string, Uuid, std::less<>> uuids;
  for (const auto& c : characteristics_) {
    // Every path is recorded, even for a characteristic that cannot notify and gets no rule below;
    // the map only serves to look up the UUID for a signal's path.
    uuids[c.path] = c.uuid;
    if (!(c.properties & (NOTIFY | INDICATE))) continue;
    rules.push_back(properties_changed(kCharacteristic1));
    rules.back().path = c.path;
  }
  // The Device1 rule brings in the disconnect that ends the stream, the Battery1 rule later
  // changes of the level.
  for (const char* interface : {kDevice1, kBattery1}) {
    rules.push_back(properties_changed(interface));
    rules.back().path = id_.path;
  }
  // Battery1 appears once the battery plugin has read the level, which may be after the connect.
  rules.push_back(MatchRule{.sender = kBluez, .interface = kObjectManager, .member = "InterfacesAdded", .path = "/"});
  auto signals = co_await conn_->subscribe(std::move(rules));
  if (!signals) co_return std::move(signals).take_error();
  co_return NotificationStream(std::move(*signals), std::move(uuids), id_.path);
}

}  // namespace qv_ble_core::bluez
