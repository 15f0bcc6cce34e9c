// The importable module restiva_sdk: its definition and the routine that fills it at import.
#include "python/py.hpp"

namespace restiva_sdk::python {
namespace {

constexpr const char* VERSION = "0.6.0";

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

int module_exec(PyObject* module) {
  if (add(module, "__version__", Ref::steal(PyUnicode_FromString(VERSION))) < 0) return -1;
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
