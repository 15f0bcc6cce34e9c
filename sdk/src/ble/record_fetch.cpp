/*
 * Pulls stored sleep records off a headband and passes their pages on to storage. A change to
 * NoContact arms a delayed fetch, which asks for the list of record ids and then requests each id
 * in turn. The pages don't come back through the fetch coroutine: the frame dispatch sees the
 * replies, accept_record_page matches a page to the id remembered under its msg_id, and save_page
 * stores it. The two paths share just the msg_id map and the in-progress flag, so an id has to be
 * remembered before its request is written.
 */
#include "ble/record_fetch.hpp"

#include <mutex>
#include <variant>
#include <unordered_map>

#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
#include "model/device.hpp"
#include "model/sleep_record_ext.hpp"
#include "proto/nocturne/enums.hpp"
#include "proto/requests.hpp"
#include "upload/oss.hpp"
#include "utils/delay.hpp"

namespace restiva_sdk::ble {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::ble::lib"};
constinit restiva::log::Target PARSER_LOG{"restiva_sdk::proto::msg_parser"};
constinit restiva::log::Target RECORD_LOG{"restiva_sdk::model::sleep_record_ext"};

using proto::nocturne::DEFAULT_DEVICE_TYPE;

struct RecordIdsByMsgId {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::uint32_t> ids;
};

// Allocated once and never freed, so a task still running while static objects are destroyed at
// exit can use the map.
RecordIdsByMsgId& record_ids_by_msg_id() {
  static auto* map = new RecordIdsByMsgId;
  return *map;
}

}  // namespace

void remember_record_request(std::uint32_t msg_id, std::uint32_t record_id) {
  auto& map = record_ids_by_msg_id();
  std::lock_guard lock(map.mutex);
  map.ids.insert_or_assign(msg_id, record_id);
}

std::uint32_t record_id_for_msg_id(std::uint32_t msg_id) {
  auto& map = record_ids_by_msg_id();
  std::lock_guard lock(map.mutex);
  const auto it = map.ids.find(msg_id);
  return it == map.ids.end() ? 0 : it->second;
}

std::atomic<bool>& FETCH_IN_PROGRESS() {
  static auto* flag = new std::atomic<bool>(false);
  return *flag;
}

namespace {

// The extractor of the record-id list request: a copy of `sleep_cfg_resp.record_ids`, or
// nothing when the reply has no `sleep_cfg_resp`.
std::optional<std::vector<std::uint32_t>> extract_record_ids(const proto::nocturne::MainApp& reply) {
  if (!reply.sleep_cfg_resp) return std::nullopt;
  return reply.sleep_cfg_resp->record_ids;
}

// The extractor of a per-id request: nothing (the page in the reply goes its own way, through
// the frame dispatch).
std::optional<std::monostate> extract_nothing(const proto::nocturne::MainApp&) { return std::nullopt; }

// The fresh msg_id ties a request to its answer twice: the reply waiter is registered under it,
// and so is the remembered record id.
proto::nocturne::AppMain sleep_config_request(proto::nocturne::SleepConfig config) {
  proto::nocturne::AppMain request;
  request.msg_id = proto::next_msg_id();
  request.sleep_cfg = std::move(config);
  return request;
}

}  // namespace

asio::awaitable<void> fetch_sleep_records(std::string device_id, std::uint32_t reply_timeout_ms) {
  // Lives in the coroutine frame, so the flag stays set across the suspensions below. The flag is
  // taken when the task first runs, not when the function is called.
  FetchInProgressGuard guard;
  if (!guard.armed()) {
    LOG.warn("fetch_sleep_records: already fetching records, please wait");
    co_return;
  }
  const auto list_request = sleep_config_request({.get_record_ids = true});
  const auto listed = co_await send_mcu_and_wait<std::vector<std::uint32_t>>(
      device_id, proto::app_to_mcu(list_request, DEFAULT_DEVICE_TYPE), reply_timeout_ms, &extract_record_ids);
  // A timeout, a request that could not be framed and a reply without sleep_cfg_resp all end up as
  // an empty list, so the loop below asks for nothing.
  const auto ids = listed.value_or(std::vector<std::uint32_t>{});
  LOG.info("Sleep record IDs: [{}]", fmt::join(ids, ", "));
  for (const std::uint32_t id : ids) {
    const auto request = sleep_config_request({.get_record_id = id});
    remember_record_request(request.msg_id, id);  // before the write: the reply's page finds it
    // The result is dropped, so an id that gets no reply doesn't stop the ones after it. With
    // three ids and the default 2000 ms, the four waits add up to at most 8 seconds.
    co_await send_mcu_and_wait<std::monostate>(device_id, proto::app_to_mcu(request, DEFAULT_DEVICE_TYPE),
                                               reply_timeout_ms, &extract_nothing);
  }
  // Disarming clears the flag once; the destructor then does nothing and can't clear a flag that a
  // newer run has set.
  guard.disarm();
}

namespace {

// Gives the delay a one-argument function to call: a pointer to fetch_sleep_records would not
// carry its default timeout.
asio::awaitable<void> fetch_records(std::string device_id) { co_await fetch_sleep_records(std::move(device_id)); }

// Unless a fetch is running, (re)arms the delay in front of the fetch of `device_id`'s records.
void start_record_fetch(const std::string& device_id) {
  // Just an early exit. A fetch that starts after this check is still caught by the guard in
  // fetch_sleep_records.
  if (FETCH_IN_PROGRESS().load()) {
    RECORD_LOG.debug("fetch_sleep_records: already running");
    return;
  }
  qv_ble_core::spawn_task(
      utils::schedule_delayed(utils::FETCH_DELAY_SLOT(), utils::FETCH_DELAY_MS, device_id, &fetch_records));
}

}  // namespace

void update_contact_state(const std::string& device_id, model::ContactState state) {
  if (model::set_contact_state(device_id, state)) start_record_fetch(device_id);
}

std::optional<RecordPage> accept_record_page(const std::string& device_id, std::uint32_t msg_id,
                                             const proto::nocturne::SleepRecord& page) {
  const std::uint32_t record_id = record_id_for_msg_id(msg_id);
  const std::uint32_t begin = page.begin_timestamp;
  // For requested id 700, begin 700 passes, begin 500 passes only with a next page, and begin 0
  // never does.
  if (begin == 0 || (begin != record_id && !page.has_next_page)) {
    // Equality here means both are 0, since a nonzero begin equal to the id was accepted above.
    if (record_id == begin) {
      PARSER_LOG.info("Invalid record_id {}, ignore", record_id);
    } else {
      PARSER_LOG.info("Invalid record_id {}/{}, ignore", record_id, begin);
    }
    return std::nullopt;
  }
  // Copies the page, as the serial number may be filled in. The page keeps the requested id, which
  // is 0 if a page with a next page arrives under an unremembered msg_id.
  RecordPage accepted{page, record_id};
  if (accepted.record.sn.empty()) {
    if (auto sn = model::get_device_sn(device_id)) accepted.record.sn = std::move(*sn);
  }
  return accepted;
}

asio::awaitable<void> save_page(RecordPage page) {
  // Mutable, so that the job can move the record out of its captured page. Scheduling the upload
  // inside the job puts it after the save.
  auto save = [page = std::move(page)]() mutable {
    if (auto record_id = model::save_record_pages(std::move(page.record), page.page_id)) {
      upload::schedule_record_upload(*record_id);
    }
  };
  (void)co_await qv_ble_core::spawn_blocking_task(std::move(save));
}

}  // namespace restiva_sdk::ble
