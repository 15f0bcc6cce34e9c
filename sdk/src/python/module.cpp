// The importable module restiva_sdk: its definition and the routine that fills it at import.
//
// Import installs the log bridge, then adds the constants, classes and functions in the order
// of the module's table (surface.hpp); every name added is also appended to __all__, so
// __all__ lists them in that order.
// Nothing else happens at import: runtimes, the adapter, caches and queues start on first use.
#include <string>
#include <string_view>

#include "ble/enums.hpp"
#include "python/device_class.hpp"
#include "python/enums.hpp"
#include "python/functions.hpp"
#include "python/gil_gate.hpp"
#include "python/log_bridge.hpp"
#include "python/py.hpp"
#include "python/records.hpp"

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

// The constants and classes of the module, by name.
Ref uuid_text(std::size_t index) {
  const std::string text = ble::DEVICE_SERVICE_UUIDS().at(index).to_string();
  return Ref::steal(PyUnicode_FromString(text.c_str()));
}

struct Provided {
  const char* name;
  Ref (*value)();
};

const Provided PROVIDED[] = {
    {"__version__", [] { return Ref::steal(PyUnicode_FromString(VERSION)); }},
    {"NOCTURNE_SERVICE_UUID", [] { return uuid_text(0); }},
    {"VELA_SERVICE_UUID", [] { return uuid_text(1); }},
    {"SONNET_SERVICE_UUID", [] { return uuid_text(2); }},
    {"ConnectionState", &connection_state_class},
    {"BLEDeviceInfo", &ble_device_info_class},
    {"ScanResult", &scan_result_class},
    {"EEGData", &eeg_data_class},
    {"NocturneDevice", &nocturne_device_class},
    {"MsgType", &msg_type_class},
    {"ContactState", &contact_state_class},
};

// A built-in function (its __module__ reads "restiva_sdk"), or the provided value of `name`.
Ref value_of(PyObject* module, const ModuleAttribute& attribute) {
  if (attribute.function) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return {};
    return Ref::steal(PyCFunction_NewEx(const_cast<PyMethodDef*>(attribute.function), module, module_name.get()));
  }
  for (const Provided& provided : PROVIDED) {
    if (std::string_view(provided.name) == attribute.name) return provided.value();
  }
  PyErr_Format(PyExc_SystemError, "restiva_sdk provides no attribute named %s", attribute.name);
  return {};
}

int module_exec(PyObject* module) {
  if (!install_gil_gate() || !install_log_bridge()) return -1;
  for (const ModuleAttribute& attribute : module_attributes()) {
    if (add(module, attribute.name, value_of(module, attribute)) < 0) return -1;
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
