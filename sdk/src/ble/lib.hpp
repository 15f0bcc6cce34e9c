// The development kit's BLE layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "proto/nocturne/messages.hpp"
#include "qv-ble-core/src/bluez/central.hpp"
#include "foundation/result.hpp"

namespace restiva_sdk::ble {

// ==== Frame writer seam and reply waiting ========================================================
//
// Frames leave through `write_value`, which runs the installed frame writer: an asynchronous
// function of (device id, bytes, write-without-response flag) that writes the bytes in chunks and
// reports failures only in its log. The Bluetooth link's `ble_write_value` is installed from the
// start; `set_frame_writer` replaces it (tests), and while none is installed `write_value` logs
// an error and writes nothing.
//
// REPLY_WAITERS maps "{device id}_{msg_id}" to the waiter of one main-controller reply. The
// frame parser completes a waiter with `complete_reply_waiter` while it holds its parser lock:
// completion only takes the map's mutex briefly and queues the waiter's wake-up, never blocks.

using FrameWriter =
    std::function<asio::awaitable<void>(std::string device_id, std::vector<std::uint8_t> bytes, bool without_response)>;

// Replaces the installed writer (an empty function uninstalls it). Writes already running keep
// the writer they started with.
void set_frame_writer(FrameWriter writer);

asio::awaitable<void> write_value(std::string device_id, std::vector<std::uint8_t> bytes, bool without_response);

inline constexpr std::uint32_t READ_REPLY_TIMEOUT_MS = 3000;
inline constexpr std::uint32_t RECORD_REPLY_TIMEOUT_MS = 2000;

namespace detail {
struct ReplyWaiter;
}

// One registered wait for a reply, made by the waiting task with its own executor
// (`co_await asio::this_coro::executor`). Registration happens at construction, so a reply that
// arrives before `wait` runs is kept. The entry is removed when the wait ends or the object is
// destroyed (also when its task is aborted), and only if it is still this waiter's own entry.
// A later registration under the same key replaces this one, whose wait then ends at once.
class PendingReply {
 public:
  PendingReply(asio::any_io_executor executor, const std::string& device_id, std::uint32_t msg_id);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The reply, or nothing after `timeout_ms` or when replaced. Runs on the executor given at
  // construction; aborting the task ends the wait (and the task).
  asio::awaitable<std::optional<proto::nocturne::MainApp>> wait(std::uint32_t timeout_ms);

 private:
  std::string key_;
  std::shared_ptr<detail::ReplyWaiter> waiter_;
};

// Registers and waits: the MainApp reply to `msg_id` from `device_id`, or nothing.
asio::awaitable<std::optional<proto::nocturne::MainApp>> await_reply(std::string device_id, std::uint32_t msg_id,
                                                                     std::uint32_t timeout_ms);

// Hands `reply` to the waiter registered under (device id, reply.msg_id), if any, and removes
// it. Non-blocking. Returns whether a waiter was there.
bool complete_reply_waiter(const std::string& device_id, const proto::nocturne::MainApp& reply);

// Number of registered waiters (for checks that no entry is left behind).
std::size_t pending_reply_count();

// Registers the waiter, writes `frame` without response, waits up to `timeout_ms` and applies
// `extract` to the reply. No reply: logs "send_mcu_and_wait msg_id={}, timeout or error" and
// gives nothing; an extractor that finds nothing gives nothing without a log.
template <class T>
asio::awaitable<std::optional<T>> send_mcu_and_wait(
    std::string device_id, std::vector<std::uint8_t> frame, std::uint32_t msg_id, std::uint32_t timeout_ms,
    std::function<std::optional<T>(const proto::nocturne::MainApp&)> extract);

// The untyped core of send_mcu_and_wait: the reply itself, or nothing (logged).
asio::awaitable<std::optional<proto::nocturne::MainApp>> send_mcu_and_wait_reply(std::string device_id,
                                                                                 std::vector<std::uint8_t> frame,
                                                                                 std::uint32_t msg_id,
                                                                                 std::uint32_t timeout_ms);

template <class T>
asio::awaitable<std::optional<T>> send_mcu_and_wait(
    std::string device_id, std::vector<std::uint8_t> frame, std::uint32_t msg_id, std::uint32_t timeout_ms,
    std::function<std::optional<T>(const proto::nocturne::MainApp&)> extract) {
  auto reply = co_await send_mcu_and_wait_reply(std::move(device_id), std::move(frame), msg_id, timeout_ms);
  if (!reply) co_return std::nullopt;
  co_return extract(*reply);
}

// ==== end of frame writer seam and reply waiting =================================================

// ==== Record fetch ================================================================================
//
// RECORD_ID_BY_MSG_ID remembers, for every per-id record request, the id it asked for, so that
// the page in the reply can be matched to it. Entries are never removed.

void remember_record_request(std::uint32_t msg_id, std::uint32_t record_id);
// The id requested under `msg_id`, or 0 when there is none.
std::uint32_t record_id_for_msg_id(std::uint32_t msg_id);

// FETCH_IN_PROGRESS: true while a run of `fetch_sleep_records` is active.
std::atomic<bool>& FETCH_IN_PROGRESS();

// Held by each run of the fetch: armed when its construction set FETCH_IN_PROGRESS; an armed
// guard clears the flag when the run ends or its task is dropped (aborted). A run that found
// the flag set is not armed and leaves the flag to the run that owns it.
class FetchInProgressGuard {
 public:
  FetchInProgressGuard() : armed_(!FETCH_IN_PROGRESS().exchange(true)) {}
  ~FetchInProgressGuard() { disarm(); }
  FetchInProgressGuard(const FetchInProgressGuard&) = delete;
  FetchInProgressGuard& operator=(const FetchInProgressGuard&) = delete;

  bool armed() const { return armed_; }
  void disarm() {
    if (std::exchange(armed_, false)) FETCH_IN_PROGRESS().store(false);
  }

 private:
  bool armed_;
};

// The extractor of the record-id list request: a copy of `sleep_cfg_resp.record_ids`, or
// nothing when the reply has no `sleep_cfg_resp`.
std::optional<std::vector<std::uint32_t>> extract_record_ids(const proto::nocturne::MainApp& reply);

// The extractor of a per-id request: nothing (the page in the reply goes its own way, through
// the frame parser).
std::optional<std::monostate> extract_nothing(const proto::nocturne::MainApp& reply);

// Fetches the stored records of `device_id`: asks for the list of record ids, logs it, then
// asks for each id in turn (remembering it under the request's msg_id), strictly one request
// at a time, each waiting at most `reply_timeout_ms`; no retry. Requests are framed for
// DEFAULT_DEVICE_TYPE. Ends at once with a warning while another run is active. Never fails:
// everything is logged under restiva_sdk::ble::lib.
asio::awaitable<void> fetch_sleep_records(std::string device_id,
                                          std::uint32_t reply_timeout_ms = RECORD_REPLY_TIMEOUT_MS);

// ==== end of record fetch =========================================================================

// ==== Bluetooth link: adapter, connection, battery, writes =======================================
//
// The SDK's layer over the BLE core library (qv_ble_core). Device ids are BlueZ device paths
// without "/org/bluez/" (hci0/dev_AA_BB_CC_DD_EE_FF); an id of another form is refused before
// anything reaches the bus.

// Brings up the central adapter and its event listener (qv_ble_core), then points the
// data-received slot at `on_data_received` and installs `ble_write_value` as the frame writer.
asio::awaitable<restiva::Result<void>> initialize_central_adapter();

// Hands one notification of a device's notify characteristic to its frame parser.
void on_data_received(std::string device_id, std::vector<std::uint8_t> bytes);

// Connects the device, detects its model and stores model and name; reports Connecting, then
// Connected or Disconnected. Never fails: failures are logged.
asio::awaitable<void> connect_ble(std::string device_id);

// The model code from the advertised services (Sonnet, Vela, Nocturne in that order), else
// from the local name; none (with two warnings) when neither tells.
std::optional<std::uint8_t> detect_device_type(const std::string& device_id,
                                               const std::vector<qv_ble_core::bluez::Uuid>& services,
                                               const std::optional<std::string>& local_name);

// Reports Disconnecting and asks BlueZ to disconnect; failures are logged.
asio::awaitable<void> disconnect_ble(std::string device_id);

// Reads Battery Level once (or, where BlueZ's battery plugin hides the Battery Service, the
// device's org.bluez.Battery1 Percentage) and hands a level of at most 100 to the battery
// callback. Errors: "No central adapter", BlueZ's lookup or discovery error, "Battery
// characteristic not found" (neither is there).
asio::awaitable<restiva::Result<void>> read_device_battery(std::string device_id);

// Writes `bytes` to the device service's write characteristic in 514-byte chunks:
// without_response selects write-without-response ("command"), else write ("request").
// The frame writer behind `write_value`; failures are only logged.
asio::awaitable<void> ble_write_value(std::string device_id, std::vector<std::uint8_t> bytes, bool without_response);

// ==== end of Bluetooth link =======================================================================

}  // namespace restiva_sdk::ble
