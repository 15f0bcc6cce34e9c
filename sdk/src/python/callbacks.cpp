// The host's callables live here, one per kind. The slots of the BLE core and of the dispatcher
// queues hold invokers, never host objects: an invoker takes the interpreter lock and calls
// whatever the host registered last.
//
// No host callable runs where the BLE core reports: each BLE core slot, once filled, holds for
// good the dispatch into its kind's queue (which returns at once), and the queue's slot holds
// the invoker while a callable is registered (for None nothing, and items are dropped before they
// are queued). The BLE core's event listener reports every headband's link ends, the adapter's
// state and the discoveries in turn, and a notification loop carries every headband's replies
// and data: a host callback that took its time there would hold them all. Connection states
// have a queue per headband, so one headband's slow callback delays no other's reports; they and
// adapter states are rare and never dropped. Discoveries and battery levels share one bounded
// queue per kind, as EEG packets and sleep-data samples do.
//
// Registration never waits for a delivery: a callback may register its own kind, and two
// callbacks on two threads may each register the other's kind.
#include "python/callbacks.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
#include "python/bridge.hpp"
#include "python/enums.hpp"
#include "python/gil_gate.hpp"
#include "python/records.hpp"
#include "qv-ble-core/src/callbacks.hpp"
#include "utils/callback_dispatcher.hpp"

namespace restiva_sdk::python {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::python"};

// The per-kind arrays are indexed by the kind's value; EegData is the last kind.
constexpr std::size_t at(CallbackKind kind) { return static_cast<std::size_t>(kind); }
constexpr std::size_t KINDS = at(CallbackKind::EegData) + 1;

constexpr std::array<const char*, KINDS> CALLBACK_NAMES = {
    "adapter_state_callback", "device_discovered_callback", "connection_state_callback",
    "battery_level_callback", "sleep_data_callback",        "eeg_data_callback",
};

// The registered host callables (owned references, null for none). Written under the
// interpreter lock and read under it, except that an invoker and a slot write may look
// whether one is registered without it.
std::array<std::atomic<PyObject*>, KINDS> HOST_CALLABLES{};
std::array<std::uint64_t, KINDS> REGISTRATIONS{};  // how many setter calls per kind, under the lock

// ---- invokers -----------------------------------------------------------------------------------

Ref text(std::string_view s) { return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

// A tuple of the given objects, or null (with the error set) when one of them is null.
template <class... R>
Ref arguments(R... items) {
  if ((!items || ...)) return {};
  return Ref::steal(PyTuple_Pack(sizeof...(R), items.get()...));
}

// "ZeroDivisionError: ZeroDivisionError('division by zero')", then the formatted traceback when
// there is one. Takes the pending exception out of the interpreter.
std::string render_pending_exception() {
  Ref v = take_exception();
  Ref tb = v ? Ref::steal(PyException_GetTraceback(v.get())) : Ref();
  auto as_text = [](Ref o) -> std::string {
    Py_ssize_t size = 0;
    const char* data = o ? PyUnicode_AsUTF8AndSize(o.get(), &size) : nullptr;
    if (!data) {
      PyErr_Clear();
      return "<unprintable>";
    }
    return std::string(data, static_cast<std::size_t>(size));
  };
  std::string rendering = v ? Py_TYPE(v.get())->tp_name : "<unknown>";
  rendering += ": ";
  rendering += as_text(v ? Ref::steal(PyObject_Repr(v.get())) : Ref());
  if (tb) {
    Ref module = Ref::steal(PyImport_ImportModule("traceback"));
    Ref lines = module ? Ref::steal(PyObject_CallMethod(module.get(), "format_tb", "O", tb.get())) : Ref();
    Ref empty = text("");
    Ref joined = lines && empty ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
    rendering += "\nTraceback (most recent call last):\n";
    rendering += as_text(joined);
  }
  return rendering;
}

// Calls the host callable of `kind` with the arguments `build` makes; logs what it raises.
template <class Build>
void invoke(CallbackKind kind, Build build) {
  if (!HOST_CALLABLES[at(kind)].load()) return;  // None: nothing at all, not even the lock
  GateGil gil;
  if (!gil) return;
  Ref callable = Ref::borrow(HOST_CALLABLES[at(kind)].load());  // kept alive if replaced during the call
  if (!callable) return;
  Ref args = build();
  Ref result = args ? Ref::steal(call_host([&] { return PyObject_Call(callable.get(), args.get(), nullptr); })) : Ref();
  if (result) return;
  // A callback that comes back after the exit began is not reported: the log bridge passes
  // nothing on then, and the traceback's rendering reads source files, letting go of the
  // interpreter lock in an interpreter that may be finalising.
  if (gil_gate_closed()) return PyErr_Clear();
  LOG.error("Error calling {}: {}", CALLBACK_NAMES[at(kind)], render_pending_exception());
}

void invoke_adapter_state_callback(qv_ble_core::CentralAdapterState state) {
  invoke(CallbackKind::AdapterState, [&] { return arguments(text(qv_ble_core::to_string(state))); });
}

void invoke_device_discovered_callback(const qv_ble_core::ScanResult& result) {
  invoke(CallbackKind::DeviceDiscovered, [&] { return arguments(make_scan_result(result)); });
}

// `locals`: those of the connect or disconnect whose step reported the state, if any.
void invoke_connection_state_callback(std::string device_id, qv_ble_core::ConnectionState state, StepLocals locals) {
  StepLocals::Visible visible(locals);
  invoke(CallbackKind::ConnectionState, [&] {
    return arguments(text(device_id), connection_state_object(static_cast<std::uint8_t>(state)));
  });
}

void invoke_battery_level_callback(std::string device_id, std::uint8_t level) {
  invoke(CallbackKind::BatteryLevel, [&] { return arguments(text(device_id), Ref::steal(PyLong_FromLong(level))); });
}

void invoke_sleep_data_callback(std::string device_id, utils::PySleepData data) {
  invoke(CallbackKind::SleepData, [&] { return arguments(text(device_id), make_sleep_data(data)); });
}

void invoke_eeg_data_callback(std::string device_id, utils::EEGData data) {
  invoke(CallbackKind::EegData, [&] { return arguments(text(device_id), make_eeg_data(data)); });
}

// ---- queues of the BLE core's kinds -------------------------------------------------------------

using AdapterStateQueue = utils::CallbackDispatcher<qv_ble_core::CentralAdapterState>;
using DiscoveryQueue = utils::CallbackDispatcher<qv_ble_core::ScanResult>;
// A connection state carries the task locals of the operation that reported it: an awaitable
// that the callback calls gets a future of that operation's loop.
using ConnectionStateQueue = utils::CallbackDispatcher<std::string, qv_ble_core::ConnectionState, StepLocals>;

// Created on first use, never destroyed.
AdapterStateQueue& adapter_state_queue() {
  static auto* queue = new AdapterStateQueue({.name = "adapter_state_callback", .capacity = utils::UNBOUNDED_QUEUE});
  return *queue;
}

DiscoveryQueue& discovery_queue() {
  static auto* queue = new DiscoveryQueue({.name = "device_discovered_callback"});
  return *queue;
}

ConnectionStateQueue& connection_state_queue() {
  static auto* queue = new ConnectionStateQueue(
      {.name = "connection_state_callback", .partition = utils::Partition::Device, .capacity = utils::UNBOUNDED_QUEUE});
  return *queue;
}

// What the BLE core's slots hold.
void dispatch_adapter_state(qv_ble_core::CentralAdapterState state) { adapter_state_queue().dispatch(state); }
void dispatch_discovery(qv_ble_core::ScanResult result) { discovery_queue().dispatch(std::move(result)); }
void dispatch_connection_state(std::string device_id, qv_ble_core::ConnectionState state) {
  connection_state_queue().dispatch(std::move(device_id), state, StepLocals::of_running_step());
}

// ---- registration -------------------------------------------------------------------------------

// A queue's slot holds the invoker while a callable is registered and nothing otherwise (items
// are then dropped before they are queued). Its writes are serialised per kind and each writes
// what is registered when it runs, so the last write agrees with the last registration.
template <class Callback, class Write>
void sync_queue_slot(CallbackKind kind, Write write, Callback invoker) {
  static auto* writers = new std::array<std::mutex, KINDS>;
  std::lock_guard lock((*writers)[at(kind)]);
  write(HOST_CALLABLES[at(kind)].load() ? std::move(invoker) : Callback());
}

void sync_discovery_queue() {
  sync_queue_slot(CallbackKind::DeviceDiscovered, [](auto c) { discovery_queue().register_callback(std::move(c)); },
                  DiscoveryQueue::Callback(invoke_device_discovered_callback));
}

// Makes the slots of `kind` serve the host's registration. Never call with the interpreter lock
// held.
void sync_slot(CallbackKind kind) {
  switch (kind) {
    case CallbackKind::AdapterState:
      qv_ble_core::ADAPTER_STATE_CALLBACK().fill(dispatch_adapter_state);
      return sync_queue_slot(kind, [](auto c) { adapter_state_queue().register_callback(std::move(c)); },
                             AdapterStateQueue::Callback(invoke_adapter_state_callback));
    case CallbackKind::DeviceDiscovered:
      qv_ble_core::DEVICE_DISCOVERED_CALLBACK().fill(dispatch_discovery);
      return sync_discovery_queue();
    case CallbackKind::ConnectionState:
      qv_ble_core::CONNECTION_STATE_CALLBACK().fill(dispatch_connection_state);
      return sync_queue_slot(kind, [](auto c) { connection_state_queue().register_callback(std::move(c)); },
                             ConnectionStateQueue::Callback(invoke_connection_state_callback));
    case CallbackKind::BatteryLevel:
      qv_ble_core::BATTERY_LEVEL_CALLBACK().fill(&utils::dispatch_battery_level);
      return sync_queue_slot(kind, &utils::register_battery_level_callback,
                             utils::BatteryLevelCallback(invoke_battery_level_callback));
    case CallbackKind::SleepData:
      return sync_queue_slot(kind, &utils::register_sleep_data_callback,
                             utils::SleepDataCallback(invoke_sleep_data_callback));
    case CallbackKind::EegData:
      return sync_queue_slot(kind, &utils::register_eeg_data_callback, utils::EegDataCallback(invoke_eeg_data_callback));
  }
}

}  // namespace

PyObject* set_callback(CallbackKind kind, PyObject* callable) {
  if (!install_gil_gate()) return nullptr;
  // The previous callable is released at the end of the call, with the interpreter lock.
  Ref previous = Ref::steal(HOST_CALLABLES[at(kind)].exchange(callable == Py_None ? nullptr : Py_NewRef(callable)));
  ++REGISTRATIONS[at(kind)];
  {
    GilRelease release;
    sync_slot(kind);
  }
  Py_RETURN_NONE;
}

std::uint64_t device_discovered_registrations() { return REGISTRATIONS[at(CallbackKind::DeviceDiscovered)]; }

void forget_device_discovered_callback(std::uint64_t registrations) {
  bool registered_since = false;
  {
    GateGil gil;
    if (!gil) return;
    registered_since = REGISTRATIONS[at(CallbackKind::DeviceDiscovered)] != registrations;
    if (!registered_since) Ref::steal(HOST_CALLABLES[at(CallbackKind::DeviceDiscovered)].exchange(nullptr));
  }
  if (registered_since) return sync_slot(CallbackKind::DeviceDiscovered);  // served again
  sync_discovery_queue();  // emptied: the discoveries still queued are dropped
}

}  // namespace restiva_sdk::python
