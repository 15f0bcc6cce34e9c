// The order of one device's link requests, and the final reports of its connects.
//
// Requests: connects and disconnects of one device take effect one at a time, in the order they
// were made, and their reports follow that order (overlapping connects aside: each reports
// Connecting as it starts). A `LinkRequest` takes its place in the device's line when it is made (on the
// caller's thread, before its task runs, so that the order is the caller's), and its turn comes
// once every request made before it has ended. A disconnect cuts short every connect made
// before it that has not ended, whether it waits for its turn or runs (BlueZ's own Disconnect
// ends a pending Connect): the connect stops where it is, and its final report is the
// disconnect's to send, once BlueZ has answered the disconnect.
//
// Reports: every Connecting report gets exactly one final report (Connected or Disconnected).
// While a connect on a device is in flight (from its Connecting to its final report), the
// adapter's event listener leaves the end of the device's link to that final report; after it,
// the listener reports a link's end unless the host's last report for the device already was
// Disconnected, or the end is older than what that report told: each final report is dated by
// the bus's signal horizon taken before the link was looked at (bluez::signal_horizon), each
// link end by the stamp of the signal that told it, so an end that a lagging listener hands on
// after a newer Connected is not reported. Each decision is taken under one lock of the device
// with the report it leads to, so the connect and the listener never both report one end (and a
// slow report of one device holds no other device's).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "qv-ble-core/src/callbacks.hpp"

namespace qv_ble_core {

class LinkRequest {
 public:
  // A place for a connect or a disconnect of `device_id`; a device id that names no BlueZ
  // device object gets none (its request does nothing here).
  static LinkRequest connect(std::string_view device_id);
  static LinkRequest disconnect(std::string_view device_id);

  LinkRequest(LinkRequest&&) noexcept;
  LinkRequest& operator=(LinkRequest&&) = delete;
  // Ends the request: the next request's turn comes (once the requests before this one have
  // ended, if its own turn never came). A disconnect then sends the final reports of the
  // connects it cut short.
  ~LinkRequest();

  // Waits until every request made before this one has ended (at once when it has already).
  // Throws operation_aborted when the awaiting task is cancelled first.
  asio::awaitable<void> turn();

  // A connect's: waits until the disconnects made before it have ended, so that its Connecting
  // report follows theirs (connects made before it are not waited for: overlapping connects
  // report Connecting at once, and take turns afterwards). Throws operation_aborted when the
  // awaiting task is cancelled first.
  asio::awaitable<void> earlier_disconnects();

  // A connect's: completes once a later disconnect has cut the connect short (throws
  // operation_aborted when the awaiting task is cancelled first). Usable after the request
  // has been moved away.
  asio::awaitable<void> cut_short() const;
  bool was_cut_short() const;

  // Reports Connecting: the connect owes a final report from now on.
  void report_connecting(const PeripheralId& id);
  // Sends the connect's final report, `final_state()` (evaluated under the device's reports
  // lock, so that it sees every link change the listener has acted on), unless it was sent or
  // the connect was cut short.
  void settle(const PeripheralId& id, const std::function<ConnectionState()>& final_state);

  struct Gate;
  struct Connect;

 private:
  LinkRequest(std::string_view device_id, bool is_connect);

  std::string device_id_;
  std::shared_ptr<Gate> before_;  // ends with the request made before this one; none: no wait
  std::shared_ptr<Gate> before_disconnect_;  // a connect's: ends with the disconnect made last before it
  std::shared_ptr<Gate> done_;    // ends with this request; none: no place
  bool turn_reached_ = false;
  std::shared_ptr<Connect> connect_;           // a connect's own state
  std::vector<std::shared_ptr<Connect>> cut_;  // a disconnect's: the connects it cut short
};

// The adapter's event listener saw the device's link end (or BlueZ leave the bus with it), told
// by the signal stamped `stamp`.
void report_link_end(const PeripheralId& id, std::uint64_t stamp);

// Runs `body` and `cut_short` side by side; the first to end cancels the other.
asio::awaitable<void> until_cut_short(asio::awaitable<void> body, asio::awaitable<void> cut_short);

}  // namespace qv_ble_core
