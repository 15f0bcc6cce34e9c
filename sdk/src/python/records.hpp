// The read-only record classes handed to the host: ScanResult, EEGData, PySleepData and
// BLEDeviceInfo. Instances own copies of their fields; every property read makes a new object.
// None of the classes can be instantiated or subclassed from Python.
#pragma once

#include "python/py.hpp"
#include "qv-ble-core/src/callbacks.hpp"
#include "utils/callback_dispatcher.hpp"

namespace restiva_sdk::python {

// The class objects (created on first use, kept for the process); new references.
Ref scan_result_class();
Ref eeg_data_class();
Ref ble_device_info_class();

// New instances holding copies of the record (BLEDeviceInfo has none: the class is exported
// for the host's type checking only); null with a Python error set on failure.
// REQUIRES: the interpreter lock.
Ref make_scan_result(const qv_ble_core::ScanResult& record);
Ref make_eeg_data(const utils::EEGData& record);
Ref make_sleep_data(const utils::PySleepData& record);

}  // namespace restiva_sdk::python
