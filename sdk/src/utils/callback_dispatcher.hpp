// Delivery of decoded EEG packets, sleep-data samples and battery levels to the host's callbacks.
//
// Each kind has a slot holding the registered callable and a bounded queue (1024 items) whose
// items reach that callable one at a time on a blocking-pool thread. Dispatching never waits for
// the callable or for room in the queue: a full queue drops the item with a warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace restiva_sdk::utils {

// One EEG packet.
struct EEGData {
  std::vector<float> eeg_voltages;  // microvolts
  std::uint32_t seq_num = 0;
  bool is_filtered = false;
  std::uint8_t lead_off_status = 0;
};

// One sleep-data sample.
struct PySleepData {
  std::uint32_t seq_num = 0;
  std::uint32_t sleep_state = 0;
  std::uint32_t posture = 0;
  std::uint32_t ces_value = 0;
  std::uint32_t ces_duration = 0;
  std::uint32_t fall_asleep_value = 0;
  std::uint32_t eeg_value = 0;
  std::uint32_t heat_duration = 0;
};

using EegDataCallback = std::function<void(std::string device_id, EEGData data)>;
using SleepDataCallback = std::function<void(std::string device_id, PySleepData data)>;
using BatteryLevelCallback = std::function<void(std::string device_id, std::uint8_t level)>;

// Replaces the slot's callable; an empty function empties the slot (items are then dropped
// before they are queued).
void register_eeg_data_callback(EegDataCallback callback);
void register_sleep_data_callback(SleepDataCallback callback);
void register_battery_level_callback(BatteryLevelCallback callback);

// Queue one item for the registered callable; never blocks on the host.
void dispatch_eeg_sample(std::string device_id, EEGData data);
void dispatch_sleep_data(std::string device_id, PySleepData data);
// A battery level goes the same way: whoever delivers it (a notification loop, which also
// carries the headband's replies and data, or a read) never waits for the host.
void dispatch_battery_level(std::string device_id, std::uint8_t level);

inline constexpr std::size_t CALLBACK_QUEUE_CAPACITY = 1024;

namespace detail {

// The one design behind every kind: a callback slot (a reader-writer lock over a shared
// callable) and a channel of CALLBACK_QUEUE_CAPACITY items drained by at most one blocking-pool
// job at a time. A dispatch that queues an item while no drain runs starts one on the blocking
// pool of the runtime current on the dispatching thread (else SHARED_RUNTIME); the drain hands
// the items to the callable in order, one at a time, and ends once the channel is empty. So a
// stream keeps one pool thread awake and busy, and only an item that finds the channel idle
// wakes one. An item taken out for delivery no longer counts against the capacity.
// The slot's lock is never held while the callable runs; a callable that throws loses its item
// only (logged as an error). The process-wide instances serve the functions above; others are
// for tests. Destroying an instance drops the items still waiting ("{} callback dispatcher
// stopped"); a delivery in progress finishes.
template <class Record>
class CallbackDispatcher {
 public:
  using Callback = std::function<void(std::string device_id, Record record)>;

  explicit CallbackDispatcher(std::string name);
  ~CallbackDispatcher();
  CallbackDispatcher(const CallbackDispatcher&) = delete;
  CallbackDispatcher& operator=(const CallbackDispatcher&) = delete;

  void register_callback(Callback callback);
  void dispatch(std::string device_id, Record record);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

extern template class CallbackDispatcher<EEGData>;
extern template class CallbackDispatcher<PySleepData>;
extern template class CallbackDispatcher<std::uint8_t>;

}  // namespace detail

}  // namespace restiva_sdk::utils
