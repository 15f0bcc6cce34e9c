// Every awaitable is the same three steps: match and convert the arguments, build the
// operation (which owns copies of them), hand it to the bridge. One template does them; each
// entry below only names its parameters, their types and the operation.
#include "python/awaitables.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ble/commands.hpp"
#include "ble/lib.hpp"
#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/callbacks.hpp"
#include "foundation/runtime.hpp"
#include "qv-ble-core/src/scan.hpp"

namespace restiva_sdk::python {
namespace {

// `Body` builds the operation's coroutine from the converted arguments (nothing runs yet).
template <const auto& PARAMS, auto Body, class... T>
PyObject* awaitable(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The types in T pair with the names in PARAMS by position, so a row's type list and its
  // Parameters must change together. SUBSCRIBE_EEG, for one, holds "device_id" and "notch_filter",
  // and its row lists Text and U32 in that order.
  auto values = parse<T...>(PARAMS, args, nargs, kwnames);
  // A null return tells CPython that an exception is set, so parse has to set one whenever it
  // comes back empty. Leaving here means no operation and no future exist yet. It also means a bad
  // argument is reported before the bridge gets to look for a running event loop.
  if (!values) return nullptr;
  // T is fixed by the enclosing template, so T&& is a plain rvalue reference here, not a
  // forwarding one; each value is moved out of the parsed tuple into Body. The tuple dies when
  // this call returns while the operation can run much later, so the coroutine that Body makes
  // must own its arguments and not refer back to them. to_operation then turns the body's own
  // result type into the single type the bridge accepts.
  auto build = [](T&&... v) { return to_operation(Body(std::move(v)...)); };
  // The bridge posts the operation at once, so the work starts whether or not the host ever awaits
  // the returned future. If the bridge returns null instead, the operation is destroyed without
  // having run a step.
  return awaitable_from_operation(std::apply(build, std::move(*values)));
}

// For METH_NOARGS entries, CPython itself rejects any argument, so there is nothing to parse and
// no Parameters to name. The two-parameter signature is already that of PyCFunction, which is why
// these rows do without as_cfunction.
template <auto Body>
PyObject* awaitable_without_arguments(PyObject*, PyObject*) {
  // Body() is called right here, on the caller's thread with the interpreter lock held; only the
  // coroutine it returns runs later. stop_scan relies on this to read its registration count at
  // the moment of the call.
  return awaitable_from_operation(to_operation(Body()));
}

// Lets a four-parameter `awaitable` instance fit the two-parameter ml_meth field. CPython picks
// the real signature from the flags, so the result must only be paired with KEYWORDS or STATIC;
// other flags would call the function with the wrong arguments.
template <class F>
PyCFunction as_cfunction(F* f) {
  // The step through void (*)() is the usual way to cast between unlike function types without a
  // compiler warning. The pointer is not called under the PyCFunction type: CPython casts it back
  // first.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// With these flags, args holds the positional values followed by the keyword values, nargs counts
// only the positional ones, and kwnames is a tuple of the keyword names or null. For
// ble_write_value("a", data=b, with_response=True), nargs is 1, args holds three values and
// kwnames holds two names.
constexpr int KEYWORDS = METH_FASTCALL | METH_KEYWORDS;

// The waiting reads as the host calls them: with the standard reply timeout.
template <auto Read>
auto with_reply_timeout(std::string device_id) {
  // A plain function that returns Read's coroutine, not a coroutine itself, so no frame here keeps
  // device_id alive. Read therefore has to take the id by value. Binding the timeout here leaves a
  // one-argument function, which fits rows whose only type is Text.
  return Read(std::move(device_id), ble::READ_REPLY_TIMEOUT_MS);
}

// stop_scan empties the discovered slot; the host's callable is let go of as well.
asio::awaitable<void> stop_scan_and_forget(std::uint64_t registrations) {
  // The scan is stopped before the callable is dropped; if this throws, the rest is skipped and
  // the callable stays registered.
  co_await qv_ble_core::stop_scan();
  // The count is captured by value from the coroutine's parameter, so it is the one from call
  // time; registrations made while the stop was under way are not in it. The job goes to the
  // blocking pool so that a wait inside it does not hold up a runtime thread.
  auto forget = [registrations] { forget_device_discovered_callback(registrations); };
  (void)co_await qv_ble_core::spawn_blocking_task(std::move(forget));  // forget throws nothing: always ok
}

// Called with the interpreter lock: the count of registrations is taken at the call.
asio::awaitable<void> stop_scan() { return stop_scan_and_forget(device_discovered_registrations()); }

// `with_response` is handed on unchanged as write_value's write-without-response flag: hosts
// send device frames with True, which writes them without response.
constexpr auto* write_value = &ble::write_value;

using Text = std::string;
using U32 = std::uint32_t;
using OptU32 = std::optional<std::uint32_t>;

// ---- module functions ---------------------------------------------------------------------------

constexpr Parameters<1> START_SCAN{"start_scan_with_uuids()", {"service_uuids"}};
// These objects are template arguments by reference, which needs static storage: they must stay at
// namespace scope and cannot become locals.
constexpr Parameters<1> CONNECT_BLE{"connect_ble()", {"device_id"}};
constexpr Parameters<1> DISCONNECT_BLE{"disconnect_ble()", {"device_id"}};
constexpr Parameters<3> BLE_WRITE_VALUE{"ble_write_value()", {"device_id", "data", "with_response"}};
constexpr Parameters<2> SUBSCRIBE_EEG{"subscribe_eeg()", {"device_id", "notch_filter"}};
constexpr Parameters<1> UNSUBSCRIBE_EEG{"unsubscribe_eeg()", {"device_id"}};
constexpr Parameters<2> SETUP_DEVICE{"setup_device()", {"device_id", "owner_id"}};

// Docstrings of the form "name(...)", newline, "--", blank line are split by CPython: the first
// part becomes __text_signature__, the rest __doc__. The name in the text must match the entry's
// name, or the split does not happen. This text is for introspection only; parsing goes by the
// Parameters object.
const PyMethodDef FUNCTIONS[] = {
    {"initialize_central_adapter", awaitable_without_arguments<&ble::initialize_central_adapter>, METH_NOARGS,
     "initialize_central_adapter()\n--\n\n"},
    {"start_scan_with_uuids",
     as_cfunction(awaitable<START_SCAN, &qv_ble_core::start_scan_with_uuids, std::vector<std::string>>), KEYWORDS,
     "start_scan_with_uuids(service_uuids)\n--\n\n"},
    {"stop_scan", awaitable_without_arguments<&stop_scan>, METH_NOARGS, "stop_scan()\n--\n\n"},
    {"connect_ble", as_cfunction(awaitable<CONNECT_BLE, &ble::connect_ble, Text>), KEYWORDS,
     "connect_ble(device_id)\n--\n\n"},
    {"disconnect_ble", as_cfunction(awaitable<DISCONNECT_BLE, &ble::disconnect_ble, Text>), KEYWORDS,
     "disconnect_ble(device_id)\n--\n\n"},
    {"ble_write_value", as_cfunction(awaitable<BLE_WRITE_VALUE, write_value, Text, ByteString, bool>), KEYWORDS,
     "ble_write_value(device_id, data, with_response)\n--\n\n"},
    {"subscribe_eeg", as_cfunction(awaitable<SUBSCRIBE_EEG, &ble::subscribe_eeg, Text, U32>), KEYWORDS,
     "subscribe_eeg(device_id, notch_filter)\n--\n\nSubscribe to EEG data notifications"},
    {"unsubscribe_eeg", as_cfunction(awaitable<UNSUBSCRIBE_EEG, &ble::unsubscribe_eeg, Text>), KEYWORDS,
     "unsubscribe_eeg(device_id)\n--\n\nUnsubscribe from EEG data notifications"},
    {"setup_device", as_cfunction(awaitable<SETUP_DEVICE, &ble::setup_device, Text, Text>), KEYWORDS,
     "setup_device(device_id, owner_id)\n--\n\nFull device setup workflow"},
};

// ---- static methods of NocturneDevice -----------------------------------------------------------

constexpr Parameters<1> CONNECT_AND_INIT{"NocturneDevice.connect_and_init()", {"device_id"}};
constexpr Parameters<2> SET_OWNER_ID{"NocturneDevice.set_owner_id()", {"device_id", "owner_id"}};
constexpr Parameters<1> READ_OWNER_ID{"NocturneDevice.read_owner_id()", {"device_id"}};
constexpr Parameters<1> QUERY_CONTACT_STATE{"NocturneDevice.query_contact_state()", {"device_id"}};
constexpr Parameters<1> READ_CONTACT_STATE{"NocturneDevice.read_contact_state()", {"device_id"}};
constexpr Parameters<1> READ_LED_ALWAYS_ON{"NocturneDevice.read_led_always_on()", {"device_id"}};
constexpr Parameters<1> READ_CES_SOLUTION_JSON{"NocturneDevice.read_ces_solution_json()", {"device_id"}};
constexpr Parameters<1> READ_HEAT_SOLUTION_JSON{"NocturneDevice.read_heat_solution_json()", {"device_id"}};
constexpr Parameters<1> QUERY_DEVICE_CONFIG{"NocturneDevice.query_device_config()", {"device_id"}};
constexpr Parameters<2> SET_LED_ALWAYS_ON{"NocturneDevice.set_led_always_on()", {"device_id", "enabled"}};
constexpr Parameters<2> SET_SUBSCRIBE_SLEEP_DATA{"NocturneDevice.set_subscribe_sleep_data()",
                                                 {"device_id", "subscription"}};
// The names after ces_time pair with OptU32, matching the None defaults in the signature text.
// They come last because Python does not allow a required positional parameter after one with a
// default.
constexpr Parameters<5> SET_CES_SOLUTION{"NocturneDevice.set_ces_solution()",
                                         {"device_id", "ces_time", "solution_id", "period", "default_level"}};
// auto_on pairs with std::optional<bool>, which can hold "not given" apart from False.
constexpr Parameters<4> SET_HEAT_OPTIONS{"NocturneDevice.set_heat_options()",
                                         {"device_id", "level", "duration", "auto_on"}};
// Same operation and types as the module-level SETUP_DEVICE; only the qualified name in the text
// differs. The two EEG entries below repeat their module-level counterparts in the same way, so a
// change to such an operation's parameters touches both tables.
constexpr Parameters<2> METHOD_SETUP_DEVICE{"NocturneDevice.setup_device()", {"device_id", "owner_id"}};
constexpr Parameters<2> METHOD_SUBSCRIBE_EEG{"NocturneDevice.subscribe_eeg()", {"device_id", "notch_filter"}};
constexpr Parameters<1> METHOD_UNSUBSCRIBE_EEG{"NocturneDevice.unsubscribe_eeg()", {"device_id"}};
constexpr Parameters<2> SET_MUSIC_DURATION{"NocturneDevice.set_music_duration()", {"device_id", "play_time"}};
constexpr Parameters<1> READ_MUSIC_DURATION{"NocturneDevice.read_music_duration()", {"device_id"}};
constexpr Parameters<1> QUERY_MCU_BOARD_INFO{"NocturneDevice.query_mcu_board_info()", {"device_id"}};
constexpr Parameters<1> QUERY_BT_BOARD_INFO{"NocturneDevice.query_bt_board_info()", {"device_id"}};
constexpr Parameters<1> QUERY_LED_ALWAYS_ON{"NocturneDevice.query_led_always_on()", {"device_id"}};
constexpr Parameters<1> QUERY_SLEEP_SOLUTION_CFG{"NocturneDevice.query_sleep_solution_cfg()", {"device_id"}};
// Unlike the other read_ methods, this one's row passes the ble function directly, without
// with_reply_timeout, because it is called with the id alone.
constexpr Parameters<1> READ_DEVICE_BATTERY{"NocturneDevice.read_device_battery()", {"device_id"}};

// CPython refuses METH_STATIC on module functions, so these flags belong only in a type's method
// table. No instance is involved, which is why the device methods take device_id explicitly.
constexpr int STATIC = KEYWORDS | METH_STATIC;

const PyMethodDef DEVICE_METHODS[] = {
    {"connect_and_init", as_cfunction(awaitable<CONNECT_AND_INIT, &ble::connect_and_init, Text>), STATIC,
     "connect_and_init(device_id)\n--\n\nConnect to device and initialize"},
    {"set_owner_id", as_cfunction(awaitable<SET_OWNER_ID, &ble::set_owner_id, Text, Text>), STATIC,
     "set_owner_id(device_id, owner_id)\n--\n\nSet device owner ID"},
    {"read_owner_id", as_cfunction(awaitable<READ_OWNER_ID, &with_reply_timeout<&ble::read_owner_id>, Text>), STATIC,
     "read_owner_id(device_id)\n--\n\nRead owner ID from the device and wait for the response."},
    {"query_contact_state", as_cfunction(awaitable<QUERY_CONTACT_STATE, &ble::query_contact_state, Text>), STATIC,
     "query_contact_state(device_id)\n--\n\n"
     "Send a contact-state query to the device without waiting for the parsed result."},
    {"read_contact_state",
     as_cfunction(awaitable<READ_CONTACT_STATE, &with_reply_timeout<&ble::read_contact_state>, Text>), STATIC,
     "read_contact_state(device_id)\n--\n\nRead contact state from the device and wait for the response."},
    {"read_led_always_on",
     as_cfunction(awaitable<READ_LED_ALWAYS_ON, &with_reply_timeout<&ble::read_led_always_on>, Text>), STATIC,
     "read_led_always_on(device_id)\n--\n\nRead LED always-on status from the device and wait for the response."},
    {"read_ces_solution_json",
     as_cfunction(awaitable<READ_CES_SOLUTION_JSON, &with_reply_timeout<&ble::read_ces_solution_json>, Text>), STATIC,
     "read_ces_solution_json(device_id)\n--\n\n"
     "Read CES solution from the device and return JSON text.\nNocturne devices only."},
    {"read_heat_solution_json",
     as_cfunction(awaitable<READ_HEAT_SOLUTION_JSON, &with_reply_timeout<&ble::read_heat_solution_json>, Text>),
     STATIC,
     "read_heat_solution_json(device_id)\n--\n\n"
     "Read heat solution from the device and return JSON text.\nSonnet devices only."},
    {"query_device_config", as_cfunction(awaitable<QUERY_DEVICE_CONFIG, &ble::query_device_config, Text>), STATIC,
     "query_device_config(device_id)\n--\n\n"
     "Send device-configuration queries without waiting for the parsed result."},
    {"set_led_always_on", as_cfunction(awaitable<SET_LED_ALWAYS_ON, &ble::set_led_always_on, Text, bool>), STATIC,
     "set_led_always_on(device_id, enabled)\n--\n\nSet LED always-on status on the device."},
    {"set_subscribe_sleep_data",
     as_cfunction(awaitable<SET_SUBSCRIBE_SLEEP_DATA, &ble::set_subscribe_sleep_data, Text, bool>), STATIC,
     "set_subscribe_sleep_data(device_id, subscription)\n--\n\n"
     "Enable or disable sleep-data subscription on the device."},
    {"set_ces_solution",
     as_cfunction(awaitable<SET_CES_SOLUTION, &ble::set_ces_solution, Text, U32, OptU32, OptU32, OptU32>), STATIC,
     "set_ces_solution(device_id, ces_time, solution_id=None, period=None, default_level=None)\n--\n\n"
     "Set CES solution parameters on the device."},
    {"set_heat_options",
     as_cfunction(awaitable<SET_HEAT_OPTIONS, &ble::set_heat_options, Text, U32, U32, std::optional<bool>>), STATIC,
     "set_heat_options(device_id, level, duration, auto_on=None)\n--\n\nSet heat options on the device."},
    {"setup_device", as_cfunction(awaitable<METHOD_SETUP_DEVICE, &ble::setup_device, Text, Text>), STATIC,
     "setup_device(device_id, owner_id)\n--\n\nRun the full device setup workflow."},
    {"subscribe_eeg", as_cfunction(awaitable<METHOD_SUBSCRIBE_EEG, &ble::subscribe_eeg, Text, U32>), STATIC,
     "subscribe_eeg(device_id, notch_filter)\n--\n\nSubscribe to EEG data notifications."},
    {"unsubscribe_eeg", as_cfunction(awaitable<METHOD_UNSUBSCRIBE_EEG, &ble::unsubscribe_eeg, Text>), STATIC,
     "unsubscribe_eeg(device_id)\n--\n\nUnsubscribe from EEG data notifications."},
    {"set_music_duration", as_cfunction(awaitable<SET_MUSIC_DURATION, &ble::set_music_duration, Text, U32>), STATIC,
     "set_music_duration(device_id, play_time)\n--\n\nSet music playback duration on the device."},
    {"read_music_duration",
     as_cfunction(awaitable<READ_MUSIC_DURATION, &with_reply_timeout<&ble::read_music_duration>, Text>), STATIC,
     "read_music_duration(device_id)\n--\n\nRead music duration from the device and wait for the response."},
    {"query_mcu_board_info", as_cfunction(awaitable<QUERY_MCU_BOARD_INFO, &ble::query_mcu_board_info, Text>), STATIC,
     "query_mcu_board_info(device_id)\n--\n\nSend an MCU board-info query without waiting for the parsed result."},
    {"query_bt_board_info", as_cfunction(awaitable<QUERY_BT_BOARD_INFO, &ble::query_bt_board_info, Text>), STATIC,
     "query_bt_board_info(device_id)\n--\n\nSend a BT board-info query without waiting for the parsed result."},
    {"query_led_always_on", as_cfunction(awaitable<QUERY_LED_ALWAYS_ON, &ble::query_led_always_on, Text>), STATIC,
     "query_led_always_on(device_id)\n--\n\n"
     "Send an LED always-on status query without waiting for the parsed result."},
    {"query_sleep_solution_cfg",
     as_cfunction(awaitable<QUERY_SLEEP_SOLUTION_CFG, &ble::query_sleep_solution_cfg, Text>), STATIC,
     "query_sleep_solution_cfg(device_id)\n--\n\n"
     "Send sleep-solution configuration queries without waiting for the parsed result."},
    {"read_device_battery", as_cfunction(awaitable<READ_DEVICE_BATTERY, &ble::read_device_battery, Text>), STATIC,
     "read_device_battery(device_id)\n--\n\nRead battery level from the device and wait for the response."},
};

}  // namespace

// The array has no null entry at its end, so a caller must go by the span's size and not hand
// data() to an API that looks for a terminator. CPython function objects keep a pointer to their
// PyMethodDef; this static storage outlives them.
std::span<const PyMethodDef> awaitable_functions() { return FUNCTIONS; }

std::span<const PyMethodDef> awaitable_device_methods() { return DEVICE_METHODS; }

}  // namespace restiva_sdk::python
