// The generic decode, size and encode engine over the descriptor tables of wire.hpp.
//
// Decoding reads one input front to back. Every length, float and skip is checked against the
// end of the whole input; a nested body or packed run must then end exactly where its length
// said ("delimited length exceeded"). Errors travel back as a MessageDecodeError that each
// enclosing known field extends with its (message, field) pair.
#include "proto/nocturne/wire.hpp"

#include <cstring>

namespace restiva_sdk::proto::nocturne {

std::string_view wire_type_name(std::uint32_t wire_type) {
  static constexpr std::string_view NAMES[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                               "StartGroup", "EndGroup",   "ThirtyTwoBit"};
  return wire_type < 6 ? NAMES[wire_type] : std::string_view{"Invalid"};
}

std::string MessageDecodeError::to_string() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : context_) {
    text += message;
    text += '.';
    text += field;
    text += ": ";
  }
  text += description_;
  return text;
}

std::string MessageDecodeError::debug_string() const {
  std::string text = fmt::format("MessageDecodeError {{ description: \"{}\", stack: [", description_);
  for (std::size_t i = 0; i < context_.size(); ++i) {
    text += fmt::format("{}(\"{}\", \"{}\")", i ? ", " : "", context_[i].first, context_[i].second);
  }
  text += "] }";
  return text;
}

namespace {

enum WireType : std::uint32_t { VARINT = 0, FIXED64 = 1, LEN = 2, START_GROUP = 3, END_GROUP = 4, FIXED32 = 5 };

// ---- Decoding -----------------------------------------------------------------------------------

// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::uint8_t* p, const std::uint8_t* end) {
  while (p < end) {
    const std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= n; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += n + 1;
  }
  return true;
}

// The read position travels through the calls as a value (kept in a register on the hot path);
// every step returns the position behind what it read, or nullptr after recording the error.
using Pos = const std::uint8_t*;

class Decoder {
 public:
  explicit Decoder(Pos end) : end_(end) {}

  // Reads fields from `p` up to `limit` into `message`; `budget` is the budget of this message.
  Pos merge_fields(const MessageDesc& desc, void* message, Pos p, Pos limit, int budget) {
    return merge_fields_inline<false>(desc, message, p, limit, budget);
  }

  MessageDecodeError take_error() { return std::move(*error_); }

 private:
  // merge_fields; ScalarsOnly: the message has scalar fields only (MessageDesc::scalars_only),
  // so the loop is small enough to go inline into the list loop of its carrier.
  template <bool ScalarsOnly>
  [[gnu::always_inline]] Pos merge_fields_inline(const MessageDesc& desc, void* message, Pos p, Pos limit, int budget) {
    // The lookup table in locals: stores into the message may not be assumed to leave desc alone.
    const FieldDesc* const fields = desc.fields.data();
    const ScalarSlot* const slots = desc.scalar_by_key.data();
    const std::size_t keys = desc.scalar_by_key.size();
    while (p < limit) {
      // Fast path: a scalar field with a one-byte key of its own wire type.
      if (const std::uint8_t key = *p; key < keys && slots[key].store != Store::NONE) {
        const ScalarSlot slot = slots[key];
        if (!(p = merge_scalar(slot, message, p + 1))) {
          error_->push(desc.name, fields[slot.index].name);
          return nullptr;
        }
        continue;
      }
      p = ScalarsOnly ? merge_any_field_out_of_line(desc, message, p, limit, budget)
                      : merge_any_field(desc, message, p, limit, budget);
      if (!p) return nullptr;
    }
    return p;
  }

  // One field of any key: read the key, skip an unknown field or merge a known one.
  [[gnu::always_inline]] Pos merge_any_field(const MessageDesc& desc, void* message, Pos p, Pos limit, int budget) {
    std::uint32_t tag = 0, wire_type = 0;
    if (!(p = read_key(p, tag, wire_type))) return nullptr;
    const std::uint8_t index = tag < desc.field_by_tag.size() ? desc.field_by_tag[tag] : 0;
    if (!index) return skip(p, tag, wire_type, budget);
    const FieldDesc& f = desc.fields[index - 1];
    if (!(p = merge_field(f, message, p, limit, wire_type, budget))) error_->push(desc.name, f.name);
    return p;
  }

  // merge_any_field as a call, for the rare fields off the fast path of an inlined loop.
  [[gnu::noinline]] Pos merge_any_field_out_of_line(const MessageDesc& desc, void* message, Pos p, Pos limit,
                                                    int budget) {
    return merge_any_field(desc, message, p, limit, budget);
  }

  [[gnu::noinline]] Pos fail(std::string description) {
    error_.emplace(std::move(description));
    return nullptr;
  }

  [[gnu::noinline]] Pos wrong_wire_type(std::uint32_t got, std::uint32_t expected) {
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(got), wire_type_name(expected)));
  }

  std::size_t remaining(Pos p) const { return static_cast<std::size_t>(end_ - p); }

  // Varints of up to three bytes (values below 2^21: offsets in seconds, lengths) inline, the
  // rest out of line.
  [[gnu::always_inline]] Pos read_varint(Pos p, std::uint64_t& value) {
    if (end_ - p >= 3) [[likely]] {
      const std::uint64_t b0 = p[0];
      if (b0 < 0x80) {
        value = b0;
        return p + 1;
      }
      const std::uint64_t b1 = p[1];
      if (b1 < 0x80) {
        value = (b0 & 0x7F) | b1 << 7;
        return p + 2;
      }
      const std::uint64_t b2 = p[2];
      if (b2 < 0x80) {
        value = (b0 & 0x7F) | (b1 & 0x7F) << 7 | b2 << 14;
        return p + 3;
      }
    }
    return read_varint_slow(p, value);
  }

  [[gnu::noinline]] Pos read_varint_slow(Pos p, std::uint64_t& value) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p == end_) return fail("invalid varint");
      const std::uint8_t b = *p++;
      if (i == 9 && b > 1) return fail("invalid varint");
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        value = v;
        return p;
      }
    }
    return fail("invalid varint");  // unreachable: a 10th byte of 0 or 1 ends the varint
  }

  [[gnu::always_inline]] Pos read_key(Pos p, std::uint32_t& tag, std::uint32_t& wire_type) {
    std::uint64_t key;
    if (!(p = read_varint(p, key))) return nullptr;
    if (key > 0xFFFFFFFFu) [[unlikely]] return fail(fmt::format("invalid key value: {}", key));
    wire_type = static_cast<std::uint32_t>(key & 7);
    if (wire_type > FIXED32) [[unlikely]] return fail(fmt::format("invalid wire type value: {}", wire_type));
    tag = static_cast<std::uint32_t>(key >> 3);
    if (tag == 0) [[unlikely]] return fail("invalid tag value: 0");
    return p;
  }

  // A length prefix and the end of what it covers; the length must fit the input.
  [[gnu::always_inline]] Pos read_length(Pos p, Pos& limit) {
    std::uint64_t len;
    if (!(p = read_varint(p, len))) return nullptr;
    if (len > remaining(p)) [[unlikely]] return fail("buffer underflow");
    limit = p + len;
    return p;
  }

  [[gnu::always_inline]] Pos read_float(Pos p, float& value) {
    if (remaining(p) < 4) [[unlikely]] return fail("buffer underflow");
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    std::memcpy(&value, &bits, 4);
    return p + 4;
  }

  Pos read_bytes(Pos p, std::vector<std::uint8_t>& out) {
    Pos limit = nullptr;
    if (!(p = read_length(p, limit))) return nullptr;
    out.assign(p, limit);
    return limit;
  }

  Pos read_string(Pos p, std::string& out) {
    Pos limit = nullptr;
    if (!(p = read_length(p, limit))) return nullptr;
    if (!valid_utf8(p, limit)) {
      out.clear();
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(limit - p));
    return limit;
  }

  Pos skip(Pos p, std::uint32_t tag, std::uint32_t wire_type, int budget) {
    if (budget <= 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (wire_type) {
      case VARINT:
        return read_varint(p, len);
      case FIXED64:
        len = 8;
        break;
      case FIXED32:
        len = 4;
        break;
      case LEN:
        if (!(p = read_varint(p, len))) return nullptr;
        break;
      case START_GROUP:
        for (;;) {
          std::uint32_t inner_tag = 0, inner_wire_type = 0;
          if (!(p = read_key(p, inner_tag, inner_wire_type))) return nullptr;
          if (inner_wire_type == END_GROUP) return inner_tag == tag ? p : fail("unexpected end group tag");
          if (!(p = skip(p, inner_tag, inner_wire_type, budget - 1))) return nullptr;
        }
      default:  // END_GROUP on its own
        return fail("unexpected end group tag");
    }
    if (len > remaining(p)) return fail("buffer underflow");
    return p + len;
  }

  // A nested message occurrence: length, body, exact end. `budget` is the carrier's.
  [[gnu::always_inline]] Pos merge_nested(const MessageDesc& desc, void* message, Pos p, int budget) {
    if (budget <= 0) [[unlikely]] return fail("recursion limit reached");
    Pos limit = nullptr;
    if (!(p = read_length(p, limit))) return nullptr;
    return desc.scalars_only ? merge_body<true>(desc, message, p, limit, budget - 1)
                             : merge_body<false>(desc, message, p, limit, budget - 1);
  }

  // The body of a nested message, from `p` to exactly `limit`; `budget` is the message's own.
  // ScalarsOnly: desc.scalars_only.
  template <bool ScalarsOnly>
  [[gnu::always_inline]] Pos merge_body(const MessageDesc& desc, void* message, Pos p, Pos limit, int budget) {
    p = ScalarsOnly ? merge_fields_inline<true>(desc, message, p, limit, budget)
                    : merge_fields(desc, message, p, limit, budget);
    if (!p) return nullptr;
    if (p != limit) [[unlikely]] return fail("delimited length exceeded");
    return p;
  }

  // A packed run of values, each read by `read_one(p)`.
  template <class ReadOne>
  [[gnu::always_inline]] Pos merge_packed(Pos p, ReadOne read_one) {
    Pos limit = nullptr;
    if (!(p = read_length(p, limit))) return nullptr;
    while (p < limit)
      if (!(p = read_one(p))) return nullptr;
    if (p != limit) return fail("delimited length exceeded");
    return p;
  }

  template <class T>
  [[gnu::always_inline]] Pos merge_repeated_varint(std::vector<T>& values, Pos p, std::uint32_t wire_type) {
    auto read_one = [&](Pos q) -> Pos {
      std::uint64_t v;
      if (!(q = read_varint(q, v))) return nullptr;
      values.push_back(static_cast<T>(static_cast<std::uint32_t>(v)));
      return q;
    };
    if (wire_type == LEN) return merge_packed(p, read_one);
    if (wire_type != VARINT) return wrong_wire_type(wire_type, VARINT);
    return read_one(p);
  }

  // The value of a scalar field found by its one-byte key (read, so of the right wire type).
  [[gnu::always_inline]] Pos merge_scalar(const ScalarSlot& slot, void* message, Pos p) {
    char* const member = static_cast<char*>(message) + slot.offset;
    std::uint64_t v;
    switch (slot.store) {
      case Store::U32:
        if (!(p = read_varint(p, v))) return nullptr;
        *reinterpret_cast<std::uint32_t*>(member) = static_cast<std::uint32_t>(v);
        return p;
      case Store::U64:
        return read_varint(p, *reinterpret_cast<std::uint64_t*>(member));
      case Store::BOOL:
        if (!(p = read_varint(p, v))) return nullptr;
        *reinterpret_cast<bool*>(member) = v != 0;
        return p;
      case Store::FLOAT:
        return read_float(p, *reinterpret_cast<float*>(member));
      case Store::NONE:
        break;
    }
    __builtin_unreachable();
  }

  // How many elements of a list start at `p` (the length of the first, whose key is read):
  // the first and those that directly follow it with one-byte key `key` and one-byte length
  // and lie inside `limit`. Reads nothing beyond `limit`, fails on nothing: the elements are
  // only read (and checked) by the decode.
  static std::size_t count_run(Pos p, Pos limit, std::uint8_t key) {
    std::size_t n = 1;
    std::ptrdiff_t left = limit - p - 1 - *p;  // behind the first element
    if (*p >= 0x80 || left < 0) return n;
    for (Pos q = limit - left; left >= 2 && q[0] == key && q[1] < 0x80; ++n) {
      const std::ptrdiff_t size = 2 + q[1];
      if (size > left) break;
      left -= size;
      q += size;
    }
    return n;
  }

  // The `count` elements of a list that follow its first at `p`, into `element` onwards: the
  // first passed the budget check, count_run saw their one-byte keys and lengths. `budget` is
  // an element's own. Out of line, so that the loop keeps its state in registers.
  [[gnu::noinline]] Pos merge_run(const MessageDesc& desc, char* element, std::size_t count, Pos p, int budget) {
    return desc.scalars_only ? merge_run_of<true>(desc, element, count, p, budget)
                             : merge_run_of<false>(desc, element, count, p, budget);
  }

  template <bool ScalarsOnly>
  [[gnu::always_inline]] Pos merge_run_of(const MessageDesc& desc, char* element, std::size_t count, Pos p,
                                          int budget) {
    const std::size_t size = desc.size;
    for (char* const end = element + count * size; element != end; element += size) {
      const Pos body = p + 2;
      if (!(p = merge_body<ScalarsOnly>(desc, element, body, body + p[1], budget))) return nullptr;
    }
    return p;
  }

  // One occurrence of field `f` (its key already read); a list of sub-messages may take the
  // occurrences that directly follow it too.
  [[gnu::always_inline]] Pos merge_field(const FieldDesc& f, void* message, Pos p, Pos limit, std::uint32_t wire_type,
                                         int budget) {
    std::uint64_t v;
    switch (f.kind) {
      case Kind::U32:
        if (wire_type != VARINT) return wrong_wire_type(wire_type, VARINT);
        if (!(p = read_varint(p, v))) return nullptr;
        field_ref<std::uint32_t>(message, f) = static_cast<std::uint32_t>(v);
        return p;
      case Kind::I32:
      case Kind::ENUM:
        if (wire_type != VARINT) return wrong_wire_type(wire_type, VARINT);
        if (!(p = read_varint(p, v))) return nullptr;
        field_ref<std::int32_t>(message, f) = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        return p;
      case Kind::U64:
        if (wire_type != VARINT) return wrong_wire_type(wire_type, VARINT);
        return read_varint(p, field_ref<std::uint64_t>(message, f));
      case Kind::BOOL:
        if (wire_type != VARINT) return wrong_wire_type(wire_type, VARINT);
        if (!(p = read_varint(p, v))) return nullptr;
        field_ref<bool>(message, f) = v != 0;
        return p;
      case Kind::FLOAT:
        if (wire_type != FIXED32) return wrong_wire_type(wire_type, FIXED32);
        return read_float(p, field_ref<float>(message, f));
      case Kind::STRING:
        if (wire_type != LEN) return wrong_wire_type(wire_type, LEN);
        return read_string(p, field_ref<std::string>(message, f));
      case Kind::BYTES:
        if (wire_type != LEN) return wrong_wire_type(wire_type, LEN);
        return read_bytes(p, field_ref<std::vector<std::uint8_t>>(message, f));
      case Kind::REP_BYTES:
        if (wire_type != LEN) return wrong_wire_type(wire_type, LEN);
        return read_bytes(p, field_ref<std::vector<std::vector<std::uint8_t>>>(message, f).emplace_back());
      case Kind::MSG:
        if (wire_type != LEN) return wrong_wire_type(wire_type, LEN);
        return merge_nested(*f.message, f.message->emplace(&field_ref<char>(message, f)), p, budget);
      case Kind::REP_MSG: {
        // The whole decode fails with the element, so appending first loses nothing.
        if (wire_type != LEN) return wrong_wire_type(wire_type, LEN);
        // The elements of a list usually follow one another: while the next key is this one
        // (a single byte, so tag < 16), the next element needs no key decode or field lookup,
        // and a run of them is appended at once.
        const MessageDesc& desc = *f.message;
        const std::uint8_t key = static_cast<std::uint8_t>(f.tag << 3 | LEN);
        void* const elements = &field_ref<char>(message, f);
        for (;;) {
          const std::size_t n = f.tag < 16 && p < limit ? count_run(p, limit, key) : 1;
          char* element = static_cast<char*>(desc.append(elements, n));
          if (!(p = merge_nested(desc, element, p, budget))) return nullptr;
          if (n > 1 && !(p = merge_run(desc, element + desc.size, n - 1, p, budget - 1))) return nullptr;
          if (f.tag >= 16 || p >= limit || *p != key) return p;
          ++p;
        }
      }
      case Kind::REP_U32:
        return merge_repeated_varint(field_ref<std::vector<std::uint32_t>>(message, f), p, wire_type);
      case Kind::REP_ENUM:
        return merge_repeated_varint(field_ref<std::vector<std::int32_t>>(message, f), p, wire_type);
      case Kind::REP_FLOAT: {
        auto& values = field_ref<std::vector<float>>(message, f);
        auto read_one = [&](Pos q) { return read_float(q, values.emplace_back()); };
        if (wire_type == LEN) return merge_packed(p, read_one);
        if (wire_type != FIXED32) return wrong_wire_type(wire_type, FIXED32);
        return read_one(p);
      }
    }
    __builtin_unreachable();
  }

  const Pos end_;
  std::optional<MessageDecodeError> error_;
};

// ---- Sizes and encoding ---------------------------------------------------------------------

std::size_t varint_len(std::uint64_t v) {
  // 1 + floor(bit width / 7), with 0 taking one byte.
  const int bits = 64 - __builtin_clzll(v | 1);
  return static_cast<std::size_t>((bits * 9 + 64) / 64);
}

std::uint64_t widen(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

std::size_t key_len(std::uint32_t tag) { return varint_len(static_cast<std::uint64_t>(tag) << 3); }

std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(v);
  return out;
}

std::uint8_t* put_key(std::uint8_t* out, std::uint32_t tag, std::uint32_t wire_type) {
  return put_varint(out, static_cast<std::uint64_t>(tag) << 3 | wire_type);
}

std::uint8_t* put_float(std::uint8_t* out, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(bits >> (8 * i));
  return out;
}

template <class T>
std::size_t packed_varints_len(const std::vector<T>& values) {
  std::size_t n = 0;
  for (T v : values) n += varint_len(std::is_signed_v<T> ? widen(static_cast<std::int32_t>(v)) : v);
  return n;
}

template <class T>
std::uint8_t* put_packed_varints(std::uint8_t* out, std::uint32_t tag, const std::vector<T>& values) {
  out = put_key(out, tag, LEN);
  out = put_varint(out, packed_varints_len(values));
  for (T v : values) out = put_varint(out, std::is_signed_v<T> ? widen(static_cast<std::int32_t>(v)) : v);
  return out;
}

std::size_t delimited_len(std::uint32_t tag, std::size_t body) { return key_len(tag) + varint_len(body) + body; }

// Visits the elements of a repeated message field.
template <class Visit>
void for_each_element(const FieldDesc& f, const void* message, Visit visit) {
  const auto [data, count] = f.message->elements(&field_ref<char>(message, f));
  for (std::size_t i = 0; i < count; ++i) visit(static_cast<const char*>(data) + i * f.message->size);
}

std::size_t field_len(const FieldDesc& f, const void* message) {
  switch (f.kind) {
    case Kind::U32: {
      const auto v = field_ref<std::uint32_t>(message, f);
      return v ? key_len(f.tag) + varint_len(v) : 0;
    }
    case Kind::I32:
    case Kind::ENUM: {
      const auto v = field_ref<std::int32_t>(message, f);
      return v ? key_len(f.tag) + varint_len(widen(v)) : 0;
    }
    case Kind::U64: {
      const auto v = field_ref<std::uint64_t>(message, f);
      return v ? key_len(f.tag) + varint_len(v) : 0;
    }
    case Kind::BOOL:
      return field_ref<bool>(message, f) ? key_len(f.tag) + 1 : 0;
    case Kind::FLOAT:
      return field_ref<float>(message, f) != 0.0f ? key_len(f.tag) + 4 : 0;
    case Kind::STRING: {
      const auto& s = field_ref<std::string>(message, f);
      return s.empty() ? 0 : delimited_len(f.tag, s.size());
    }
    case Kind::BYTES: {
      const auto& b = field_ref<std::vector<std::uint8_t>>(message, f);
      return b.empty() ? 0 : delimited_len(f.tag, b.size());
    }
    case Kind::REP_BYTES: {
      std::size_t n = 0;
      for (const auto& b : field_ref<std::vector<std::vector<std::uint8_t>>>(message, f)) n += delimited_len(f.tag, b.size());
      return n;
    }
    case Kind::MSG: {
      const void* sub = f.message->get(&field_ref<char>(message, f));
      return sub ? delimited_len(f.tag, encoded_body_len(*f.message, sub)) : 0;
    }
    case Kind::REP_MSG: {
      std::size_t n = 0;
      for_each_element(f, message, [&](const void* e) { n += delimited_len(f.tag, encoded_body_len(*f.message, e)); });
      return n;
    }
    case Kind::REP_U32: {
      const auto& v = field_ref<std::vector<std::uint32_t>>(message, f);
      return v.empty() ? 0 : delimited_len(f.tag, packed_varints_len(v));
    }
    case Kind::REP_ENUM: {
      const auto& v = field_ref<std::vector<std::int32_t>>(message, f);
      return v.empty() ? 0 : delimited_len(f.tag, packed_varints_len(v));
    }
    case Kind::REP_FLOAT: {
      const auto& v = field_ref<std::vector<float>>(message, f);
      return v.empty() ? 0 : delimited_len(f.tag, 4 * v.size());
    }
  }
  return 0;
}

std::uint8_t* put_delimited(std::uint8_t* out, std::uint32_t tag, const void* data, std::size_t size) {
  out = put_key(out, tag, LEN);
  out = put_varint(out, size);
  if (size) std::memcpy(out, data, size);
  return out + size;
}

std::uint8_t* put_message(std::uint8_t* out, std::uint32_t tag, const MessageDesc& desc, const void* message) {
  out = put_key(out, tag, LEN);
  out = put_varint(out, encoded_body_len(desc, message));
  return encode_body(desc, message, out);
}

std::uint8_t* put_field(std::uint8_t* out, const FieldDesc& f, const void* message) {
  switch (f.kind) {
    case Kind::U32:
      if (const auto v = field_ref<std::uint32_t>(message, f)) out = put_varint(put_key(out, f.tag, VARINT), v);
      break;
    case Kind::I32:
    case Kind::ENUM:
      if (const auto v = field_ref<std::int32_t>(message, f)) out = put_varint(put_key(out, f.tag, VARINT), widen(v));
      break;
    case Kind::U64:
      if (const auto v = field_ref<std::uint64_t>(message, f)) out = put_varint(put_key(out, f.tag, VARINT), v);
      break;
    case Kind::BOOL:
      if (field_ref<bool>(message, f)) out = put_varint(put_key(out, f.tag, VARINT), 1);
      break;
    case Kind::FLOAT:
      if (const float v = field_ref<float>(message, f); v != 0.0f) out = put_float(put_key(out, f.tag, FIXED32), v);
      break;
    case Kind::STRING:
      if (const auto& s = field_ref<std::string>(message, f); !s.empty()) out = put_delimited(out, f.tag, s.data(), s.size());
      break;
    case Kind::BYTES:
      if (const auto& b = field_ref<std::vector<std::uint8_t>>(message, f); !b.empty())
        out = put_delimited(out, f.tag, b.data(), b.size());
      break;
    case Kind::REP_BYTES:
      for (const auto& b : field_ref<std::vector<std::vector<std::uint8_t>>>(message, f))
        out = put_delimited(out, f.tag, b.data(), b.size());
      break;
    case Kind::MSG:
      if (const void* sub = f.message->get(&field_ref<char>(message, f))) out = put_message(out, f.tag, *f.message, sub);
      break;
    case Kind::REP_MSG:
      for_each_element(f, message, [&](const void* e) { out = put_message(out, f.tag, *f.message, e); });
      break;
    case Kind::REP_U32:
      if (const auto& v = field_ref<std::vector<std::uint32_t>>(message, f); !v.empty()) out = put_packed_varints(out, f.tag, v);
      break;
    case Kind::REP_ENUM:
      if (const auto& v = field_ref<std::vector<std::int32_t>>(message, f); !v.empty()) out = put_packed_varints(out, f.tag, v);
      break;
    case Kind::REP_FLOAT:
      if (const auto& v = field_ref<std::vector<float>>(message, f); !v.empty()) {
        out = put_varint(put_key(out, f.tag, LEN), 4 * v.size());
        for (float x : v) out = put_float(out, x);
      }
      break;
  }
  return out;
}

}  // namespace

std::optional<MessageDecodeError> merge_message(const MessageDesc& desc, void* message,
                                                std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;  // (its data() may be the null position)
  const Pos end = bytes.data() + bytes.size();
  Decoder decoder(end);
  if (decoder.merge_fields(desc, message, bytes.data(), end, TOP_LEVEL_BUDGET)) return std::nullopt;
  return decoder.take_error();
}

std::size_t encoded_body_len(const MessageDesc& desc, const void* message) {
  std::size_t n = 0;
  for (const FieldDesc& f : desc.fields) n += field_len(f, message);
  return n;
}

std::size_t encoded_field_len(std::uint32_t tag, const MessageDesc& desc, const void* message) {
  return delimited_len(tag, encoded_body_len(desc, message));
}

std::uint8_t* encode_body(const MessageDesc& desc, const void* message, std::uint8_t* out) {
  for (const FieldDesc& f : desc.fields) out = put_field(out, f, message);
  return out;
}

void append_field(std::uint32_t tag, const MessageDesc& desc, const void* message, std::vector<std::uint8_t>& out) {
  const std::size_t body = encoded_body_len(desc, message);
  const std::size_t at = out.size();
  out.resize(at + delimited_len(tag, body));
  std::uint8_t* p = put_varint(put_key(out.data() + at, tag, LEN), body);
  encode_body(desc, message, p);
}

}  // namespace restiva_sdk::proto::nocturne
