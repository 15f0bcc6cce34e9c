// The awaitable functions of the module and the awaitable static methods of NocturneDevice.
// Each converts its arguments, builds its operation and hands it to the awaitable bridge.
#pragma once

#include "python/py.hpp"

#include <span>

namespace restiva_sdk::python {

// Module-level awaitables, in registration order.
std::span<const PyMethodDef> awaitable_functions();

// NocturneDevice's awaitable static methods (flags include METH_STATIC), in table order.
std::span<const PyMethodDef> awaitable_device_methods();

}  // namespace restiva_sdk::python
