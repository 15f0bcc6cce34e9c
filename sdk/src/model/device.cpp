/*
 * Keeps what is known about each device in process-wide maps that connection and parser code can
 * use from different threads. Getters return copies, or a default where one is defined, and
 * setters replace the stored value. Each map has its own lock, so a function that consults two
 * maps, such as the orientation check, doesn't see them as one snapshot. Contact state differs
 * from the rest: its setter also tells the caller whether contact was just lost.
 */
#include "model/device.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "foundation/log.hpp"
#include "proto/nocturne/enums.hpp"

namespace restiva_sdk::model {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::model::device"};

using proto::nocturne::DEFAULT_DEVICE_TYPE;

// One per-device map behind its own lock (a reader-writer lock or a mutex).
template <class V, class Lock = std::shared_mutex>
class DeviceMap {
 public:
  // Copies the value out while the lock is held, so no reference into the map outlives a
  // concurrent replacement.
  std::optional<V> get(const std::string& id) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(id);
    return it == map_.end() ? std::nullopt : std::optional<V>(it->second);
  }
  void set(const std::string& id, V value) {
    std::unique_lock lock(mutex_);
    map_.insert_or_assign(id, std::move(value));
  }
  // Stores `value` unless the stored one (or `absent` when none) equals it; true when stored.
  bool replace_if_changed(const std::string& id, const V& value, const V& absent) {
    // One exclusive lock covers both comparison and store, so of two threads reporting the same
    // change only one gets true.
    std::unique_lock lock(mutex_);
    auto it = map_.find(id);
    // Unknown reported for a device without an entry equals `absent`, so nothing is stored and the
    // result is false.
    if ((it == map_.end() ? absent : it->second) == value) return false;
    map_.insert_or_assign(id, value);
    return true;
  }

 private:
  mutable Lock mutex_;
  std::unordered_map<std::string, V> map_;
};

// A mutex that also serves shared_lock, for the maps guarded by plain mutexes.
struct ExclusiveMutex : std::mutex {
  // std::shared_lock calls these two names; here they take the mutex exclusively, so readers also
  // wait for each other.
  void lock_shared() { lock(); }
  void unlock_shared() { unlock(); }
};

struct DeviceStateCache {
  DeviceMap<std::uint8_t> device_types;
  DeviceMap<std::string> device_sns;
  DeviceMap<std::string> device_names;
  DeviceMap<std::string> mcu_fw_versions;
  DeviceMap<std::string> bt_fw_versions;
  DeviceMap<ContactState, ExclusiveMutex> contact_states;
  DeviceMap<std::uint8_t, ExclusiveMutex> device_orientations;
};

// Never destroyed, so threads still running at exit can keep using the maps.
DeviceStateCache& cache() {
  static auto* c = new DeviceStateCache;
  return *c;
}

std::string upper(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: passing a negative char to std::toupper is undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// `prefix` must already be upper case, since only the text is converted. "tmx48e01" matches
// "TMX48E"; a shorter text such as "TMX4" gives a shorter piece and doesn't match.
bool starts_with_upper(std::string_view text, std::string_view prefix) {
  return upper(text.substr(0, prefix.size())) == prefix;
}

void set_non_empty(DeviceMap<std::string>& map, const std::string& id, const std::string& text) {
  if (!text.empty()) map.set(id, text);
}

}  // namespace

std::string_view contact_state_name(ContactState state) {
  switch (state) {
    case ContactState::NoContact: return "NoContact";
    case ContactState::Contact: return "Contact";
    case ContactState::Unknown: break;
  }
  // Also reached by a value outside the enumerators.
  return "Unknown";
}

std::uint8_t get_device_type(const std::string& id) {
  return cache().device_types.get(id).value_or(DEFAULT_DEVICE_TYPE);
}

void set_device_type(const std::string& id, std::uint8_t model_code) {
  LOG.info("Setting device type for {}: {}", id, proto::nocturne::msg_type_name(model_code));
  cache().device_types.set(id, model_code);
}

std::optional<std::string> get_device_sn(const std::string& id) { return cache().device_sns.get(id); }

void set_device_sn(const std::string& id, const std::string& sn) {
  if (sn.empty()) return;
  // Overrides a model code stored earlier, for instance from the advertised services. The type
  // map's lock is released before the serial number is stored, so the two locks are never nested.
  if (starts_with_upper(sn, "TMX48E")) set_device_type(id, static_cast<std::uint8_t>(proto::nocturne::MsgType::Vela));
  cache().device_sns.set(id, sn);
}

std::optional<std::string> get_device_name(const std::string& id) { return cache().device_names.get(id); }
void set_device_name(const std::string& id, const std::string& name) { set_non_empty(cache().device_names, id, name); }

std::optional<std::string> get_mcu_fw_version(const std::string& id) { return cache().mcu_fw_versions.get(id); }
void set_mcu_fw_version(const std::string& id, const std::string& v) { set_non_empty(cache().mcu_fw_versions, id, v); }

std::optional<std::string> get_bt_fw_version(const std::string& id) { return cache().bt_fw_versions.get(id); }
void set_bt_fw_version(const std::string& id, const std::string& v) { set_non_empty(cache().bt_fw_versions, id, v); }

ContactState get_contact_state(const std::string& id) {
  return cache().contact_states.get(id).value_or(ContactState::Unknown);
}

bool set_contact_state(const std::string& id, ContactState state) {
  // The store has to come first in the condition, or changes to other states would be lost. For a
  // new device, NoContact gives true, a repeat gives false, Contact is stored but gives false, and
  // the next NoContact gives true again.
  return cache().contact_states.replace_if_changed(id, state, ContactState::Unknown) &&
         state == ContactState::NoContact;
}

std::optional<std::uint8_t> get_device_orientation(const std::string& id) { return cache().device_orientations.get(id); }
void set_device_orientation(const std::string& id, std::uint8_t o) { cache().device_orientations.set(id, o); }

bool device_supports_orientation(const std::string& id) {
  if (get_device_type(id) != static_cast<std::uint8_t>(proto::nocturne::MsgType::Nocturne)) return false;
  const auto sn = get_device_sn(id);
  // Without a cached serial number the answer is false, so it can change once the number arrives.
  return sn && !starts_with_upper(*sn, "TMX26G");
}

std::string get_device_short_name(const std::string& id) {
  constexpr std::string_view PREFIX = "Restiva-";
  if (const auto name = get_device_name(id)) {
    // The prefix match is case-sensitive: "Restiva-a1b2" gives "A1B2", while "restiva-a1b2" is
    // returned as it is.
    return name->starts_with(PREFIX) ? upper(std::string_view(*name).substr(PREFIX.size())) : *name;
  }
  // "hci0/dev_AA_BB_CC_DD_EE_FF" gives "EE_FF". The size check keeps the unsigned subtraction from
  // wrapping, which would make substr throw; an id of five bytes or fewer is used whole.
  return upper(std::string_view(id).substr(id.size() > 5 ? id.size() - 5 : 0));
}

}  // namespace restiva_sdk::model
