#include "qv-ble-core/src/link.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "foundation/async_stream.hpp"
#include "foundation/runtime.hpp"

namespace qv_ble_core {

// Opened once, awaited by any number of tasks.
struct LinkRequest::Gate {
  Gate() : stream(shared_runtime().executor()) {}
  void open() { stream.close(); }
  bool is_open() const { return stream.closed(); }
  restiva::AsyncStream<std::monostate> stream;  // never carries an item: closed is open
};

struct LinkRequest::Connect {
  Gate cut;                  // opened when a disconnect cuts the connect short
  bool cut_short = false;    // guarded by Links::mutex, as is the rest
  bool owes_report = false;  // Connecting sent, final report not yet
};

namespace {

using Gate = LinkRequest::Gate;
using Connect = LinkRequest::Connect;

struct Links {
  struct Device {
    std::shared_ptr<Gate> tail;                     // ends with the request made last
    std::shared_ptr<Gate> last_disconnect;          // ends with the disconnect made last
    std::vector<std::shared_ptr<Connect>> connects;  // made, not ended, not cut short
    int in_flight = 0;                              // connects owing their final report
    std::optional<ConnectionState> last;            // the final report sent last
    std::uint64_t told_at = 0;                      // the signal horizon `last` is true at
    // Held from the decision on a report of the device to the report's end (so a slow host
    // callback holds that device's reports only); taken before `mutex`, never by a host thread.
    std::mutex reports;
  };
  // Guards the devices and the connects' flags; held briefly, never while a report runs (a
  // host thread takes it while it holds the interpreter lock).
  std::mutex mutex;
  std::map<std::string, Device, std::less<>> devices;  // never erased: a device stays where it is
};

Links& LINKS() {
  static Links* links = new Links;
  return *links;
}

// Decides on a report of device `id` (`decide` runs under both locks and gives the state to
// report, or none) and sends it.
template <class Decide>
void report(const PeripheralId& id, Decide decide) {
  auto& links = LINKS();
  Links::Device* device = nullptr;
  {
    std::lock_guard lock(links.mutex);
    device = &links.devices[id.text()];
  }
  std::lock_guard reports(device->reports);
  std::optional<ConnectionState> state;
  {
    std::lock_guard lock(links.mutex);
    state = decide(*device);
  }
  if (state) run_connection_state_callback(id, *state);
}

// Completes once `gate` is open; throws operation_aborted when the task is cancelled first.
asio::awaitable<void> pass(std::shared_ptr<Gate> gate) {
  (void)co_await gate->stream.next();
  if (!gate->is_open()) throw std::system_error(asio::error::operation_aborted);
}

// The end of a request that must wait for the requests before it (its turn never came) or that
// owes the final reports of the connects it cut short: run as a task of its own, never on a
// host thread, which may hold the interpreter lock that a report needs.
asio::awaitable<void> end_request(std::string device_id, std::shared_ptr<Gate> before, std::shared_ptr<Gate> done,
                                  std::vector<std::shared_ptr<Connect>> cut) {
  if (before) co_await pass(before);
  const PeripheralId id{"/org/bluez/" + device_id};
  for (const auto& connect : cut) {
    report(id, [&](Links::Device& device) -> std::optional<ConnectionState> {
      if (!std::exchange(connect->owes_report, false)) return std::nullopt;
      --device.in_flight;
      device.told_at = bluez::signal_horizon();
      return device.last = ConnectionState::Disconnected;
    });
  }
  done->open();
}

}  // namespace

LinkRequest LinkRequest::connect(std::string_view device_id) { return LinkRequest(device_id, true); }

LinkRequest LinkRequest::disconnect(std::string_view device_id) { return LinkRequest(device_id, false); }

LinkRequest::LinkRequest(std::string_view device_id, bool is_connect) {
  if (!bluez::valid_device_id(device_id)) return;
  device_id_ = device_id;
  done_ = std::make_shared<Gate>();
  if (is_connect) connect_ = std::make_shared<Connect>();
  auto& links = LINKS();
  std::lock_guard lock(links.mutex);
  auto& device = links.devices[device_id_];
  before_ = std::exchange(device.tail, done_);
  if (connect_) {
    before_disconnect_ = device.last_disconnect;
    device.connects.push_back(connect_);
    return;
  }
  device.last_disconnect = done_;
  cut_ = std::exchange(device.connects, {});
  for (const auto& connect : cut_) {
    connect->cut_short = true;
    connect->cut.open();
  }
}

LinkRequest::LinkRequest(LinkRequest&&) noexcept = default;

LinkRequest::~LinkRequest() {
  if (!done_) return;
  if (connect_) {
    auto& links = LINKS();
    std::lock_guard lock(links.mutex);
    std::erase(links.devices[device_id_].connects, connect_);
  }
  const bool waits = !turn_reached_ && before_ && !before_->is_open();
  if (!waits && cut_.empty()) {
    done_->open();
    return;
  }
  spawn_task(end_request(std::move(device_id_), waits ? std::move(before_) : nullptr, std::move(done_), std::move(cut_)));
}

asio::awaitable<void> LinkRequest::turn() {
  if (!turn_reached_ && before_) co_await pass(before_);
  turn_reached_ = true;
}

asio::awaitable<void> LinkRequest::earlier_disconnects() {
  if (before_disconnect_) co_await pass(before_disconnect_);
  before_disconnect_.reset();
}

asio::awaitable<void> LinkRequest::cut_short() const {
  // Holds its own reference: the request may move (or end) meanwhile.
  std::shared_ptr<Connect> connect = connect_;
  if (!connect) connect = std::make_shared<Connect>();  // never cut short
  return [](std::shared_ptr<Connect> c) -> asio::awaitable<void> {
    std::shared_ptr<Gate> cut(c, &c->cut);
    co_await pass(std::move(cut));
  }(std::move(connect));
}

bool LinkRequest::was_cut_short() const {
  if (!connect_) return false;
  std::lock_guard lock(LINKS().mutex);
  return connect_->cut_short;
}

void LinkRequest::report_connecting(const PeripheralId& id) {
  report(id, [&](Links::Device& device) -> std::optional<ConnectionState> {
    if (connect_) {
      connect_->owes_report = true;
      ++device.in_flight;
    }
    return ConnectionState::Connecting;
  });
}

void LinkRequest::settle(const PeripheralId& id, const std::function<ConnectionState()>& final_state) {
  report(id, [&](Links::Device& device) -> std::optional<ConnectionState> {
    if (!connect_) return final_state();
    if (connect_->cut_short || !std::exchange(connect_->owes_report, false)) return std::nullopt;
    --device.in_flight;
    // Taken before the link is looked at: every signal up to it has reached the connect's watch.
    device.told_at = bluez::signal_horizon();
    return device.last = final_state();
  });
}

void report_link_end(const PeripheralId& id, std::uint64_t stamp) {
  report(id, [stamp](Links::Device& device) -> std::optional<ConnectionState> {
    if (device.in_flight > 0 || device.last == ConnectionState::Disconnected || stamp <= device.told_at) {
      return std::nullopt;
    }
    device.told_at = stamp;
    return device.last = ConnectionState::Disconnected;
  });
}

asio::awaitable<void> until_cut_short(asio::awaitable<void> body, asio::awaitable<void> cut_short) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, body_error, cut_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(body), asio::experimental::deferred),
                                                       asio::co_spawn(executor, std::move(cut_short), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The one that ended first tells; the other was cancelled.
  if (auto first = order[0] == 0 ? body_error : cut_error) std::rethrow_exception(first);
}

}  // namespace qv_ble_core
