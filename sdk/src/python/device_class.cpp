/*
 * Builds the Python class NocturneDevice on first request and gives out further references to the
 * kept class after that. Its methods come from the table that device_methods assembles, and its
 * constructor accepts no arguments.
 */
#include "python/device_class.hpp"

#include <memory>

#include "python/args.hpp"
#include "python/functions.hpp"

namespace restiva_sdk::python {
namespace {

PyObject* device_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Parameters<0> PARAMS{"NocturneDevice.__new__()", {}};
  if (!parse<>(PARAMS, args, kwargs)) return nullptr;
  return type->tp_alloc(type, 0);
}

struct Kept {
  Ref type;
};

std::unique_ptr<Kept> build() {
  // device_methods returns a table that is never freed, which the class needs because its method
  // objects keep pointing at the PyMethodDef entries.
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&device_new)},
      {Py_tp_methods, device_methods()},
      {Py_tp_doc, const_cast<char*>("NocturneDevice()\n--\n\n")},
      {0, nullptr},
  };
  PyType_Spec spec = {"builtins.NocturneDevice", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, slots};
  Ref type = new_class(spec);
  if (!type) return nullptr;
  seal_class(type.get());
  return std::make_unique<Kept>(Kept{type});
}

}  // namespace

Ref nocturne_device_class() {
  static std::atomic<Kept*> slot{nullptr};
  Kept* kept = build_once(slot, &build);
  return kept ? kept->type : Ref();
}

}  // namespace restiva_sdk::python
