/*
 * Builds outgoing D-Bus method calls from typed arguments and decodes received messages into value
 * trees that no longer depend on libdbus memory. On the way out, method_call checks names, path
 * and argument texts first, then creates the message and lets Appender write the arguments through
 * one libdbus iterator. On the way in, read_args walks the top-level arguments and read_value
 * recurses into containers, copying what it reads. The helpers at the end reshape such trees into
 * property and object maps. Message holds one libdbus reference per non-empty handle, so copies
 * share the same underlying message.
 */
#include "qv-ble-core/src/bluez/message.hpp"

#include <dbus/dbus.h>

#include <iterator>
#include <type_traits>

namespace qv_ble_core::bluez {

// Copying adds a reference and duplicates no content, so a change made through one handle shows in
// its copies.
Message::Message(const Message& other) : msg_(other.msg_) {
  if (msg_) dbus_message_ref(msg_);
}

Message& Message::operator=(const Message& other) {
  // The temporary takes its own reference, then the move assignment releases the old message and
  // adopts the new one, which keeps the counting in one place.
  if (this != &other) *this = Message(other);
  return *this;
}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    if (msg_) dbus_message_unref(msg_);
    // Leaving the source null matters: its destructor would otherwise drop the reference that now
    // belongs here.
    msg_ = std::exchange(other.msg_, nullptr);
  }
  return *this;
}

Message::~Message() {
  if (msg_) dbus_message_unref(msg_);
}

namespace {
// libdbus returns null for a header field that is absent, and a string_view must not be built from
// a null pointer. The view points into the message, so it is valid only while that message lives.
std::string_view view(const char* s) { return s ? std::string_view(s) : std::string_view(); }
}  // namespace

// These accessors pass the handle straight to libdbus, so call them only on a non-empty Message.
std::string_view Message::sender() const { return view(dbus_message_get_sender(msg_)); }
std::string_view Message::path() const { return view(dbus_message_get_path(msg_)); }
std::string_view Message::interface() const { return view(dbus_message_get_interface(msg_)); }
std::string_view Message::member() const { return view(dbus_message_get_member(msg_)); }
bool Message::is_signal() const { return dbus_message_get_type(msg_) == DBUS_MESSAGE_TYPE_SIGNAL; }
bool Message::is_error() const { return dbus_message_get_type(msg_) == DBUS_MESSAGE_TYPE_ERROR; }

std::string Message::error_text() const {
  std::string text(view(dbus_message_get_error_name(msg_)));
  const char* detail = nullptr;
  // The detail is added only when the first argument is a string; otherwise the text is the error
  // name alone. The string stays owned by the message, so it is copied and not freed. A name
  // "a.b.Failed" with the argument "busy" gives "a.b.Failed: busy".
  if (dbus_message_get_args(msg_, nullptr, DBUS_TYPE_STRING, &detail, DBUS_TYPE_INVALID) && detail) {
    text += ": ";
    text += detail;
  }
  return text;
}

bool valid_object_path(std::string_view path) {
  const std::string copy(path);
  // The C function stops at the first NUL, so "/a" followed by a NUL and more text would pass as
  // "/a" without the search. The copy supplies the terminator that a string_view need not have.
  return path.find('\0') == std::string_view::npos && dbus_validate_path(copy.c_str(), nullptr);
}

// ---- Writing

namespace {

// libdbus reads the value through its address, with the size that the type code implies, so Wire
// must be exactly the C type belonging to that code. For texts this is the address of the char
// pointer, not the pointer itself.
template <class Wire>
void append_basic(DBusMessageIter* it, int type, Wire value) {
  dbus_message_iter_append_basic(it, type, &value);
}

void append_text(DBusMessageIter* it, int type, const std::string& text) { append_basic(it, type, text.c_str()); }

const char* signature_of(const Scalar& value) {
  // Indexed by the variant's position, so the entries must follow the order of Scalar's
  // alternatives: a uint32 is at index 3 and gives "u". The assertion below checks only the count,
  // so a reordering must be made in both places.
  static constexpr const char* kSignatures[] = {"b", "n", "q", "u", "s", "o", "as", "ay"};
  static_assert(std::size(kSignatures) == std::variant_size_v<Scalar>);
  return kSignatures[value.index()];
}

// Appends one argument of either closed set (`Scalar` or `Arg`) in its D-Bus form.
struct Appender {
  DBusMessageIter* it;

  // A D-Bus boolean is handed over as a 32-bit dbus_bool_t; the address of a one-byte bool would
  // make libdbus read past it.
  void operator()(bool value) const { append_basic(it, DBUS_TYPE_BOOLEAN, dbus_bool_t{value}); }
  void operator()(std::int16_t value) const { append_basic(it, DBUS_TYPE_INT16, value); }
  void operator()(std::uint16_t value) const { append_basic(it, DBUS_TYPE_UINT16, value); }
  void operator()(std::uint32_t value) const { append_basic(it, DBUS_TYPE_UINT32, value); }
  void operator()(const std::string& text) const { append_text(it, DBUS_TYPE_STRING, text); }
  void operator()(const ObjectPath& path) const { append_text(it, DBUS_TYPE_OBJECT_PATH, path.value); }
  void operator()(const std::vector<std::string>& texts) const {
    DBusMessageIter sub;
    // The element signature is given up front, so an empty list still has the type 'as'. The
    // sub-iterator must be closed before the parent is used again.
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &sub);
    for (const auto& text : texts) append_text(&sub, DBUS_TYPE_STRING, text);
    dbus_message_iter_close_container(it, &sub);
  }
  void operator()(const std::vector<std::uint8_t>& bytes) const {
    DBusMessageIter sub;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &sub);
    const std::uint8_t* data = bytes.data();
    // Takes the address of the data pointer and copies the whole block in one step instead of
    // appending byte by byte.
    dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size()));
    dbus_message_iter_close_container(it, &sub);
  }
  void operator()(const Boxed& boxed) const { append_variant(it, boxed.value); }
  void operator()(const Options& options) const {
    DBusMessageIter dict;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    for (const auto& [key, value] : options) {
      DBusMessageIter entry;
      // libdbus wants a null signature for a dictionary entry, since the array's "{sv}" already
      // fixes it. The key must be appended before the value.
      dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
      append_text(&entry, DBUS_TYPE_STRING, key);
      append_variant(&entry, value);
      dbus_message_iter_close_container(&dict, &entry);
    }
    dbus_message_iter_close_container(it, &dict);
  }

  // The declared signature and the value appended inside must agree, which holds because both come
  // from the same alternative. A uint16 opens the variant with "q", and the visit then appends a
  // uint16 to the inner iterator.
  static void append_variant(DBusMessageIter* it, const Scalar& value) {
    DBusMessageIter variant;
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, signature_of(value), &variant);
    std::visit(Appender{&variant}, value);
    dbus_message_iter_close_container(it, &variant);
  }
};

// Checks what libdbus requires of texts: valid UTF-8 without embedded NULs for strings, and path
// syntax for object paths. Lists are checked element by element; numbers, booleans and raw bytes
// have nothing to check and pass.
bool valid_texts(const Scalar& value) {
  if (auto* s = std::get_if<std::string>(&value)) return dbus_validate_utf8(s->c_str(), nullptr) && s->find('\0') == std::string::npos;
  if (auto* p = std::get_if<ObjectPath>(&value)) return valid_object_path(p->value);
  if (auto* list = std::get_if<std::vector<std::string>>(&value)) {
    for (const auto& s : *list) {
      if (!valid_texts(Scalar(s))) return false;
    }
  }
  return true;
}

bool valid_arg(const Arg& arg) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Boxed>) {
          return valid_texts(v.value);
        } else if constexpr (std::is_same_v<T, Options>) {
          for (const auto& [key, scalar] : v) {
            if (!valid_texts(Scalar(key)) || !valid_texts(scalar)) return false;
          }
          return true;
        } else {
          // The remaining alternatives of Arg are exactly those of Scalar, so the conversion keeps
          // the type and one set of checks serves both.
          return valid_texts(Scalar(v));
        }
      },
      arg);
}

}  // namespace

restiva::Result<Message> method_call(const std::string& destination, const std::string& path,
                                     const std::string& interface, const std::string& member,
                                     const std::vector<Arg>& args) {
  if (!dbus_validate_bus_name(destination.c_str(), nullptr)) return restiva::make_error("Invalid bus name: {}", destination);
  if (!valid_object_path(path)) return restiva::make_error("Invalid object path: {}", path);
  if (!dbus_validate_interface(interface.c_str(), nullptr)) return restiva::make_error("Invalid interface: {}", interface);
  if (!dbus_validate_member(member.c_str(), nullptr)) return restiva::make_error("Invalid member: {}", member);
  // All arguments are checked before the message exists, so a bad one never leaves a partly filled
  // message behind.
  for (const auto& arg : args) {
    if (!valid_arg(arg)) return restiva::make_error("Invalid argument for {}", member);
  }
  // The new message comes with one reference, which the handle takes over; null means that libdbus
  // could not allocate it.
  Message msg(dbus_message_new_method_call(destination.c_str(), path.c_str(), interface.c_str(), member.c_str()));
  if (!msg) return restiva::Error{"Out of memory"};
  DBusMessageIter it;
  dbus_message_iter_init_append(msg.get(), &it);
  for (const auto& arg : args) std::visit(Appender{&it}, arg);
  return msg;
}

// ---- Reading

namespace {

Value read_value(DBusMessageIter* it);

// Reads a basic value as libdbus hands it out (`Wire`) and keeps it as the `Value` alternative
// `Kept`: integers widen to 64 bits of their signedness, texts of every kind become strings.
template <class Wire, class Kept>
Value read_basic(DBusMessageIter* it) {
  Wire wire{};
  // libdbus writes as many bytes as the wire type has, so Wire must match the type code that
  // read_value switched on. A text arrives as a pointer into the message and is copied below; an
  // INT16 of -5 is kept as the 64-bit value -5.
  dbus_message_iter_get_basic(it, &wire);
  Value out;
  if constexpr (std::is_same_v<Wire, const char*>) {
    out.data = std::string(wire ? wire : "");
  } else {
    out.data = static_cast<Kept>(wire);
  }
  return out;
}

// Calls `each` with an iterator on every element of the container `it` points at, in order.
template <class F>
void for_each_element(DBusMessageIter* it, F each) {
  // The loop itself advances the iterator, so the callback must not move it on. An empty container
  // ends at once without a call.
  DBusMessageIter sub;
  dbus_message_iter_recurse(it, &sub);
  for (; dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID; dbus_message_iter_next(&sub)) each(&sub);
}

Array read_elements(DBusMessageIter* it) {
  Array elements;
  for_each_element(it, [&](DBusMessageIter* element) { elements.push_back(read_value(element)); });
  return elements;
}

// An array: 'ay' as bytes, an array of dictionary entries as a Dict, anything else as an Array.
Value read_array(DBusMessageIter* it) {
  Value out;
  // The element type comes from the signature, not from the contents, so an empty a{sv} still
  // becomes an empty Dict rather than an Array.
  const int element = dbus_message_iter_get_element_type(it);
  if (element == DBUS_TYPE_BYTE) {
    DBusMessageIter sub;
    dbus_message_iter_recurse(it, &sub);
    const std::uint8_t* data = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&sub, &data, &n);
    out.data = Bytes(data, data + n);
  } else if (element == DBUS_TYPE_DICT_ENTRY) {
    Dict dict;
    for_each_element(it, [&](DBusMessageIter* entry) {
      DBusMessageIter field;
      dbus_message_iter_recurse(entry, &field);
      // The key must be read before the iterator moves on to the value. Entries are appended as
      // they come, so repeated keys survive here.
      Value key = read_value(&field);
      dbus_message_iter_next(&field);
      dict.emplace_back(std::move(key), read_value(&field));
    });
    out.data = std::move(dict);
  } else {
    out.data = read_elements(it);
  }
  return out;
}

Value read_value(DBusMessageIter* it) {
  switch (dbus_message_iter_get_arg_type(it)) {
    case DBUS_TYPE_BOOLEAN: return read_basic<dbus_bool_t, bool>(it);
    case DBUS_TYPE_BYTE: return read_basic<std::uint8_t, std::uint64_t>(it);
    case DBUS_TYPE_INT16: return read_basic<std::int16_t, std::int64_t>(it);
    case DBUS_TYPE_UINT16: return read_basic<std::uint16_t, std::uint64_t>(it);
    case DBUS_TYPE_INT32: return read_basic<std::int32_t, std::int64_t>(it);
    case DBUS_TYPE_UINT32: return read_basic<std::uint32_t, std::uint64_t>(it);
    case DBUS_TYPE_INT64: return read_basic<std::int64_t, std::int64_t>(it);
    case DBUS_TYPE_UINT64: return read_basic<std::uint64_t, std::uint64_t>(it);
    case DBUS_TYPE_DOUBLE: return read_basic<double, double>(it);
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: return read_basic<const char*, std::string>(it);
    case DBUS_TYPE_VARIANT: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      // Recursion removes nested variants too: a variant holding a variant holding the uint32 7
      // yields just the unsigned value 7.
      return read_value(&sub);
    }
    case DBUS_TYPE_ARRAY:
      return read_array(it);
    case DBUS_TYPE_STRUCT: {
      Value out;
      out.data = read_elements(it);
      return out;
    }
    // The empty Value still takes up a place in the result, so the arguments or elements after it
    // keep their positions.
    default:
      return Value();  // unix fds and unknown kinds are not used here
  }
}

}  // namespace

std::vector<Value> read_args(const Message& msg) {
  std::vector<Value> args;
  DBusMessageIter it;
  // The init call returns false for a message without arguments, which gives an empty list just
  // like an empty handle.
  if (!msg || !dbus_message_iter_init(msg.get(), &it)) return args;
  while (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INVALID) {
    args.push_back(read_value(&it));
    dbus_message_iter_next(&it);
  }
  return args;
}

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

std::optional<bool> Value::boolean() const {
  if (auto* b = std::get_if<bool>(&data)) return *b;
  return std::nullopt;
}

// Both integer alternatives are tried because decoding keeps signed and unsigned kinds apart;
// booleans and doubles give nullopt.
std::optional<std::int64_t> Value::integer() const {
  if (auto* i = std::get_if<std::int64_t>(&data)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&data)) return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

std::vector<std::string> Value::strings() const {
  std::vector<std::string> out;
  if (auto* list = array()) {
    for (const auto& v : *list) {
      // Elements that are not texts are skipped, so the result can be shorter than the array.
      if (auto* s = v.string()) out.push_back(*s);
    }
  }
  return out;
}

Props to_props(Value value) {
  Props props;
  if (auto* dict = std::get_if<Dict>(&value.data)) {
    for (auto& [key, v] : *dict) {
      // Moving out is fine because the parameter is this function's own value. Entries without a
      // text key are skipped, and for a repeated key the last entry wins.
      if (auto* name = key.string()) props.insert_or_assign(*name, std::move(v));
    }
  }
  return props;
}

ManagedObjects to_managed_objects(const Value& value) {
  ManagedObjects objects;
  if (auto* dict = value.dict()) {
    for (const auto& [path, interfaces] : *dict) {
      auto* p = path.string();
      auto* ifaces = interfaces.dict();
      if (!p || !ifaces) continue;
      // Creating the entry before the loop keeps an object that has no interfaces, as an empty
      // map. A path that occurs twice has its interfaces merged, a later one replacing an earlier
      // one of the same name.
      auto& entry = objects[*p];
      for (const auto& [name, props] : *ifaces) {
        if (auto* n = name.string()) entry.insert_or_assign(*n, to_props(props));
      }
    }
  }
  return objects;
}

// Returns null when the key is absent. The pointer refers into the given map, so it must not
// outlive the map or that entry.
const Value* find(const Props& props, std::string_view key) {
  auto it = props.find(key);
  return it == props.end() ? nullptr : &it->second;
}

}  // namespace qv_ble_core::bluez
