#include "utils/callback_dispatcher.hpp"

#include <atomic>
#include <exception>
#include <shared_mutex>
#include <utility>

#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>

#include "foundation/log.hpp"
#include "foundation/runtime.hpp"

namespace restiva_sdk::utils {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::utils::callback_dispatcher"};

template <class Record>
struct QueueItem {
  std::string device_id;
  Record record;
};

template <class Record>
struct CallbackSlot {
  using Callback = typename detail::CallbackDispatcher<Record>::Callback;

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

// The channels' execution context. They are used only through try_send and try_receive, which
// run nothing on it, so it is never run; it is never destroyed either.
asio::io_context& channel_context() {
  static auto* context = new asio::io_context(1);
  return *context;
}

}  // namespace

namespace detail {

template <class Record>
struct CallbackDispatcher<Record>::State {
  using Item = QueueItem<Record>;

  explicit State(std::string n) : name(std::move(n)) {}

  // On a blocking-pool thread, as the only drain: hands the waiting items to the callable, one
  // at a time and in order, until none is left. An item queued after the last look found
  // `draining` still set, so its dispatch started no drain: this one goes on with it unless a
  // new drain has started meanwhile.
  void drain() {
    auto deliver = [this](asio::error_code, Item item) {
      try {
        if (auto callable = slot.get()) (*callable)(std::move(item.device_id), std::move(item.record));
      } catch (const std::exception& e) {
        LOG.error("{} callback dispatcher: the callback failed: {}", name, e.what());
      } catch (...) {
        LOG.error("{} callback dispatcher: the callback failed", name);
      }
    };
    do {
      while (channel.try_receive(deliver)) {
      }
      draining.store(false);
    } while (channel.is_open() && channel.ready() && !draining.exchange(true));
  }

  const std::string name;
  CallbackSlot<Record> slot;
  asio::experimental::concurrent_channel<void(asio::error_code, Item)> channel{channel_context(),
                                                                               CALLBACK_QUEUE_CAPACITY};
  std::atomic<bool> draining{false};  // a drain job is queued or running
};

template <class Record>
CallbackDispatcher<Record>::CallbackDispatcher(std::string name) : state_(std::make_shared<State>(std::move(name))) {}

template <class Record>
CallbackDispatcher<Record>::~CallbackDispatcher() {
  state_->channel.close();  // a running drain ends after its current item
  LOG.warn("{} callback dispatcher stopped", state_->name);
}

template <class Record>
void CallbackDispatcher<Record>::register_callback(Callback callback) {
  auto callable = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
  auto& slot = state_->slot;
  std::unique_lock lock(slot.mutex);
  slot.callable.swap(callable);
  // The previous callable goes when the last delivery holding it ends; not under the lock.
  lock.unlock();
}

template <class Record>
void CallbackDispatcher<Record>::dispatch(std::string device_id, Record record) {
  auto& state = *state_;
  if (!state.slot.present()) return;
  if (!state.channel.try_send(asio::error_code(), typename State::Item{std::move(device_id), std::move(record)})) {
    LOG.warn("\u26A0\uFE0F  {} callback dispatcher is full (lagging callback). Dropping sample to prevent memory overflow!",
             state.name);
    return;
  }
  if (!state.draining.exchange(true)) {
    qv_ble_core::current_or_shared_runtime().run_blocking([state = state_] { state->drain(); });
  }
}

template class CallbackDispatcher<EEGData>;
template class CallbackDispatcher<PySleepData>;
template class CallbackDispatcher<std::uint8_t>;

}  // namespace detail

namespace {

// EEG_CALLBACK_DISPATCHER, SLEEP_CALLBACK_DISPATCHER and the battery levels' dispatcher with
// their slots; never destroyed.
detail::CallbackDispatcher<EEGData>& eeg_dispatcher() {
  static auto* dispatcher = new detail::CallbackDispatcher<EEGData>("eeg_callback");
  return *dispatcher;
}

detail::CallbackDispatcher<PySleepData>& sleep_dispatcher() {
  static auto* dispatcher = new detail::CallbackDispatcher<PySleepData>("sleep_callback");
  return *dispatcher;
}

detail::CallbackDispatcher<std::uint8_t>& battery_dispatcher() {
  static auto* dispatcher = new detail::CallbackDispatcher<std::uint8_t>("battery_callback");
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
