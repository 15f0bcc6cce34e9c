// Protocol Buffers (proto3) wire machinery of the device protocol: the decode error, the
// decode result, the compact per-field descriptors of the schema and the one generic engine
// that decodes, sizes and encodes every message from them.
//
// Wire format: a message is a sequence of fields, each a key varint (tag << 3 | wire type)
// followed by its value: a varint (wire type 0), 8 bytes (1), a length varint and that many
// bytes (2), a group up to its end key (3/4, only ever skipped) or 4 little-endian bytes (5).
// Varints are little-endian base-128, at most 10 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "foundation/result.hpp"

namespace restiva_sdk::proto::nocturne {

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit".
std::string_view wire_type_name(std::uint32_t wire_type);

// Why a decode failed: a description and the (message, field) pairs of the fields it failed
// in, innermost first.
class MessageDecodeError {
 public:
  using Context = std::pair<std::string, std::string>;

  explicit MessageDecodeError(std::string description) : description_(std::move(description)) {}

  // Adds the pair of the field that encloses everything pushed so far.
  void push(std::string_view message, std::string_view field) { context_.emplace_back(message, field); }

  const std::string& description() const { return description_; }
  const std::vector<Context>& context() const { return context_; }

  // "failed to decode Protobuf message: AppMain.at_cmd: invalid varint" style (pairs innermost first).
  std::string to_string() const;
  // MessageDecodeError { description: "invalid varint", stack: [("AtCommand", "str_value"), ...] }
  std::string debug_string() const;

  bool operator==(const MessageDecodeError&) const = default;

 private:
  std::string description_;
  std::vector<Context> context_;
};

// The decoded message, or the error that ended the decode (and nothing of the message).
template <class T>
using DecodeResult = restiva::Result<T, MessageDecodeError>;

// ---- Schema descriptors -------------------------------------------------------------------
//
// Every message of the schema is a plain standard-layout struct; its descriptor lists its
// fields in ascending tag order. One FieldDesc per field:
//   tag          field number (1 .. 2^29-1; the schema uses 1 .. 99)
//   kind         what the member is and how it travels (table below)
//   offset       byte offset of the member inside the struct (offsetof)
//   name         schema name, used in decode errors and (camel-cased) as the JSON key
//   message      descriptor of the nested message (MSG, REP_MSG), else nullptr
//   enumeration  descriptor of the enumeration (ENUM, REP_ENUM), else nullptr
//
// Kind       member                               wire type
// U32        std::uint32_t                         0
// I32        std::int32_t                          0 (written sign-extended)
// ENUM       std::int32_t                          0 (written sign-extended)
// U64        std::uint64_t                         0
// BOOL       bool                                  0
// FLOAT      float                                 5
// STRING     std::string (UTF-8 checked)           2
// BYTES      std::vector<std::uint8_t>             2
// MSG        std::optional<T>                      2
// REP_MSG    std::vector<T>                        2, one element per occurrence
// REP_U32    std::vector<std::uint32_t>            2 packed (also read: 0)
// REP_ENUM   std::vector<std::int32_t>             2 packed (also read: 0)
// REP_FLOAT  std::vector<float>                    2 packed (also read: 5)
// REP_BYTES  std::vector<std::vector<uint8_t>>     2, one element per occurrence
enum class Kind : std::uint8_t { U32, I32, ENUM, U64, BOOL, FLOAT, STRING, BYTES, MSG, REP_MSG, REP_U32, REP_ENUM, REP_FLOAT, REP_BYTES };

// Whether the member is a single number (a varint or a float): nothing to allocate or nest.
constexpr bool is_scalar(Kind kind) { return kind <= Kind::FLOAT; }

// An enumeration's value names: names[v - first] for the named values, empty in the gaps.
struct EnumDesc {
  std::string_view name;
  std::int32_t first;
  std::span<const std::string_view> names;
};

// The name of `value`, or nothing when the enumeration does not name it.
inline std::optional<std::string_view> enum_value_name(const EnumDesc& e, std::int32_t value) {
  const std::uint32_t i = static_cast<std::uint32_t>(value) - static_cast<std::uint32_t>(e.first);
  if (i < e.names.size() && !e.names[i].empty()) return e.names[i];
  return std::nullopt;
}

struct MessageDesc;

struct FieldDesc {
  std::uint32_t tag;
  Kind kind;
  std::uint32_t offset;
  std::string_view name;
  const MessageDesc* message;
  const EnumDesc* enumeration;
};

// How the decoder's fast path stores a scalar field reached by a one-byte key (tag < 16 with
// the field's own wire type): U32 the low 32 bits of the varint (U32, I32, ENUM).
enum class Store : std::uint8_t { NONE, U32, U64, BOOL, FLOAT };

struct ScalarSlot {
  std::uint32_t offset;  // of the member
  Store store;           // NONE: no scalar field has this key
  std::uint8_t index;    // into MessageDesc::fields
};

// A message type: its fields, a tag -> field lookup and the glue that lets the engine handle
// std::optional<T> and std::vector<T> of it without knowing T.
struct MessageDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;
  std::span<const std::uint8_t> field_by_tag;  // tag -> index + 1 into fields, 0: unknown tag
  std::span<const ScalarSlot> scalar_by_key;   // one-byte key -> scalar field
  std::size_t size;                            // sizeof(T)
  bool scalars_only;                           // every field U32, I32, ENUM, U64, BOOL or FLOAT
  void* (*emplace)(void* optional);            // makes an absent std::optional<T> present; the T
  const void* (*get)(const void* optional);    // the T of a std::optional<T>, nullptr when absent
  void* (*append)(void* vector, std::size_t n);  // appends n default Ts to a std::vector<T>; the first
  std::pair<const void*, std::size_t> (*elements)(const void* vector);  // data(), size()
};

// The member that `f` describes inside `*message`, as the type of f.kind's table row above.
template <class T>
T& field_ref(void* message, const FieldDesc& f) {
  return *reinterpret_cast<T*>(static_cast<char*>(message) + f.offset);
}
template <class T>
const T& field_ref(const void* message, const FieldDesc& f) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(message) + f.offset);
}

// Whether the member is at its default, so that it is neither written nor shown: 0, false, a
// float equal to 0 (-0.0 included, NaN not), empty text, bytes or list, an absent message.
inline bool is_default(const FieldDesc& f, const void* message) {
  switch (f.kind) {
    case Kind::U32: return field_ref<std::uint32_t>(message, f) == 0;
    case Kind::I32:
    case Kind::ENUM: return field_ref<std::int32_t>(message, f) == 0;
    case Kind::U64: return field_ref<std::uint64_t>(message, f) == 0;
    case Kind::BOOL: return !field_ref<bool>(message, f);
    case Kind::FLOAT: return field_ref<float>(message, f) == 0.0f;
    case Kind::STRING: return field_ref<std::string>(message, f).empty();
    case Kind::BYTES: return field_ref<std::vector<std::uint8_t>>(message, f).empty();
    case Kind::MSG: return f.message->get(&field_ref<char>(message, f)) == nullptr;
    case Kind::REP_MSG: return f.message->elements(&field_ref<char>(message, f)).second == 0;
    case Kind::REP_U32: return field_ref<std::vector<std::uint32_t>>(message, f).empty();
    case Kind::REP_ENUM: return field_ref<std::vector<std::int32_t>>(message, f).empty();
    case Kind::REP_FLOAT: return field_ref<std::vector<float>>(message, f).empty();
    case Kind::REP_BYTES: return field_ref<std::vector<std::vector<std::uint8_t>>>(message, f).empty();
  }
  return true;
}

// ---- The generic engine ---------------------------------------------------------------------

// Nesting budget of a top-level message (each nested level has one less).
inline constexpr int TOP_LEVEL_BUDGET = 100;

// Merges the encoding of one whole message of type `desc` into `*message` (a default message for
// a plain decode). On failure returns the error; `*message` is then partly merged.
std::optional<MessageDecodeError> merge_message(const MessageDesc& desc, void* message,
                                                std::span<const std::uint8_t> bytes);

// Byte length of the encoding of `*message` (without key or length prefix).
std::size_t encoded_body_len(const MessageDesc& desc, const void* message);
// Byte length of `*message` written as field `tag`: key, length varint, body.
std::size_t encoded_field_len(std::uint32_t tag, const MessageDesc& desc, const void* message);
// Writes the encoding of `*message` at `out`. REQUIRES: encoded_body_len bytes of room.
// Returns the end of what was written.
std::uint8_t* encode_body(const MessageDesc& desc, const void* message, std::uint8_t* out);
// Appends `*message` as field `tag` (key, length varint, body) to `out`; reallocates only
// when `out` lacks the capacity.
void append_field(std::uint32_t tag, const MessageDesc& desc, const void* message, std::vector<std::uint8_t>& out);

// Typed front ends for the schema's structs (each has `static const MessageDesc& schema()`).
template <class M>
DecodeResult<M> decode(std::span<const std::uint8_t> bytes) {
  DecodeResult<M> result(std::in_place);  // decoded in place: these structs are large
  if (auto error = merge_message(M::schema(), &result.value(), bytes)) result = DecodeResult<M>(std::move(*error));
  return result;
}

template <class M>
std::size_t encoded_len(const M& message) {
  return encoded_body_len(M::schema(), &message);
}

// The encoding in a vector allocated once, at its exact size.
template <class M>
std::vector<std::uint8_t> encode(const M& message) {
  std::vector<std::uint8_t> out(encoded_len(message));
  encode_body(M::schema(), &message, out.data());
  return out;
}

}  // namespace restiva_sdk::proto::nocturne

// Formats the text rendering.
template <>
struct fmt::formatter<restiva_sdk::proto::nocturne::MessageDecodeError> : fmt::formatter<std::string_view> {
  auto format(const restiva_sdk::proto::nocturne::MessageDecodeError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
