// Per-device state learnt from connection and replies (DEVICE_STATE_CACHE): model code, serial
// number, name, firmware versions, electrode contact state and orientation. Each is its own
// process-wide map keyed by device id, created on first use, behind its own lock; entries are
// replaced, never removed. Every operation holds one map's lock at a time, never does I/O and
// never blocks beyond that lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/nocturne/messages.hpp"

namespace restiva_sdk::model {

enum class ContactState : std::uint8_t { Unknown = 0, NoContact = 1, Contact = 2 };
std::string_view contact_state_name(ContactState state);  // "Unknown", "NoContact", "Contact"
// The state an electrode report gives: Contact when the leads are on, NoContact otherwise.
inline ContactState contact_state_of(const proto::nocturne::IrData& report) {
  return report.lead_on ? ContactState::Contact : ContactState::NoContact;
}

// Model code; DEFAULT_DEVICE_TYPE (2) for a device never identified. `set_device_type` logs
// "Setting device type for {}: {}" on every call.
std::uint8_t get_device_type(const std::string& device_id);
void set_device_type(const std::string& device_id, std::uint8_t model_code);

// Serial number, stored as given; one beginning "TMX48E" (any case) makes the device a Vela
// first. An empty text changes nothing.
std::optional<std::string> get_device_sn(const std::string& device_id);
void set_device_sn(const std::string& device_id, const std::string& sn);

// Name and firmware versions; an empty text changes nothing.
std::optional<std::string> get_device_name(const std::string& device_id);
void set_device_name(const std::string& device_id, const std::string& name);
std::optional<std::string> get_mcu_fw_version(const std::string& device_id);
void set_mcu_fw_version(const std::string& device_id, const std::string& version);
std::optional<std::string> get_bt_fw_version(const std::string& device_id);
void set_bt_fw_version(const std::string& device_id, const std::string& version);

// Contact state; Unknown for a device without an entry. `set_contact_state` stores only a
// change and returns whether the state changed to NoContact (a loss of contact, on which the
// device session starts the record fetch).
ContactState get_contact_state(const std::string& device_id);
bool set_contact_state(const std::string& device_id, ContactState state);

// Orientation: 0 forward, 1 backward.
std::optional<std::uint8_t> get_device_orientation(const std::string& device_id);
void set_device_orientation(const std::string& device_id, std::uint8_t orientation);

// A Nocturne whose cached serial number does not begin "TMX26G" (any case).
bool device_supports_orientation(const std::string& device_id);

// The cached name without its "Restiva-" prefix, upper-cased; another name unchanged; without
// a name the last five bytes of the id, upper-cased.
std::string get_device_short_name(const std::string& device_id);

}  // namespace restiva_sdk::model
