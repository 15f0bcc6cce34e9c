// The class NocturneDevice: a stateless class whose static methods are the device-level calls
// (the synchronous state methods, then the awaitable device commands).
#pragma once

#include "python/py.hpp"

namespace restiva_sdk::python {

// The class object (created on first use, kept for the process); a new reference.
Ref nocturne_device_class();

}  // namespace restiva_sdk::python
