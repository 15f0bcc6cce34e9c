// D-Bus messages for the BlueZ layer: an owning handle on a libdbus message, the argument
// kinds that our method calls send, and a decoded value tree for what comes back.
//
// Outgoing arguments are a closed set (`Arg`): the basic types BlueZ's methods take, a boxed
// variant ('v') and an a{sv} options dictionary. Incoming messages are decoded generically
// into `Value`: variants are unwrapped, object paths and signatures become text, 'ay' becomes
// a byte vector, structs become arrays and dictionaries keep their entry order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/result.hpp"

struct DBusMessage;

namespace qv_ble_core::bluez {

class Message {
 public:
  Message() = default;
  // Takes over one reference.
  explicit Message(DBusMessage* msg) : msg_(msg) {}
  Message(const Message& other);
  Message& operator=(const Message& other);
  Message(Message&& other) noexcept : msg_(std::exchange(other.msg_, nullptr)) {}
  Message& operator=(Message&& other) noexcept;
  ~Message();

  DBusMessage* get() const { return msg_; }
  explicit operator bool() const { return msg_ != nullptr; }

  std::string_view sender() const;
  std::string_view path() const;
  std::string_view interface() const;
  std::string_view member() const;
  bool is_signal() const;
  bool is_error() const;
  // For an error reply: "{error name}: {error message}".
  std::string error_text() const;

 private:
  DBusMessage* msg_ = nullptr;
};

// ---- Outgoing arguments

struct ObjectPath {
  std::string value;
};

using Scalar = std::variant<bool, std::int16_t, std::uint16_t, std::uint32_t, std::string, ObjectPath,
                            std::vector<std::string>, std::vector<std::uint8_t>>;
struct Boxed {  // a 'v'
  Scalar value;
};
using Options = std::vector<std::pair<std::string, Scalar>>;  // an a{sv}
using Arg = std::variant<bool, std::int16_t, std::uint16_t, std::uint32_t, std::string, ObjectPath,
                         std::vector<std::string>, std::vector<std::uint8_t>, Boxed, Options>;

// Whether `path` is a valid D-Bus object path (libdbus aborts the process on an invalid one).
bool valid_object_path(std::string_view path);

// A method call with its arguments appended. Fails, without touching libdbus's fatal checks,
// when a name or the path is invalid.
restiva::Result<Message> method_call(const std::string& destination, const std::string& path,
                                     const std::string& interface, const std::string& member,
                                     const std::vector<Arg>& args = {});

// ---- Incoming values

struct Value;
using Array = std::vector<Value>;
using Dict = std::vector<std::pair<Value, Value>>;
using Bytes = std::vector<std::uint8_t>;

struct Value {
  // Defined where Value is complete (Array and Dict hold Values).
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Array, Dict> data;

  const std::string* string() const { return std::get_if<std::string>(&data); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&data); }
  const Array* array() const { return std::get_if<Array>(&data); }
  const Dict* dict() const { return std::get_if<Dict>(&data); }
  std::optional<bool> boolean() const;
  std::optional<std::int64_t> integer() const;  // any signed or unsigned integer kind
  // An array of texts (e.g. 'as'); empty when the value is something else.
  std::vector<std::string> strings() const;
};

// A property set (a{sv}) by name.
using Props = std::map<std::string, Value, std::less<>>;
// Object path -> interface name -> properties (the answer of GetManagedObjects).
using ManagedObjects = std::map<std::string, std::map<std::string, Props, std::less<>>, std::less<>>;

// Every argument of the message, in order.
std::vector<Value> read_args(const Message& msg);

// A signal decoded on the connection's strand: libdbus objects never reach other threads
// (libdbus is not built for ThreadSanitizer, so its reference counts would hide every hand-over).
struct Signal {
  std::uint64_t stamp = 0;  // its place in bus order (see signal_horizon)
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Value> args;
};

// Takes the entries over: pass an rvalue to move them rather than copy.
Props to_props(Value value);
ManagedObjects to_managed_objects(const Value& value);
const Value* find(const Props& props, std::string_view key);

}  // namespace qv_ble_core::bluez
