#include "utils/callback_dispatcher.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "foundation/runtime.hpp"
#include "foundation/log.hpp"

namespace restiva_sdk::utils {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::utils::callback_dispatcher"};

// ---- Bounded queue: many senders, one receiver ------------------------------------------------
//
// The receiver waits on a timer of its own task, so a waiting worker belongs to its runtime like
// any other pending operation (and goes away with it). A sender wakes it by posting the timer's
// cancellation to the worker's strand; it does so under the queue's mutex, which the receiver's
// end also takes, so no wake-up is posted once the receiving end is gone.

template <class Item>
struct QueueState {
  std::mutex mutex;
  std::deque<Item> items;
  std::size_t senders = 0;
  bool receiver_open = true;
  std::function<void()> wake;  // set while the receiver waits

  void wake_receiver_locked() {
    if (wake) std::exchange(wake, nullptr)();
  }
};

enum class SendOutcome { Accepted, Full, Closed };

template <class Item>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<QueueState<Item>> state) : state_(std::move(state)) { add(); }
  QueueSender(const QueueSender& other) : state_(other.state_) { add(); }
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() {
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_receiver_locked();
  }

  // Never blocks beyond the queue's mutex. The item is moved in only when accepted.
  SendOutcome try_send(Item& item) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open) return SendOutcome::Closed;
    if (state_->items.size() >= CALLBACK_QUEUE_CAPACITY) return SendOutcome::Full;
    state_->items.push_back(std::move(item));
    state_->wake_receiver_locked();
    return SendOutcome::Accepted;
  }

 private:
  void add() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<QueueState<Item>> state_;
};

template <class Item>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<QueueState<Item>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) = default;
  QueueReceiver& operator=(QueueReceiver&&) = delete;
  ~QueueReceiver() {
    if (!state_) return;  // moved from
    std::deque<Item> lost;
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    state_->wake = nullptr;
    lost.swap(state_->items);
  }

  // The next item in order, or nothing once every sender is gone and no item is left.
  // REQUIRES: awaited from one task at a time.
  asio::awaitable<std::optional<Item>> receive() {
    if (!timer_) timer_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
          std::optional<Item> item(std::move(state_->items.front()));
          state_->items.pop_front();
          co_return item;
        }
        if (state_->senders == 0) co_return std::nullopt;
        state_->wake = [timer = timer_] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
      }
      // A wake-up posted before the wait starts runs after it: both run on this task's strand.
      timer_->expires_at(asio::steady_timer::time_point::max());
      std::error_code ec;
      co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  std::shared_ptr<QueueState<Item>> state_;
  std::shared_ptr<asio::steady_timer> timer_;
};

// ---- Slot and worker --------------------------------------------------------------------------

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

// The handler: runs on a blocking-pool thread; an item that finds the slot empty is dropped.
template <class Record>
void deliver(const CallbackSlot<Record>& slot, QueueItem<Record> item) {
  if (auto callable = slot.get()) (*callable)(std::move(item.device_id), std::move(item.record));
}

template <class Item, class Handler>
asio::awaitable<void> run_callback_dispatcher(std::string name, Handler handler, QueueReceiver<Item> receiver) {
  for (;;) {
    auto item = co_await receiver.receive();
    if (!item) break;
    auto job = [&handler, &item] { handler(std::move(*item)); };
    auto delivered = co_await qv_ble_core::spawn_blocking_task(job);
    if (!delivered) {  // fatal to this worker: the next dispatch finds the queue closed and rebuilds it
      LOG.error("{} callback dispatcher: {}", name, delivered.error().message);
      co_return;
    }
  }
  LOG.warn("{} callback dispatcher stopped", name);
}

}  // namespace

namespace detail {

template <class Record>
struct CallbackDispatcher<Record>::State {
  using Item = QueueItem<Record>;

  explicit State(std::string n) : name(std::move(n)) {}

  // The stored sending end, created with its queue and worker when there is none.
  QueueSender<Item> sender() {
    std::lock_guard lock(sender_mutex);
    if (!stored) {
      auto queue = std::make_shared<QueueState<Item>>();
      stored.emplace(queue);
      auto handler = [slot = slot](Item item) { deliver(*slot, std::move(item)); };
      qv_ble_core::spawn_task(run_callback_dispatcher<Item>(name, std::move(handler), QueueReceiver<Item>(queue)));
    }
    return *stored;
  }

  void discard_sender() {
    std::lock_guard lock(sender_mutex);
    stored.reset();
  }

  const std::string name;
  const std::shared_ptr<CallbackSlot<Record>> slot = std::make_shared<CallbackSlot<Record>>();
  mutable std::mutex sender_mutex;
  std::optional<QueueSender<Item>> stored;
};

template <class Record>
CallbackDispatcher<Record>::CallbackDispatcher(std::string name) : state_(std::make_shared<State>(std::move(name))) {}

template <class Record>
CallbackDispatcher<Record>::~CallbackDispatcher() = default;

template <class Record>
void CallbackDispatcher<Record>::register_callback(Callback callback) {
  auto callable = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
  auto& slot = *state_->slot;
  std::unique_lock lock(slot.mutex);
  slot.callable.swap(callable);
  // The previous callable goes when the last delivery holding it ends; not under the lock.
  lock.unlock();
}

template <class Record>
void CallbackDispatcher<Record>::dispatch(std::string device_id, Record record) {
  auto& state = *state_;
  if (!state.slot->present()) return;
  typename State::Item item{std::move(device_id), std::move(record)};
  for (;;) {
    switch (state.sender().try_send(item)) {
      case SendOutcome::Accepted:
        return;
      case SendOutcome::Full:
        LOG.warn("\u26A0\uFE0F  {} callback dispatcher is full (lagging callback). Dropping sample to prevent memory overflow!",
                 state.name);
        return;
      case SendOutcome::Closed:
        state.discard_sender();
        LOG.warn("Restarting {} callback dispatcher after send failure", state.name);
        break;
    }
  }
}

template <class Record>
bool CallbackDispatcher<Record>::has_queue() const {
  std::lock_guard lock(state_->sender_mutex);
  return state_->stored.has_value();
}

template class CallbackDispatcher<EEGData>;
template class CallbackDispatcher<PySleepData>;

}  // namespace detail

namespace {

// EEG_CALLBACK_DISPATCHER and SLEEP_CALLBACK_DISPATCHER with their slots; never destroyed.
detail::CallbackDispatcher<EEGData>& eeg_dispatcher() {
  static auto* dispatcher = new detail::CallbackDispatcher<EEGData>("eeg_callback");
  return *dispatcher;
}

detail::CallbackDispatcher<PySleepData>& sleep_dispatcher() {
  static auto* dispatcher = new detail::CallbackDispatcher<PySleepData>("sleep_callback");
  return *dispatcher;
}

}  // namespace

void register_eeg_data_callback(EegDataCallback callback) { eeg_dispatcher().register_callback(std::move(callback)); }
void register_sleep_data_callback(SleepDataCallback callback) { sleep_dispatcher().register_callback(std::move(callback)); }

void dispatch_eeg_sample(std::string device_id, EEGData data) {
  eeg_dispatcher().dispatch(std::move(device_id), std::move(data));
}
void dispatch_sleep_data(std::string device_id, PySleepData data) {
  sleep_dispatcher().dispatch(std::move(device_id), std::move(data));
}

}  // namespace restiva_sdk::utils
