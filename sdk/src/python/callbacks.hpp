// The six host callbacks: their setters and the invokers that call the host's callables.
#pragma once

#include "python/py.hpp"

#include <span>

namespace restiva_sdk::python {

// The six set_*_callback module functions.
std::span<const PyMethodDef> callback_setters();

}  // namespace restiva_sdk::python
