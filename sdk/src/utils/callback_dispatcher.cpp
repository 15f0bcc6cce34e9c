#include "utils/callback_dispatcher.hpp"

namespace restiva_sdk::utils {

// Placeholder until the dispatcher queues land: items are dropped.
void register_eeg_data_callback(EegDataCallback) {}
void register_sleep_data_callback(SleepDataCallback) {}
void dispatch_eeg_sample(std::string, EEGData) {}
void dispatch_sleep_data(std::string, PySleepData) {}

}  // namespace restiva_sdk::utils
