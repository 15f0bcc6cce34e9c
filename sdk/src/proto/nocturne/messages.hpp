// The device protocol's message schema: 21 enumerations and 70 proto3 messages, each declared
// once below as an X-macro list from which both the struct and its field descriptor table
// (messages.cpp) are generated, plus their decode and encode operations.
//
// Field entries read X(tag, name, kind, argument); the kinds are those of wire.hpp, the
// argument names the nested message (MSG, REP_MSG) or the enumeration (ENUM, REP_ENUM).
// Members appear in tag order. Singular scalars have implicit presence (default = absent),
// singular messages are std::optional, repeated fields std::vector in arrival order.
// Enumeration fields hold the plain int32_t that arrived, named or not.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/nocturne/wire.hpp"

// ---- Enumerations: V(name, value) for named values, U(name, 0) for the unnamed 0 -----------

#define RESTIVA_PB_ENUMS(E)                                                                       \
  E(MusicConfigError) E(AfeConfigError) E(ImuConfigError) E(SleepConfigError) E(DeviceEventError) \
  E(LeadOffStatus) E(SleepStateType) E(BodyPosture) E(HeadRotation) E(DeviceEventType)            \
  E(DeviceEventCode) E(RecordEventType) E(MusicPlayMode) E(LedConfigResult) E(AtCommandType)      \
  E(WorkModeType) E(OtaState) E(ChipType) E(OtaCommand) E(OtaProgressState) E(MockType)

// UNSET becomes a C++ constant but gets no entry in the name table, so
// value_name(MusicConfigError::UNSET) returns nothing. The same goes for each U entry below.
#define RESTIVA_PB_VALUES_MusicConfigError(V, U) U(UNSET, 0) V(ERROR, 1)
#define RESTIVA_PB_VALUES_AfeConfigError(V, U) U(UNSET, 0) V(UNKNOWN, 1) V(AFE_CONFIG_ERR, 2)
// The one enumeration here that names its 0, so its table starts at 0 and has four entries. Its
// field, ImuConfigResp.errors, is repeated, and a 0 inside a list is a real element, not an absent
// value.
#define RESTIVA_PB_VALUES_ImuConfigError(V, U) V(NONE, 0) V(UNKNOWN, 1) V(ACC_CONFIG_ERR, 2) V(GYRO_CONFIG_ERR, 3)
// Numbers don't carry over between the error enumerations: BUSY is 3 here and 2 in
// DeviceEventError. The fields are plain integers, so nothing stops a comparison against the wrong
// enumeration.
#define RESTIVA_PB_VALUES_SleepConfigError(V, U) U(UNSET, 0) V(UNKNOWN, 1) V(EMPTY, 2) V(BUSY, 3)
#define RESTIVA_PB_VALUES_DeviceEventError(V, U) U(UNSET, 0) V(UNKNOWN, 1) V(BUSY, 2)
#define RESTIVA_PB_VALUES_LeadOffStatus(V, U) U(UNSET, 0) V(CONNECTED, 1) V(DISCONNECTED, 2)
// The jump from 5 to 9 leaves 6, 7 and 8 without names. The table still spans 1 to 9, nine slots
// with three of them empty.
#define RESTIVA_PB_VALUES_SleepStateType(V, U)                                              \
  U(UNSET, 0) V(SLEEP_WAKE, 1) V(SLEEP_LIGHT, 2) V(SLEEP_DEEP, 3) V(SLEEP_REM, 4) \
  V(SLEEP_EEG_OFF, 5) V(SLEEP_STAGE_UNKNOWN, 9)
// Shared by the stored series (PostureResult) and the live report (SleepData), so a change of
// value affects both.
#define RESTIVA_PB_VALUES_BodyPosture(V, U) \
  U(UNSET, 0) V(NORM_BACK, 1) V(SEATED, 2) V(LEAN_FORWARD, 3) V(STOMACH, 4)
#define RESTIVA_PB_VALUES_HeadRotation(V, U) U(UNSET, 0) V(RIGHT, 1) V(FACE_UP, 2) V(LEFT, 3) V(FACE_DOWN, 4)
// The names are turned into text exactly as spelled, so the trailing underscore of PAIRING_ENTER_
// is part of its value name. The 21 names spread over 1 to 34, which leaves 13 empty slots, at 6
// to 10, 16 to 20 and 28 to 30.
#define RESTIVA_PB_VALUES_DeviceEventType(V, U)                                                     \
  U(UNSET, 0) V(POWER_OFF_BUTTON, 1) V(POWER_OFF_TIMEOUT, 2) V(POWER_OFF_DISCONNECTED, 3)           \
  V(POWER_OFF_LOW_BATTERY, 4) V(POWER_OFF_EXCEPTION, 5) V(PAIRING_ENTER_, 11) V(PAIRING_EXIT, 12)   \
  V(CES_ADD, 13) V(CES_SUB, 14) V(CES_EXIT, 15) V(VOLUME_ADD, 21) V(VOLUME_SUB, 22)                 \
  V(PLAY_PAUSE, 23) V(PLAY, 24) V(PAUSE, 25) V(SKIP_NEXT, 26) V(SKIP_PREV, 27) V(LEAD_ON_IR, 31)    \
  V(LEAD_OFF_IR, 32) V(LEAD_ON_EEG, 33) V(LEAD_OFF_EEG, 34)
// A numbering separate from DeviceEventType: 11 is HEAT_ON here and PAIRING_ENTER_ there. This one
// belongs to MainApp.device_event, the other to DeviceEventData.event_type.
#define RESTIVA_PB_VALUES_DeviceEventCode(V, U)                                                   \
  U(UNSET, 0) V(USER_GUIDE_FINISHED, 1) V(SOLUTION_STARTED, 2) V(SOLUTION_STOPPED, 3)             \
  V(SOLUTION_PAUSED, 4) V(SOLUTION_START_SOUND, 5) V(FALL_ASLEEP, 6) V(SOLUTION_SWITCH, 7)        \
  V(HEAT_ON, 11) V(HEAT_OFF, 12) V(LOW_BAT3_POWER_OFF, 13) V(LOW_BAT20_HEAT_OFF, 14)              \
  V(LOW_BAT40_HEAT_NO_ON, 15) V(HEAT_ERROR, 16)
// SleepRecord uses this for both its begin and its end event; a 0 there means that no event type
// was given.
#define RESTIVA_PB_VALUES_RecordEventType(V, U) \
  U(UNSET, 0) V(POWER_OFF, 1) V(ENTER_PAIRING, 2) V(RESTART_CES, 3) V(RESTART_MUSIC, 4)
#define RESTIVA_PB_VALUES_MusicPlayMode(V, U) U(UNSET, 0) V(RANDOM, 1) V(SINGLE_LOOP, 2)
// With FAIL as the only named value the name table has a single entry, and a field holding 0 is
// simply left out of the message.
#define RESTIVA_PB_VALUES_LedConfigResult(V, U) U(UNSET, 0) V(FAIL, 1)
// Named without a gap from 1 to 31. A request and its reply, AtCommand and AtCommandResp, both
// carry one of these numbers as `cmd`.
#define RESTIVA_PB_VALUES_AtCommandType(V, U)                                                         \
  U(UNSET, 0) V(HW_VER_GET, 1) V(MCU_FW_VER_GET, 2) V(CES_FW_VER_GET, 3) V(CES_GEAR_SET, 4)           \
  V(BAT_VOLTAGE, 5) V(BAT_NTC_TEMP, 6) V(SENSOR_ADC_STATUS_GET, 7) V(RTC_TIME_SET, 8)                 \
  V(RTC_TIME_GET, 9) V(IR_VALUE_GET, 10) V(FLASH1_STATUS_GET, 11) V(FLASH2_STATUS_GET, 12)            \
  V(LED_SET, 13) V(LED_GET, 14) V(BUTTON_GET, 15) V(KNOB_GET, 16) V(MCU_AT_CMD, 17)                   \
  V(MCU_SN_SET, 18) V(MCU_SN_GET, 19) V(MCU_BAT_VOL_RAW_GET, 20) V(MCU_BAT_VOL_CAL, 21)               \
  V(MCU_BAT_VOL_GET, 22) V(MCU_BAT_TEMP_GET, 23) V(RELAY, 24) V(CES_MODE_SET, 25)                     \
  V(CES_GEAR_TEST, 26) V(CES_MODE_TEST, 27) V(MUSIC_CTRL, 28) V(MCU_BLE_ADV_ENABLE, 29)               \
  V(MASK_DUTY_SET, 30) V(MASK_NTC_GET, 31)
#define RESTIVA_PB_VALUES_WorkModeType(V, U) U(UNSET, 0) V(NORMAL, 1) V(AT, 2) V(DUT, 3)
#define RESTIVA_PB_VALUES_OtaState(V, U) \
  U(UNSET, 0) V(DOWNLOADING, 1) V(DOWNLOAD_FINISHED, 2) V(REBOOTING, 3) V(REBOOTED, 4)
// As 0 is left out on the wire, a message that doesn't state its chip reads back as UNSET, not as
// BT.
#define RESTIVA_PB_VALUES_ChipType(V, U) U(UNSET, 0) V(BT, 1) V(CES, 2)
#define RESTIVA_PB_VALUES_OtaCommand(V, U)                                                  \
  U(UNSET, 0) V(MCU_TRANSFER_FOREGROUND, 1) V(MCU_REBOOT, 2) V(MCU_TRANSFER_QUIET, 3) \
  V(BT_REBOOT_UPDATE_MCU, 4) V(BT_REBOOT, 5) V(BT_TRANSFER_QUIET, 6)
// Start, fail and finished repeat for the two prefixes, at 1 to 3 and at 4 to 6.
// OtaConfig.sonnet_state holds one of these.
#define RESTIVA_PB_VALUES_OtaProgressState(V, U)                                 \
  U(UNSET, 0) V(MCU_OTA_START, 1) V(MCU_OTA_FAIL, 2) V(MCU_OTA_FINISHED, 3) \
  V(BT_OTA_START, 4) V(BT_OTA_FAIL, 5) V(BT_OTA_FINISHED, 6)
// The MOCK_TYPE_ prefix belongs to the names, so it shows wherever a value name is printed.
#define RESTIVA_PB_VALUES_MockType(V, U)                                                    \
  U(UNSET, 0) V(MOCK_TYPE_CES, 1) V(MOCK_TYPE_EEG, 2) V(MOCK_TYPE_CES_EEG, 3)               \
  V(MOCK_TYPE_HEAT, 4) V(MOCK_TYPE_HEAT_EEG, 5) V(MOCK_TYPE_MUSIC_EEG, 6) \
  V(MOCK_TYPE_MUSIC_SOLUTION, 7)

// ---- Messages, dependencies first ------------------------------------------------------------

#define RESTIVA_PB_MESSAGES(M)                                                                   \
  /* shared nested messages */                                                                   \
  M(LeadoffCfg) M(BoardConfig) M(CesSolution) M(CesWaveForm) M(HeatPidParam) M(HeatSolution)    \
  M(StimWaveForm) M(MusicFileInfo) M(MusicSolution) M(OtaConfigResp) M(VolOfPowerOnOff)          \
  M(BoardConfigResp) M(OfflineMusicCfg) M(SolutionSettings) M(WorkMode) M(OtaData) M(OtaConfig)  \
  /* AppMain */                                                                                  \
  M(AfeConfig) M(ImuConfig) M(MockParams) M(SleepConfig) M(IrConfig) M(LedConfig) M(CesConfig)   \
  M(DeviceEventConfig) M(DevicePoseConfig) M(DeviceSolutionCfg) M(MusicPreviewRequest)           \
  M(AtCommand) M(CesWaveFormGet) M(StimWaveFormGet) M(HeatDebugConfig) M(AppMain)                \
  /* SleepRecord */                                                                              \
  M(CesResult) M(SleepResult) M(PostureResult) M(HeadRotationResult) M(MusicPlayRecord)          \
  M(FallAsleepRecord) M(EegRecord) M(SolutionIdRecord) M(HeatResult) M(SleepRecord)              \
  /* MainApp */                                                                                  \
  M(AfeConfigResp) M(ImuConfigResp) M(SleepConfigResp) M(DeviceEventData) M(DeviceEventResp)     \
  M(LedConfigResp) M(CompletedEventResp) M(DeviceSolutionResp) M(AtCommandResp) M(HeatDebugResp) \
  M(AfeData) M(ImuData) M(SleepData) M(IrData) M(CesData) M(DevicePose) M(EegSinalQuality)       \
  M(DeviceSolutionData) M(MainApp)                                                               \
  /* AppBt and BtApp */                                                                          \
  M(MusicSync) M(MusicData) M(MusicInfo) M(AppBt) M(MusicConfigResp) M(GetMusicData)             \
  M(MusicSyncProgress) M(BtApp)

// Shared nested messages.
#define RESTIVA_PB_FIELDS_LeadoffCfg(X) X(1, pause_ces, U32, _) X(2, pause_music, U32, _) X(3, pause_heat, U32, _)
// A false flag is the default and isn't sent, so the receiver can't tell it from a flag that was
// never set. Tags 21 and up lie outside the one-byte key table and are found through the tag
// index.
#define RESTIVA_PB_FIELDS_BoardConfig(X)                                                         \
  X(1, get_info, BOOL, _) X(4, power_off, BOOL, _) X(6, model, STRING, _) X(7, sn, STRING, _)    \
  X(11, mac_addr, BYTES, _) X(12, device_name, STRING, _) X(21, ship_mode, BOOL, _)              \
  X(22, actived_uid, STRING, _) X(23, reset_user_guide, BOOL, _)                                 \
  X(24, get_completed_event, BOOL, _) X(25, actived_user_id, U32, _)
// ces_solution_to_json returns a plain string because this message holds nothing but numbers.
// Adding an enumeration field would give that conversion a way to fail.
#define RESTIVA_PB_FIELDS_CesSolution(X) X(1, ces_time, U32, _) X(2, default_gear, U32, _) X(3, period, U32, _)
// One struct serves both directions, as AppMain.ces_waveform (tag 52) and
// MainApp.ces_waveform_resp (tag 53), so a field added here appears in both.
#define RESTIVA_PB_FIELDS_CesWaveForm(X)                                                   \
  X(1, mode, U32, _) X(2, unit_period0_us, U32, _) X(3, n_period0, U32, _)                 \
  X(4, unit_period1_us, U32, _) X(5, n_period1, U32, _) X(6, unit_period2_us, U32, _)
// The only message with singular FLOAT fields. They use the 32-bit wire type, so the keys are 13,
// 21 and 29 and not the varint keys 8, 16 and 24. A NaN in one of them makes two otherwise equal
// messages compare unequal.
#define RESTIVA_PB_FIELDS_HeatPidParam(X) X(1, kp, FLOAT, _) X(2, ki, FLOAT, _) X(3, kd, FLOAT, _)
// Numbers only, as heat_solution_to_json requires; see the same rule at CesSolution.
#define RESTIVA_PB_FIELDS_HeatSolution(X) X(1, value, U32, _) X(2, duration, U32, _) X(3, auto_on, U32, _)
#define RESTIVA_PB_FIELDS_StimWaveForm(X)                                                           \
  X(1, mode, U32, _) X(2, half_pulse_width_us, U32, _) X(3, biphasic_pulse_period_us, U32, _)       \
  X(4, pulses_per_burst, U32, _) X(5, burst_period_us, U32, _) X(6, bursts_per_cycle, U32, _)       \
  X(7, cycle_period_us, U32, _) X(8, stim_on_seconds, U32, _) X(9, stim_off_seconds, U32, _)        \
  X(10, session_total_seconds, U32, _)
// The first tag is 3, so tags 1 and 2 are treated as unknown.
#define RESTIVA_PB_FIELDS_MusicFileInfo(X) \
  X(3, solution_id, U32, _) X(4, music_id, U32, _) X(5, music_size, U32, _) X(6, music_checksum, STRING, _)
// Nested at tag 4 in AppBt and at tag 10 in SleepConfig and SleepConfigResp.
// encoded_len_music_solution relies on such tags staying below 16.
#define RESTIVA_PB_FIELDS_MusicSolution(X)                                                    \
  X(1, music_single_loop_id, U32, _) X(2, music_time, U32, _) X(3, music_auto_off, BOOL, _)   \
  X(4, music_ids, REP_U32, _) X(5, play_mode, ENUM, MusicPlayMode) X(6, music_auto_volume, BOOL, _)
// Both controllers answer with this message: MainApp carries it at tag 8 and BtApp at tag 30.
#define RESTIVA_PB_FIELDS_OtaConfigResp(X) \
  X(1, state, ENUM, OtaState) X(2, offset, U32, _) X(3, chip_type, ENUM, ChipType)
// `type` is a plain number with no enumeration behind it, so no value can fail the JSON conversion
// for want of a name. Listed before BoardConfigResp, which holds a vector of these.
#define RESTIVA_PB_FIELDS_VolOfPowerOnOff(X) X(1, timestamp, U32, _) X(2, vol, U32, _) X(3, type, U32, _)
// Fields that share a name with BoardConfig have other tags: model is 1 here and 6 there,
// actived_user_id is 41 here and 25 there. Bytes of one message must not be decoded as the other.
// error_code is signed, unlike the other numbers.
#define RESTIVA_PB_FIELDS_BoardConfigResp(X)                                                      \
  X(1, model, STRING, _) X(2, sn, STRING, _) X(3, fw_version, STRING, _)                          \
  X(4, build_time, STRING, _) X(5, commit_hash, STRING, _) X(11, mac_addr, BYTES, _)              \
  X(12, device_name, STRING, _) X(21, error_code, I32, _) X(22, error_time, U64, _)               \
  X(31, boot_count, U32, _) X(32, last_working_time, U32, _)                                      \
  X(33, vol_of_power, REP_MSG, VolOfPowerOnOff) X(41, actived_user_id, U32, _)                    \
  X(42, actived_uid, STRING, _)
// `enabled` is a number here, not a BOOL, so it keeps values above 1. AppMain carries this message
// at tag 16, MainApp at tag 31.
#define RESTIVA_PB_FIELDS_OfflineMusicCfg(X) \
  X(1, enabled, U32, _) X(2, volume, U32, _) X(3, play_mode, ENUM, MusicPlayMode)
// music_auto_off and music_auto_volume are numbers here but BOOL in MusicSolution, so copying
// between the two structs needs a deliberate conversion. The tags leave gaps after 3 and after 12.
#define RESTIVA_PB_FIELDS_SolutionSettings(X)                                                  \
  X(1, solution_id, U32, _) X(2, ces_time, U32, _) X(3, ces_wave_type, U32, _)                 \
  X(10, music_time, U32, _) X(11, music_auto_off, U32, _) X(12, music_auto_volume, U32, _)     \
  X(20, solution_id_orders, REP_U32, _) X(21, solution_music_ids, REP_U32, _)
// With mode 0 the body is empty, yet the field is still sent when the optional around it is set,
// so presence and value remain distinct.
#define RESTIVA_PB_FIELDS_WorkMode(X) X(1, mode, ENUM, WorkModeType)
// A chunk at offset 0 is sent without its offset, and decoding yields 0 again from the member's
// default. The same holds for `finished` when it is false.
#define RESTIVA_PB_FIELDS_OtaData(X) \
  X(1, offset, U32, _) X(2, data, BYTES, _) X(3, finished, BOOL, _) X(4, chip_type, ENUM, ChipType)
// Holds an OtaData, which therefore comes earlier in the message list. Since ota_data is optional,
// a bare command can travel without a chunk.
#define RESTIVA_PB_FIELDS_OtaConfig(X)                                                       \
  X(1, cmd, ENUM, OtaCommand) X(2, ota_data, MSG, OtaData) X(3, md5, STRING, _)              \
  X(4, size, U32, _) X(5, idle_auto_update, BOOL, _) X(6, bt_ota_finished, BOOL, _)          \
  X(7, sonnet_state, ENUM, OtaProgressState)

// AppMain, the request to the main controller, and its own nested messages.
#define RESTIVA_PB_FIELDS_AfeConfig(X) X(2, channel_subscriptions, BYTES, _) X(3, notch_filter, U32, _)
#define RESTIVA_PB_FIELDS_ImuConfig(X) X(1, acc_subscription, BOOL, _) X(2, gyro_subscription, BOOL, _)
// Repeated inside SleepConfig.mock_params, so several sets can go out in one request.
#define RESTIVA_PB_FIELDS_MockParams(X)                                                                  \
  X(1, mock_begin_timestamp, U32, _) X(2, mock_end_timestamp, U32, _) X(3, mock_uncontact_count, U32, _) \
  X(4, mock_ces_count, U32, _) X(5, mock_music_play_count, U32, _) X(6, mock_heat_count, U32, _)         \
  X(7, mock_solution_id, U32, _) X(8, mock_type, ENUM, MockType)
// The ids have implicit presence: a get_record_id or delete_record_id of 0 isn't sent and reads as
// no request. The three solutions are optional messages, so an all-default solution can still be
// told from none.
#define RESTIVA_PB_FIELDS_SleepConfig(X)                                                         \
  X(1, get_record_ids, BOOL, _) X(2, get_record_id, U32, _) X(3, delete_record_id, U32, _)       \
  X(4, subscription, BOOL, _) X(5, get_solution, BOOL, _) X(6, solution_end_second, U32, _)      \
  X(7, mock_fall_asleep, BOOL, _) X(8, make_mock_record, BOOL, _) X(9, format_flash, BOOL, _)    \
  X(10, music_solution, MSG, MusicSolution) X(11, ces_solution, MSG, CesSolution)                \
  X(12, mock_params, REP_MSG, MockParams) X(13, solution_id, U32, _)                             \
  X(14, start_solution, BOOL, _) X(15, stop_solution, BOOL, _)                                   \
  X(20, heat_solution, MSG, HeatSolution) X(21, subscription_data, U32, _)
#define RESTIVA_PB_FIELDS_IrConfig(X) X(1, get_contact_state, BOOL, _)
// Both flags false encode to an empty body, and then only the presence of AppMain.led_cfg shows
// that the message was sent at all.
#define RESTIVA_PB_FIELDS_LedConfig(X) X(1, enable_led, BOOL, _) X(2, get_config, BOOL, _)
#define RESTIVA_PB_FIELDS_CesConfig(X)                                                       \
  X(1, subscription, BOOL, _) X(2, gear_up, BOOL, _) X(3, gear_down, BOOL, _)                \
  X(4, dac_val, U32, _) X(5, control, U32, _) X(6, sine, U32, _)
// Same names, kinds and tags as the first three fields of SleepConfig, but a separate type:
// AppMain.event_cfg and AppMain.sleep_cfg decide which records are meant.
#define RESTIVA_PB_FIELDS_DeviceEventConfig(X) \
  X(1, get_record_ids, BOOL, _) X(2, get_record_id, U32, _) X(3, delete_record_id, U32, _)
#define RESTIVA_PB_FIELDS_DevicePoseConfig(X) X(1, get_device_pose, BOOL, _)
// `subscription` is a number here, while SleepConfig and CesConfig declare theirs as BOOL.
#define RESTIVA_PB_FIELDS_DeviceSolutionCfg(X)                                         \
  X(1, subscription, U32, _) X(2, get_info, BOOL, _) X(3, music_file, MSG, MusicFileInfo) \
  X(4, settings, MSG, SolutionSettings)
#define RESTIVA_PB_FIELDS_MusicPreviewRequest(X) \
  X(1, music_id, U32, _) X(2, volume, U32, _) X(3, duration_seconds, U32, _) X(4, action, U32, _)
// str_value has tag 4 here but tag 5 in AtCommandResp, where tag 4 is value2.
#define RESTIVA_PB_FIELDS_AtCommand(X) \
  X(1, cmd, ENUM, AtCommandType) X(2, params1, U32, _) X(3, params2, U32, _) X(4, str_value, STRING, _)
#define RESTIVA_PB_FIELDS_CesWaveFormGet(X) X(1, mode, U32, _) X(2, get_info, BOOL, _)
// The same fields as CesWaveFormGet. The separate type lets AppMain hold each request under its
// own tag, 53 and 55.
#define RESTIVA_PB_FIELDS_StimWaveFormGet(X) X(1, mode, U32, _) X(2, get_info, BOOL, _)
// An absent pid differs from one with three zeros: the second is sent as key 18 and length 0, two
// bytes, and decodes to a set optional.
#define RESTIVA_PB_FIELDS_HeatDebugConfig(X) \
  X(1, temperature, U32, _) X(2, pid, MSG, HeatPidParam) X(3, debug_cmd, U32, _)
// The nested messages are independent optionals, not a oneof, so several can be set in one
// request. Tags from 16 on take two key bytes: offline_music_cfg has key 16 * 8 + 2 = 130. Of the
// scalar fields only msg_id has a one-byte key. Tags 3 and 4 are not defined.
#define RESTIVA_PB_FIELDS_AppMain(X)                                                                  \
  X(1, msg_id, U32, _) X(2, board_cfg, MSG, BoardConfig) X(5, afe_cfg, MSG, AfeConfig)                \
  X(6, imu_cfg, MSG, ImuConfig) X(7, sleep_cfg, MSG, SleepConfig) X(8, ota_cfg, MSG, OtaConfig)       \
  X(9, ir_cfg, MSG, IrConfig) X(10, led_cfg, MSG, LedConfig) X(11, ces_cfg, MSG, CesConfig)           \
  X(12, event_cfg, MSG, DeviceEventConfig) X(13, pose_cfg, MSG, DevicePoseConfig)                     \
  X(14, device_solution_cfg, MSG, DeviceSolutionCfg)                                                  \
  X(15, music_preview_request, MSG, MusicPreviewRequest) X(16, offline_music_cfg, MSG, OfflineMusicCfg) \
  X(17, leadoff_cfg, MSG, LeadoffCfg) X(50, work_mode, MSG, WorkMode) X(51, at_cmd, MSG, AtCommand)   \
  X(52, ces_waveform, MSG, CesWaveForm) X(53, ces_waveform_get, MSG, CesWaveFormGet)                  \
  X(54, stim_waveform, MSG, StimWaveForm) X(55, stim_waveform_get, MSG, StimWaveFormGet)              \
  X(61, is_night_solution, BOOL, _) X(62, get_offline_music_cfg, BOOL, _)                             \
  X(63, get_leadoff_cfg, BOOL, _) X(70, heat_debug_cfg, MSG, HeatDebugConfig)

// SleepRecord, a stored record or one page of it, and its series elements. Series timestamps
// are offsets in seconds from begin_timestamp.
#define RESTIVA_PB_FIELDS_CesResult(X) X(1, timestamp, U64, _) X(2, value, U32, _)
// The value is a plain number although SleepData.sleep_state is an enumeration, so its JSON form
// is a number, and a state without a name can't make the conversion fail.
#define RESTIVA_PB_FIELDS_SleepResult(X) X(1, timestamp, U64, _) X(2, value, U32, _)
// The value is an enumeration number kept as it arrived. A single element holding, say, 5, which
// BodyPosture doesn't name, decodes normally but makes the JSON view of the whole SleepRecord
// fail.
#define RESTIVA_PB_FIELDS_PostureResult(X) X(1, timestamp, U64, _) X(2, value, ENUM, BodyPosture)
// Read the value with HeadRotation only: 1 is RIGHT here and NORM_BACK in PostureResult, and the
// struct member is a bare integer in both.
#define RESTIVA_PB_FIELDS_HeadRotationResult(X) X(1, timestamp, U64, _) X(2, value, ENUM, HeadRotation)
// An element with `playing` false is sent without that field, so the absence of tag 3 has to be
// read as false.
#define RESTIVA_PB_FIELDS_MusicPlayRecord(X) \
  X(1, timestamp, U64, _) X(2, id, U32, _) X(3, playing, BOOL, _) X(4, name, STRING, _)
#define RESTIVA_PB_FIELDS_FallAsleepRecord(X) X(1, timestamp, U64, _) X(2, value, U32, _)
#define RESTIVA_PB_FIELDS_EegRecord(X) X(1, timestamp, U64, _) X(2, value, U32, _)
// Like the other value series, with `running` added at tag 3.
#define RESTIVA_PB_FIELDS_SolutionIdRecord(X) X(1, timestamp, U64, _) X(2, value, U32, _) X(3, running, BOOL, _)
// Has to be listed ahead of SleepRecord, which holds a vector of it at tag 50.
#define RESTIVA_PB_FIELDS_HeatResult(X) X(1, timestamp, U64, _) X(2, value, U32, _)
// begin_timestamp is 32-bit while the series offsets are 64-bit, so their sum should be kept in 64
// bits: begin 1000 and offset 30 give 1030. The highest tag, 99, makes the tag index 100 bytes
// long. has_next_page is false when absent, so a page that doesn't carry it reads as the last one.
#define RESTIVA_PB_FIELDS_SleepRecord(X)                                                               \
  X(1, begin_timestamp, U32, _) X(2, ces_results, REP_MSG, CesResult)                                  \
  X(3, sleep_results, REP_MSG, SleepResult) X(4, body_posture_results, REP_MSG, PostureResult)         \
  X(5, head_rotation_results, REP_MSG, HeadRotationResult)                                             \
  X(6, music_play_records, REP_MSG, MusicPlayRecord) X(7, fall_asleep_records, REP_MSG, FallAsleepRecord) \
  X(8, eeg_records, REP_MSG, EegRecord) X(9, solution_id_records, REP_MSG, SolutionIdRecord)           \
  X(10, offline, BOOL, _) X(11, music_auto_off, BOOL, _) X(12, music_time_limit, U32, _)               \
  X(13, music_ids, REP_U32, _) X(14, music_single_loop_id, U32, _)                                     \
  X(15, music_play_mode, ENUM, MusicPlayMode) X(20, interval, U32, _)                                  \
  X(21, begin_event_timestamp, U64, _) X(22, begin_event_type, ENUM, RecordEventType)                  \
  X(23, end_event_timestamp, U64, _) X(24, end_event_type, ENUM, RecordEventType)                      \
  X(25, has_next_page, BOOL, _) X(40, actived_user_id, U32, _) X(41, firmware, STRING, _)              \
  X(42, actived_uid, STRING, _) X(43, asleep_solution_id, U32, _) X(44, sn, STRING, _)                 \
  X(50, heat_results, REP_MSG, HeatResult) X(93, app_package, STRING, _)                               \
  X(94, app_version, STRING, _) X(95, timezone, STRING, _) X(96, language, STRING, _)                  \
  X(97, asleep_offset, U32, _) X(98, asleep_times, REP_U32, _) X(99, record_ids, REP_U32, _)

// MainApp, the replies and reports of the main controller, and its own nested messages.
#define RESTIVA_PB_FIELDS_AfeConfigResp(X) \
  X(1, error, ENUM, AfeConfigError) X(2, channel_subscriptions, U32, _) X(3, notch_filter, U32, _)
// An empty list takes no space on the wire, so a reply without errors has an empty body and shows
// only through AfeConfigResp's neighbour field imu_cfg_resp being set.
#define RESTIVA_PB_FIELDS_ImuConfigResp(X) X(1, errors, REP_ENUM, ImuConfigError)
// music_solution and ces_solution have the same tags as in SleepConfig, but heat_solution is 12
// here and 20 there, and solution_id is 20 here and 13 there.
#define RESTIVA_PB_FIELDS_SleepConfigResp(X)                                                  \
  X(1, error, ENUM, SleepConfigError) X(2, record_ids, REP_U32, _)                            \
  X(10, music_solution, MSG, MusicSolution) X(11, ces_solution, MSG, CesSolution)             \
  X(12, heat_solution, MSG, HeatSolution) X(20, solution_id, U32, _)                          \
  X(21, solution_break_time, U32, _)
#define RESTIVA_PB_FIELDS_DeviceEventData(X) X(1, timestamp, U64, _) X(2, event_type, ENUM, DeviceEventType)
// record_ids and records are separate lists, and nothing in the schema requires both to be filled
// or their lengths to match.
#define RESTIVA_PB_FIELDS_DeviceEventResp(X) \
  X(1, error, ENUM, DeviceEventError) X(2, record_ids, REP_U32, _) X(3, records, REP_MSG, DeviceEventData)
// A resp of 0 and a false led_on are both left out, so a reply holding neither FAIL nor a lit LED
// has an empty body.
#define RESTIVA_PB_FIELDS_LedConfigResp(X) X(1, resp, ENUM, LedConfigResult) X(2, led_on, BOOL, _)
#define RESTIVA_PB_FIELDS_CompletedEventResp(X) X(1, user_guide, BOOL, _)
// Tags 6, 9 and 10 are not defined and have a 0 in the tag index.
#define RESTIVA_PB_FIELDS_DeviceSolutionResp(X)                                                    \
  X(1, running_solution_id, U32, _) X(2, total_seconds, U32, _) X(3, total_ces_seconds, U32, _)    \
  X(4, total_music_seconds, U32, _) X(5, offline, BOOL, _) X(7, solution_id, U32, _)               \
  X(8, music_id, U32, _) X(11, solution_settings, MSG, SolutionSettings)
// `status` is signed and may be negative. A status of 0 isn't sent, so it can't be told from a
// missing one.
#define RESTIVA_PB_FIELDS_AtCommandResp(X)                                                   \
  X(1, cmd, ENUM, AtCommandType) X(2, status, I32, _) X(3, value1, U32, _) X(4, value2, U32, _) \
  X(5, str_value, STRING, _)
// Tag 3 is target_temperature here and debug_cmd in HeatDebugConfig, both numbers. Decoding one
// message as the other would give no error on that field, just a misplaced value.
#define RESTIVA_PB_FIELDS_HeatDebugResp(X)                                         \
  X(1, temperature, U32, _) X(2, pid, MSG, HeatPidParam) X(3, target_temperature, U32, _) \
  X(4, pwm_duty, U32, _)
// The only REP_BYTES field of the schema: each element of channel_adc_value is a byte buffer of
// its own, and the buffers may differ in length.
#define RESTIVA_PB_FIELDS_AfeData(X)                                                             \
  X(1, seq_num, U32, _) X(2, lead_off_status, ENUM, LeadOffStatus)                               \
  X(3, channel_adc_value, REP_BYTES, _) X(4, is_filtered, BOOL, _) X(5, timestamp, U64, _)
// acc_data and gyro_data stay raw bytes at this level; splitting them into samples is up to the
// reader. euler_angle is the schema's one repeated float.
#define RESTIVA_PB_FIELDS_ImuData(X)                                                     \
  X(1, seq_num, U32, _) X(2, sample_rate, U32, _) X(3, acc_data, BYTES, _)               \
  X(4, gyro_data, BYTES, _) X(5, euler_angle, REP_FLOAT, _)
// Both sleep_state and posture use 0 for not given. Tag 9 is skipped, so heat_duration has tag 10.
#define RESTIVA_PB_FIELDS_SleepData(X)                                                               \
  X(1, seq_num, U32, _) X(2, sleep_state, ENUM, SleepStateType) X(3, posture, ENUM, BodyPosture)     \
  X(4, ces_value, U32, _) X(5, ces_duration, U32, _) X(6, music_duration, U32, _)                    \
  X(7, fall_asleep_value, U32, _) X(8, eeg_value, U32, _) X(10, heat_duration, U32, _)
// A false lead_on leaves the body empty. Test whether MainApp.ir_data is set before reading the
// flag, or a report of false looks like no report.
#define RESTIVA_PB_FIELDS_IrData(X) X(1, lead_on, BOOL, _)
// voltage and current are independent lists, so code that pairs them by index must check both
// sizes.
#define RESTIVA_PB_FIELDS_CesData(X) \
  X(1, voltage, REP_U32, _) X(2, current, REP_U32, _) X(3, max_gear, U32, _) X(4, cur_gear, U32, _)
#define RESTIVA_PB_FIELDS_DevicePose(X) X(1, backward, BOOL, _)
// The spelling of the type name is also the name stored in its descriptor. The value is signed.
#define RESTIVA_PB_FIELDS_EegSinalQuality(X) X(1, quality, I32, _)
#define RESTIVA_PB_FIELDS_DeviceSolutionData(X) \
  X(1, elapsed_seconds, U32, _) X(2, elapsed_ces_seconds, U32, _) X(3, elapsed_music_seconds, U32, _)
// device_event is the one enumeration held directly here, and it has no presence of its own: 0
// means no event. The nested messages are optionals and several may be set together. Because
// sleep_record embeds a complete SleepRecord, that message and all its elements come earlier in
// the list.
#define RESTIVA_PB_FIELDS_MainApp(X)                                                                   \
  X(1, msg_id, U32, _) X(2, board_cfg_resp, MSG, BoardConfigResp) X(5, afe_cfg_resp, MSG, AfeConfigResp) \
  X(6, imu_cfg_resp, MSG, ImuConfigResp) X(7, sleep_cfg_resp, MSG, SleepConfigResp)                    \
  X(8, ota_cfg_resp, MSG, OtaConfigResp) X(9, device_event_resp, MSG, DeviceEventResp)                 \
  X(10, afe_data, MSG, AfeData) X(11, imu_data, MSG, ImuData) X(12, sleep_data, MSG, SleepData)        \
  X(13, sleep_record, MSG, SleepRecord) X(14, ir_data, MSG, IrData)                                    \
  X(15, led_cfg_resp, MSG, LedConfigResp) X(16, ces_data, MSG, CesData)                                \
  X(17, device_pose, MSG, DevicePose) X(18, quality, MSG, EegSinalQuality)                             \
  X(20, device_event, ENUM, DeviceEventCode) X(21, completed_event_resp, MSG, CompletedEventResp)      \
  X(22, device_solution_resp, MSG, DeviceSolutionResp)                                                 \
  X(23, device_solution_data, MSG, DeviceSolutionData) X(31, offline_music_cfg, MSG, OfflineMusicCfg)  \
  X(32, leadoff_cfg, MSG, LeadoffCfg) X(51, at_cmd_resp, MSG, AtCommandResp)                           \
  X(53, ces_waveform_resp, MSG, CesWaveForm) X(54, stim_waveform_resp, MSG, StimWaveForm)              \
  X(61, night_solution_check, BOOL, _) X(70, heat_debug_resp, MSG, HeatDebugResp)

// AppBt and BtApp, the messages to and from the radio module, and their own nested messages.
#define RESTIVA_PB_FIELDS_MusicSync(X) X(4, music_ids, REP_U32, _) X(5, music_file_size, REP_U32, _)
// Laid out like OtaData but shifted by the leading id: offset is tag 2, data 3 and finished 4.
#define RESTIVA_PB_FIELDS_MusicData(X) \
  X(1, id, U32, _) X(2, offset, U32, _) X(3, data, BYTES, _) X(4, finished, BOOL, _)
#define RESTIVA_PB_FIELDS_MusicInfo(X) X(1, id, U32, _) X(2, playing, BOOL, _) X(3, focus, BOOL, _)
// board_cfg has tag 2 here as in AppMain, so encoded_len_board_config serves both. ota_cfg at tag
// 30 has a two-byte key, unlike tag 8 in AppMain, which is why its length function takes the tag.
#define RESTIVA_PB_FIELDS_AppBt(X)                                                                   \
  X(1, msg_id, U32, _) X(2, board_cfg, MSG, BoardConfig) X(3, music_sync, MSG, MusicSync)            \
  X(4, music_solution, MSG, MusicSolution) X(5, sync_time, U64, _) X(6, power_off, BOOL, _)          \
  X(7, music_data, MSG, MusicData) X(8, clear_pair_info, BOOL, _) X(9, music_sync_progress, BOOL, _) \
  X(10, unpair, BOOL, _) X(11, pause_sync, BOOL, _) X(12, music_info, MSG, MusicInfo)                \
  X(13, music_file_info, MSG, MusicFileInfo) X(20, work_mode, MSG, WorkMode)                         \
  X(30, ota_cfg, MSG, OtaConfig)
#define RESTIVA_PB_FIELDS_MusicConfigResp(X) X(1, error, ENUM, MusicConfigError)
// A request for the start of a file has offset 0, which is left out, so only the id is sent.
#define RESTIVA_PB_FIELDS_GetMusicData(X) X(1, id, U32, _) X(2, offset, U32, _)
// Repeated in BtApp at tag 9. AppBt has a field of the same name and tag, but there it is a BOOL.
#define RESTIVA_PB_FIELDS_MusicSyncProgress(X) X(1, id, U32, _) X(2, offset, U32, _) X(3, finished, BOOL, _)
// music_sync_progress is a list and can be empty, while the other nested messages are optionals.
// `time` and `power_off` have implicit presence, so 0 and false read as not sent.
#define RESTIVA_PB_FIELDS_BtApp(X)                                                                   \
  X(1, msg_id, U32, _) X(2, board_cfg_resp, MSG, BoardConfigResp)                                    \
  X(3, music_cfg_resp, MSG, MusicConfigResp) X(5, time, U64, _) X(6, power_off, BOOL, _)             \
  X(7, get_music_data, MSG, GetMusicData) X(9, music_sync_progress, REP_MSG, MusicSyncProgress)      \
  X(30, ota_cfg_resp, MSG, OtaConfigResp)

// ---- Generated declarations ------------------------------------------------------------------

#define RESTIVA_PB_MEMBER_TYPE_U32(A) std::uint32_t
#define RESTIVA_PB_MEMBER_TYPE_I32(A) std::int32_t
// A plain integer, not the enum class, so a number unknown to this schema survives decoding and
// encoding. To name it, cast it to the enumeration first; the fixed underlying type makes that
// cast valid for any int32_t.
#define RESTIVA_PB_MEMBER_TYPE_ENUM(A) std::int32_t
#define RESTIVA_PB_MEMBER_TYPE_U64(A) std::uint64_t
#define RESTIVA_PB_MEMBER_TYPE_BOOL(A) bool
#define RESTIVA_PB_MEMBER_TYPE_FLOAT(A) float
#define RESTIVA_PB_MEMBER_TYPE_STRING(A) std::string
#define RESTIVA_PB_MEMBER_TYPE_BYTES(A) std::vector<std::uint8_t>
// std::optional and the generated comparison need A to be a complete type, so a message can hold
// neither itself nor one listed later.
#define RESTIVA_PB_MEMBER_TYPE_MSG(A) std::optional<A>
#define RESTIVA_PB_MEMBER_TYPE_REP_MSG(A) std::vector<A>
#define RESTIVA_PB_MEMBER_TYPE_REP_U32(A) std::vector<std::uint32_t>
#define RESTIVA_PB_MEMBER_TYPE_REP_ENUM(A) std::vector<std::int32_t>
#define RESTIVA_PB_MEMBER_TYPE_REP_FLOAT(A) std::vector<float>
#define RESTIVA_PB_MEMBER_TYPE_REP_BYTES(A) std::vector<std::vector<std::uint8_t>>

// The braces zero every scalar. Without them a default-constructed message would hold
// indeterminate numbers where the schema promises defaults.
#define RESTIVA_PB_MEMBER(TAG, NAME, KIND, ARG) RESTIVA_PB_MEMBER_TYPE_##KIND(ARG) NAME{};

// Everything but the fields is a static or non-virtual function, so the struct stays
// standard-layout, which the offsets in messages.cpp depend on. Comparison goes member by member:
// an optional holding an all-default message isn't equal to an empty one.
#define RESTIVA_PB_DECLARE_MESSAGE(NAME)                       \
  struct NAME {                                                \
    RESTIVA_PB_FIELDS_##NAME(RESTIVA_PB_MEMBER)                \
    static const MessageDesc& schema();                        \
    bool operator==(const NAME&) const = default;              \
  };

#define RESTIVA_PB_ENUMERATOR(NAME, VALUE) NAME = VALUE,

// V and U entries both become enumerators here; they differ only in the name table. The
// enum_schema overload declared alongside lets templates find the descriptor from the type.
#define RESTIVA_PB_DECLARE_ENUM(NAME)                                                   \
  enum class NAME : std::int32_t { RESTIVA_PB_VALUES_##NAME(RESTIVA_PB_ENUMERATOR, RESTIVA_PB_ENUMERATOR) }; \
  const EnumDesc& enum_schema(NAME);

namespace restiva_sdk::proto::nocturne {

// Expansion follows the list order, so each struct is complete before another one embeds it.
RESTIVA_PB_ENUMS(RESTIVA_PB_DECLARE_ENUM)
RESTIVA_PB_MESSAGES(RESTIVA_PB_DECLARE_MESSAGE)

// The value name of an enumeration constant or number, nothing when it has none.
template <class E>
std::optional<std::string_view> value_name(E value) {
  // E{} is just a tag that selects the overload; the value looked up is the cast one. SLEEP_DEEP
  // gives "SLEEP_DEEP", while 7 cast to SleepStateType gives nothing.
  return enum_value_name(enum_schema(E{}), static_cast<std::int32_t>(value));
}

// ---- Operations -------------------------------------------------------------------------------
// Decoders take exactly one encoded message (no length prefix) and copy what they keep; they
// never log. Encoders cannot fail and allocate their output once, at its exact size.

DecodeResult<AppMain> decode_app_main(std::span<const std::uint8_t> bytes);
// Handles replies of the main controller; bytes from the radio module belong to decode_bt_app. The
// two share tags with different contents, so the caller has to know the source.
DecodeResult<MainApp> decode_main_app(std::span<const std::uint8_t> bytes);
DecodeResult<AppBt> decode_app_bt(std::span<const std::uint8_t> bytes);
DecodeResult<BtApp> decode_bt_app(std::span<const std::uint8_t> bytes);
DecodeResult<SleepRecord> decode_sleep_record(std::span<const std::uint8_t> bytes);

// A message with all fields at their defaults encodes to an empty vector, which is a valid result
// and decodes back to an equal message.
std::vector<std::uint8_t> encode_app_main(const AppMain& message);
std::vector<std::uint8_t> encode_app_bt(const AppBt& message);
std::vector<std::uint8_t> encode_sleep_record(const SleepRecord& record);

// Field writers: append `message` as field `tag` (key, body length, body) to `out`.
void encode_board_config_field(std::uint32_t tag, const BoardConfig& message, std::vector<std::uint8_t>& out);
// The tag isn't checked against the parent message: pass 4 when building an AppBt and 10 for a
// SleepConfig.
void encode_music_solution_field(std::uint32_t tag, const MusicSolution& message, std::vector<std::uint8_t>& out);
// The matching tags are 13 in AppBt and 3 in DeviceSolutionCfg.
void encode_music_file_info_field(std::uint32_t tag, const MusicFileInfo& message, std::vector<std::uint8_t>& out);
// The matching tags are 50 in AppMain and 20 in AppBt, both with two-byte keys.
void encode_work_mode_field(std::uint32_t tag, const WorkMode& message, std::vector<std::uint8_t>& out);
void encode_ota_config_field(std::uint32_t tag, const OtaConfig& message, std::vector<std::uint8_t>& out);

// Whole-field sizes: `board_cfg` (tag 2) and `music_solution` (tags 4 and 10) have one-byte
// keys; the OtaConfig size depends on the tag (8 in AppMain, 30 in AppBt).
std::size_t encoded_len_board_config(const BoardConfig& message);
// Covers the key and the length prefix as well as the body. Under a parent tag of 16 or more the
// result would be one byte too small.
std::size_t encoded_len_music_solution(const MusicSolution& message);
// Pass the same tag as to encode_ota_config_field, or the size may differ from what is written.
std::size_t encoded_len_ota_config(std::uint32_t tag, const OtaConfig& message);

}  // namespace restiva_sdk::proto::nocturne
