/*
 * Adapts C++ calls to CPython's calling convention. A typical wrapper names its parameters and
 * their C++ types and passes a small lambda to `call`, which parses the Python arguments and
 * forwards them to `run`. `run` executes the lambda with the interpreter lock released, takes the
 * lock back, and lets the result's C++ type select a `to_python` overload. The two tables at the
 * end tie the wrappers to Python names, signatures and calling flags, and the two accessors expose
 * them as spans.
 */
#include "python/sync.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "ble/dispatch.hpp"
#include "ble/record_fetch.hpp"
#include "model/device.hpp"
#include "model/sqlite.hpp"
#include "proto/requests.hpp"
#include "upload/oss.hpp"
#include "python/args.hpp"
#include "python/enums.hpp"
#include "qv-ble-core/src/callbacks.hpp"

namespace restiva_sdk::python {
namespace {

using proto::nocturne::DEFAULT_DEVICE_TYPE;
using proto::Frame;
using proto::nocturne::MsgType;

// Results as the host sees them.
PyObject* to_python(const std::string& text) {
  // Invalid UTF-8 becomes U+FFFD instead of raising: the bytes 41 FF come out as "A" plus one
  // replacement character. The explicit size keeps embedded zero bytes.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}
// Integers and char pointers convert implicitly to bool, so a lambda returning either would land
// here and give True or False. Return a std::string or an enum type instead.
PyObject* to_python(bool flag) { return PyBool_FromLong(flag); }
// `release()` gives the reference up to the caller; without it the temporary owner would drop the
// reference on return.
PyObject* to_python(MsgType code) { return msg_type_object(static_cast<std::uint8_t>(code)).release(); }
PyObject* to_python(model::ContactState state) {
  return contact_state_object(static_cast<std::uint8_t>(state)).release();
}
PyObject* to_python(const Frame& frame) {
  // Copies the bytes into a new object, so the frame may be destroyed as soon as this returns.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(frame.bytes.data()),
                                   static_cast<Py_ssize_t>(frame.bytes.size()));
}
// Must stay below the plain overloads: for a std::string or bool, argument-dependent lookup does
// not search this namespace, so only overloads declared earlier are found.
template <class T>
PyObject* to_python(const std::optional<T>& value) {
  if (!value) Py_RETURN_NONE;
  return to_python(*value);
}
template <class T>
PyObject* to_python(const restiva::Result<T>& result) {
  // A failed result becomes a RuntimeError with its message. Setting an exception needs the
  // interpreter lock, so this may run only after the `GilRelease` scope in `run` has closed.
  if (!result) {
    PyErr_SetString(PyExc_RuntimeError, result.error().message.c_str());
    return nullptr;
  }
  // A void result has no value to dereference, so success is reported as None.
  if constexpr (std::is_void_v<T>) {
    Py_RETURN_NONE;
  } else {
    return to_python(*result);
  }
}

// Runs `work` on the converted arguments with the interpreter lock released, and converts
// what it returns (nothing gives None).
template <class Work, class... A>
PyObject* run(Work work, std::tuple<A...>&& args) {
  using R = decltype(std::apply(work, std::move(args)));
  if constexpr (std::is_void_v<R>) {
    {
      // The inner block ends the release before None is touched; reference counts may change only
      // while the lock is held.
      GilRelease unlocked;
      std::apply(work, std::move(args));
    }
    Py_RETURN_NONE;
  } else {
    // The optional lets the result be constructed inside the unlocked block and outlive it,
    // without requiring R to be default constructible.
    std::optional<R> result;
    {
      GilRelease unlocked;
      // The work may use only the C++ values in `args`; touching a Python object here would race
      // with other interpreter threads.
      result.emplace(std::apply(work, std::move(args)));
    }
    return to_python(*result);
  }
}

// The explicit template arguments all go to A, in the order of the names in `params`; N and Work
// are deduced. `call<string, MsgType>` therefore expects two names, the string's first.
template <class... A, std::size_t N, class Work>
PyObject* call(const Parameters<N>& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Work work) {
  auto parsed = parse<A...>(params, args, nargs, kwnames);
  // CPython requires an exception to be set whenever null is returned, so an empty parse has to
  // mean that `parse` has already raised one.
  if (!parsed) return nullptr;
  return run(work, std::move(*parsed));
}

using std::string;

// Module functions.

PyObject* build_start_eeg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The keyword names here and the signature text in the table are written separately; renaming a
  // parameter means changing both.
  static constexpr Parameters<1> PARAMS{"build_start_eeg()", {"notch_filter"}};
  return call<std::uint32_t>(PARAMS, args, nargs, kwnames, [](std::uint32_t notch_filter) {
    // No device id is passed in, so the request is built for the default device type.
    return proto::build_start_eeg_request(notch_filter, DEFAULT_DEVICE_TYPE);
  });
}

// Registered with METH_NOARGS: the interpreter itself rejects arguments, and the second parameter
// is unused.
PyObject* build_stop_eeg(PyObject*, PyObject*) {
  return run([] { return proto::build_stop_eeg_request(DEFAULT_DEVICE_TYPE); }, std::tuple<>{});
}

// A single flag load, so it skips `run` and keeps the interpreter lock.
PyObject* is_scanning(PyObject*, PyObject*) { return to_python(qv_ble_core::SCAN_RUNNING().load()); }

PyObject* init_db(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> PARAMS{"init_db()", {"db_path"}};
  return call<string>(PARAMS, args, nargs, kwnames, [](const string& path) { return upload::init_db(path); });
}

// Device-state operations shared by the module functions (parameter `device_id`) and the
// methods of NocturneDevice (parameter `id`).
auto short_name = [](const string& id) { return model::get_device_short_name(id); };
// Has no return statement, so `run` takes its void branch and Python gets None.
auto set_name = [](const string& id, const string& name) { model::set_device_name(id, name); };
// The deduced return type is a plain value, never a reference, which `run` needs because
// std::optional cannot hold a reference.
auto get_name = [](const string& id) { return model::get_device_name(id); };

PyObject* get_device_short_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> PARAMS{"get_device_short_name()", {"device_id"}};
  return call<string>(PARAMS, args, nargs, kwnames, short_name);
}

PyObject* set_device_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<2> PARAMS{"set_device_name()", {"device_id", "name"}};
  return call<string, string>(PARAMS, args, nargs, kwnames, set_name);
}

PyObject* get_device_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> PARAMS{"get_device_name()", {"device_id"}};
  return call<string>(PARAMS, args, nargs, kwnames, get_name);
}

// NocturneDevice's static methods.

PyObject* set_device_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<2> PARAMS{"NocturneDevice.set_device_type()", {"id", "msg_type"}};
  return call<string, MsgType>(PARAMS, args, nargs, kwnames, [](const string& id, MsgType type) {
    // The state cache takes the type as a raw byte; `get_device_type` casts it back.
    model::set_device_type(id, static_cast<std::uint8_t>(type));
  });
}

PyObject* get_device_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> PARAMS{"NocturneDevice.get_device_type()", {"id"}};
  // The cast selects the MsgType overload; the raw byte would convert to bool, turning a type of 5
  // into True.
  return call<string>(PARAMS, args, nargs, kwnames,
                      [](const string& id) { return static_cast<MsgType>(model::get_device_type(id)); });
}

PyObject* receive_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<2> PARAMS{"NocturneDevice.receive_data()", {"id", "data"}};
  // `data` is the call's own copy, so the host may change its bytearray from another thread while
  // the work runs unlocked.
  return call<string, ByteString>(PARAMS, args, nargs, kwnames, [](const string& id, const ByteString& data) {
    ble::receive_data(id, data);
  });
}

PyObject* set_contact_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<2> PARAMS{"NocturneDevice.set_contact_state()", {"id", "state"}};
  return call<string, model::ContactState>(PARAMS, args, nargs, kwnames, [](const string& id, model::ContactState state) {
    // Goes through the ble layer, whereas the type, name and serial number setters write to the
    // model directly.
    ble::update_contact_state(id, state);
  });
}

PyObject* get_contact_state(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> PARAMS{"NocturneDevice.get_contact_state()", {"id"}};
  return call<string>(PARAMS, args, nargs, kwnames, [](const string& id) { return model::get_contact_state(id); });
}

PyObject* set_device_sn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<2> PARAMS{"NocturneDevice.set_device_sn()", {"id", "sn"}};
  return call<string, string>(PARAMS, args, nargs, kwnames,
                              [](const string& id, const string& sn) { model::set_device_sn(id, sn); });
}

PyObject* get_device_sn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> PARAMS{"NocturneDevice.get_device_sn()", {"id"}};
  return call<string>(PARAMS, args, nargs, kwnames, [](const string& id) { return model::get_device_sn(id); });
}

PyObject* get_mcu_fw_version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> PARAMS{"NocturneDevice.get_mcu_fw_version()", {"id"}};
  return call<string>(PARAMS, args, nargs, kwnames, [](const string& id) { return model::get_mcu_fw_version(id); });
}

PyObject* get_bt_fw_version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> PARAMS{"NocturneDevice.get_bt_fw_version()", {"id"}};
  return call<string>(PARAMS, args, nargs, kwnames, [](const string& id) { return model::get_bt_fw_version(id); });
}

PyObject* get_device_orientation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> PARAMS{"NocturneDevice.get_device_orientation()", {"id"}};
  // The return type is spelled out because the two returns, `std::nullopt` and a bool, would not
  // deduce to one type. An empty value becomes None, 1 becomes True, and 0 or another value
  // becomes False.
  return call<string>(PARAMS, args, nargs, kwnames, [](const string& id) -> std::optional<bool> {
    const auto orientation = model::get_device_orientation(id);
    if (!orientation) return std::nullopt;
    return *orientation == 1;  // 1 backward, 0 forward
  });
}

PyObject* supports_orientation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> PARAMS{"NocturneDevice.supports_orientation()", {"id"}};
  return call<string>(PARAMS, args, nargs, kwnames,
                      [](const string& id) { return model::device_supports_orientation(id); });
}

PyObject* supports_imu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> PARAMS{"NocturneDevice.supports_imu()", {"id"}};
  return call<string>(PARAMS, args, nargs, kwnames,
                      [](const string& id) { return model::device_supports_orientation(id); });
}

// The `device_` prefix only keeps the C++ name apart from the module function of the same
// signature; Python sees `set_device_name` on both.
PyObject* device_set_device_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<2> PARAMS{"NocturneDevice.set_device_name()", {"id", "name"}};
  return call<string, string>(PARAMS, args, nargs, kwnames, set_name);
}

PyObject* device_get_device_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> PARAMS{"NocturneDevice.get_device_name()", {"id"}};
  return call<string>(PARAMS, args, nargs, kwnames, get_name);
}

PyObject* device_get_device_short_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Parameters<1> PARAMS{"NocturneDevice.get_device_short_name()", {"id"}};
  return call<string>(PARAMS, args, nargs, kwnames, short_name);
}

template <class F>
PyMethodDef def(const char* name, F* function, const char* doc, int flags = METH_FASTCALL | METH_KEYWORDS) {
  // The cast hides the real signature, so `flags` must match it: four parameters for METH_FASTCALL
  // | METH_KEYWORDS, two for METH_NOARGS. A mismatch still compiles but breaks the call at run
  // time.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), flags, doc};
}
// METH_STATIC is valid only for methods of a class; CPython refuses it on module functions.
constexpr int STATIC = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// A macro because adjacent string literals are joined at compile time, which a `const char*`
// constant would not allow.
#define SHORT_NAME_DOC "Get device short name (e.g., \"3A5F8\" from \"Restiva-3A5F8\")"

// CPython splits each docstring at the "--" line: "get_device_name(device_id)\n--\n\nGet device
// name" yields the signature "(device_id)" and the doc "Get device name". The text must begin with
// the registered name, or the split does not happen.
const PyMethodDef FUNCTIONS[] = {
    def("build_start_eeg", build_start_eeg, "build_start_eeg(notch_filter)\n--\n\n"),
    def("build_stop_eeg", build_stop_eeg, "build_stop_eeg()\n--\n\n", METH_NOARGS),
    def("get_device_short_name", get_device_short_name, "get_device_short_name(device_id)\n--\n\n" SHORT_NAME_DOC),
    def("set_device_name", set_device_name, "set_device_name(device_id, name)\n--\n\nSet device name"),
    def("get_device_name", get_device_name, "get_device_name(device_id)\n--\n\nGet device name"),
    def("is_scanning", is_scanning, "is_scanning()\n--\n\n", METH_NOARGS),
    def("init_db", init_db, "init_db(db_path)\n--\n\n"),
};

// Each row passes `STATIC` explicitly; with the default flags the entry would become an instance
// method.
const PyMethodDef DEVICE_METHODS[] = {
    def("set_device_type", set_device_type, "set_device_type(id, msg_type)\n--\n\nSet device type manually", STATIC),
    def("get_device_type", get_device_type, "get_device_type(id)\n--\n\nGet device type", STATIC),
    def("receive_data", receive_data, "receive_data(id, data)\n--\n\nReceive and parse device data", STATIC),
    def("set_contact_state", set_contact_state, "set_contact_state(id, state)\n--\n\nSet device contact state", STATIC),
    def("get_contact_state", get_contact_state,
        "get_contact_state(id)\n--\n\nGet cached device contact state without performing BLE I/O.", STATIC),
    def("set_device_sn", set_device_sn, "set_device_sn(id, sn)\n--\n\nSet device SN", STATIC),
    def("get_device_sn", get_device_sn, "get_device_sn(id)\n--\n\nGet cached device SN without performing BLE I/O.",
        STATIC),
    def("get_mcu_fw_version", get_mcu_fw_version,
        "get_mcu_fw_version(id)\n--\n\nGet cached MCU firmware version without performing BLE I/O.", STATIC),
    def("get_bt_fw_version", get_bt_fw_version,
        "get_bt_fw_version(id)\n--\n\nGet cached BT firmware version without performing BLE I/O.", STATIC),
    def("get_device_orientation", get_device_orientation,
        "get_device_orientation(id)\n--\n\nGet cached device orientation without performing BLE I/O.\n"
        "Returns None if unknown, True if backward, False if forward.",
        STATIC),
    def("supports_orientation", supports_orientation,
        "supports_orientation(id)\n--\n\nReturn whether the device supports orientation data.", STATIC),
    def("supports_imu", supports_imu, "supports_imu(id)\n--\n\nReturn whether the device supports IMU data.", STATIC),
    def("set_device_name", device_set_device_name, "set_device_name(id, name)\n--\n\nSet device name", STATIC),
    def("get_device_name", device_get_device_name, "get_device_name(id)\n--\n\nGet device name", STATIC),
    def("get_device_short_name", device_get_device_short_name, "get_device_short_name(id)\n--\n\n" SHORT_NAME_DOC,
        STATIC),
};

}  // namespace

// The span has no terminating empty entry, so code handing the rows to CPython as a method array
// must add one. The rows have static storage, which matters because function objects keep pointers
// to their PyMethodDef.
std::span<const PyMethodDef> sync_functions() { return FUNCTIONS; }
std::span<const PyMethodDef> sync_device_methods() { return DEVICE_METHODS; }

}  // namespace restiva_sdk::python
