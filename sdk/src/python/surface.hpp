// The module's Python surface, declared once: the module's attributes in the order they are
// added (and listed in __all__), NocturneDevice's static methods in table order, and the
// properties of the record classes. Each entry's shape is described in surface_decl.hpp.
// The functions and static methods name the C++ they call here and nowhere else in the
// Python layer (the callback slots are in callbacks.cpp, the awaitable runtime in bridge.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ble/commands.hpp"
#include "ble/dispatch.hpp"
#include "ble/exchange.hpp"
#include "ble/lib.hpp"
#include "ble/record_fetch.hpp"
#include "foundation/runtime.hpp"
#include "model/device.hpp"
#include "proto/nocturne/enums.hpp"
#include "proto/requests.hpp"
#include "python/callbacks.hpp"
#include "python/surface_decl.hpp"
#include "qv-ble-core/src/callbacks.hpp"
#include "qv-ble-core/src/connect.hpp"
#include "qv-ble-core/src/scan.hpp"
#include "upload/oss.hpp"
#include "utils/callback_dispatcher.hpp"

namespace restiva_sdk::python {
namespace surface {

using proto::nocturne::DEFAULT_DEVICE_TYPE;
using proto::nocturne::MsgType;
using std::string;

// ---- Adapters between the calls as the host makes them and the C++ -----------------------------

// The waiting reads as the host calls them: with the standard reply timeout.
template <auto Read>
auto with_reply_timeout(std::string device_id) {
  // Read is a template argument, so every wrapped read becomes a function of its own that the
  // table can name. The wrapper has one parameter, which matches the single DEVICE_ID in its table
  // entries; the timeout never shows in the Python signature. It is a plain function, not a
  // coroutine: it calls Read at once and passes on what Read returns.
  return Read(std::move(device_id), ble::READ_REPLY_TIMEOUT_MS);
}

// stop_scan empties the discovered slot; the host's callable is let go of as well. Called
// with the interpreter lock: the count of registrations is taken at the call.
inline asio::awaitable<void> stop_scan_and_forget(std::uint64_t registrations) {
  // The scan is stopped before the callable is let go of. If this await throws, the lines below do
  // not run and the callable stays registered.
  co_await qv_ble_core::stop_scan();
  // The count is captured by value as it was at the host's call and is not read again here. A
  // callback registered while the scan is still stopping therefore does not change the number
  // handed to forget_device_discovered_callback.
  auto forget = [registrations] { forget_device_discovered_callback(registrations); };
  (void)co_await qv_ble_core::spawn_blocking_task(std::move(forget));  // forget throws nothing: always ok
}
// Deliberately not a coroutine. The body of an asio awaitable starts only when it is awaited or
// spawned, possibly on another thread, while the argument here is evaluated during the call
// itself, when the interpreter lock is held. Turning this into a coroutine, or moving the read
// into stop_scan_and_forget, would lose that.
inline asio::awaitable<void> stop_scan() { return stop_scan_and_forget(device_discovered_registrations()); }

// A snapshot: the scan may start or stop between this load and the moment the host acts on the
// answer.
inline bool is_scanning() { return qv_ble_core::SCAN_RUNNING().load(); }

// The host gets the finished frame, or the failure, as the result of a synchronous call. It takes
// no device id, so the frame is not tied to one device.
inline restiva::Result<proto::Frame> build_start_eeg(std::uint32_t notch_filter) {
  // With no device id there is no stored type to look up, so the frame is built for
  // DEFAULT_DEVICE_TYPE, whatever set_device_type has recorded for a device.
  return proto::build_start_eeg_request(notch_filter, DEFAULT_DEVICE_TYPE);
}
// The counterpart of build_start_eeg. Both have to use the same device type, or the start and stop
// frames given to a host would be built for different devices.
inline restiva::Result<proto::Frame> build_stop_eeg() {
  return proto::build_stop_eeg_request(DEFAULT_DEVICE_TYPE);
}

// The host passes a MsgType, while the model is given a plain 8-bit number. The cast is undone in
// get_device_type, so the two must change together.
inline void set_device_type(const string& id, MsgType type) { model::set_device_type(id, static_cast<std::uint8_t>(type)); }
// The number is cast without being compared with the enumerators, so the result is whatever the
// model returns, even where no MsgType has that value.
inline MsgType get_device_type(const string& id) { return static_cast<MsgType>(model::get_device_type(id)); }
// The table gives the `data` argument a declared type of its own, int_sequence. The stub therefore
// shows `typing.Sequence[builtins.int]` in place of the type that would be derived from
// ByteString.
inline void receive_data(const string& id, const ByteString& data) { ble::receive_data(id, data); }
// 1 backward, 0 forward.
inline std::optional<bool> get_device_orientation(const string& id) {
  // The model's answer has three outcomes that must stay apart: 1 becomes True, 0 becomes False,
  // and an empty optional becomes None.
  const auto orientation = model::get_device_orientation(id);
  // Unknown must not fall through to the comparison below, where it would have to be reported as
  // one of the two directions. In Python None and False are both falsy, so a host has to test for
  // None first.
  if (!orientation) return std::nullopt;
  // Only 1 counts as backward; any other stored number, not just 0, gives False.
  return *orientation == 1;
}

// ---- Declared types that no C++ type gives ------------------------------------------------------

inline constexpr char DONE[] = "_Done";  // the future of an awaitable (the stub defines it)
// Yields "typing.Sequence[builtins.int]" and asks for both modules, since sequence adds "typing"
// to the "builtins" that integer already carries. As a function without parameters it fits TypeFn,
// so the table can take its address.
inline stubs::TypeInfo int_sequence() { return stubs::sequence(stubs::integer()); }

// typing.Optional[typing.Callable[[ARGUMENTS], object]]: a callback or None.
template <const char* Arguments>
stubs::TypeInfo callback() {
  // For ADAPTER_STATE_ARGUMENTS this gives "typing.Optional[typing.Callable[[builtins.str],
  // object]]". The argument text is a template parameter because a TypeFn takes no arguments, so
  // each text needs its own function. Only "typing" is listed as an import: a "builtins" inside
  // the text relies on another declaration to bring that module in, as the str of `__version__`
  // does. The `object` result lets a callback return anything.
  return {std::string("typing.Optional[typing.Callable[[") + Arguments + "], object]]", {"typing"}};
}
// These texts are pasted unchanged between the inner brackets of Callable, so each must be a
// comma-separated list of valid type expressions in the order the callback receives them. Nothing
// checks them against the C++ that makes the call.
inline constexpr char ADAPTER_STATE_ARGUMENTS[] = "builtins.str";
// Has to match the name given to the SCAN_RESULT record, which is exported, so the stub defines a
// class for it.
inline constexpr char DEVICE_DISCOVERED_ARGUMENTS[] = "ScanResult";
// The second name is resolved by the enumeration declared in stub_decl.cpp, so the annotation
// reads "typing.Optional[typing.Callable[[builtins.str, ConnectionState], object]]".
inline constexpr char CONNECTION_STATE_ARGUMENTS[] = "builtins.str, ConnectionState";
inline constexpr char BATTERY_LEVEL_ARGUMENTS[] = "builtins.str, builtins.int";
// The second argument cannot be named by its class. SLEEP_DATA is marked as not in the stub, so
// declare_record returns early for it and a reference to PySleepData would be undefined there.
inline constexpr char SLEEP_DATA_ARGUMENTS[] = "builtins.str, typing.Any";
// EEGData is written out here, in the EEG_DATA record and in the module's class_attribute entry. A
// rename has to reach all three.
inline constexpr char EEG_DATA_ARGUMENTS[] = "builtins.str, EEGData";

// The text is the keyword that Python callers may write, as in `connect_ble(device_id=...)`, so
// changing it breaks them. No declared type is given, so the stub takes the type from the C++
// parameter.
inline constexpr Param DEVICE_ID{"device_id"};
// The synchronous methods of NocturneDevice use this keyword, while its awaitable commands and the
// module's functions use `device_id`. The two constants cannot be merged without changing
// signatures that hosts can see.
inline constexpr Param ID{"id"};

// Shared by the module function and the NocturneDevice method of the same name, so their
// docstrings cannot drift apart. The backslashes belong to the C++ literal only; the stub shows
// plain quotes. Single quotes of this kind are fine inside the generated docstring, but three in a
// row would end it.
inline constexpr char SHORT_NAME_DOC[] = "Get device short name (e.g., \"3A5F8\" from \"Restiva-3A5F8\")";

}  // namespace surface

// ---- The module ---------------------------------------------------------------------------------

inline constexpr auto MODULE = table(
    nullptr, &stubs::own<surface::DONE>,
    constant("__version__", &stubs::str),
    constant("NOCTURNE_SERVICE_UUID", &stubs::str),
    constant("VELA_SERVICE_UUID", &stubs::str),
    constant("SONNET_SERVICE_UUID", &stubs::str),
    class_attribute("ConnectionState"),
    class_attribute("BLEDeviceInfo"),
    class_attribute("ScanResult"),
    class_attribute("EEGData"),
    awaitable<&ble::initialize_central_adapter>("initialize_central_adapter"),
    awaitable<&qv_ble_core::start_scan_with_uuids>("start_scan_with_uuids", {{"service_uuids"}}),
    awaitable<&surface::stop_scan>("stop_scan"),
    sync<&surface::is_scanning>("is_scanning"),
    awaitable<&ble::connect_ble>("connect_ble", {surface::DEVICE_ID}),
    awaitable<&ble::disconnect_ble>("disconnect_ble", {surface::DEVICE_ID}),
    // `with_response` is handed on unchanged as write_value's write-without-response flag:
    // hosts send device frames with True, which writes them without response.
    awaitable<&ble::write_value>("ble_write_value", {surface::DEVICE_ID, {"data"}, {"with_response"}}),
    setter<CallbackKind::AdapterState>(
        "set_adapter_state_callback", {"callback", &surface::callback<surface::ADAPTER_STATE_ARGUMENTS>}),
    setter<CallbackKind::DeviceDiscovered>(
        "set_device_discovered_callback", {"callback", &surface::callback<surface::DEVICE_DISCOVERED_ARGUMENTS>}),
    setter<CallbackKind::ConnectionState>(
        "set_connection_state_callback", {"callback", &surface::callback<surface::CONNECTION_STATE_ARGUMENTS>}),
    setter<CallbackKind::BatteryLevel>(
        "set_battery_level_callback", {"callback", &surface::callback<surface::BATTERY_LEVEL_ARGUMENTS>}),
    setter<CallbackKind::SleepData>(
        "set_sleep_data_callback", {"callback", &surface::callback<surface::SLEEP_DATA_ARGUMENTS>}),
    setter<CallbackKind::EegData>(
        "set_eeg_data_callback", {"callback", &surface::callback<surface::EEG_DATA_ARGUMENTS>}),
    sync<&surface::build_start_eeg>("build_start_eeg", {{"notch_filter"}}),
    sync<&surface::build_stop_eeg>("build_stop_eeg"),
    class_attribute("NocturneDevice"),
    awaitable<&ble::subscribe_eeg>("subscribe_eeg", {surface::DEVICE_ID, {"notch_filter"}},
                                     "Subscribe to EEG data notifications"),
    awaitable<&ble::unsubscribe_eeg>("unsubscribe_eeg", {surface::DEVICE_ID},
                                       "Unsubscribe from EEG data notifications"),
    sync<&model::get_device_short_name>("get_device_short_name", {surface::DEVICE_ID}, surface::SHORT_NAME_DOC),
    sync<&model::set_device_name>("set_device_name", {surface::DEVICE_ID, {"name"}}, "Set device name"),
    sync<&model::get_device_name>("get_device_name", {surface::DEVICE_ID}, "Get device name"),
    awaitable<&ble::setup_device>("setup_device", {surface::DEVICE_ID, {"owner_id"}}, "Full device setup workflow"),
    class_attribute("MsgType"),
    class_attribute("ContactState"),
    sync<&upload::init_db>("init_db", {{"db_path"}}));

// ---- NocturneDevice: the synchronous state methods, then the awaitable device commands ----------

inline constexpr auto NOCTURNE_DEVICE = table(
    "NocturneDevice", &stubs::any_type,
    sync<&surface::set_device_type>("set_device_type", {surface::ID, {"msg_type"}}, "Set device type manually"),
    sync<&surface::get_device_type>("get_device_type", {surface::ID}, "Get device type"),
    sync<&surface::receive_data>("receive_data", {surface::ID, {"data", &surface::int_sequence}},
                                 "Receive and parse device data"),
    sync<&ble::update_contact_state>("set_contact_state", {surface::ID, {"state"}}, "Set device contact state"),
    sync<&model::get_contact_state>("get_contact_state", {surface::ID},
                                    "Get cached device contact state without performing BLE I/O."),
    sync<&model::set_device_sn>("set_device_sn", {surface::ID, {"sn"}}, "Set device SN"),
    sync<&model::get_device_sn>("get_device_sn", {surface::ID}, "Get cached device SN without performing BLE I/O."),
    sync<&model::get_mcu_fw_version>("get_mcu_fw_version", {surface::ID},
                                     "Get cached MCU firmware version without performing BLE I/O."),
    sync<&model::get_bt_fw_version>("get_bt_fw_version", {surface::ID},
                                    "Get cached BT firmware version without performing BLE I/O."),
    sync<&surface::get_device_orientation>("get_device_orientation", {surface::ID},
                                           "Get cached device orientation without performing BLE I/O.\n"
                                           "Returns None if unknown, True if backward, False if forward."),
    sync<&model::device_supports_orientation>("supports_orientation", {surface::ID},
                                              "Return whether the device supports orientation data."),
    sync<&model::device_supports_orientation>("supports_imu", {surface::ID},
                                              "Return whether the device supports IMU data."),
    sync<&model::set_device_name>("set_device_name", {surface::ID, {"name"}}, "Set device name"),
    sync<&model::get_device_name>("get_device_name", {surface::ID}, "Get device name"),
    sync<&model::get_device_short_name>("get_device_short_name", {surface::ID}, surface::SHORT_NAME_DOC),
    awaitable<&ble::connect_and_init>("connect_and_init", {surface::DEVICE_ID}, "Connect to device and initialize"),
    awaitable<&ble::set_owner_id>("set_owner_id", {surface::DEVICE_ID, {"owner_id"}}, "Set device owner ID"),
    awaitable<&surface::with_reply_timeout<&ble::read_owner_id>>(
        "read_owner_id", {surface::DEVICE_ID}, "Read owner ID from the device and wait for the response."),
    awaitable<&ble::query_contact_state>(
        "query_contact_state", {surface::DEVICE_ID},
        "Send a contact-state query to the device without waiting for the parsed result."),
    awaitable<&surface::with_reply_timeout<&ble::read_contact_state>>(
        "read_contact_state", {surface::DEVICE_ID}, "Read contact state from the device and wait for the response."),
    awaitable<&surface::with_reply_timeout<&ble::read_led_always_on>>(
        "read_led_always_on", {surface::DEVICE_ID},
        "Read LED always-on status from the device and wait for the response."),
    awaitable<&surface::with_reply_timeout<&ble::read_ces_solution_json>>(
        "read_ces_solution_json", {surface::DEVICE_ID},
        "Read CES solution from the device and return JSON text.\nNocturne devices only."),
    awaitable<&surface::with_reply_timeout<&ble::read_heat_solution_json>>(
        "read_heat_solution_json", {surface::DEVICE_ID},
        "Read heat solution from the device and return JSON text.\nSonnet devices only."),
    awaitable<&ble::query_device_config>("query_device_config", {surface::DEVICE_ID},
                                           "Send device-configuration queries without waiting for the parsed result."),
    awaitable<&ble::set_led_always_on>("set_led_always_on", {surface::DEVICE_ID, {"enabled"}},
                                         "Set LED always-on status on the device."),
    awaitable<&ble::set_subscribe_sleep_data>("set_subscribe_sleep_data", {surface::DEVICE_ID, {"subscription"}},
                                                "Enable or disable sleep-data subscription on the device."),
    awaitable<&ble::set_ces_solution>(
        "set_ces_solution", {surface::DEVICE_ID, {"ces_time"}, {"solution_id"}, {"period"}, {"default_level"}},
        "Set CES solution parameters on the device."),
    awaitable<&ble::set_heat_options>("set_heat_options",
                                        {surface::DEVICE_ID, {"level"}, {"duration"}, {"auto_on"}},
                                        "Set heat options on the device."),
    awaitable<&ble::setup_device>("setup_device", {surface::DEVICE_ID, {"owner_id"}},
                                    "Run the full device setup workflow."),
    awaitable<&ble::subscribe_eeg>("subscribe_eeg", {surface::DEVICE_ID, {"notch_filter"}},
                                     "Subscribe to EEG data notifications."),
    awaitable<&ble::unsubscribe_eeg>("unsubscribe_eeg", {surface::DEVICE_ID},
                                       "Unsubscribe from EEG data notifications."),
    awaitable<&ble::set_music_duration>("set_music_duration", {surface::DEVICE_ID, {"play_time"}},
                                          "Set music playback duration on the device."),
    awaitable<&surface::with_reply_timeout<&ble::read_music_duration>>(
        "read_music_duration", {surface::DEVICE_ID},
        "Read music duration from the device and wait for the response."),
    awaitable<&ble::query_mcu_board_info>("query_mcu_board_info", {surface::DEVICE_ID},
                                            "Send an MCU board-info query without waiting for the parsed result."),
    awaitable<&ble::query_bt_board_info>("query_bt_board_info", {surface::DEVICE_ID},
                                           "Send a BT board-info query without waiting for the parsed result."),
    awaitable<&ble::query_led_always_on>(
        "query_led_always_on", {surface::DEVICE_ID},
        "Send an LED always-on status query without waiting for the parsed result."),
    awaitable<&ble::query_sleep_solution_cfg>(
        "query_sleep_solution_cfg", {surface::DEVICE_ID},
        "Send sleep-solution configuration queries without waiting for the parsed result."),
    awaitable<&ble::read_device_battery>("read_device_battery", {surface::DEVICE_ID},
                                         "Read battery level from the device and wait for the response."));

// ---- Record classes -----------------------------------------------------------------------------

inline constexpr auto SCAN_RESULT = record<qv_ble_core::ScanResult>(
    "ScanResult", nullptr, true,
    field<&qv_ble_core::ScanResult::id>("id"),
    field<&qv_ble_core::ScanResult::name>("name"),
    field<&qv_ble_core::ScanResult::rssi>("rssi"),
    field<&qv_ble_core::ScanResult::service_uuids>(
        "service_uuids", "Service UUIDs advertised by the device (used for automatic device type detection)"));

// The `true` puts the class in the stub, where it gets one read-only property per field, in this
// order, typed from the C++ member. No method set is pushed for it, so the stub declares no
// constructor. The bytes \xc2\xb5 are the UTF-8 form of the micro sign. The hex escape ends at "V"
// only because V is not a hex digit; a letter from A to F there would be read as part of it.
inline constexpr auto EEG_DATA = record<utils::EEGData>(
    "EEGData",
    "EEG data structure exchanged between the native side and Python (safe variant that owns its samples as a list)",
    true,
    field<&utils::EEGData::seq_num>("seq_num", "Sequence number, increments with each data packet"),
    field<&utils::EEGData::is_filtered>("is_filtered", "Whether filtering is enabled (removes power line interference)"),
    // The headband's own lead-off code, passed through: 1 connected, 2 disconnected.
    field<&utils::EEGData::lead_off_status>(
        "lead_off_status", "Lead-off status: 0=unknown, 1=electrode connected, 2=electrode detached"),
    field<&utils::EEGData::eeg_voltages>("eeg_voltages", "EEG voltage values (Fp1-Fp2 potential difference) in \xc2\xb5V"));

// Handed to the sleep-data callback only (the stub declares its argument as typing.Any).
inline constexpr auto SLEEP_DATA = record<utils::PySleepData>(
    "PySleepData", nullptr, false,
    field<&utils::PySleepData::seq_num>("seq_num"),
    field<&utils::PySleepData::sleep_state>("sleep_state"),
    field<&utils::PySleepData::posture>("posture"),
    field<&utils::PySleepData::ces_value>("ces_value"),
    field<&utils::PySleepData::ces_duration>("ces_duration"),
    field<&utils::PySleepData::fall_asleep_value>("fall_asleep_value"),
    field<&utils::PySleepData::eeg_value>("eeg_value"),
    field<&utils::PySleepData::heat_duration>("heat_duration"));

// Neither the class nor its fields have a doc text. declare_record turns the missing texts into
// empty strings, so the class prints without a docstring and each property takes a single "def"
// line ending in "...". Its place in the stub depends on its name, not on its position here or in
// declare_surface.
inline constexpr auto BLE_DEVICE_INFO = record<qv_ble_core::BLEDeviceInfo>(
    "BLEDeviceInfo", nullptr, true,
    field<&qv_ble_core::BLEDeviceInfo::manufacturer>("manufacturer"),
    field<&qv_ble_core::BLEDeviceInfo::model>("model"),
    field<&qv_ble_core::BLEDeviceInfo::serial>("serial"),
    field<&qv_ble_core::BLEDeviceInfo::hardware>("hardware"),
    field<&qv_ble_core::BLEDeviceInfo::firmware>("firmware"));

}  // namespace restiva_sdk::python
