/*
 * Turns headband commands into framed requests and writes them over BLE to the main controller or
 * the radio module. A plain command is numbered and framed by mcu_frame or bt_frame and ends in
 * write_frame, which does not wait for the headband's answer. The read_ functions instead hand
 * their frame to send_mcu_and_wait with an extractor for the wanted part of the reply, and return
 * a fixed default when there is none. Several commands frame for the cached model code, while
 * read_main and many setters use DEFAULT_DEVICE_TYPE. Multi-step commands depend on their order,
 * and some put pause_between_writes between their writes.
 */
#include "ble/commands.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/lib.hpp"
#include "foundation/log.hpp"
#include "proto/nocturne/enums.hpp"
#include "proto/nocturne/json.hpp"
#include "proto/requests.hpp"

namespace restiva_sdk::ble {
namespace {

// Messages appear under this target name, which differs from the namespace of the code, so a log
// filter has to use the name given here.
constinit restiva::log::Target LOG{"restiva_sdk::model::device"};

using proto::nocturne::DEFAULT_DEVICE_TYPE;

using proto::Frame;
using proto::nocturne::AppBt;
using proto::nocturne::AppMain;
using proto::nocturne::BoardConfig;
using proto::nocturne::IrConfig;
using proto::nocturne::LedConfig;
using proto::nocturne::MainApp;
using proto::nocturne::SleepConfig;

// `request` under a fresh msg_id, framed for the main controller of a `model_code` headband;
// bt_frame does the same for the radio module.
restiva::Result<Frame> mcu_frame(AppMain request, std::uint8_t model_code) {
  // The request is the callee's own copy, so the caller's const object stays unchanged and a
  // msg_id it had set would be overwritten.
  request.msg_id = proto::next_msg_id();
  return proto::app_to_mcu(request, model_code);
}

restiva::Result<Frame> bt_frame(AppBt request, std::uint8_t model_code) {
  request.msg_id = proto::next_msg_id();
  return proto::app_to_bt(request, model_code);
}

// Writes a framed request without response; one that could not be framed is logged instead,
// and false is returned.
asio::awaitable<bool> write_frame(const std::string& device_id, restiva::Result<Frame> frame) {
  // device_id is a reference held across a suspension, so the caller's string must outlive this
  // coroutine. The callers here ensure that by awaiting it at once while their own frame holds the
  // string.
  if (!frame) {
    LOG.error("Request for {} not sent: {}", device_id, frame.error().message);
    co_return false;
  }
  // True below means only that the write was issued after successful framing; it says nothing
  // about whether the headband acted on the request.
  co_await write_value(device_id, std::move(frame->bytes), true);
  co_return true;
}

// A request to the main controller (send_bt: to the radio module), numbered when the coroutine
// runs, right before it is framed and written. Callers that build the request in the call
// itself make a plain call, not a co_await: g++ 12 destroys a braced temporary twice when it is
// an operand of co_await.
asio::awaitable<void> send_mcu(std::string device_id, AppMain request, std::uint8_t model_code) {
  // The bool is dropped, so a framing failure ends as a log line and the awaiting command carries
  // on normally. A sequence that must stop on failure has to call write_frame itself, as
  // set_owner_id does.
  co_await write_frame(device_id, mcu_frame(std::move(request), model_code));
}

asio::awaitable<void> send_bt(std::string device_id, AppBt request, std::uint8_t model_code) {
  co_await write_frame(device_id, bt_frame(std::move(request), model_code));
}

// A query to the main controller, framed for the cached model.
asio::awaitable<void> query_mcu(std::string device_id, AppMain request) {
  // Looked up in its own statement because the next one moves device_id away. Inside that call the
  // order of argument evaluation is not fixed, and the lookup could see an emptied string.
  const std::uint8_t model_code = model::get_device_type(device_id);
  co_await send_mcu(std::move(device_id), std::move(request), model_code);
}

// Waiting reads: the framed request written, its reply awaited and `extract`ed.
template <class T>
asio::awaitable<std::optional<T>> read_main(std::string device_id, AppMain request, std::uint32_t timeout_ms,
                                            std::optional<T> (*extract)(const MainApp&)) {
  // The Result is passed on unchecked, so unlike in write_frame a framing failure is left to
  // send_mcu_and_wait.
  auto frame = mcu_frame(std::move(request), DEFAULT_DEVICE_TYPE);
  co_return co_await send_mcu_and_wait<T>(std::move(device_id), std::move(frame), timeout_ms, extract);
}

template <class T>
asio::awaitable<std::optional<T>> read_config(std::string device_id, std::uint32_t timeout_ms,
                                              std::optional<T> (*extract)(const MainApp&)) {
  // The config readers all send this same query and differ only in the extractor, so reading two
  // settings costs two exchanges.
  auto frame = proto::build_config_query_request();
  co_return co_await send_mcu_and_wait<T>(std::move(device_id), std::move(frame), timeout_ms, extract);
}

// Reply extractors of the waiting reads: the wanted part of a MainApp reply, or nothing.

std::optional<std::string> extract_owner_id(const MainApp& reply) {  // a non-empty actived_uid
  // An empty uid counts as no owner, so read_owner_id returns an empty string both for a headband
  // without an owner and for a missing reply.
  if (!reply.board_cfg_resp || reply.board_cfg_resp->actived_uid.empty()) return std::nullopt;
  return reply.board_cfg_resp->actived_uid;
}

std::optional<model::ContactState> extract_contact_state(const MainApp& reply) {
  if (!reply.ir_data) return std::nullopt;
  return model::contact_state_of(*reply.ir_data);
}

std::optional<bool> extract_led_always_on(const MainApp& reply) {
  if (!reply.led_cfg_resp) return std::nullopt;
  return reply.led_cfg_resp->led_on;
}

std::optional<std::uint32_t> extract_music_duration(const MainApp& reply) {
  // Both levels are tested before the access: a sleep config reply may come without a music
  // solution.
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

// 1 for on, 2 for off, 0 for not given.
std::uint32_t on_off_code(std::optional<bool> flag) { return flag ? (*flag ? 1 : 2) : 0; }

// Shared by both requests of set_owner_id so that the two modules get identical records. The user
// id is a constant and does not depend on owner_id.
proto::nocturne::BoardConfig owner_board_config(const std::string& owner_id) {
  return {.actived_uid = owner_id, .actived_user_id = FIXED_ACTIVED_USER_ID};
}

// Waits PAUSE_BETWEEN_WRITES on the runtime's timer.
asio::awaitable<void> pause_between_writes() {
  // The timer lives in the coroutine frame, so it survives the suspension; waiting suspends this
  // coroutine and does not block the executor's thread.
  asio::steady_timer timer(co_await asio::this_coro::executor, PAUSE_BETWEEN_WRITES);
  co_await timer.async_wait(asio::use_awaitable);
}

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0. Cast directly, -5 would
  // wrap to 18446744073709551611.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

asio::awaitable<void> connect_and_init(std::string device_id) {
  LOG.info("Connecting to device: {}", device_id);
  co_await connect_ble(device_id);
  LOG.info("Connected successfully");
  // Looked up once after the connection is made and used for both writes, so they are framed for
  // the same model.
  const std::uint8_t model_code = model::get_device_type(device_id);
  const AppMain board_and_contact{.board_cfg = BoardConfig{.get_info = true},
                                  .ir_cfg = IrConfig{.get_contact_state = true}};
  // One message carries both sub-requests, board info and contact state; the contact state is then
  // requested again on its own. Neither reply is awaited here.
  co_await send_mcu(device_id, board_and_contact, model_code);
  const AppMain contact{.ir_cfg = IrConfig{.get_contact_state = true}};
  co_await send_mcu(device_id, contact, model_code);
}

// Writes the owner to the main controller first, then to the radio module after a pause.
// Completion does not prove that the owner was stored; read_owner_id asks the main controller for
// it.
asio::awaitable<void> set_owner_id(std::string device_id, std::string owner_id) {
  LOG.info("Setting owner for device {}: {}", device_id, owner_id);
  const std::uint8_t model_code = model::get_device_type(device_id);
  const AppMain to_mcu{.board_cfg = owner_board_config(owner_id)};
  // The radio module's request carries the same owner record: when this one cannot be framed
  // (an owner too long for a frame), neither can that one.
  if (!co_await write_frame(device_id, mcu_frame(to_mcu, model_code))) co_return;
  co_await pause_between_writes();
  const AppBt to_bt{.board_cfg = owner_board_config(owner_id)};
  co_await send_bt(device_id, to_bt, model_code);
}

// The connection must come first, since the later steps only write. device_id is copied into each
// step because the next one still needs it, while owner_id is moved at its single use.
asio::awaitable<void> setup_device(std::string device_id, std::string owner_id) {
  co_await connect_and_init(device_id);
  co_await set_owner_id(device_id, std::move(owner_id));
  co_await query_device_config(device_id);
  LOG.info("Device setup completed for {}", device_id);
}

asio::awaitable<void> query_mcu_board_info(std::string device_id) {
  // This function is not a coroutine: it returns query_mcu's awaitable, whose frame owns the moved
  // id and request, so nothing refers to these parameters after the return. Nothing is sent until
  // the caller awaits it. The next three queries work the same way.
  return query_mcu(std::move(device_id), {.board_cfg = BoardConfig{.get_info = true}});
}

asio::awaitable<void> query_led_always_on(std::string device_id) {
  return query_mcu(std::move(device_id), {.led_cfg = LedConfig{.get_config = true}});
}

asio::awaitable<void> query_sleep_solution_cfg(std::string device_id) {
  return query_mcu(std::move(device_id), {.sleep_cfg = SleepConfig{.get_solution = true}});
}

asio::awaitable<void> query_contact_state(std::string device_id) {
  return query_mcu(std::move(device_id), {.ir_cfg = IrConfig{.get_contact_state = true}});
}

asio::awaitable<void> query_bt_board_info(std::string device_id) {
  const std::uint8_t model_code = model::get_device_type(device_id);
  // The clock is read when the coroutine runs, not when it is created, so sync_time is taken
  // shortly before the write.
  const AppBt request{.board_cfg = BoardConfig{.get_info = true}, .sync_time = unix_seconds_now()};
  co_await send_bt(device_id, request, model_code);
}

// Sends three queries with a pause between neighbours but none after the last, so a caller that
// writes again straight away gets no spacing from here.
asio::awaitable<void> query_device_config(std::string device_id) {
  LOG.info("Querying device configuration for {}", device_id);
  co_await query_mcu_board_info(device_id);
  co_await pause_between_writes();
  co_await query_led_always_on(device_id);
  co_await pause_between_writes();
  co_await query_sleep_solution_cfg(device_id);
}

asio::awaitable<std::string> read_owner_id(std::string device_id, std::uint32_t timeout_ms) {
  const AppMain request{.board_cfg = BoardConfig{.get_info = true}};
  auto owner = co_await read_main<std::string>(std::move(device_id), request, timeout_ms, &extract_owner_id);
  co_return owner.value_or("");
}

asio::awaitable<model::ContactState> read_contact_state(std::string device_id, std::uint32_t timeout_ms) {
  const AppMain request{.ir_cfg = IrConfig{.get_contact_state = true}};
  auto state = co_await read_main<model::ContactState>(std::move(device_id), request, timeout_ms, &extract_contact_state);
  // Unknown also stands for a missing reply, so callers cannot tell the two apart.
  co_return state.value_or(model::ContactState::Unknown);
}

asio::awaitable<bool> read_led_always_on(std::string device_id, std::uint32_t timeout_ms) {
  const AppMain request{.led_cfg = LedConfig{.get_config = true}};
  auto on = co_await read_main<bool>(std::move(device_id), request, timeout_ms, &extract_led_always_on);
  // Without a usable reply the light is reported as always on, the same result as a real "on";
  // only false is certain to come from the headband.
  co_return on.value_or(true);
}

asio::awaitable<std::uint32_t> read_music_duration(std::string device_id, std::uint32_t timeout_ms) {
  auto duration = co_await read_config<std::uint32_t>(std::move(device_id), timeout_ms, &extract_music_duration);
  // 0 means either a reported duration of 0 or no music solution in the reply.
  co_return duration.value_or(0);
}

asio::awaitable<restiva::Result<std::string>> read_ces_solution_json(std::string device_id, std::uint32_t timeout_ms) {
  auto solution =
      co_await read_config<proto::nocturne::CesSolution>(std::move(device_id), timeout_ms, &extract_ces_solution);
  // A missing solution becomes the JSON literal null rather than an empty string, which would not
  // parse as JSON.
  co_return solution ? proto::nocturne::ces_solution_to_json(*solution) : std::string("null");
}

asio::awaitable<restiva::Result<std::string>> read_heat_solution_json(std::string device_id, std::uint32_t timeout_ms) {
  auto solution =
      co_await read_config<proto::nocturne::HeatSolution>(std::move(device_id), timeout_ms, &extract_heat_solution);
  co_return solution ? proto::nocturne::heat_solution_to_json(*solution) : std::string("null");
}

asio::awaitable<void> set_led_always_on(std::string device_id, bool enabled) {
  return send_mcu(std::move(device_id), {.led_cfg = LedConfig{.enable_led = enabled}}, DEFAULT_DEVICE_TYPE);
}

asio::awaitable<void> set_subscribe_sleep_data(std::string device_id, bool subscription) {
  // The choice is sent twice, as a flag and as a code: true gives 1 and false gives 2. The code is
  // never 0 here, because a plain bool always fills the optional.
  const SleepConfig config{.subscription = subscription, .subscription_data = on_off_code(subscription)};
  return send_mcu(std::move(device_id), {.sleep_cfg = config}, DEFAULT_DEVICE_TYPE);
}

asio::awaitable<void> set_ces_solution(std::string device_id, std::uint32_t ces_time,
                                       std::optional<std::uint32_t> solution_id, std::optional<std::uint32_t> period,
                                       std::optional<std::uint32_t> default_level) {
  // Omitted options are sent as 0, so an omitted period and an explicit 0 produce the same
  // request. With ces_time 1200 and nothing else given, default_gear, period and solution_id are
  // all 0.
  const proto::nocturne::CesSolution solution{
      .ces_time = ces_time, .default_gear = default_level.value_or(0), .period = period.value_or(0)};
  const SleepConfig config{.ces_solution = solution, .solution_id = solution_id.value_or(0)};
  return send_mcu(std::move(device_id), {.sleep_cfg = config}, DEFAULT_DEVICE_TYPE);
}

asio::awaitable<void> set_heat_options(std::string device_id, std::uint32_t level, std::uint32_t duration,
                                       std::optional<bool> auto_on) {
  // auto_on keeps three cases apart: not given is sent as 0, true as 1 and false as 2.
  const proto::nocturne::HeatSolution solution{.value = level, .duration = duration, .auto_on = on_off_code(auto_on)};
  return send_mcu(std::move(device_id), {.sleep_cfg = SleepConfig{.heat_solution = solution}}, DEFAULT_DEVICE_TYPE);
}

asio::awaitable<void> set_music_duration(std::string device_id, std::uint32_t play_time) {
  const proto::nocturne::MusicSolution solution{.music_time = play_time};
  const AppMain to_mcu{.sleep_cfg = SleepConfig{.music_solution = solution}};
  // The same solution goes to both modules, main controller first. Unlike in set_owner_id, a
  // framing failure here does not stop the second request.
  co_await send_mcu(device_id, to_mcu, DEFAULT_DEVICE_TYPE);
  const AppBt to_bt{.music_solution = solution};
  co_await send_bt(device_id, to_bt, DEFAULT_DEVICE_TYPE);
}

asio::awaitable<void> subscribe_eeg(std::string device_id, std::uint32_t notch_filter) {
  LOG.info("Subscribing to EEG data for device {}", device_id);
  // The builder already returns a finished frame, so it goes straight to write_frame, past
  // mcu_frame, and a framing error is logged there.
  co_await write_frame(device_id, proto::build_start_eeg_request(notch_filter, model::get_device_type(device_id)));
}

asio::awaitable<void> unsubscribe_eeg(std::string device_id) {
  LOG.info("Unsubscribing from EEG data for device {}", device_id);
  // Stopping needs no filter setting, but the frame still depends on the model code, which is
  // looked up afresh.
  co_await write_frame(device_id, proto::build_stop_eeg_request(model::get_device_type(device_id)));
}

}  // namespace restiva_sdk::ble
