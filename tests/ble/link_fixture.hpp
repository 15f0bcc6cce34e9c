// Shared helpers of the Bluetooth link tests against the fake BlueZ (tests/fakes): a control
// client for the fake, a recorder of the BLE core's callbacks, a log capture, and a way to run
// a task to its end. Tasks run on SHARED_RUNTIME, which outlives every test of the process, as
// the adapter's bus connection in CENTRAL_ADAPTER does.
#pragma once

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
#include "qv-ble-core/src/callbacks.hpp"

namespace restiva_test {

// Control interface of the fake: org.bluez / org.restiva.FakeBluez.Control.Call(method, json).
class FakeControl {
 public:
  FakeControl() {
    const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address) throw std::runtime_error("run under tests/fakes/run_fake.py (DBUS_SYSTEM_BUS_ADDRESS unset)");
    conn_ = dbus_connection_open_private(address, nullptr);
    if (!conn_ || !dbus_bus_register(conn_, nullptr)) throw std::runtime_error("cannot reach the fake's bus");
    dbus_connection_set_exit_on_disconnect(conn_, false);
    // The fake's own name: it keeps it while org.bluez is gone (stop_daemon).
    DBusError error;
    dbus_error_init(&error);
    const char* owner = nullptr;
    DBusMessage* msg = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner");
    const char* name = "org.bluez";
    dbus_message_append_args(msg, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, msg, 30000, &error);
    dbus_message_unref(msg);
    if (!reply || !dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
      throw std::runtime_error("the fake does not own org.bluez");
    }
    fake_name_ = owner;
    dbus_message_unref(reply);
  }
  ~FakeControl() {
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }

  // The JSON result of `method` with `json_kwargs`; throws on an error reply.
  std::string call(const std::string& method, const std::string& json_kwargs = "{}") {
    DBusMessage* msg = dbus_message_new_method_call(fake_name_.c_str(), "/", "org.restiva.FakeBluez.Control", "Call");
    const char* m = method.c_str();
    const char* k = json_kwargs.c_str();
    dbus_message_append_args(msg, DBUS_TYPE_STRING, &m, DBUS_TYPE_STRING, &k, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, msg, 30000, &error);
    dbus_message_unref(msg);
    if (!reply) {
      std::string text = error.message ? error.message : "no reply";
      dbus_error_free(&error);
      throw std::runtime_error(method + ": " + text);
    }
    const char* result = "";
    dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &result, DBUS_TYPE_INVALID);
    std::string out = result;
    dbus_message_unref(reply);
    return out;
  }

  // Values of WriteValue calls in order: (hex bytes, write type).
  std::vector<std::pair<std::string, std::string>> writes() {
    const std::string log = call("call_log", R"({"member": "WriteValue"})");
    static const std::regex kWrite(R"re("args": \["([0-9a-f]*)", \{"type": "(\w+)"\}\])re");
    std::vector<std::pair<std::string, std::string>> out;
    for (std::sregex_iterator it(log.begin(), log.end(), kWrite), end; it != end; ++it) {
      out.emplace_back((*it)[1].str(), (*it)[2].str());
    }
    return out;
  }

  // Whether BlueZ reports adapter `adapter` discovering (for any client).
  bool discovering(const std::string& adapter = "hci0") {
    const std::string path = "/org/bluez/" + adapter;
    DBusMessage* msg = dbus_message_new_method_call("org.bluez", path.c_str(), "org.freedesktop.DBus.Properties", "Get");
    const char* interface = "org.bluez.Adapter1";
    const char* name = "Discovering";
    dbus_message_append_args(msg, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, msg, 30000, nullptr);
    dbus_message_unref(msg);
    if (!reply) throw std::runtime_error("Discovering: no answer");
    DBusMessageIter it, variant;
    dbus_message_iter_init(reply, &it);
    dbus_message_iter_recurse(&it, &variant);
    dbus_bool_t value = false;
    dbus_message_iter_get_basic(&variant, &value);
    dbus_message_unref(reply);
    return value;
  }

  std::size_t count_calls(const std::string& member, const std::string& path = {}) {
    const std::string kwargs = path.empty() ? fmt::format(R"({{"member": "{}"}})", member)
                                            : fmt::format(R"({{"member": "{}", "path": "{}"}})", member, path);
    const std::string log = call("call_log", kwargs);
    std::size_t n = 0;
    for (auto pos = log.find("\"member\""); pos != std::string::npos; pos = log.find("\"member\"", pos + 1)) ++n;
    return n;
  }

 private:
  DBusConnection* conn_ = nullptr;
  std::string fake_name_;
};

// Everything the BLE core's callback slots receive, as text lines.
class Recorder {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Waits (at most 20 s) until `done(lines)` holds; false when it never did.
  bool wait(const std::function<bool(const std::vector<std::string>&)>& done) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done(lines_); });
  }
  bool wait_size(std::size_t n) const {
    return wait([n](const auto& lines) { return lines.size() >= n; });
  }

  // The slots outlive the recorder, and the adapter's listener reports on its own (when BlueZ
  // comes back after a test stopped it): a recorder that was attached leaves do-nothing
  // callables behind (each registration waits for a call in progress to return).
  ~Recorder() {
    if (!attached_) return;
    qv_ble_core::register_adapter_state_callback([](auto) {});
    qv_ble_core::register_device_discovered_callback([](auto) {});
    qv_ble_core::register_connection_state_callback([](auto, auto) {});
    qv_ble_core::register_battery_level_callback([](auto, auto) {});
  }

  // Registers recorders in the adapter-state, discovered, connection-state and battery slots.
  void attach() {
    qv_ble_core::register_adapter_state_callback([this](auto s) { add(fmt::format("adapter {}", qv_ble_core::to_string(s))); });
    attach_discovered();
    qv_ble_core::register_connection_state_callback(
        [this](std::string id, auto s) { add(fmt::format("{} {}", qv_ble_core::to_string(s), id)); });
    qv_ble_core::register_battery_level_callback([this](std::string id, std::uint8_t l) { add(fmt::format("battery {} {}", l, id)); });
  }
  void attach_discovered() {
    attached_ = true;
    qv_ble_core::register_device_discovered_callback([this](qv_ble_core::ScanResult r) {
      add(fmt::format("found {} {} {} [{}]", r.id, r.name, r.rssi, fmt::join(r.service_uuids, ", ")));
    });
  }

 private:
  bool attached_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Polls `done` until it holds (at most 20 s); false when it never did.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs `task` on SHARED_RUNTIME and waits for its value.
template <class T>
T run(asio::awaitable<T> task) {
  auto result = qv_ble_core::shared_runtime().spawn(std::move(task)).wait();
  if (!result) throw std::runtime_error(result.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(result.value());
}

inline void run(asio::awaitable<void> task) {
  auto result = qv_ble_core::shared_runtime().spawn(std::move(task)).wait();
  if (!result) throw std::runtime_error(result.error().message);
}

inline const std::string kDevice = "hci0/dev_AA_BB_CC_DD_EE_01";
inline const std::string kDevicePath = "/org/bluez/" + kDevice;

}  // namespace restiva_test
