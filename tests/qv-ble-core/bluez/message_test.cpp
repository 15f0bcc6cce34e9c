// D-Bus messages without a bus: what each argument kind we send looks like once it has crossed
// the wire, and what every basic type and container a peer sends decodes to.
#include "qv-ble-core/src/bluez/message.hpp"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qv_ble_core::bluez {
namespace {

// A compact text of a decoded value that tells every alternative apart: "b:true", "i:-2"
// (signed), "u:255" (unsigned), "d:2.5", "s:text", "y:[1, 2]", "a:[...]", "{key=value, ...}".
std::string show(const Value& value) {
  // The branches compare exact types and have no fallback, so a new alternative of Value needs a
  // branch of its own here.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "none";
        if constexpr (std::is_same_v<T, bool>) return fmt::format("b:{}", v);
        if constexpr (std::is_same_v<T, std::int64_t>) return fmt::format("i:{}", v);
        if constexpr (std::is_same_v<T, std::uint64_t>) return fmt::format("u:{}", v);
        if constexpr (std::is_same_v<T, double>) return fmt::format("d:{}", v);
        if constexpr (std::is_same_v<T, std::string>) return "s:" + v;
        if constexpr (std::is_same_v<T, Bytes>) return fmt::format("y:{}", v);
        if constexpr (std::is_same_v<T, Array>) {
          std::vector<std::string> items;
          for (const auto& item : v) items.push_back(show(item));
          return fmt::format("a:[{}]", fmt::join(items, ", "));
        }
        if constexpr (std::is_same_v<T, Dict>) {
          std::vector<std::string> entries;
          // Entries are printed in stored order, which lets a test notice when a dictionary was
          // reordered.
          for (const auto& [key, item] : v) entries.push_back(show(key) + "=" + show(item));
          return fmt::format("{{{}}}", fmt::join(entries, ", "));
        }
      },
      value.data);
}

// The message as a peer receives it: marshalled and read back, so libdbus validates it.
Message over_the_wire(DBusMessage* built) {
  // Takes over the caller's reference to the built message and drops it once the bytes exist. The
  // buffer comes from libdbus and must go back through dbus_free.
  char* wire = nullptr;
  int size = 0;
  dbus_message_set_serial(built, 1);  // a message on the wire has one
  if (!dbus_message_marshal(built, &wire, &size)) throw std::runtime_error("marshal failed");
  dbus_message_unref(built);
  DBusError error;
  // libdbus requires an initialised error object before it may report into it.
  dbus_error_init(&error);
  DBusMessage* received = dbus_message_demarshal(wire, size, &error);
  dbus_free(wire);
  if (!received) {
    // The text is copied first, because freeing the error also frees its message.
    const std::string text = error.message ? error.message : "?";
    dbus_error_free(&error);
    throw std::runtime_error("demarshal failed: " + text);
  }
  return Message(received);
}

std::vector<std::string> shown_args(const Message& msg) {
  std::vector<std::string> out;
  for (const auto& value : read_args(msg)) out.push_back(show(value));
  return out;
}

// A signal whose arguments `append` writes with libdbus itself, as a peer would.
Message peer_signal(const std::function<void(DBusMessageIter*)>& append) {
  DBusMessage* msg = dbus_message_new_signal("/org/example", "org.example.Test", "Values");
  DBusMessageIter it;
  dbus_message_iter_init_append(msg, &it);
  append(&it);
  // No unref here: over_the_wire consumes the reference.
  return over_the_wire(msg);
}

// T must have exactly the width libdbus expects for the type code, since it reads the value
// through a bare pointer. A string literal decays to const char* here, and the address of that
// pointer is what libdbus wants for strings.
template <class T>
void put(DBusMessageIter* it, int type, T value) {
  dbus_message_iter_append_basic(it, type, &value);
}

// Extreme values catch a kind read with the wrong width or signedness.
TEST(MessageRead, EveryBasicTypeWidensToItsSignedness) {
  auto msg = peer_signal([](DBusMessageIter* it) {
    // A D-Bus boolean is passed as the 32-bit dbus_bool_t; a C++ bool would be too narrow to read
    // from.
    put(it, DBUS_TYPE_BOOLEAN, dbus_bool_t{1});
    put(it, DBUS_TYPE_BYTE, std::uint8_t{0xFF});
    // Read as unsigned, this would show as 32768; the 0xFFFF below, read as signed, would show as
    // -1.
    put(it, DBUS_TYPE_INT16, std::int16_t{-32768});
    put(it, DBUS_TYPE_UINT16, std::uint16_t{0xFFFF});
    put(it, DBUS_TYPE_INT32, std::int32_t{-2});
    put(it, DBUS_TYPE_UINT32, std::uint32_t{0xFFFFFFFF});
    put(it, DBUS_TYPE_INT64, std::int64_t{INT64_MIN});
    put(it, DBUS_TYPE_UINT64, std::uint64_t{UINT64_MAX});
    put(it, DBUS_TYPE_DOUBLE, -2.5);
    put(it, DBUS_TYPE_STRING, "text");
    put(it, DBUS_TYPE_OBJECT_PATH, "/org/bluez/hci0");
    put(it, DBUS_TYPE_SIGNATURE, "a{sv}");
    put(it, DBUS_TYPE_STRING, "");
  });
  EXPECT_EQ(shown_args(msg),
            (std::vector<std::string>{"b:true", "u:255", "i:-32768", "u:65535", "i:-2", "u:4294967295",
                                      "i:-9223372036854775808", "u:18446744073709551615", "d:-2.5", "s:text",
                                      "s:/org/bluez/hci0", "s:a{sv}", "s:"}));
}

TEST(MessageRead, ContainersKeepTheirOrderAndVariantsAreUnwrapped) {
  auto msg = peer_signal([](DBusMessageIter* it) {
    // While a container is open, values go through its own iterator, and the parent is used again
    // only after the close.
    DBusMessageIter sub, entry, variant;
    // (is)
    dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &sub);
    // A struct decodes to the same Array kind as a real array, so the result reads a:[i:-1, s:x].
    put(&sub, DBUS_TYPE_INT32, std::int32_t{-1});
    put(&sub, DBUS_TYPE_STRING, "x");
    dbus_message_iter_close_container(it, &sub);
    // a{qv} (BlueZ's ManufacturerData shape), keys out of order
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{qv}", &sub);
    // A sorted container would put 2 before 9, so the expected text with 9 first proves that wire
    // order is kept. The product below is computed as int, giving -9 and -2.
    for (std::uint16_t key : {9, 2}) {
      dbus_message_iter_open_container(&sub, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
      put(&entry, DBUS_TYPE_UINT16, key);
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "i", &variant);
      put(&variant, DBUS_TYPE_INT32, std::int32_t{key * -1});
      dbus_message_iter_close_container(&entry, &variant);
      dbus_message_iter_close_container(&sub, &entry);
    }
    dbus_message_iter_close_container(it, &sub);
    // an empty ay, and ai
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &sub);
    // With no element to look at, the declared element type alone must make this an empty byte
    // string, y:[], and not an empty array.
    dbus_message_iter_close_container(it, &sub);
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "i", &sub);
    put(&sub, DBUS_TYPE_INT32, std::int32_t{3});
    put(&sub, DBUS_TYPE_INT32, std::int32_t{-3});
    dbus_message_iter_close_container(it, &sub);
    // v holding v holding u
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "v", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_VARIANT, "u", &sub);
    // Both variant layers vanish in decoding: the expected text is just u:7.
    put(&sub, DBUS_TYPE_UINT32, std::uint32_t{7});
    dbus_message_iter_close_container(&variant, &sub);
    dbus_message_iter_close_container(it, &variant);
  });
  EXPECT_EQ(shown_args(msg), (std::vector<std::string>{"a:[i:-1, s:x]", "{u:9=i:-9, u:2=i:-2}", "y:[]",
                                                       "a:[i:3, i:-3]", "u:7"}));
}

// Every outgoing kind, sent through method_call, reads back as the peer sees it.
TEST(MessageWrite, EveryArgumentKindCrossesTheWireAsSent) {
  // The empty Options at the end checks that a dictionary without entries still declares its full
  // type.
  const std::vector<Arg> args = {
      true,
      std::int16_t{-7},
      std::uint16_t{0xFFFF},
      std::uint32_t{0xFFFFFFFF},
      std::string("text"),
      ObjectPath{"/org/bluez/hci0/dev_AA"},
      std::vector<std::string>{"a", "", "c"},
      std::vector<std::uint8_t>{0, 1, 255},
      Boxed{std::vector<std::uint8_t>{9}},
      Options{{"Transport", std::string("le")}, {"RSSI", std::int16_t{-60}}, {"UUIDs", std::vector<std::string>{"x"}},
              {"DuplicateData", false}, {"Path", ObjectPath{"/a"}}, {"Offset", std::uint16_t{3}}},
      Options{},
  };
  auto built = method_call("org.bluez", "/org/bluez/hci0", "org.bluez.Adapter1", "Test", args);
  ASSERT_TRUE(built.ok()) << built.error().message;
  // The signature is checked separately because reading back loses detail: a string and an object
  // path both show as s:, and a boxed value looks like a bare one. It splits into b, n, q, u, s,
  // o, as, ay, v and twice a{sv}.
  EXPECT_EQ(std::string(dbus_message_get_signature(built->get())), "bnqusoasayva{sv}a{sv}");
  // over_the_wire drops one reference, and built still owns its own, so an extra one is taken
  // first.
  dbus_message_ref(built->get());
  auto msg = over_the_wire(built->get());
  EXPECT_EQ(shown_args(msg),
            (std::vector<std::string>{"b:true", "i:-7", "u:65535", "u:4294967295", "s:text", "s:/org/bluez/hci0/dev_AA",
                                      "a:[s:a, s:, s:c]", "y:[0, 1, 255]", "y:[9]",
                                      "{s:Transport=s:le, s:RSSI=i:-60, s:UUIDs=a:[s:x], s:DuplicateData=b:false, "
                                      "s:Path=s:/a, s:Offset=u:3}",
                                      "{}"}));
}

TEST(MessageWrite, TextsLibdbusWouldAbortOnAreRefused) {
  // The bad text sits at each depth where one can hide: as the argument itself, in a list, in a
  // box, and as key or value of an option. The explicit length of 3 keeps the bytes after the NUL.
  const std::vector<std::pair<std::string, Arg>> cases = {
      {"invalid UTF-8", std::string("bad\xff")},
      {"embedded NUL", std::string("a\0b", 3)},
      {"invalid path", ObjectPath{"/a/"}},
      {"invalid text in a list", std::vector<std::string>{"ok", "bad\xff"}},
      {"invalid boxed path", Boxed{ObjectPath{"a"}}},
      {"invalid option key", Options{{"bad\xff", true}}},
      {"invalid option value", Options{{"Key", std::string("a\0b", 3)}}},
  };
  for (const auto& [name, arg] : cases) {
    auto built = method_call("org.bluez", "/org/bluez", "org.bluez.Adapter1", "Test", {arg});
    ASSERT_FALSE(built.ok()) << name;
    // The error names the called member, not the argument at fault, so the text is the same for
    // each case.
    EXPECT_EQ(built.error().message, "Invalid argument for Test") << name;
  }
}

}  // namespace
}  // namespace qv_ble_core::bluez
