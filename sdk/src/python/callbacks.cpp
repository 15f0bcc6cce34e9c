// The host's callables live here, one per kind, guarded by the interpreter lock. The slots of
// the BLE core and of the dispatcher queues hold invokers (or the do-nothing callable), never
// host objects: an invoker takes the interpreter lock and calls whatever the host registered
// last. So replacing a callable needs no slot lock at all when the slot already holds the
// invoker, which is what makes a registration from inside a callback of the same kind safe
// (that delivery holds the slot's read lock, and the slot's write lock would never come).
#include "python/callbacks.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "python/args.hpp"
#include "python/enums.hpp"
#include "python/gil_gate.hpp"
#include "python/records.hpp"
#include "qv-ble-core/src/callbacks.hpp"
#include "foundation/runtime.hpp"
#include "utils/callback_dispatcher.hpp"
#include "foundation/log.hpp"

namespace restiva_sdk::python {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::python"};

enum Kind : std::size_t { ADAPTER_STATE, DEVICE_DISCOVERED, CONNECTION_STATE, BATTERY_LEVEL, SLEEP_DATA, EEG_DATA, KINDS };

constexpr std::array<const char*, KINDS> CALLBACK_NAMES = {
    "adapter_state_callback", "device_discovered_callback", "connection_state_callback",
    "battery_level_callback", "sleep_data_callback",        "eeg_data_callback",
};

// The registered host callables (owned references, null for none). Guarded by the
// interpreter lock.
std::array<PyObject*, KINDS> HOST_CALLABLES{};
std::array<std::uint64_t, KINDS> REGISTRATIONS{};  // how many setter calls per kind

// How many deliveries of each kind run on this thread (a callback may register its own kind).
thread_local std::array<int, KINDS> t_delivering{};

class Delivering {
 public:
  explicit Delivering(Kind kind) : kind_(kind) { ++t_delivering[kind_]; }
  ~Delivering() { --t_delivering[kind_]; }
  Delivering(const Delivering&) = delete;
  Delivering& operator=(const Delivering&) = delete;

 private:
  Kind kind_;
};

// ---- invokers -----------------------------------------------------------------------------------

Ref text(std::string_view s) { return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

// A tuple of the given objects, or null (with the error set) when one of them is null.
template <class... R>
Ref arguments(R... items) {
  if ((!items || ...)) return {};
  return Ref::steal(PyTuple_Pack(sizeof...(R), items.get()...));
}

// "TypeError: TypeError(\"'int' object is not callable\")", then the formatted traceback when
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
void invoke(Kind kind, Build build) {
  GateGil gil;
  if (!gil) return;
  Ref callable = Ref::borrow(HOST_CALLABLES[kind]);  // kept alive if replaced during the call
  if (!callable) return;
  Delivering delivering(kind);
  Ref args = build();
  Ref result = args ? Ref::steal(PyObject_Call(callable.get(), args.get(), nullptr)) : Ref();
  if (!result) LOG.error("Error calling {}: {}", CALLBACK_NAMES[kind], render_pending_exception());
}

void invoke_adapter_state_callback(qv_ble_core::CentralAdapterState state) {
  invoke(ADAPTER_STATE, [&] { return arguments(text(qv_ble_core::to_string(state))); });
}

void invoke_device_discovered_callback(const qv_ble_core::ScanResult& result) {
  invoke(DEVICE_DISCOVERED, [&] { return arguments(make_scan_result(result)); });
}

void invoke_connection_state_callback(std::string device_id, qv_ble_core::ConnectionState state) {
  invoke(CONNECTION_STATE, [&] {
    return arguments(text(device_id), connection_state_object(static_cast<std::uint8_t>(state)));
  });
}

void invoke_battery_level_callback(std::string device_id, std::uint8_t level) {
  invoke(BATTERY_LEVEL, [&] { return arguments(text(device_id), Ref::steal(PyLong_FromLong(level))); });
}

void invoke_sleep_data_callback(std::string device_id, utils::PySleepData data) {
  invoke(SLEEP_DATA, [&] { return arguments(text(device_id), make_sleep_data(data)); });
}

void invoke_eeg_data_callback(std::string device_id, utils::EEGData data) {
  invoke(EEG_DATA, [&] { return arguments(text(device_id), make_eeg_data(data)); });
}

// ---- registration -------------------------------------------------------------------------------

// Puts the invoker of `kind` into its slot, or for none the do-nothing callable (BLE core
// slots) or nothing (data slots). Takes the slot's write lock: never call with the
// interpreter lock held.
void register_kind(Kind kind, bool none) {
  switch (kind) {
    case ADAPTER_STATE:
      if (none) return qv_ble_core::register_adapter_state_callback([](qv_ble_core::CentralAdapterState) {});
      return qv_ble_core::register_adapter_state_callback(invoke_adapter_state_callback);
    case DEVICE_DISCOVERED:
      if (none) return qv_ble_core::register_device_discovered_callback([](qv_ble_core::ScanResult) {});
      return qv_ble_core::register_device_discovered_callback(invoke_device_discovered_callback);
    case CONNECTION_STATE:
      if (none) return qv_ble_core::register_connection_state_callback([](std::string, qv_ble_core::ConnectionState) {});
      return qv_ble_core::register_connection_state_callback(invoke_connection_state_callback);
    case BATTERY_LEVEL:
      if (none) return qv_ble_core::register_battery_level_callback([](std::string, std::uint8_t) {});
      return qv_ble_core::register_battery_level_callback(invoke_battery_level_callback);
    case SLEEP_DATA:
      return utils::register_sleep_data_callback(none ? utils::SleepDataCallback() : invoke_sleep_data_callback);
    case EEG_DATA:
      return utils::register_eeg_data_callback(none ? utils::EegDataCallback() : invoke_eeg_data_callback);
    case KINDS:
      return;
  }
}

// Any object, taken as it is.
struct AnyObject {
  PyObject* object = nullptr;
};

}  // namespace

template <> struct Converter<AnyObject> {
  static bool convert(PyObject* o, AnyObject& out) {
    out.object = o;
    return true;
  }
};

namespace {

template <Kind K>
PyObject* set_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const std::string function = std::string("set_") + CALLBACK_NAMES[K] + "()";
  const Parameters<1> params{function.c_str(), {"callback"}};
  auto parsed = parse<AnyObject>(params, args, nargs, kwnames);
  if (!parsed) return nullptr;
  if (!install_gil_gate()) return nullptr;
  PyObject* callback = std::get<0>(*parsed).object;
  const bool none = callback == Py_None;
  // The previous callable is released at the end of the call, with the interpreter lock.
  Ref previous = Ref::steal(std::exchange(HOST_CALLABLES[K], none ? nullptr : Py_NewRef(callback)));
  ++REGISTRATIONS[K];
  if (K < SLEEP_DATA && t_delivering[K] > 0) {
    // Inside a delivery of this kind, whose slot read lock this thread holds: the slot holds
    // the invoker, which serves the next event with the new callable (or with none). The
    // invoker is put back by a blocking-pool thread once the delivery has ended, in case a
    // stop_scan emptied the slot meanwhile.
    qv_ble_core::current_or_shared_runtime().run_blocking([] { register_kind(K, false); });
  } else {
    GilRelease release;
    register_kind(K, none);
  }
  Py_RETURN_NONE;
}

template <Kind K>
PyCFunction setter() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_callback<K>));
}

constexpr int KEYWORDS = METH_FASTCALL | METH_KEYWORDS;

const PyMethodDef SETTERS[] = {
    {"set_adapter_state_callback", setter<ADAPTER_STATE>(), KEYWORDS, "set_adapter_state_callback(callback)\n--\n\n"},
    {"set_device_discovered_callback", setter<DEVICE_DISCOVERED>(), KEYWORDS,
     "set_device_discovered_callback(callback)\n--\n\n"},
    {"set_connection_state_callback", setter<CONNECTION_STATE>(), KEYWORDS,
     "set_connection_state_callback(callback)\n--\n\n"},
    {"set_battery_level_callback", setter<BATTERY_LEVEL>(), KEYWORDS, "set_battery_level_callback(callback)\n--\n\n"},
    {"set_sleep_data_callback", setter<SLEEP_DATA>(), KEYWORDS, "set_sleep_data_callback(callback)\n--\n\n"},
    {"set_eeg_data_callback", setter<EEG_DATA>(), KEYWORDS, "set_eeg_data_callback(callback)\n--\n\n"},
};

}  // namespace

std::span<const PyMethodDef> callback_setters() { return SETTERS; }

std::uint64_t device_discovered_registrations() { return REGISTRATIONS[DEVICE_DISCOVERED]; }

void forget_device_discovered_callback(std::uint64_t registrations) {
  GateGil gil;
  if (!gil || REGISTRATIONS[DEVICE_DISCOVERED] != registrations) return;
  Py_CLEAR(HOST_CALLABLES[DEVICE_DISCOVERED]);
}

}  // namespace restiva_sdk::python
