// The importable module restiva_sdk: its definition and the routine that fills it at import.
//
// Import installs the log bridge, then adds the constants, classes and functions in a fixed
// order; every name added is also appended to __all__, so __all__ lists them in that order.
// Nothing else happens at import: runtimes, the adapter, caches and queues start on first use.
#include <span>
#include <string>

#include "ble/enums.hpp"
#include "python/awaitables.hpp"
#include "python/callbacks.hpp"
#include "python/device_class.hpp"
#include "python/enums.hpp"
#include "python/gil_gate.hpp"
#include "python/log_bridge.hpp"
#include "python/py.hpp"
#include "python/records.hpp"
#include "python/sync.hpp"

namespace restiva_sdk::python {
namespace {

constexpr const char* VERSION = RESTIVA_SDK_VERSION;  // set by the build from the project version

// Appends `name` to the module's __all__ (creating the list on first use), then sets the
// attribute; takes over `value`.
int add(PyObject* module, const char* name, Ref value) {
  if (!value) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, value.get());
}

// A module function by name, from the synchronous, awaitable and callback-setter tables.
const PyMethodDef* find_function(const char* name) {
  for (auto table : {sync_functions(), awaitable_functions(), callback_setters()}) {
    for (const PyMethodDef& def : table) {
      if (def.ml_name && std::string_view(def.ml_name) == name) return &def;
    }
  }
  return nullptr;
}

// A built-in function whose __module__ reads "restiva_sdk".
int add_function(PyObject* module, const char* name) {
  const PyMethodDef* def = find_function(name);
  if (!def) {
    PyErr_Format(PyExc_SystemError, "restiva_sdk has no function named %s", name);
    return -1;
  }
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  return add(module, name,
             Ref::steal(PyCFunction_NewEx(const_cast<PyMethodDef*>(def), module, module_name.get())));
}

// Registration order. A class entry names the function that gives its class object.
struct Entry {
  const char* name;
  Ref (*class_object)() = nullptr;
};

const Entry REGISTRATION[] = {
    {"ConnectionState", &connection_state_class},
    {"BLEDeviceInfo", &ble_device_info_class},
    {"ScanResult", &scan_result_class},
    {"EEGData", &eeg_data_class},
    {"initialize_central_adapter"},
    {"start_scan_with_uuids"},
    {"stop_scan"},
    {"is_scanning"},
    {"connect_ble"},
    {"disconnect_ble"},
    {"ble_write_value"},
    {"set_adapter_state_callback"},
    {"set_device_discovered_callback"},
    {"set_connection_state_callback"},
    {"set_battery_level_callback"},
    {"set_sleep_data_callback"},
    {"set_eeg_data_callback"},
    {"build_start_eeg"},
    {"build_stop_eeg"},
    {"NocturneDevice", &nocturne_device_class},
    {"subscribe_eeg"},
    {"unsubscribe_eeg"},
    {"get_device_short_name"},
    {"set_device_name"},
    {"get_device_name"},
    {"setup_device"},
    {"MsgType", &msg_type_class},
    {"ContactState", &contact_state_class},
    {"init_db"},
};

int module_exec(PyObject* module) {
  if (!install_gil_gate() || !install_log_bridge()) return -1;
  if (add(module, "__version__", Ref::steal(PyUnicode_FromString(VERSION))) < 0) return -1;
  const char* uuid_names[] = {"NOCTURNE_SERVICE_UUID", "VELA_SERVICE_UUID", "SONNET_SERVICE_UUID"};
  const auto& uuids = ble::DEVICE_SERVICE_UUIDS();
  for (std::size_t i = 0; i < std::size(uuid_names); ++i) {
    const std::string text = uuids.at(i).to_string();
    if (add(module, uuid_names[i], Ref::steal(PyUnicode_FromString(text.c_str()))) < 0) return -1;
  }
  for (const Entry& entry : REGISTRATION) {
    const int status = entry.class_object ? add(module, entry.name, entry.class_object())
                                          : add_function(module, entry.name);
    if (status < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT,
    "restiva_sdk",
    "Python module definition",
    0,
    nullptr,
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace restiva_sdk::python

PyMODINIT_FUNC PyInit_restiva_sdk() { return PyModuleDef_Init(&restiva_sdk::python::MODULE); }
