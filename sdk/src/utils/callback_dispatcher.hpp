// Delivery of events to the host's callbacks through queues, so that whoever reports an event
// (the frame parser, a notification loop, the BLE core's event listener, a connect) never waits
// for the host.
//
// A dispatcher holds the registered callable of one kind and queues of its events. Each queue's
// items reach the callable one at a time, in the order they were queued, on a blocking-pool
// thread; different queues are delivered independently, each on its own thread. A dispatcher
// has one queue for the kind, or one queue per device id, so that one headband's slow callback
// holds no other headband's events. A bounded queue drops an item that finds it full, with a
// warning; an unbounded one never drops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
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
// A queue that never drops: for rare events that must all arrive (link and adapter states).
inline constexpr std::size_t UNBOUNDED_QUEUE = std::numeric_limits<std::size_t>::max();

// How a dispatcher's items are queued.
enum class Partition : std::uint8_t {
  Kind,    // one queue: every item in one order
  Device,  // one queue per device id (the callback's first argument): an order per headband
};

struct DispatcherOptions {
  std::string name;  // in the dispatcher's log lines: "{} callback dispatcher ..."
  Partition partition = Partition::Kind;
  std::size_t capacity = CALLBACK_QUEUE_CAPACITY;  // items waiting per queue
};

namespace detail {

// The queues of one dispatcher, over type-erased deliveries. A queue exists while it has items
// to deliver: the push that creates it starts its drain on the blocking pool of the runtime
// current on the pushing thread (else SHARED_RUNTIME); the drain runs the deliveries in order,
// one at a time, and removes the queue once it is empty. So a busy queue keeps one pool thread
// awake, and only an item that finds its queue idle wakes one. A delivery taken out to run no
// longer counts against the capacity. A delivery that throws is logged as an error and loses
// its item only. Destroying the queues drops the deliveries still waiting ("{} callback
// dispatcher stopped"); a delivery in progress finishes.
class DeliveryQueues {
 public:
  DeliveryQueues(std::string name, std::size_t capacity);
  ~DeliveryQueues();
  DeliveryQueues(const DeliveryQueues&) = delete;
  DeliveryQueues& operator=(const DeliveryQueues&) = delete;

  // Queues `delivery` behind the others of `key`; a full queue drops it with a warning.
  void push(const std::string& key, std::function<void()> delivery);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace detail

// One kind of callback: a slot (a reader-writer lock over a shared callable, never held while
// the callable runs) and the queues of its items. An item is dropped at dispatch, silently,
// while no callable is registered; an item queued before the slot was emptied is dropped at
// delivery. A registration serves every item delivered after it returns. The process-wide
// instances of the data kinds serve the functions above; the BLE core's kinds have theirs in the
// host layer; others are for tests. REQUIRES for Partition::Device: the first argument is the
// device id (a std::string).
template <class... Args>
class CallbackDispatcher {
 public:
  using Callback = std::function<void(Args...)>;

  explicit CallbackDispatcher(DispatcherOptions options)
      : partition_(options.partition), queues_(std::move(options.name), options.capacity) {}

  void register_callback(Callback callback) {
    auto callable = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
    std::unique_lock lock(slot_->mutex);
    slot_->callable.swap(callable);
    // The previous callable goes when the last delivery holding it ends; not under the lock.
    lock.unlock();
  }

  void dispatch(Args... args) {
    if (!slot_->present()) return;
    std::tuple<Args...> item(std::move(args)...);
    std::string key = key_of(item);
    queues_.push(key, [slot = slot_, item = std::move(item)]() mutable {
      if (auto callable = slot->get()) std::apply(*callable, std::move(item));
    });
  }

 private:
  struct Slot {
    bool present() const {
      std::shared_lock lock(mutex);
      return callable != nullptr;
    }
    std::shared_ptr<const Callback> get() const {
      std::shared_lock lock(mutex);
      return callable;
    }
    mutable std::shared_mutex mutex;
    std::shared_ptr<const Callback> callable;
  };

  std::string key_of(const std::tuple<Args...>& item) const {
    if constexpr (sizeof...(Args) > 0) {
      if constexpr (std::is_same_v<std::tuple_element_t<0, std::tuple<Args...>>, std::string>) {
        if (partition_ == Partition::Device) return std::get<0>(item);
      }
    }
    return {};
  }

  const Partition partition_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();  // shared with the queued deliveries
  detail::DeliveryQueues queues_;
};

}  // namespace restiva_sdk::utils
