// The six host callbacks: their registration and the invokers that call the host's callables.
#pragma once

#include "python/py.hpp"

#include <cstddef>
#include <cstdint>

namespace restiva_sdk::python {

enum class CallbackKind : std::size_t { AdapterState, DeviceDiscovered, ConnectionState, BatteryLevel, SleepData, EegData };

// The work of the set_*_callback module functions: registers `callable` (None: none) for
// `kind`. Returns None, or null with the Python error set. REQUIRES: the interpreter lock.
PyObject* set_callback(CallbackKind kind, PyObject* callable);

// stop_scan empties the discovered slot. These two let it release the host's callable too,
// unless the host registered one since the stop began, which then gets the slot back:
// the number of discovered-callback registrations so far (REQUIRES: the interpreter lock);
std::uint64_t device_discovered_registrations();
// once the slot is emptied: releases the registered callable if no registration followed
// `registrations`, else fills the slot again. Any thread without the interpreter lock (it
// takes it through the gate).
void forget_device_discovered_callback(std::uint64_t registrations);

}  // namespace restiva_sdk::python
