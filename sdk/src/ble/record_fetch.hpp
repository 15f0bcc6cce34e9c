// The record fetch: the stored sleep records of a headband, asked for page by page after it
// lost contact, and the way of each fetched page into files, the database and the upload.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ble/exchange.hpp"
#include "model/device.hpp"
#include "proto/nocturne/messages.hpp"

namespace restiva_sdk::ble {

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

inline constexpr std::uint32_t RECORD_REPLY_TIMEOUT_MS = 2000;

// Fetches the stored records of `device_id`: asks for the list of record ids, logs it, then
// asks for each id in turn (remembering it under the request's msg_id), strictly one request
// at a time, each waiting at most `reply_timeout_ms`; no retry. Requests are framed for
// DEFAULT_DEVICE_TYPE. Ends at once with a warning while another run is active. Never fails:
// everything is logged under restiva_sdk::ble::lib.
asio::awaitable<void> fetch_sleep_records(std::string device_id,
                                          std::uint32_t reply_timeout_ms = RECORD_REPLY_TIMEOUT_MS);

// Stores the device's contact state (model::set_contact_state). A loss of contact, unless a fetch
// is running, (re)arms the process-wide 5000 ms delay after which the device's stored records
// are fetched.
void update_contact_state(const std::string& device_id, model::ContactState state);

// A fetched record page with the id it was requested under.
struct RecordPage {
  proto::nocturne::SleepRecord record;
  std::uint32_t page_id = 0;
};

// The page a reply to `msg_id` carries, when it is accepted: its begin_timestamp is not 0 and
// equals the id requested under `msg_id` (RECORD_ID_BY_MSG_ID, 0 when none) or the page has a
// next page. An empty serial number is filled in from the device's cached one. A page that is
// not accepted is logged ("Invalid record_id {}, ignore" or "Invalid record_id {}/{}, ignore").
std::optional<RecordPage> accept_record_page(const std::string& device_id, std::uint32_t msg_id,
                                             const proto::nocturne::SleepRecord& page);

// Saves an accepted page (model::save_record_pages) on the blocking pool, then schedules the
// upload of its record when the save asks for one. Never holds up the thread that reads the link.
asio::awaitable<void> save_page(RecordPage page);

}  // namespace restiva_sdk::ble
