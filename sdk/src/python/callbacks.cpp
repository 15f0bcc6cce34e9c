#include "python/callbacks.hpp"

namespace restiva_sdk::python {

std::span<const PyMethodDef> callback_setters() { return {}; }

}  // namespace restiva_sdk::python
