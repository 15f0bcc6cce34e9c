#include "python/stub_decl.hpp"

namespace restiva_sdk::python::stubs {

DeclList<EnumDecl>& enumerations() {
  static DeclList<EnumDecl>* list = new DeclList<EnumDecl>;
  return *list;
}
DeclList<MethodSetDecl>& method_sets() {
  static DeclList<MethodSetDecl>* list = new DeclList<MethodSetDecl>;
  return *list;
}
DeclList<ClassDecl>& classes() {
  static DeclList<ClassDecl>* list = new DeclList<ClassDecl>;
  return *list;
}

namespace {

// ---- Declared types -------------------------------------------------------------------------

TypeInfo builtin(const char* name) { return {std::string("builtins.") + name, {"builtins"}}; }
TypeInfo wrapped(const char* outer, const char* module, TypeInfo inner) {
  inner.expression = std::string(outer) + "[" + inner.expression + "]";
  inner.imports.insert(module);
  return inner;
}
TypeInfo optional(TypeInfo inner) { return wrapped("typing.Optional", "typing", std::move(inner)); }

TypeInfo str_type() { return builtin("str"); }
TypeInfo int_type() { return builtin("int"); }
TypeInfo bool_type() { return builtin("bool"); }
TypeInfo any_type() { return {"typing.Any", {"typing"}}; }
TypeInfo no_result() { return {"None", {}}; }
TypeInfo optional_str() { return optional(str_type()); }
TypeInfo optional_int() { return optional(int_type()); }
TypeInfo optional_bool() { return optional(bool_type()); }
TypeInfo str_list() { return wrapped("builtins.list", "builtins", str_type()); }
TypeInfo int_sequence() { return wrapped("typing.Sequence", "typing", int_type()); }
template <const char* Name>
TypeInfo own() {
  return {Name, {}};
}

// ---- Registration at load -------------------------------------------------------------------

template <class T>
struct Registered {
  typename DeclList<T>::Node node;
  Registered(DeclList<T>& list, const T& record) : node{&record} { list.push(&node); }
};

// ---- Enumerations ---------------------------------------------------------------------------

constexpr char MSG_TYPE[] = "MsgType";
constexpr char CONTACT_STATE[] = "ContactState";
constexpr char CONNECTION_STATE[] = "ConnectionState";
constexpr char CENTRAL_ADAPTER_STATE[] = "CentralAdapterState";
constexpr char DEVICE_TYPE[] = "DeviceType";
constexpr char EEG_SIGNAL_QUALITY[] = "EEGSignalQuality";
constexpr char NOCTURNE_MODULE_ID[] = "NocturneModuleId";
constexpr char SLEEP_STAGE[] = "SleepStage";
constexpr char NOCTURNE_DEVICE[] = "NocturneDevice";

template <const char* Name>
TypeId id_of() {
  return type_id_of(Name);
}

// An enumeration's members: `int_value` and the constructor `__new__(value)`.
template <const char* Name>
struct EnumMembers {
  static constexpr Property properties[] = {{"int_value", &int_type, ""}};
  static constexpr Parameter parameters[] = {{"value", &int_type}};
  static constexpr Method methods[] = {{"__new__", parameters, &own<Name>, "", MethodKind::Constructor}};
};

#define RESTIVA_ENUM(NAME, SOURCE, ...)                                                                        \
  constexpr Variant NAME##_VARIANTS[] = {__VA_ARGS__};                                                        \
  constexpr EnumDecl NAME##_DECL{&id_of<NAME>, NAME, "", NAME##_VARIANTS};                                    \
  const Registered<EnumDecl> NAME##_ENUM{enumerations(), NAME##_DECL};                                        \
  constexpr MethodSetDecl NAME##_MEMBERS{&id_of<NAME>, EnumMembers<NAME>::properties, EnumMembers<NAME>::methods, \
                                         SOURCE, __LINE__};                                                   \
  const Registered<MethodSetDecl> NAME##_METHODS{method_sets(), NAME##_MEMBERS};

RESTIVA_ENUM(CENTRAL_ADAPTER_STATE, "sdk/src/ble/enums", {"Unknown"}, {"PoweredOn"}, {"PoweredOff"})
RESTIVA_ENUM(CONNECTION_STATE, "sdk/src/ble/enums", {"Connecting"}, {"Connected"}, {"Disconnecting"},
             {"Disconnected"})
RESTIVA_ENUM(DEVICE_TYPE, "sdk/src/utils/cfg", {"Nocturne"}, {"Sonnet"})
RESTIVA_ENUM(EEG_SIGNAL_QUALITY, "sdk/src/proto/nocturne/enums", {"Good"}, {"AmplitudeTooLow"},
             {"AmplitudeTooHigh"}, {"Frequency5HzCheckFail"}, {"Frequency50HzCheckFail"})
RESTIVA_ENUM(CONTACT_STATE, "sdk/src/proto/nocturne/enums", {"Unknown"}, {"NoContact"}, {"Contact"})
RESTIVA_ENUM(NOCTURNE_MODULE_ID, "sdk/src/proto/nocturne/msg_builder", {"APP"}, {"BT"}, {"MCU"}, {"CES"})
RESTIVA_ENUM(MSG_TYPE, "sdk/src/proto/enums", {"Nocturne"}, {"Vela"}, {"Sonnet"})
RESTIVA_ENUM(SLEEP_STAGE, "sdk/src/algo/sleep_analysis_model", {"Unknown"}, {"Wake"}, {"Light"}, {"Deep"},
             {"REM"})
#undef RESTIVA_ENUM

// LogLevel: declared by name and variants only, with no members.
constexpr char LOG_LEVEL[] = "LogLevel";
constexpr Variant LOG_LEVEL_VARIANTS[] = {{"Error"}, {"Warn"}, {"Info"}, {"Debug"}, {"Trace"}};
constexpr EnumDecl LOG_LEVEL_DECL{&id_of<LOG_LEVEL>, LOG_LEVEL, "", LOG_LEVEL_VARIANTS};
const Registered<EnumDecl> LOG_LEVEL_ENUM{enumerations(), LOG_LEVEL_DECL};

// ---- Classes --------------------------------------------------------------------------------

constexpr char SCAN_RESULT[] = "ScanResult";
constexpr char BLE_DEVICE_INFO[] = "BLEDeviceInfo";

constexpr Property SCAN_RESULT_PROPERTIES[] = {
    {"id", &str_type},
    {"name", &str_type},
    {"rssi", &int_type},
    {"service_uuids", &str_list, "Service UUIDs advertised by the device (used for automatic device type detection)"},
};
constexpr ClassDecl SCAN_RESULT_DECL{nullptr, SCAN_RESULT, "", SCAN_RESULT_PROPERTIES, &id_of<SCAN_RESULT>};
const Registered<ClassDecl> SCAN_RESULT_CLASS{classes(), SCAN_RESULT_DECL};

constexpr Property DEVICE_INFO_PROPERTIES[] = {
    {"manufacturer", &str_type}, {"model", &str_type}, {"serial", &str_type},
    {"hardware", &str_type},     {"firmware", &str_type},
};
constexpr ClassDecl DEVICE_INFO_DECL{nullptr, BLE_DEVICE_INFO, "", DEVICE_INFO_PROPERTIES, &id_of<BLE_DEVICE_INFO>};
const Registered<ClassDecl> DEVICE_INFO_CLASS{classes(), DEVICE_INFO_DECL};

constexpr ClassDecl DEVICE_DECL{nullptr, NOCTURNE_DEVICE, "", {}, &id_of<NOCTURNE_DEVICE>};
const Registered<ClassDecl> DEVICE_CLASS{classes(), DEVICE_DECL};

// NocturneDevice's methods, in the order of its method table.
constexpr Parameter ID[] = {{"id", &str_type}};
constexpr Parameter ID_MSG_TYPE[] = {{"id", &str_type}, {"msg_type", &own<MSG_TYPE>}};
constexpr Parameter ID_DATA[] = {{"id", &str_type}, {"data", &int_sequence}};
constexpr Parameter ID_STATE[] = {{"id", &str_type}, {"state", &own<CONTACT_STATE>}};
constexpr Parameter ID_SN[] = {{"id", &str_type}, {"sn", &str_type}};
constexpr Parameter ID_NAME[] = {{"id", &str_type}, {"name", &str_type}};
constexpr Parameter DEVICE_ID[] = {{"device_id", &str_type}};
constexpr Parameter DEVICE_ID_OWNER[] = {{"device_id", &str_type}, {"owner_id", &str_type}};
constexpr Parameter DEVICE_ID_ENABLED[] = {{"device_id", &str_type}, {"enabled", &bool_type}};
constexpr Parameter DEVICE_ID_SUBSCRIPTION[] = {{"device_id", &str_type}, {"subscription", &bool_type}};
constexpr Parameter CES_SOLUTION[] = {
    {"device_id", &str_type},
    {"ces_time", &int_type},
    {"solution_id", &optional_int, ParameterKind::PositionalOrKeyword, "None"},
    {"period", &optional_int, ParameterKind::PositionalOrKeyword, "None"},
    {"default_level", &optional_int, ParameterKind::PositionalOrKeyword, "None"},
};
constexpr Parameter HEAT_OPTIONS[] = {
    {"device_id", &str_type},
    {"level", &int_type},
    {"duration", &int_type},
    {"auto_on", &optional_bool, ParameterKind::PositionalOrKeyword, "None"},
};
constexpr Parameter DEVICE_ID_NOTCH[] = {{"device_id", &str_type}, {"notch_filter", &int_type}};
constexpr Parameter DEVICE_ID_PLAY_TIME[] = {{"device_id", &str_type}, {"play_time", &int_type}};

constexpr MethodKind STATIC = MethodKind::Static;
#define SHORT_NAME_DOC "Get device short name (e.g., \"3A5F8\" from \"Restiva-3A5F8\")"

constexpr Method DEVICE_METHODS[] = {
    {"__new__", {}, &own<NOCTURNE_DEVICE>, "", MethodKind::Constructor},
    {"set_device_type", ID_MSG_TYPE, &no_result, "Set device type manually", STATIC},
    {"get_device_type", ID, &own<MSG_TYPE>, "Get device type", STATIC},
    {"receive_data", ID_DATA, &no_result, "Receive and parse device data", STATIC},
    {"set_contact_state", ID_STATE, &no_result, "Set device contact state", STATIC},
    {"get_contact_state", ID, &own<CONTACT_STATE>, "Get cached device contact state without performing BLE I/O.",
     STATIC},
    {"set_device_sn", ID_SN, &no_result, "Set device SN", STATIC},
    {"get_device_sn", ID, &optional_str, "Get cached device SN without performing BLE I/O.", STATIC},
    {"get_mcu_fw_version", ID, &optional_str, "Get cached MCU firmware version without performing BLE I/O.", STATIC},
    {"get_bt_fw_version", ID, &optional_str, "Get cached BT firmware version without performing BLE I/O.", STATIC},
    {"get_device_orientation", ID, &optional_bool,
     "Get cached device orientation without performing BLE I/O.\n"
     "Returns None if unknown, True if backward, False if forward.",
     STATIC},
    {"supports_orientation", ID, &bool_type, "Return whether the device supports orientation data.", STATIC},
    {"supports_imu", ID, &bool_type, "Return whether the device supports IMU data.", STATIC},
    {"set_device_name", ID_NAME, &no_result, "Set device name", STATIC},
    {"get_device_name", ID, &optional_str, "Get device name", STATIC},
    {"get_device_short_name", ID, &str_type, SHORT_NAME_DOC, STATIC},
    {"connect_and_init", DEVICE_ID, &any_type, "Connect to device and initialize", STATIC},
    {"set_owner_id", DEVICE_ID_OWNER, &any_type, "Set device owner ID", STATIC},
    {"read_owner_id", DEVICE_ID, &any_type, "Read owner ID from the device and wait for the response.", STATIC},
    {"query_contact_state", DEVICE_ID, &any_type,
     "Send a contact-state query to the device without waiting for the parsed result.", STATIC},
    {"read_contact_state", DEVICE_ID, &any_type, "Read contact state from the device and wait for the response.",
     STATIC},
    {"read_led_always_on", DEVICE_ID, &any_type,
     "Read LED always-on status from the device and wait for the response.", STATIC},
    {"read_ces_solution_json", DEVICE_ID, &any_type,
     "Read CES solution from the device and return JSON text.\nNocturne devices only.", STATIC},
    {"read_heat_solution_json", DEVICE_ID, &any_type,
     "Read heat solution from the device and return JSON text.\nSonnet devices only.", STATIC},
    {"query_device_config", DEVICE_ID, &any_type,
     "Send device-configuration queries without waiting for the parsed result.", STATIC},
    {"set_led_always_on", DEVICE_ID_ENABLED, &any_type, "Set LED always-on status on the device.", STATIC},
    {"set_subscribe_sleep_data", DEVICE_ID_SUBSCRIPTION, &any_type,
     "Enable or disable sleep-data subscription on the device.", STATIC},
    {"set_ces_solution", CES_SOLUTION, &any_type, "Set CES solution parameters on the device.", STATIC},
    {"set_heat_options", HEAT_OPTIONS, &any_type, "Set heat options on the device.", STATIC},
    {"setup_device", DEVICE_ID_OWNER, &any_type, "Run the full device setup workflow.", STATIC},
    {"subscribe_eeg", DEVICE_ID_NOTCH, &any_type, "Subscribe to EEG data notifications.", STATIC},
    {"unsubscribe_eeg", DEVICE_ID, &any_type, "Unsubscribe from EEG data notifications.", STATIC},
    {"set_music_duration", DEVICE_ID_PLAY_TIME, &any_type, "Set music playback duration on the device.", STATIC},
    {"read_music_duration", DEVICE_ID, &any_type, "Read music duration from the device and wait for the response.",
     STATIC},
    {"query_mcu_board_info", DEVICE_ID, &any_type,
     "Send an MCU board-info query without waiting for the parsed result.", STATIC},
    {"query_bt_board_info", DEVICE_ID, &any_type, "Send a BT board-info query without waiting for the parsed result.",
     STATIC},
    {"query_led_always_on", DEVICE_ID, &any_type,
     "Send an LED always-on status query without waiting for the parsed result.", STATIC},
    {"query_sleep_solution_cfg", DEVICE_ID, &any_type,
     "Send sleep-solution configuration queries without waiting for the parsed result.", STATIC},
    {"read_device_battery", DEVICE_ID, &any_type, "Read battery level from the device and wait for the response.",
     STATIC},
};
constexpr MethodSetDecl DEVICE_MEMBERS{&id_of<NOCTURNE_DEVICE>, {}, DEVICE_METHODS, "sdk/src/python", __LINE__};
const Registered<MethodSetDecl> DEVICE_METHOD_SET{method_sets(), DEVICE_MEMBERS};

}  // namespace
}  // namespace restiva_sdk::python::stubs
