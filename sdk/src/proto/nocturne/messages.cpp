// Descriptor tables of the schema, generated from the X-macro lists of messages.hpp, and the
// system's named decode and encode operations over the generic engine of wire.cpp.
#include "proto/nocturne/messages.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>

namespace restiva_sdk::proto::nocturne {
namespace {

// ---- Enumerations ---------------------------------------------------------------------------

struct NamedValue {
  // Both members come from the X-macro list. The view points at a string literal made by `#NAME`,
  // so it stays valid for the whole program.
  std::string_view name;
  std::int32_t value;
};

template <std::size_t N>
constexpr std::int32_t lowest(const NamedValue (&values)[N]) {
  // Seeding from the first entry, not from 0, keeps the result a value that is really named:
  // SleepStateType gives 1.
  std::int32_t v = values[0].value;
  for (const auto& nv : values) v = std::min(v, nv.value);
  return v;
}

template <std::size_t N>
constexpr std::int32_t highest(const NamedValue (&values)[N]) {
  std::int32_t v = values[0].value;
  for (const auto& nv : values) v = std::max(v, nv.value);
  return v;
}

// Dense name table from the lowest named value to the highest, empty in the gaps.
template <std::size_t Size, std::size_t N>
constexpr std::array<std::string_view, Size> dense_names(const NamedValue (&values)[N]) {
  // Value-initialised views are empty, and an empty view is what marks a number without a name.
  std::array<std::string_view, Size> names{};
  const std::int32_t first = lowest(values);
  // Subtracting the lowest value makes the first named value index 0. DeviceEventCode runs from 1
  // to 16, so it gets 16 slots: HEAT_ON (11) lands at index 10, and indexes 7 to 9 stay empty for
  // 8, 9 and 10.
  for (const auto& nv : values) names[static_cast<std::size_t>(nv.value - first)] = nv.name;
  return names;
}

#define RESTIVA_PB_NAMED(NAME, VALUE) NamedValue{#NAME, VALUE},
// Expanding to nothing keeps the unnamed 0 out of the table, so the range of such an enumeration
// starts at its lowest named value.
#define RESTIVA_PB_UNNAMED(NAME, VALUE)

// Each enumeration gets a namespace of its own so that `values`, `names` and `desc` can repeat.
// The arrays are namespace-scope constants, so a descriptor that refers to them cannot outlive
// them.
#define RESTIVA_PB_DEFINE_ENUM(NAME)                                                        \
  namespace NAME##_enum {                                                                   \
  constexpr NamedValue values[] = {RESTIVA_PB_VALUES_##NAME(RESTIVA_PB_NAMED, RESTIVA_PB_UNNAMED)}; \
  constexpr auto names = dense_names<highest(values) - lowest(values) + 1>(values);       \
  constexpr EnumDesc desc{#NAME, lowest(values), names};                                    \
  }

// This has to expand before the message tables, whose ENUM and REP_ENUM fields take the address of
// these descriptors.
RESTIVA_PB_ENUMS(RESTIVA_PB_DEFINE_ENUM)

// ---- Messages ---------------------------------------------------------------------------------

template <class T>
void* emplace_optional(void* p) {
  // The cast is unchecked: `p` must address a std::optional of exactly this T, which holds when
  // offset and descriptor come from the same field entry.
  auto& o = *static_cast<std::optional<T>*>(p);
  // A value that is already there is kept, so a second call returns the same object with its
  // contents intact.
  if (!o) o.emplace();
  return &*o;
}

template <class T>
const void* get_optional(const void* p) {
  const auto& o = *static_cast<const std::optional<T>*>(p);
  return o ? &*o : nullptr;
}

template <class T>
void* append_elements(void* p, std::size_t n) {
  auto& v = *static_cast<std::vector<T>*>(p);
  const std::size_t at = v.size();
  // Growing may move the whole vector, so element pointers from earlier calls are no longer valid.
  // With 3 elements and n = 2 the size becomes 5 and the result points at index 3, the first new,
  // default-initialised element.
  v.resize(at + n);
  return v.data() + at;
}

template <class T>
std::pair<const void*, std::size_t> vector_elements(const void* p) {
  const auto& v = *static_cast<const std::vector<T>*>(p);
  // The count is in elements, not bytes. Stepping from one to the next needs the struct size,
  // which the descriptor carries beside this function.
  return {v.data(), v.size()};
}

template <std::size_t N>
constexpr std::uint32_t highest_tag(const FieldDesc (&fields)[N]) {
  std::uint32_t tag = 0;
  for (const auto& f : fields) tag = std::max(tag, f.tag);
  return tag;
}

// tag -> index + 1 into the field table, 0 for tags the message does not define.
template <std::size_t Size, std::size_t N>
constexpr std::array<std::uint8_t, Size> tag_index(const FieldDesc (&fields)[N]) {
  // The table stores index + 1 in one byte and reserves 0 for unknown tags, which bounds the
  // number of fields.
  static_assert(N < 255);
  std::array<std::uint8_t, Size> index{};
  // In BoardConfig, power_off has tag 4 but is the second field, so index[4] is 2, while index[2]
  // stays 0.
  for (std::size_t i = 0; i < N; ++i) index[fields[i].tag] = static_cast<std::uint8_t>(i + 1);
  return index;
}

// Entries of the one-byte keys up to that of the highest tag below 16.
template <std::size_t N>
constexpr std::size_t scalar_slot_count(const FieldDesc (&fields)[N]) {
  // A key is tag * 8 + wire type, hence eight entries per tag. LeadoffCfg ends at tag 3 and gets
  // 32 entries; the cap of 16 tags gives 128, the number of keys that fit one varint byte.
  return 8 * std::min<std::size_t>(highest_tag(fields) + 1, 16);
}

// one-byte key -> the scalar field with that tag and its wire type (varint, or 32-bit for floats).
template <std::size_t Size, std::size_t N>
constexpr std::array<ScalarSlot, Size> scalar_slots(const FieldDesc (&fields)[N]) {
  std::array<ScalarSlot, Size> slots{};
  for (std::size_t i = 0; i < N; ++i) {
    const FieldDesc& f = fields[i];
    // Tags from 16 up have two-byte keys and cannot index this table; the other kinds need more
    // than a plain store.
    if (f.tag >= 16 || !is_scalar(f.kind)) continue;
    // This stays in force for every scalar kind not tested below.
    Store store = Store::U32;
    if (f.kind == Kind::U64) store = Store::U64;
    if (f.kind == Kind::BOOL) store = Store::BOOL;
    if (f.kind == Kind::FLOAT) store = Store::FLOAT;
    // The shift binds tighter than the `|`. A U32 field with tag 1 gets key 8, a FLOAT field with
    // tag 1 gets 13.
    const std::uint32_t key = f.tag << 3 | (f.kind == Kind::FLOAT ? 5 : 0);
    // The index fits a byte because tag_index asserts the size of the same field table.
    slots[key] = ScalarSlot{f.offset, store, static_cast<std::uint8_t>(i)};
  }
  return slots;
}

// One string, nested or repeated field is enough to make this false: MusicSolution fails through
// music_ids.
template <std::size_t N>
constexpr bool scalars_only(const FieldDesc (&fields)[N]) {
  for (const auto& f : fields)
    if (!is_scalar(f.kind)) return false;
  return true;
}

template <std::size_t N>
constexpr bool ascending_tags(const FieldDesc (&fields)[N]) {
  // The comparison is strict, so a duplicate tag is refused as well as a misplaced one. A single
  // field passes without entering the loop.
  for (std::size_t i = 1; i < N; ++i)
    if (fields[i - 1].tag >= fields[i].tag) return false;
  return true;
}

// Each of these supplies the last two initialisers of a FieldDesc, the nested message's descriptor
// and the enumeration's. A new kind needs its own entry here and a member type in messages.hpp.
#define RESTIVA_PB_SUB_U32(A) nullptr, nullptr
#define RESTIVA_PB_SUB_I32(A) nullptr, nullptr
#define RESTIVA_PB_SUB_U64(A) nullptr, nullptr
#define RESTIVA_PB_SUB_BOOL(A) nullptr, nullptr
#define RESTIVA_PB_SUB_FLOAT(A) nullptr, nullptr
#define RESTIVA_PB_SUB_STRING(A) nullptr, nullptr
#define RESTIVA_PB_SUB_BYTES(A) nullptr, nullptr
#define RESTIVA_PB_SUB_REP_U32(A) nullptr, nullptr
#define RESTIVA_PB_SUB_REP_FLOAT(A) nullptr, nullptr
#define RESTIVA_PB_SUB_REP_BYTES(A) nullptr, nullptr
#define RESTIVA_PB_SUB_ENUM(A) nullptr, &A##_enum::desc
#define RESTIVA_PB_SUB_REP_ENUM(A) nullptr, &A##_enum::desc
// The nested descriptor must already be defined at this point, which is why the message list puts
// dependencies first.
#define RESTIVA_PB_SUB_MSG(A) &A##_message::desc, nullptr
#define RESTIVA_PB_SUB_REP_MSG(A) &A##_message::desc, nullptr

// `Self` is the alias set by the enclosing namespace, since a field entry doesn't know its
// message. The member name doubles as the descriptor's field name, so renaming a member changes
// both.
#define RESTIVA_PB_FIELD(TAG, NAME, KIND, ARG) \
  FieldDesc{TAG, Kind::KIND, static_cast<std::uint32_t>(offsetof(Self, NAME)), #NAME, RESTIVA_PB_SUB_##KIND(ARG)},

// The ascending-order check stops the build when an entry is inserted out of place.
#define RESTIVA_PB_DEFINE_MESSAGE(NAME)                                                        \
  namespace NAME##_message {                                                                   \
  using Self = NAME;                                                                           \
  static_assert(std::is_standard_layout_v<Self>, "offsetof needs a standard-layout struct");   \
  constexpr FieldDesc fields[] = {RESTIVA_PB_FIELDS_##NAME(RESTIVA_PB_FIELD)};                 \
  static_assert(ascending_tags(fields), "fields must be listed in ascending tag order");      \
  constexpr auto by_tag = tag_index<highest_tag(fields) + 1>(fields);                          \
  constexpr auto by_key = scalar_slots<scalar_slot_count(fields)>(fields);                     \
  constexpr MessageDesc desc{#NAME,          fields,                 by_tag,         by_key,   \
                             sizeof(Self),   scalars_only(fields),                             \
                             &emplace_optional<Self>, &get_optional<Self>,                     \
                             &append_elements<Self>, &vector_elements<Self>};                  \
  }

RESTIVA_PB_MESSAGES(RESTIVA_PB_DEFINE_MESSAGE)

}  // namespace

// The parameter is unnamed because only its type matters: it selects the overload.
#define RESTIVA_PB_ENUM_SCHEMA(NAME) \
  const EnumDesc& enum_schema(NAME) { return NAME##_enum::desc; }
RESTIVA_PB_ENUMS(RESTIVA_PB_ENUM_SCHEMA)

#define RESTIVA_PB_MESSAGE_SCHEMA(NAME) \
  const MessageDesc& NAME::schema() { return NAME##_message::desc; }
RESTIVA_PB_MESSAGES(RESTIVA_PB_MESSAGE_SCHEMA)

// ---- Operations -------------------------------------------------------------------------------

DecodeResult<AppMain> decode_app_main(std::span<const std::uint8_t> bytes) { return decode<AppMain>(bytes); }
DecodeResult<MainApp> decode_main_app(std::span<const std::uint8_t> bytes) { return decode<MainApp>(bytes); }
DecodeResult<AppBt> decode_app_bt(std::span<const std::uint8_t> bytes) { return decode<AppBt>(bytes); }
DecodeResult<BtApp> decode_bt_app(std::span<const std::uint8_t> bytes) { return decode<BtApp>(bytes); }
DecodeResult<SleepRecord> decode_sleep_record(std::span<const std::uint8_t> bytes) {
  return decode<SleepRecord>(bytes);
}

std::vector<std::uint8_t> encode_app_main(const AppMain& message) { return encode(message); }
std::vector<std::uint8_t> encode_app_bt(const AppBt& message) { return encode(message); }
std::vector<std::uint8_t> encode_sleep_record(const SleepRecord& record) { return encode(record); }

// The engine takes an untyped pointer, so these wrappers are what guarantees that the schema
// matches the object.
void encode_board_config_field(std::uint32_t tag, const BoardConfig& message, std::vector<std::uint8_t>& out) {
  append_field(tag, BoardConfig::schema(), &message, out);
}
void encode_music_solution_field(std::uint32_t tag, const MusicSolution& message, std::vector<std::uint8_t>& out) {
  append_field(tag, MusicSolution::schema(), &message, out);
}
void encode_music_file_info_field(std::uint32_t tag, const MusicFileInfo& message, std::vector<std::uint8_t>& out) {
  append_field(tag, MusicFileInfo::schema(), &message, out);
}
void encode_work_mode_field(std::uint32_t tag, const WorkMode& message, std::vector<std::uint8_t>& out) {
  append_field(tag, WorkMode::schema(), &message, out);
}
void encode_ota_config_field(std::uint32_t tag, const OtaConfig& message, std::vector<std::uint8_t>& out) {
  append_field(tag, OtaConfig::schema(), &message, out);
}

// Tag 2 gives key 2 * 8 + 2 = 18, a single byte.
std::size_t encoded_len_board_config(const BoardConfig& message) {
  return encoded_field_len(2, BoardConfig::schema(), &message);
}
// Tag 1 stands in for the real tags: keys 10, 34 (tag 4) and 82 (tag 10) all take one byte, so the
// length is the same.
std::size_t encoded_len_music_solution(const MusicSolution& message) {
  return encoded_field_len(1, MusicSolution::schema(), &message);
}
// The key is 66 for tag 8, one byte, but 242 for tag 30, which needs two.
std::size_t encoded_len_ota_config(std::uint32_t tag, const OtaConfig& message) {
  return encoded_field_len(tag, OtaConfig::schema(), &message);
}

}  // namespace restiva_sdk::proto::nocturne
