/*
 * Creates the three process-wide declaration lists and fills them with constant records for the
 * Python enumerations and the NocturneDevice class. Beside each record stands a Registered object
 * whose constructor links the record into its list during static initialization. An enumeration
 * and its member set go into separate lists and are joined again only by the TypeId hashed from
 * their common name. A reader must therefore walk the lists after static initialization has ended.
 */
#include "python/stub_decl.hpp"

#include "python/enum_variants.hpp"

namespace restiva_sdk::python::stubs {

// The list is built on the first call, so a Registered constructor in any translation unit finds
// it ready, whatever the order of initialization. It is never deleted, so no destructor at exit
// can take it from under a reader.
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

// ---- Registration at load -------------------------------------------------------------------

template <class T>
struct Registered {
  // The list links this very node and keeps the record's address, with no allocation. Both must
  // have static storage, and a copy of a Registered would not be linked.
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
// Must stay equal to the owner name of the NOCTURNE_DEVICE table in surface.hpp. Both texts are
// hashed, and if they differed the method set would not be joined to this class.
constexpr char NOCTURNE_DEVICE[] = "NocturneDevice";

template <const char* Name>
TypeId id_of() {
  return type_id_of(Name);
}

// An enumeration's members: `int_value`, the constructor `__new__(value)`, the integer form and
// equality with any operand (an instance of the class or an int from 0 to 255 compares by
// value, anything else is unequal); no hash, so instances are unhashable.
template <const char* Name>
struct EnumMembers {
  static constexpr Property class_attributes[] = {{"__hash__", &unhashable, ""}};
  static constexpr Property properties[] = {{"int_value", &integer, ""}};
  static constexpr Parameter parameters[] = {{"value", &integer}};
  // With this operand `__eq__` prints as `def __eq__(self, value: builtins.object, /) ->
  // builtins.bool: ...`.
  static constexpr Parameter operand[] = {{"value", &object, ParameterKind::PositionalOnly}};
  static constexpr Method methods[] = {
      {"__new__", parameters, &own<Name>, "", MethodKind::Constructor},
      {"__int__", {}, &integer, "", MethodKind::Instance},
      {"__eq__", operand, &boolean, "", MethodKind::Instance},
      {"__ne__", operand, &boolean, "", MethodKind::Instance},
  };
};

// An enumeration of name NAME with the variants VARIANTS, and its members.
#define RESTIVA_ENUM(NAME, VARIANTS)                                                                   \
  constexpr EnumDecl NAME##_DECL{&id_of<NAME>, NAME, "", VARIANTS};                                           \
  const Registered<EnumDecl> NAME##_ENUM{enumerations(), NAME##_DECL};                                        \
  constexpr MethodSetDecl NAME##_MEMBERS{&id_of<NAME>, EnumMembers<NAME>::class_attributes,                      \
                                         EnumMembers<NAME>::properties, EnumMembers<NAME>::methods};              \
  const Registered<MethodSetDecl> NAME##_METHODS{method_sets(), NAME##_MEMBERS};

// Declared for the host's type checking only: the module has no such class.
constexpr Variant CENTRAL_ADAPTER_STATE_VARIANTS[] = {{"Unknown"}, {"PoweredOn"}, {"PoweredOff"}};
// The variants keep the default value 0, since the generator prints only their names, in this
// order.
constexpr Variant DEVICE_TYPE_VARIANTS[] = {{"Nocturne"}, {"Sonnet"}};
constexpr Variant EEG_SIGNAL_QUALITY_VARIANTS[] = {
    {"Good"}, {"AmplitudeTooLow"}, {"AmplitudeTooHigh"}, {"Frequency5HzCheckFail"}, {"Frequency50HzCheckFail"}};
constexpr Variant NOCTURNE_MODULE_ID_VARIANTS[] = {{"APP"}, {"BT"}, {"MCU"}, {"CES"}};
constexpr Variant SLEEP_STAGE_VARIANTS[] = {{"Unknown"}, {"Wake"}, {"Light"}, {"Deep"}, {"REM"}};

RESTIVA_ENUM(CENTRAL_ADAPTER_STATE, CENTRAL_ADAPTER_STATE_VARIANTS)
RESTIVA_ENUM(CONNECTION_STATE, CONNECTION_STATE_VARIANTS)
RESTIVA_ENUM(DEVICE_TYPE, DEVICE_TYPE_VARIANTS)
RESTIVA_ENUM(EEG_SIGNAL_QUALITY, EEG_SIGNAL_QUALITY_VARIANTS)
RESTIVA_ENUM(CONTACT_STATE, CONTACT_STATE_VARIANTS)
RESTIVA_ENUM(NOCTURNE_MODULE_ID, NOCTURNE_MODULE_ID_VARIANTS)
RESTIVA_ENUM(MSG_TYPE, MSG_TYPE_VARIANTS)
RESTIVA_ENUM(SLEEP_STAGE, SLEEP_STAGE_VARIANTS)
#undef RESTIVA_ENUM

// LogLevel: declared by name and variants only, with no members.
constexpr char LOG_LEVEL[] = "LogLevel";
constexpr Variant LOG_LEVEL_VARIANTS[] = {{"Error"}, {"Warn"}, {"Info"}, {"Debug"}, {"Trace"}};
constexpr EnumDecl LOG_LEVEL_DECL{&id_of<LOG_LEVEL>, LOG_LEVEL, "", LOG_LEVEL_VARIANTS};
const Registered<EnumDecl> LOG_LEVEL_ENUM{enumerations(), LOG_LEVEL_DECL};

// ---- Classes --------------------------------------------------------------------------------

constexpr ClassDecl DEVICE_DECL{NOCTURNE_DEVICE, "", {}, &id_of<NOCTURNE_DEVICE>};
// The class record itself has no properties. Its methods arrive when declare_surface pushes a
// method set with the same TypeId; without that set the class body would be just "...".
const Registered<ClassDecl> DEVICE_CLASS{classes(), DEVICE_DECL};


}  // namespace
}  // namespace restiva_sdk::python::stubs
