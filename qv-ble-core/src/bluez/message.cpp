#include "qv-ble-core/src/bluez/message.hpp"

#include <dbus/dbus.h>

namespace qv_ble_core::bluez {

Message::Message(const Message& other) : msg_(other.msg_) {
  if (msg_) dbus_message_ref(msg_);
}

Message& Message::operator=(const Message& other) {
  if (this != &other) *this = Message(other);
  return *this;
}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    if (msg_) dbus_message_unref(msg_);
    msg_ = std::exchange(other.msg_, nullptr);
  }
  return *this;
}

Message::~Message() {
  if (msg_) dbus_message_unref(msg_);
}

namespace {
std::string_view view(const char* s) { return s ? std::string_view(s) : std::string_view(); }
}  // namespace

std::string_view Message::sender() const { return view(dbus_message_get_sender(msg_)); }
std::string_view Message::path() const { return view(dbus_message_get_path(msg_)); }
std::string_view Message::interface() const { return view(dbus_message_get_interface(msg_)); }
std::string_view Message::member() const { return view(dbus_message_get_member(msg_)); }
bool Message::is_signal() const { return dbus_message_get_type(msg_) == DBUS_MESSAGE_TYPE_SIGNAL; }
bool Message::is_error() const { return dbus_message_get_type(msg_) == DBUS_MESSAGE_TYPE_ERROR; }

std::string Message::error_text() const {
  std::string text(view(dbus_message_get_error_name(msg_)));
  const char* detail = nullptr;
  if (dbus_message_get_args(msg_, nullptr, DBUS_TYPE_STRING, &detail, DBUS_TYPE_INVALID) && detail) {
    text += ": ";
    text += detail;
  }
  return text;
}

bool valid_object_path(std::string_view path) {
  const std::string copy(path);
  return path.find('\0') == std::string_view::npos && dbus_validate_path(copy.c_str(), nullptr);
}

// ---- Writing

namespace {

void append_basic(DBusMessageIter* it, int type, const void* value) { dbus_message_iter_append_basic(it, type, value); }

void append_string(DBusMessageIter* it, int type, const std::string& s) {
  const char* p = s.c_str();
  append_basic(it, type, &p);
}

const char* signature_of(const Scalar& value) {
  static constexpr const char* kSignatures[] = {"b", "n", "q", "u", "s", "o", "as", "ay"};
  return kSignatures[value.index()];
}

template <class V>
void append_value(DBusMessageIter* it, const V& value);

void append_scalar(DBusMessageIter* it, const Scalar& value) { append_value(it, value); }

template <class V>
void append_value(DBusMessageIter* it, const V& value) {
  std::visit(
      [it](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          dbus_bool_t b = v;
          append_basic(it, DBUS_TYPE_BOOLEAN, &b);
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          append_basic(it, DBUS_TYPE_INT16, &v);
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          append_basic(it, DBUS_TYPE_UINT16, &v);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          append_basic(it, DBUS_TYPE_UINT32, &v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_string(it, DBUS_TYPE_STRING, v);
        } else if constexpr (std::is_same_v<T, ObjectPath>) {
          append_string(it, DBUS_TYPE_OBJECT_PATH, v.value);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          DBusMessageIter sub;
          dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &sub);
          for (const auto& s : v) append_string(&sub, DBUS_TYPE_STRING, s);
          dbus_message_iter_close_container(it, &sub);
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          DBusMessageIter sub;
          dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &sub);
          const std::uint8_t* data = v.data();
          dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &data, static_cast<int>(v.size()));
          dbus_message_iter_close_container(it, &sub);
        } else if constexpr (std::is_same_v<T, Boxed>) {
          DBusMessageIter sub;
          dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, signature_of(v.value), &sub);
          append_scalar(&sub, v.value);
          dbus_message_iter_close_container(it, &sub);
        } else if constexpr (std::is_same_v<T, Options>) {
          DBusMessageIter dict;
          dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
          for (const auto& [key, scalar] : v) {
            DBusMessageIter entry, variant;
            dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            append_string(&entry, DBUS_TYPE_STRING, key);
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature_of(scalar), &variant);
            append_scalar(&variant, scalar);
            dbus_message_iter_close_container(&entry, &variant);
            dbus_message_iter_close_container(&dict, &entry);
          }
          dbus_message_iter_close_container(it, &dict);
        }
      },
      value);
}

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
  for (const auto& arg : args) {
    if (!valid_arg(arg)) return restiva::make_error("Invalid argument for {}", member);
  }
  Message msg(dbus_message_new_method_call(destination.c_str(), path.c_str(), interface.c_str(), member.c_str()));
  if (!msg) return restiva::Error{"Out of memory"};
  DBusMessageIter it;
  dbus_message_iter_init_append(msg.get(), &it);
  for (const auto& arg : args) append_value(&it, arg);
  return msg;
}

// ---- Reading

namespace {

Value read_value(DBusMessageIter* it) {
  const int type = dbus_message_iter_get_arg_type(it);
  Value out;
  switch (type) {
    case DBUS_TYPE_BOOLEAN: {
      dbus_bool_t b = false;
      dbus_message_iter_get_basic(it, &b);
      out.data = static_cast<bool>(b);
      break;
    }
    case DBUS_TYPE_BYTE: {
      std::uint8_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      out.data = std::uint64_t{v};
      break;
    }
    case DBUS_TYPE_INT16: {
      std::int16_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      out.data = std::int64_t{v};
      break;
    }
    case DBUS_TYPE_UINT16: {
      std::uint16_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      out.data = std::uint64_t{v};
      break;
    }
    case DBUS_TYPE_INT32: {
      std::int32_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      out.data = std::int64_t{v};
      break;
    }
    case DBUS_TYPE_UINT32: {
      std::uint32_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      out.data = std::uint64_t{v};
      break;
    }
    case DBUS_TYPE_INT64: {
      std::int64_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      out.data = v;
      break;
    }
    case DBUS_TYPE_UINT64: {
      std::uint64_t v = 0;
      dbus_message_iter_get_basic(it, &v);
      out.data = v;
      break;
    }
    case DBUS_TYPE_DOUBLE: {
      double v = 0;
      dbus_message_iter_get_basic(it, &v);
      out.data = v;
      break;
    }
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: {
      const char* s = nullptr;
      dbus_message_iter_get_basic(it, &s);
      out.data = std::string(s ? s : "");
      break;
    }
    case DBUS_TYPE_VARIANT: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      return read_value(&sub);
    }
    case DBUS_TYPE_ARRAY: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      const int element = dbus_message_iter_get_element_type(it);
      if (element == DBUS_TYPE_BYTE) {
        const std::uint8_t* data = nullptr;
        int n = 0;
        dbus_message_iter_get_fixed_array(&sub, &data, &n);
        out.data = Bytes(data, data + n);
      } else if (element == DBUS_TYPE_DICT_ENTRY) {
        Dict dict;
        while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_DICT_ENTRY) {
          DBusMessageIter entry;
          dbus_message_iter_recurse(&sub, &entry);
          Value key = read_value(&entry);
          dbus_message_iter_next(&entry);
          dict.emplace_back(std::move(key), read_value(&entry));
          dbus_message_iter_next(&sub);
        }
        out.data = std::move(dict);
      } else {
        Array array;
        while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
          array.push_back(read_value(&sub));
          dbus_message_iter_next(&sub);
        }
        out.data = std::move(array);
      }
      break;
    }
    case DBUS_TYPE_STRUCT: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      Array fields;
      while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
        fields.push_back(read_value(&sub));
        dbus_message_iter_next(&sub);
      }
      out.data = std::move(fields);
      break;
    }
    default:
      break;  // unix fds and unknown kinds are not used here
  }
  return out;
}

}  // namespace

std::vector<Value> read_args(const Message& msg) {
  std::vector<Value> args;
  DBusMessageIter it;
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

std::optional<std::int64_t> Value::integer() const {
  if (auto* i = std::get_if<std::int64_t>(&data)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&data)) return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

std::vector<std::string> Value::strings() const {
  std::vector<std::string> out;
  if (auto* list = array()) {
    for (const auto& v : *list) {
      if (auto* s = v.string()) out.push_back(*s);
    }
  }
  return out;
}

Props to_props(Value value) {
  Props props;
  if (auto* dict = std::get_if<Dict>(&value.data)) {
    for (auto& [key, v] : *dict) {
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
      auto& entry = objects[*p];
      for (const auto& [name, props] : *ifaces) {
        if (auto* n = name.string()) entry.insert_or_assign(*n, to_props(props));
      }
    }
  }
  return objects;
}

const Value* find(const Props& props, std::string_view key) {
  auto it = props.find(key);
  return it == props.end() ? nullptr : &it->second;
}

}  // namespace qv_ble_core::bluez
