#include "python/awaitables.hpp"

namespace restiva_sdk::python {

std::span<const PyMethodDef> awaitable_functions() { return {}; }

std::span<const PyMethodDef> awaitable_device_methods() { return {}; }

}  // namespace restiva_sdk::python
