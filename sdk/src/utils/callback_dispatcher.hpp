// Delivery of decoded EEG packets and sleep-data samples to the host's callbacks.
//
// Each kind has a slot holding the registered callable and a bounded queue (1024 items) whose
// worker hands items to that callable one at a time on a blocking-pool thread. Dispatching never
// waits for the callable or for room in the queue: a full queue drops the item with a warning.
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

// Replaces the slot's callable; an empty function empties the slot (items are then dropped
// before they are queued).
void register_eeg_data_callback(EegDataCallback callback);
void register_sleep_data_callback(SleepDataCallback callback);

// Queue one item for the registered callable; never blocks on the host.
void dispatch_eeg_sample(std::string device_id, EEGData data);
void dispatch_sleep_data(std::string device_id, PySleepData data);

inline constexpr std::size_t CALLBACK_QUEUE_CAPACITY = 1024;

namespace detail {

// The one design behind both kinds: a callback slot (a reader-writer lock over a shared
// callable) and a queue of CALLBACK_QUEUE_CAPACITY items whose worker task, started by the
// spawn rule, hands each item to the callable on a blocking-pool thread and awaits it before it
// takes the next. The queue and worker are created by the first dispatch that finds a callable
// registered; a dispatch that finds the worker gone ("closed") rebuilds them and sends again.
// The slot's lock is never held while the callable runs; no lock is held across a send.
// The process-wide instances serve the functions above; others are for tests. Destroying an
// instance ends its worker ("{} callback dispatcher stopped").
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
  // Whether a queue (and its worker) has been created.
  bool has_queue() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

extern template class CallbackDispatcher<EEGData>;
extern template class CallbackDispatcher<PySleepData>;

}  // namespace detail

}  // namespace restiva_sdk::utils
