// The host's callables live here, one per kind. The slots of the BLE core and of the dispatcher
// queues hold invokers, never host objects: an invoker takes the interpreter lock and calls
// whatever the host registered last. A BLE core slot, once filled, keeps its invoker for good
// (for None the invoker finds nothing registered and does nothing), so a registration writes
// such a slot only while it is empty and never waits for a delivery: a callback may register
// its own kind, and two callbacks on two threads may each register the other's kind.
//
// Battery levels are queued as EEG packets and sleep-data samples are: the BLE core's battery
// slot holds the dispatch into the battery queue, whose slot holds the invoker while a callable
// is registered. The notification loop that finds a level also carries every headband's replies
// and data: a host callback that took its time there would hold them all.
#include "python/callbacks.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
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

// How many deliveries of each kind run on this thread (a callback may register its own kind).
thread_local std::array<int, KINDS> t_delivering{};

class Delivering {
 public:
  explicit Delivering(CallbackKind kind) : kind_(kind) { ++t_delivering[at(kind_)]; }
  ~Delivering() { --t_delivering[at(kind_)]; }
  Delivering(const Delivering&) = delete;
  Delivering& operator=(const Delivering&) = delete;

 private:
  CallbackKind kind_;
};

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
  Delivering delivering(kind);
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

void invoke_connection_state_callback(std::string device_id, qv_ble_core::ConnectionState state) {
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

// ---- registration -------------------------------------------------------------------------------

// A data slot holds the invoker while a callable is registered and nothing otherwise (items are
// then dropped before they are queued). Its writes are serialised per kind and each writes what
// is registered when it runs, so the last write agrees with the last registration.
template <class Callback>
void sync_data_slot(CallbackKind kind, void (*write)(Callback), Callback invoker) {
  static auto* writers = new std::array<std::mutex, KINDS>;
  std::lock_guard lock((*writers)[at(kind)]);
  write(HOST_CALLABLES[at(kind)].load() ? std::move(invoker) : Callback());
}

// Makes the slot of `kind` serve the host's registration. Never call with the interpreter lock
// held, nor from inside a delivery of a BLE core kind to that kind's slot.
void sync_slot(CallbackKind kind) {
  switch (kind) {
    case CallbackKind::AdapterState:
      return qv_ble_core::ADAPTER_STATE_CALLBACK().fill(invoke_adapter_state_callback);
    case CallbackKind::DeviceDiscovered:
      return qv_ble_core::DEVICE_DISCOVERED_CALLBACK().fill(invoke_device_discovered_callback);
    case CallbackKind::ConnectionState:
      return qv_ble_core::CONNECTION_STATE_CALLBACK().fill(invoke_connection_state_callback);
    case CallbackKind::BatteryLevel:
      qv_ble_core::BATTERY_LEVEL_CALLBACK().fill(&utils::dispatch_battery_level);
      return sync_data_slot(kind, &utils::register_battery_level_callback,
                            utils::BatteryLevelCallback(invoke_battery_level_callback));
    case CallbackKind::SleepData:
      return sync_data_slot(kind, &utils::register_sleep_data_callback, utils::SleepDataCallback(invoke_sleep_data_callback));
    case CallbackKind::EegData:
      return sync_data_slot(kind, &utils::register_eeg_data_callback, utils::EegDataCallback(invoke_eeg_data_callback));
  }
}

}  // namespace

PyObject* set_callback(CallbackKind kind, PyObject* callable) {
  if (!install_gil_gate()) return nullptr;
  // The previous callable is released at the end of the call, with the interpreter lock.
  Ref previous = Ref::steal(HOST_CALLABLES[at(kind)].exchange(callable == Py_None ? nullptr : Py_NewRef(callable)));
  ++REGISTRATIONS[at(kind)];
  // Inside a delivery of a BLE core kind that runs in its slot (all but the queued battery
  // levels) the slot is filled (the delivery runs its invoker) and this thread holds its read
  // lock: there is nothing to write.
  if (kind < CallbackKind::BatteryLevel && t_delivering[at(kind)] > 0) Py_RETURN_NONE;
  {
    GilRelease release;
    sync_slot(kind);
  }
  Py_RETURN_NONE;
}

std::uint64_t device_discovered_registrations() { return REGISTRATIONS[at(CallbackKind::DeviceDiscovered)]; }

void forget_device_discovered_callback(std::uint64_t registrations) {
  {
    GateGil gil;
    if (!gil) return;
    if (REGISTRATIONS[at(CallbackKind::DeviceDiscovered)] == registrations) {
      Ref released = Ref::steal(HOST_CALLABLES[at(CallbackKind::DeviceDiscovered)].exchange(nullptr));
      return;
    }
  }
  sync_slot(CallbackKind::DeviceDiscovered);  // a registration followed the stop: it is served again
}

}  // namespace restiva_sdk::python
