// The module's functions and NocturneDevice's static methods as CPython sees them: method
// tables made from the entries of surface.hpp.
#pragma once

#include <span>

#include "python/py.hpp"

namespace restiva_sdk::python {

// One attribute of the module, in the order it is added: a function, or a constant or class
// that the module provides itself (`function` null).
struct ModuleAttribute {
  const char* name;
  const PyMethodDef* function;
};
std::span<const ModuleAttribute> module_attributes();

// NocturneDevice's static methods, ending with the empty entry a type's method table needs.
PyMethodDef* device_methods();

}  // namespace restiva_sdk::python
