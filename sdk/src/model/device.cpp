#include "model/device.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "model/sleep_record_ext.hpp"
#include "proto/nocturne/enums.hpp"
#include "proto/nocturne/json.hpp"
#include "proto/nocturne/msg_builder.hpp"
#include "foundation/log.hpp"

namespace restiva_sdk::model {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::model::device"};

using proto::nocturne::DEFAULT_DEVICE_TYPE;

// One per-device map behind its own lock (a reader-writer lock or a mutex).
template <class V, class Lock = std::shared_mutex>
class DeviceMap {
 public:
  std::optional<V> get(const std::string& id) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(id);
    return it == map_.end() ? std::nullopt : std::optional<V>(it->second);
  }
  void set(const std::string& id, V value) {
    std::unique_lock lock(mutex_);
    map_.insert_or_assign(id, std::move(value));
  }
  // Stores `value` unless the stored one (or `absent` when none) equals it; true when stored.
  bool replace_if_changed(const std::string& id, const V& value, const V& absent) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(id);
    if ((it == map_.end() ? absent : it->second) == value) return false;
    map_.insert_or_assign(id, value);
    return true;
  }

 private:
  mutable Lock mutex_;
  std::unordered_map<std::string, V> map_;
};

// A mutex that also serves shared_lock, for the maps the system guards with plain mutexes.
struct ExclusiveMutex : std::mutex {
  void lock_shared() { lock(); }
  void unlock_shared() { unlock(); }
};

struct DeviceStateCache {
  DeviceMap<std::uint8_t> device_types;
  DeviceMap<std::string> device_sns;
  DeviceMap<std::string> device_names;
  DeviceMap<std::string> mcu_fw_versions;
  DeviceMap<std::string> bt_fw_versions;
  DeviceMap<ContactState, ExclusiveMutex> contact_states;
  DeviceMap<std::uint8_t, ExclusiveMutex> device_orientations;
};

DeviceStateCache& cache() {
  static auto* c = new DeviceStateCache;
  return *c;
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

bool starts_with_upper(std::string_view text, std::string_view prefix) {
  return upper(text.substr(0, prefix.size())) == prefix;
}

void set_non_empty(DeviceMap<std::string>& map, const std::string& id, const std::string& text) {
  if (!text.empty()) map.set(id, text);
}

}  // namespace

std::string_view contact_state_name(ContactState state) {
  switch (state) {
    case ContactState::NoContact: return "NoContact";
    case ContactState::Contact: return "Contact";
    case ContactState::Unknown: break;
  }
  return "Unknown";
}

std::uint8_t get_device_type(const std::string& id) {
  return cache().device_types.get(id).value_or(DEFAULT_DEVICE_TYPE);
}

void set_device_type(const std::string& id, std::uint8_t model_code) {
  LOG.info("Setting device type for {}: {}", id, proto::nocturne::msg_type_name(model_code));
  cache().device_types.set(id, model_code);
}

std::optional<std::string> get_device_sn(const std::string& id) { return cache().device_sns.get(id); }

void set_device_sn(const std::string& id, const std::string& sn) {
  if (sn.empty()) return;
  if (starts_with_upper(sn, "TMX48E")) set_device_type(id, static_cast<std::uint8_t>(proto::nocturne::MsgType::Vela));
  cache().device_sns.set(id, sn);
}

std::optional<std::string> get_device_name(const std::string& id) { return cache().device_names.get(id); }
void set_device_name(const std::string& id, const std::string& name) { set_non_empty(cache().device_names, id, name); }

std::optional<std::string> get_mcu_fw_version(const std::string& id) { return cache().mcu_fw_versions.get(id); }
void set_mcu_fw_version(const std::string& id, const std::string& v) { set_non_empty(cache().mcu_fw_versions, id, v); }

std::optional<std::string> get_bt_fw_version(const std::string& id) { return cache().bt_fw_versions.get(id); }
void set_bt_fw_version(const std::string& id, const std::string& v) { set_non_empty(cache().bt_fw_versions, id, v); }

ContactState get_contact_state(const std::string& id) {
  return cache().contact_states.get(id).value_or(ContactState::Unknown);
}

bool set_contact_state(const std::string& id, ContactState state) {
  const bool lost = cache().contact_states.replace_if_changed(id, state, ContactState::Unknown) &&
                    state == ContactState::NoContact;
  if (lost) start_record_fetch(id);
  return lost;
}

std::optional<std::uint8_t> get_device_orientation(const std::string& id) { return cache().device_orientations.get(id); }
void set_device_orientation(const std::string& id, std::uint8_t o) { cache().device_orientations.set(id, o); }

bool device_supports_orientation(const std::string& id) {
  if (get_device_type(id) != static_cast<std::uint8_t>(proto::nocturne::MsgType::Nocturne)) return false;
  const auto sn = get_device_sn(id);
  return sn && !starts_with_upper(*sn, "TMX26G");
}

std::string get_device_short_name(const std::string& id) {
  constexpr std::string_view PREFIX = "Restiva-";
  if (const auto name = get_device_name(id)) {
    return name->starts_with(PREFIX) ? upper(std::string_view(*name).substr(PREFIX.size())) : *name;
  }
  return upper(std::string_view(id).substr(id.size() > 5 ? id.size() - 5 : 0));
}

// ==== Device commands =============================================================================

namespace {

using proto::nocturne::AppBt;
using proto::nocturne::AppMain;
using proto::nocturne::Frame;
using proto::nocturne::MainApp;

AppMain main_request() { return AppMain{.msg_id = proto::nocturne::next_msg_id()}; }
AppBt bt_request() { return AppBt{.msg_id = proto::nocturne::next_msg_id()}; }

// Writes a framed request without response; one that could not be framed is logged instead.
asio::awaitable<void> write_frame(const std::string& device_id, restiva::Result<Frame> frame) {
  if (!frame) {
    LOG.error("Request for {} not sent: {}", device_id, frame.error().message);
    co_return;
  }
  co_await ble::write_value(device_id, std::move(frame->bytes), true);
}

asio::awaitable<void> send_to_mcu(const std::string& device_id, const AppMain& request, std::uint8_t model_code) {
  co_await write_frame(device_id, proto::nocturne::app_to_mcu(request, model_code));
}

asio::awaitable<void> send_to_bt(const std::string& device_id, const AppBt& request, std::uint8_t model_code) {
  co_await write_frame(device_id, proto::nocturne::app_to_bt(request, model_code));
}

// A waiting read: the framed request written, its reply awaited and `extract`ed.
template <class T>
asio::awaitable<std::optional<T>> read_reply(std::string device_id, restiva::Result<Frame> frame,
                                             std::uint32_t timeout_ms, std::optional<T> (*extract)(const MainApp&)) {
  if (!frame) {
    LOG.error("Request for {} not sent: {}", device_id, frame.error().message);
    co_return std::nullopt;
  }
  co_return co_await ble::send_mcu_and_wait<T>(std::move(device_id), std::move(frame->bytes), frame->msg_id,
                                               timeout_ms, extract);
}

template <class T>
asio::awaitable<std::optional<T>> read_main(std::string device_id, const AppMain& request, std::uint32_t timeout_ms,
                                            std::optional<T> (*extract)(const MainApp&)) {
  auto frame = proto::nocturne::app_to_mcu(request, DEFAULT_DEVICE_TYPE);
  co_return co_await read_reply<T>(std::move(device_id), std::move(frame), timeout_ms, extract);
}

template <class T>
asio::awaitable<std::optional<T>> read_config(std::string device_id, std::uint32_t timeout_ms,
                                              std::optional<T> (*extract)(const MainApp&)) {
  auto frame = proto::nocturne::build_config_query_request();
  co_return co_await read_reply<T>(std::move(device_id), std::move(frame), timeout_ms, extract);
}

// 1 for on, 2 for off, 0 for not given.
std::uint32_t on_off_code(std::optional<bool> flag) { return flag ? (*flag ? 1 : 2) : 0; }

proto::nocturne::BoardConfig owner_board_config(const std::string& owner_id) {
  return {.actived_uid = owner_id, .actived_user_id = FIXED_ACTIVED_USER_ID};
}

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

asio::awaitable<void> pause_between_writes() {
  asio::steady_timer timer(co_await asio::this_coro::executor, PAUSE_BETWEEN_WRITES);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> connect_and_init(std::string device_id) {
  LOG.info("Connecting to device: {}", device_id);
  co_await ble::connect_ble(device_id);
  LOG.info("Connected successfully");
  const std::uint8_t model_code = get_device_type(device_id);
  AppMain board_and_contact = main_request();
  board_and_contact.board_cfg = proto::nocturne::BoardConfig{.get_info = true};
  board_and_contact.ir_cfg = proto::nocturne::IrConfig{.get_contact_state = true};
  co_await send_to_mcu(device_id, board_and_contact, model_code);
  AppMain contact = main_request();
  contact.ir_cfg = proto::nocturne::IrConfig{.get_contact_state = true};
  co_await send_to_mcu(device_id, contact, model_code);
}

asio::awaitable<void> set_owner_id(std::string device_id, std::string owner_id) {
  LOG.info("Setting owner for device {}: {}", device_id, owner_id);
  const std::uint8_t model_code = get_device_type(device_id);
  AppMain to_mcu = main_request();
  to_mcu.board_cfg = owner_board_config(owner_id);
  co_await send_to_mcu(device_id, to_mcu, model_code);
  co_await pause_between_writes();
  AppBt to_bt = bt_request();
  to_bt.board_cfg = owner_board_config(owner_id);
  co_await send_to_bt(device_id, to_bt, model_code);
}

asio::awaitable<void> setup_device(std::string device_id, std::string owner_id) {
  co_await connect_and_init(device_id);
  co_await set_owner_id(device_id, std::move(owner_id));
  co_await query_device_config(device_id);
  LOG.info("Device setup completed for {}", device_id);
}

asio::awaitable<void> query_mcu_board_info(std::string device_id) {
  const std::uint8_t model_code = get_device_type(device_id);
  AppMain request = main_request();
  request.board_cfg = proto::nocturne::BoardConfig{.get_info = true};
  co_await send_to_mcu(device_id, request, model_code);
}

asio::awaitable<void> query_led_always_on(std::string device_id) {
  const std::uint8_t model_code = get_device_type(device_id);
  AppMain request = main_request();
  request.led_cfg = proto::nocturne::LedConfig{.get_config = true};
  co_await send_to_mcu(device_id, request, model_code);
}

asio::awaitable<void> query_sleep_solution_cfg(std::string device_id) {
  const std::uint8_t model_code = get_device_type(device_id);
  AppMain request = main_request();
  request.sleep_cfg = proto::nocturne::SleepConfig{.get_solution = true};
  co_await send_to_mcu(device_id, request, model_code);
}

asio::awaitable<void> query_contact_state(std::string device_id) {
  const std::uint8_t model_code = get_device_type(device_id);
  AppMain request = main_request();
  request.ir_cfg = proto::nocturne::IrConfig{.get_contact_state = true};
  co_await send_to_mcu(device_id, request, model_code);
}

asio::awaitable<void> query_bt_board_info(std::string device_id) {
  const std::uint8_t model_code = get_device_type(device_id);
  AppBt request = bt_request();
  request.board_cfg = proto::nocturne::BoardConfig{.get_info = true};
  request.sync_time = unix_seconds_now();
  co_await send_to_bt(device_id, request, model_code);
}

asio::awaitable<void> query_device_config(std::string device_id) {
  LOG.info("Querying device configuration for {}", device_id);
  co_await query_mcu_board_info(device_id);
  co_await pause_between_writes();
  co_await query_led_always_on(device_id);
  co_await pause_between_writes();
  co_await query_sleep_solution_cfg(device_id);
}

std::optional<std::string> extract_owner_id(const MainApp& reply) {
  if (!reply.board_cfg_resp || reply.board_cfg_resp->actived_uid.empty()) return std::nullopt;
  return reply.board_cfg_resp->actived_uid;
}

std::optional<ContactState> extract_contact_state(const MainApp& reply) {
  if (!reply.ir_data) return std::nullopt;
  return reply.ir_data->lead_on ? ContactState::Contact : ContactState::NoContact;
}

std::optional<bool> extract_led_always_on(const MainApp& reply) {
  if (!reply.led_cfg_resp) return std::nullopt;
  return reply.led_cfg_resp->led_on;
}

std::optional<std::uint32_t> extract_music_duration(const MainApp& reply) {
  if (!reply.sleep_cfg_resp || !reply.sleep_cfg_resp->music_solution) return std::nullopt;
  return reply.sleep_cfg_resp->music_solution->music_time;
}

std::optional<proto::nocturne::CesSolution> extract_ces_solution(const MainApp& reply) {
  if (!reply.sleep_cfg_resp) return std::nullopt;
  return reply.sleep_cfg_resp->ces_solution;
}

std::optional<proto::nocturne::HeatSolution> extract_heat_solution(const MainApp& reply) {
  if (!reply.sleep_cfg_resp) return std::nullopt;
  return reply.sleep_cfg_resp->heat_solution;
}

asio::awaitable<std::string> read_owner_id(std::string device_id, std::uint32_t timeout_ms) {
  AppMain request = main_request();
  request.board_cfg = proto::nocturne::BoardConfig{.get_info = true};
  auto owner = co_await read_main<std::string>(std::move(device_id), request, timeout_ms, &extract_owner_id);
  co_return owner.value_or("");
}

asio::awaitable<ContactState> read_contact_state(std::string device_id, std::uint32_t timeout_ms) {
  AppMain request = main_request();
  request.ir_cfg = proto::nocturne::IrConfig{.get_contact_state = true};
  auto state = co_await read_main<ContactState>(std::move(device_id), request, timeout_ms, &extract_contact_state);
  co_return state.value_or(ContactState::Unknown);
}

asio::awaitable<bool> read_led_always_on(std::string device_id, std::uint32_t timeout_ms) {
  AppMain request = main_request();
  request.led_cfg = proto::nocturne::LedConfig{.get_config = true};
  auto on = co_await read_main<bool>(std::move(device_id), request, timeout_ms, &extract_led_always_on);
  co_return on.value_or(true);
}

asio::awaitable<std::uint32_t> read_music_duration(std::string device_id, std::uint32_t timeout_ms) {
  auto duration = co_await read_config<std::uint32_t>(std::move(device_id), timeout_ms, &extract_music_duration);
  co_return duration.value_or(0);
}

asio::awaitable<restiva::Result<std::string>> read_ces_solution_json(std::string device_id, std::uint32_t timeout_ms) {
  auto solution =
      co_await read_config<proto::nocturne::CesSolution>(std::move(device_id), timeout_ms, &extract_ces_solution);
  co_return solution ? proto::nocturne::ces_solution_to_json(*solution) : std::string("null");
}

asio::awaitable<restiva::Result<std::string>> read_heat_solution_json(std::string device_id, std::uint32_t timeout_ms) {
  auto solution =
      co_await read_config<proto::nocturne::HeatSolution>(std::move(device_id), timeout_ms, &extract_heat_solution);
  co_return solution ? proto::nocturne::heat_solution_to_json(*solution) : std::string("null");
}

asio::awaitable<void> set_led_always_on(std::string device_id, bool enabled) {
  AppMain request = main_request();
  request.led_cfg = proto::nocturne::LedConfig{.enable_led = enabled};
  co_await send_to_mcu(device_id, request, DEFAULT_DEVICE_TYPE);
}

asio::awaitable<void> set_subscribe_sleep_data(std::string device_id, bool subscription) {
  AppMain request = main_request();
  request.sleep_cfg = proto::nocturne::SleepConfig{.subscription = subscription, .subscription_data = on_off_code(subscription)};
  co_await send_to_mcu(device_id, request, DEFAULT_DEVICE_TYPE);
}

asio::awaitable<void> set_ces_solution(std::string device_id, std::uint32_t ces_time,
                                       std::optional<std::uint32_t> solution_id, std::optional<std::uint32_t> period,
                                       std::optional<std::uint32_t> default_level) {
  AppMain request = main_request();
  request.sleep_cfg = proto::nocturne::SleepConfig{
      .ces_solution = proto::nocturne::CesSolution{.ces_time = ces_time,
                                                   .default_gear = default_level.value_or(0),
                                                   .period = period.value_or(0)},
      .solution_id = solution_id.value_or(0)};
  co_await send_to_mcu(device_id, request, DEFAULT_DEVICE_TYPE);
}

asio::awaitable<void> set_heat_options(std::string device_id, std::uint32_t level, std::uint32_t duration,
                                       std::optional<bool> auto_on) {
  AppMain request = main_request();
  request.sleep_cfg = proto::nocturne::SleepConfig{.heat_solution = proto::nocturne::HeatSolution{
                                                       .value = level, .duration = duration, .auto_on = on_off_code(auto_on)}};
  co_await send_to_mcu(device_id, request, DEFAULT_DEVICE_TYPE);
}

asio::awaitable<void> set_music_duration(std::string device_id, std::uint32_t play_time) {
  const proto::nocturne::MusicSolution solution{.music_time = play_time};
  AppMain to_mcu = main_request();
  to_mcu.sleep_cfg = proto::nocturne::SleepConfig{.music_solution = solution};
  co_await send_to_mcu(device_id, to_mcu, DEFAULT_DEVICE_TYPE);
  AppBt to_bt = bt_request();
  to_bt.music_solution = solution;
  co_await send_to_bt(device_id, to_bt, DEFAULT_DEVICE_TYPE);
}

asio::awaitable<void> subscribe_eeg(std::string device_id, std::uint32_t notch_filter) {
  LOG.info("Subscribing to EEG data for device {}", device_id);
  co_await write_frame(device_id, proto::nocturne::build_start_eeg_request(notch_filter, get_device_type(device_id)));
}

asio::awaitable<void> unsubscribe_eeg(std::string device_id) {
  LOG.info("Unsubscribing from EEG data for device {}", device_id);
  co_await write_frame(device_id, proto::nocturne::build_stop_eeg_request(get_device_type(device_id)));
}

}  // namespace restiva_sdk::model
