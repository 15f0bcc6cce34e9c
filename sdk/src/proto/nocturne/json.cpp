// The JSON view: one generic writer over the descriptor tables.
//
// Forms by kind: uint32/int32 bare decimal, uint64 decimal in a string, bool true, string
// escaped, bytes Base64 (RFC 4648, padded) in a string, float its shortest round-trip digits
// (plain for decimal exponents -6..12, else d.ddde+XX; non-finite null), enumeration its value
// name, message an object, repeated an array whose elements are all written.
#include "proto/nocturne/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace restiva_sdk::proto::nocturne {
namespace {

// Bytes from 0x80 up are copied unchanged, so UTF-8 text passes through as it is, without a
// validity check.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_base64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes from the top: 4D 61 6E gives 19, 22, 5,
    // 46, which is "TWFu".
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += ALPHABET[(v >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i) {
    // One or two bytes remain and missing ones count as zero: 4D gives "TQ==", 4D 61 gives "TWE=".
    // The top index needs no mask, as v stays below 2^24.
    const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

void append_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero is split off for its sign, since value < 0 is false for -0.0 and the minus would be lost.
  if (value == 0.0f) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (value < 0) out += '-';
  // Shortest round-trip digits in the form d[.ddd]e(+|-)XX.
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific).ptr;
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_at = text.find('e');
  // Collects the digits without the point: 1234.5 arrives as 1.2345e+03 and leaves digits "12345"
  // and exponent 3.
  std::string digits(1, text[0]);
  if (text[1] == '.') digits.append(text.substr(2, e_at - 2));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(text.data() + e_at + (text[e_at + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  if (exponent >= -6 && exponent <= 12) {
    // Leading zeros fill the gap after the point: 0.00125 has digits "125" and exponent -3, giving
    // "0." then "00" then "125".
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (n <= exponent + 1) {
      // All digits lie before the point: 1500 has digits "15" and exponent 3, so two zeros and
      // ".0" follow.
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: "12345" with exponent 3 splits after four, giving
      // 1234.5.
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  // The exponent is printed without padding, so 2.5e-07 from to_chars becomes 2.5e-7.
  out += std::to_string(std::abs(exponent));
}

// Lower camel case: each underscore dropped and the letter after it upper-cased.
void append_key(std::string& out, std::string_view name) {
  // lead_off_status becomes leadOffStatus. The name is not escaped, so descriptor names must hold
  // no quotes or backslashes.
  out += '"';
  bool upper = false;
  for (const char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  out += "\":";
}

// Serves a single conversion, with text gathering in `out`. A false return passes up through every
// nesting level and leaves `out` cut off midway; it starts only in write_enum, which sets
// `invalid` first.
class JsonWriter {
 public:
  std::string out;
  std::optional<std::int32_t> invalid;  // the first enumeration number without a name

  bool write_message(const MessageDesc& desc, const void* message) {
    out += '{';
    bool first = true;
    for (const FieldDesc& f : desc.fields) {
      // Skipped fields write nothing, so the comma depends on whether a field was written before,
      // not on the field's position.
      if (is_default(f, message)) continue;
      if (!first) out += ',';
      first = false;
      append_key(out, f.name);
      if (!write_value(f, message)) return false;
    }
    out += '}';
    return true;
  }

 private:
  bool write_enum(const EnumDesc& e, std::int32_t value) {
    const auto name = enum_value_name(e, value);
    if (!name) {
      invalid = value;
      return false;
    }
    append_escaped(out, *name);
    return true;
  }

  template <class T, class Write>
  bool write_array(const std::vector<T>& values, Write write) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      if (!write(values[i])) return false;
    }
    out += ']';
    return true;
  }

  // `message` is untyped, so the type given to field_ref must be the field's real C++ type for
  // that kind; the compiler cannot check it.
  bool write_value(const FieldDesc& f, const void* message) {
    switch (f.kind) {
      case Kind::U32: out += std::to_string(field_ref<std::uint32_t>(message, f)); return true;
      case Kind::I32: out += std::to_string(field_ref<std::int32_t>(message, f)); return true;
      case Kind::ENUM: return write_enum(*f.enumeration, field_ref<std::int32_t>(message, f));
      // Quoted because many JSON readers hold numbers as doubles, exact only up to 2^53:
      // 9007199254740993 would be rounded.
      case Kind::U64:
        out += '"';
        out += std::to_string(field_ref<std::uint64_t>(message, f));
        out += '"';
        return true;
      // Fields at their default were skipped before this call, which leaves true as the only value
      // to write.
      case Kind::BOOL: out += "true"; return true;
      case Kind::FLOAT: append_float(out, field_ref<float>(message, f)); return true;
      case Kind::STRING: append_escaped(out, field_ref<std::string>(message, f)); return true;
      case Kind::BYTES: append_base64(out, field_ref<std::vector<std::uint8_t>>(message, f)); return true;
      case Kind::MSG: return write_message(*f.message, f.message->get(&field_ref<char>(message, f)));
      case Kind::REP_MSG: {
        // The element type is unknown here, so the array is walked in bytes: element i starts at i
        // times the descriptor's size, which must equal the distance between elements.
        const auto [data, count] = f.message->elements(&field_ref<char>(message, f));
        out += '[';
        for (std::size_t i = 0; i < count; ++i) {
          if (i) out += ',';
          if (!write_message(*f.message, static_cast<const char*>(data) + i * f.message->size)) return false;
        }
        out += ']';
        return true;
      }
      case Kind::REP_U32:
        return write_array(field_ref<std::vector<std::uint32_t>>(message, f), [&](std::uint32_t v) {
          out += std::to_string(v);
          return true;
        });
      case Kind::REP_ENUM:
        return write_array(field_ref<std::vector<std::int32_t>>(message, f),
                           [&](std::int32_t v) { return write_enum(*f.enumeration, v); });
      case Kind::REP_FLOAT:
        return write_array(field_ref<std::vector<float>>(message, f), [&](float v) {
          append_float(out, v);
          return true;
        });
      case Kind::REP_BYTES:
        return write_array(field_ref<std::vector<std::vector<std::uint8_t>>>(message, f), [&](const auto& b) {
          append_base64(out, b);
          return true;
        });
    }
    // Reached only if kind holds none of the listed values; the key then stands without a value.
    return true;
  }
};

}  // namespace

restiva::Result<std::string> message_to_json(const MessageDesc& desc, const void* message) {
  JsonWriter writer;
  // Reading `invalid` unchecked is valid because every false return comes from write_enum, which
  // has set it. The partial text is discarded with the writer.
  if (!writer.write_message(desc, message)) return restiva::make_error("Invalid variant {}", *writer.invalid);
  // A member of a local is not moved implicitly on return, so without std::move the text would be
  // copied.
  return std::move(writer.out);
}

restiva::Result<std::string> app_main_to_json(const AppMain& message) { return to_json(message); }
restiva::Result<std::string> main_app_to_json(const MainApp& message) { return to_json(message); }
restiva::Result<std::string> app_bt_to_json(const AppBt& message) { return to_json(message); }
restiva::Result<std::string> bt_app_to_json(const BtApp& message) { return to_json(message); }

// value() is taken without testing for an error, so these two count on the conversion succeeding;
// message_to_json fails only on an enumeration number without a name.
std::string ces_solution_to_json(const CesSolution& solution) { return std::move(to_json(solution)).value(); }
std::string heat_solution_to_json(const HeatSolution& solution) { return std::move(to_json(solution)).value(); }

}  // namespace restiva_sdk::proto::nocturne
