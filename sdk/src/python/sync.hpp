// The synchronous functions of the module and NocturneDevice's device-state methods: request
// building, the per-device state cache, bytes fed in by the host, the scan flag and the record
// database. None of them touches Bluetooth or waits for a headband. Each converts its
// arguments, runs its work without the interpreter lock (the work takes internal locks that
// runtime threads may hold while they wait for the interpreter lock) and converts the result.
#pragma once

#include <span>

#include "python/py.hpp"

namespace restiva_sdk::python {

// build_start_eeg, build_stop_eeg, get_device_short_name, set_device_name, get_device_name,
// is_scanning, init_db.
std::span<const PyMethodDef> sync_functions();

// The fifteen static methods of NocturneDevice, in table order.
std::span<const PyMethodDef> sync_device_methods();

}  // namespace restiva_sdk::python
