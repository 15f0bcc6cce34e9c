#include "utils/callback_dispatcher.hpp"

#include <deque>
#include <exception>
#include <map>

#include "foundation/log.hpp"
#include "foundation/runtime.hpp"

namespace restiva_sdk::utils {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::utils::callback_dispatcher"};

}  // namespace

namespace detail {

struct DeliveryQueues::State {
  using Delivery = std::function<void()>;

  State(std::string n, std::size_t c) : name(std::move(n)), capacity(c) {}

  // On a blocking-pool thread, as the only drain of `key`'s queue: runs its deliveries in order
  // until none is left, then removes the queue (a later push makes a new one and a new drain).
  void drain(const std::string& key) {
    for (;;) {
      Delivery next;
      {
        std::lock_guard lock(mutex);
        auto queue = queues.find(key);
        if (queue->second.empty()) {
          queues.erase(queue);
          return;
        }
        next = std::move(queue->second.front());
        queue->second.pop_front();
      }
      run(next);
    }
  }

  void run(Delivery& delivery) const {
    try {
      delivery();
    } catch (const std::exception& e) {
      LOG.error("{} callback dispatcher: the callback failed: {}", name, e.what());
    } catch (...) {
      LOG.error("{} callback dispatcher: the callback failed", name);
    }
  }

  const std::string name;
  const std::size_t capacity;
  std::mutex mutex;  // held only to add or take out an item, never while one is delivered
  std::map<std::string, std::deque<Delivery>> queues;  // a queue whose drain is queued or running
  bool closed = false;
};

DeliveryQueues::DeliveryQueues(std::string name, std::size_t capacity)
    : state_(std::make_shared<State>(std::move(name), capacity)) {}

DeliveryQueues::~DeliveryQueues() {
  std::map<std::string, std::deque<State::Delivery>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    // Each drain still finds its (now empty) queue: it ends after its current delivery.
    for (auto& [key, queue] : state_->queues) dropped[key].swap(queue);
  }
  LOG.warn("{} callback dispatcher stopped", state_->name);
}

void DeliveryQueues::push(const std::string& key, std::function<void()> delivery) {
  auto& state = *state_;
  enum class Outcome : std::uint8_t { Queued, QueuedFirst, Full } outcome;
  {
    std::lock_guard lock(state.mutex);
    if (state.closed) return;
    auto [queue, created] = state.queues.try_emplace(key);
    if (queue->second.size() >= state.capacity) {
      outcome = Outcome::Full;
    } else {
      queue->second.push_back(std::move(delivery));
      outcome = created ? Outcome::QueuedFirst : Outcome::Queued;
    }
  }
  switch (outcome) {
    case Outcome::Queued:
      return;
    case Outcome::QueuedFirst:
      return qv_ble_core::current_or_shared_runtime().run_blocking([state = state_, key] { state->drain(key); });
    case Outcome::Full:
      return LOG.warn(
          "\u26A0\uFE0F  {} callback dispatcher is full (lagging callback). Dropping sample to prevent memory overflow!",
          state.name);
  }
}

}  // namespace detail

namespace {

// EEG_CALLBACK_DISPATCHER, SLEEP_CALLBACK_DISPATCHER and the battery levels' dispatcher with
// their slots; never destroyed.
CallbackDispatcher<std::string, EEGData>& eeg_dispatcher() {
  static auto* dispatcher = new CallbackDispatcher<std::string, EEGData>({.name = "eeg_callback"});
  return *dispatcher;
}

CallbackDispatcher<std::string, PySleepData>& sleep_dispatcher() {
  static auto* dispatcher = new CallbackDispatcher<std::string, PySleepData>({.name = "sleep_callback"});
  return *dispatcher;
}

CallbackDispatcher<std::string, std::uint8_t>& battery_dispatcher() {
  static auto* dispatcher = new CallbackDispatcher<std::string, std::uint8_t>({.name = "battery_callback"});
  return *dispatcher;
}

}  // namespace

void register_eeg_data_callback(EegDataCallback callback) { eeg_dispatcher().register_callback(std::move(callback)); }
void register_sleep_data_callback(SleepDataCallback callback) { sleep_dispatcher().register_callback(std::move(callback)); }
void register_battery_level_callback(BatteryLevelCallback callback) {
  battery_dispatcher().register_callback(std::move(callback));
}

void dispatch_eeg_sample(std::string device_id, EEGData data) {
  eeg_dispatcher().dispatch(std::move(device_id), std::move(data));
}
void dispatch_sleep_data(std::string device_id, PySleepData data) {
  sleep_dispatcher().dispatch(std::move(device_id), std::move(data));
}
void dispatch_battery_level(std::string device_id, std::uint8_t level) {
  battery_dispatcher().dispatch(std::move(device_id), level);
}

}  // namespace restiva_sdk::utils
