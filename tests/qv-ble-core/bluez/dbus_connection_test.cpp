// The libdbus-on-Asio layer against a private dbus-daemon: calls, errors, reply timeouts,
// cancellation, signal streams, sender trust and the end of streams.
#include "qv-ble-core/src/bluez/dbus_connection.hpp"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include "foundation/runtime.hpp"
#include "support/private_bus.hpp"

namespace qv_ble_core::bluez {
namespace {

using namespace std::chrono_literals;

// A plain libdbus client driven synchronously by the test: a peer that never answers, owns
// names and emits signals.
class RawPeer {
 public:
  // The address is read from the environment at construction, so the peer joins the bus that is
  // current at that moment. A private connection, unlike libdbus's shared ones, may be closed by
  // its user. Registering gives it the unique name that name() returns.
  RawPeer() {
    conn_ = dbus_connection_open_private(getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr);
    if (!conn_ || !dbus_bus_register(conn_, nullptr)) throw std::runtime_error("peer cannot connect");
    // With this flag set, libdbus ends the whole process when the bus goes away, and one test
    // stops the daemon under a live peer.
    dbus_connection_set_exit_on_disconnect(conn_, false);
  }
  ~RawPeer() { disconnect(); }

  void disconnect() {
    // Makes a second call harmless, since the destructor calls this again after an explicit
    // disconnect.
    if (!conn_) return;
    // libdbus requires a private connection to be closed before its last reference is dropped.
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
    conn_ = nullptr;
  }
  std::string name() const { return dbus_bus_get_unique_name(conn_); }
  // Blocks until the bus has answered, so the request is settled before the test goes on to track
  // the name. Flags of 0 mean no queue-jumping or replacement.
  void own(const char* name) { dbus_bus_request_name(conn_, name, 0, nullptr); }
  void release(const char* name) { dbus_bus_release_name(conn_, name, nullptr); }
  // Without a destination the signal is a broadcast, which the bus hands only to connections with
  // a fitting match rule. With one it goes straight to that connection.
  void emit(const char* path, const char* member, const std::string& destination = {}) {
    DBusMessage* msg = dbus_message_new_signal(path, "org.example.Test", member);
    if (!destination.empty()) dbus_message_set_destination(msg, destination.c_str());
    dbus_connection_send(conn_, msg, nullptr);
    // No main loop runs for this peer, so the message could stay in the outgoing queue without the
    // flush. Sending took its own reference, which is why the unref below is right.
    dbus_connection_flush(conn_);
    dbus_message_unref(msg);
  }
  void emit_text(const char* path, const char* member, const char* text) {
    DBusMessage* msg = dbus_message_new_signal(path, "org.example.Test", member);
    // libdbus wants the address of the string pointer, not the pointer itself, and
    // DBUS_TYPE_INVALID ends the argument list.
    dbus_message_append_args(msg, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    dbus_connection_send(conn_, msg, nullptr);
    dbus_connection_flush(conn_);
    dbus_message_unref(msg);
  }

 private:
  DBusConnection* conn_ = nullptr;
};

class DbusConnectionTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the task has finished on the runtime. There are two layers of
  // failure: a task that failed as such is rethrown here, while a Result the task returned is
  // passed on for the test to inspect.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto result = runtime_.spawn(std::move(task)).wait();
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(result.value());
  }

  std::shared_ptr<Connection> open() {
    auto conn = Connection::open_system(runtime_.executor());
    if (!conn) throw std::runtime_error(conn.error().message);
    return *conn;
  }

  // The Result is dereferenced unchecked, so member and arguments must be valid ones.
  static Message bus_call(const char* member, std::vector<Arg> args = {}) {
    return *method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member, args);
  }

  // Declared before the runtime, so the bus is up first and goes last, after the runtime has been
  // destroyed.
  restiva_test::PrivateBus bus_;
  Runtime runtime_{{.name = "dbus-test", .workers = 2}};
};

TEST_F(DbusConnectionTest, CallReturnsTheAnswerOrTheErrorReply) {
  auto conn = open();
  using Reply = restiva::Result<std::vector<Value>>;
  // Connection and message are parameters, not captures. A coroutine keeps its parameters in its
  // own frame, while captures live in the lambda object, which is often a temporary in this file.
  auto call = [](std::shared_ptr<Connection> conn, Message msg) -> asio::awaitable<Reply> {
    co_return co_await conn->call(std::move(msg));
  };
  auto names = run(call(conn, bus_call("ListNames")));
  ASSERT_TRUE(names.ok()) << names.error().message;
  ASSERT_EQ(names->size(), 1u);
  const auto listed = (*names)[0].strings();
  // The bus lists every connected client, so the connection's own unique name must be among them.
  EXPECT_NE(std::find(listed.begin(), listed.end(), conn->unique_name()), listed.end());

  auto missing = run(call(conn, bus_call("GetNameOwner", {std::string("org.example.Nobody")})));
  ASSERT_FALSE(missing.ok());
  // Only the error name and separator are compared, because the text after them is the daemon's
  // wording.
  EXPECT_TRUE(missing.error().message.starts_with("org.freedesktop.DBus.Error.NameHasNoOwner: ")) << missing.error().message;
}

TEST_F(DbusConnectionTest, InvalidNamesAndPathsAreRefusedBeforeLibdbusSeesThem) {
  struct Case {
    std::string name, destination, path, interface, member;
  };
  // Each row spoils one field and keeps the others valid, so a refusal points to that field. The
  // NUL row passes its length of 12 explicitly: without it the string would end after ten
  // characters and be a valid path.
  const Case cases[] = {
      {"path with dot-dot", "org.bluez", "/org/bluez/hci0/../x", "org.bluez.Device1", "Connect"},
      {"trailing slash", "org.bluez", "/org/bluez/hci0/", "org.bluez.Device1", "Connect"},
      {"path with dash", "org.bluez", "/org/bluez/hci0/dev-AA", "org.bluez.Device1", "Connect"},
      {"empty element", "org.bluez", "/org//bluez", "org.bluez.Device1", "Connect"},
      {"relative path", "org.bluez", "org/bluez", "org.bluez.Device1", "Connect"},
      {"embedded NUL", "org.bluez", std::string("/org/bluez\0x", 12), "org.bluez.Device1", "Connect"},
      {"bad interface", "org.bluez", "/org/bluez", "bluez", "Connect"},
      {"bad member", "org.bluez", "/org/bluez", "org.bluez.Device1", "Con.nect"},
      {"bad destination", "org..bluez", "/org/bluez", "org.bluez.Device1", "Connect"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(method_call(c.destination, c.path, c.interface, c.member).ok()) << c.name;
  }
  EXPECT_FALSE(method_call("org.bluez", "/org/bluez", "org.bluez.Adapter1", "X", {std::string("bad\xff utf8")}).ok());
  EXPECT_FALSE(method_call("org.bluez", "/org/bluez", "org.bluez.Adapter1", "X", {ObjectPath{"/a/"}}).ok());
  // The counterpart to the refusals: a well-formed device path must pass, or a check that refuses
  // everything would satisfy this test.
  EXPECT_TRUE(method_call("org.bluez", "/org/bluez/hci0/dev_AA_BB", "org.bluez.Device1", "Connect").ok());
}

TEST_F(DbusConnectionTest, ReplyTimeoutFiresThroughTheLoop) {
  auto conn = open();
  RawPeer silent;  // never reads its messages
  // Addressing the peer by its unique name makes the bus deliver the call, so it is the missing
  // answer that ends the wait, not an unknown destination.
  auto msg = *method_call(silent.name(), "/x", "org.example.Test", "Ping");
  auto reply = run([](auto conn, Message msg) -> asio::awaitable<restiva::Result<std::vector<Value>>> {
    co_return co_await conn->call(std::move(msg), 200ms);
  }(conn, std::move(msg)));
  ASSERT_FALSE(reply.ok());
  // A timeout arrives as an ordinary failed Result under the D-Bus NoReply error, not as an
  // exception.
  EXPECT_TRUE(reply.error().message.starts_with("org.freedesktop.DBus.Error.NoReply")) << reply.error().message;
}

// The cancelled call ends its task at the wait (operation_aborted): no error value comes back
// for the caller to take for a failed call.
TEST_F(DbusConnectionTest, CancellingTheAwaitingTaskCancelsThePendingCallAndEndsTheTask) {
  auto conn = open();
  RawPeer silent;
  auto msg = *method_call(silent.name(), "/x", "org.example.Test", "Ping");
  std::promise<std::exception_ptr> ended;
  // Written by a runtime worker and read by the test thread, hence atomic. The task holds a
  // reference to it, so the test must not return before the task has ended.
  std::atomic<bool> resumed{false};
  asio::cancellation_signal signal;
  auto strand = asio::make_strand(runtime_.executor());
  auto body = [](auto conn, Message msg, std::atomic<bool>& resumed) -> asio::awaitable<void> {
    auto reply = co_await conn->call(std::move(msg));
    (void)reply;
    resumed = true;
  };
  // The exception is stored as a plain value, so get() below returns it. With set_exception, get()
  // would throw it instead.
  auto on_end = [&ended](std::exception_ptr error) { ended.set_value(error); };
  asio::co_spawn(strand, body(conn, std::move(msg), resumed), asio::bind_cancellation_slot(signal.slot(), on_end));
  std::this_thread::sleep_for(50ms);  // let the call reach the bus; no assertion depends on it
  // A cancellation signal is not thread-safe, so it is emitted on the strand the task runs on and
  // not from the test thread.
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  auto error = ended.get_future().get();
  // A null pointer would mean the task ran to its normal end.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(resumed);
}

// A subscription whose wait is cancelled before all its matches are on the bus removes only
// the matches it added: another stream with an identical rule goes on receiving.
TEST_F(DbusConnectionTest, ACancelledSubscriptionLeavesAnIdenticalMatchOfAnotherStream) {
  auto conn = open();
  RawPeer owner;
  owner.own("org.example.Svc");
  const MatchRule value{.sender = "org.example.Svc", .interface = "org.example.Test", .member = "Value"};
  auto kept = run([](auto conn, MatchRule rule) -> asio::awaitable<restiva::Result<SignalStream>> {
    std::string name = "org.example.Svc";
    // Messages on the bus carry the sender's unique name, not the well-known one in the rule, so
    // the owner is tracked before subscribing.
    if (auto tracked = co_await conn->track_owner(name); !tracked) co_return tracked.error();
    std::vector<MatchRule> rules{rule};
    co_return co_await conn->subscribe(std::move(rules));
  }(conn, value));
  ASSERT_TRUE(kept.ok()) << kept.error().message;

  std::promise<void> ended;
  asio::cancellation_signal signal;
  auto strand = asio::make_strand(runtime_.executor());
  auto body = [](auto conn, MatchRule rule, asio::cancellation_signal& signal) -> asio::awaitable<void> {
    MatchRule other = rule;
    other.member = "Other";
    // The order counts: the cancel arrives while the first rule is pending, so the second,
    // identical to that of the kept stream, is not yet added. Identical rules on one connection
    // are separate registrations, and removing one too many would silence the kept stream.
    std::vector<MatchRule> rules{other, rule};
    // Runs on this strand once the subscription has started and waits for the bus.
    asio::post(co_await asio::this_coro::executor, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    auto dropped = co_await conn->subscribe(std::move(rules));
  };
  auto on_end = [&ended](std::exception_ptr) { ended.set_value(); };
  asio::co_spawn(strand, body(conn, value, signal), asio::bind_cancellation_slot(signal.slot(), on_end));
  // Waits for the cancelled task to end before the signal is sent, so its clean-up comes first.
  ended.get_future().get();

  owner.emit("/real/1", "Value");
  auto received = run([](SignalStream& s) -> asio::awaitable<std::optional<Signal>> {
    // The deadline turns a lost signal into a failed assertion instead of a test that hangs.
    co_return co_await s.next_until(std::chrono::steady_clock::now() + 5s);
  }(*kept));
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->path, "/real/1");
}

TEST_F(DbusConnectionTest, StreamsReceiveOnlySignalsOfTheTrustedOwnerAndEndWhenItLeaves) {
  auto conn = open();
  RawPeer owner, intruder;
  owner.own("org.example.Svc");
  auto stream = run([](auto conn) -> asio::awaitable<restiva::Result<SignalStream>> {
    std::string name = "org.example.Svc";
    if (auto tracked = co_await conn->track_owner(name); !tracked) co_return tracked.error();
    std::vector<MatchRule> rules{{.sender = name, .interface = "org.example.Test"}};
    co_return co_await conn->subscribe(std::move(rules));
  }(conn));
  ASSERT_TRUE(stream.ok()) << stream.error().message;

  intruder.emit("/forged", "Value");                       // broadcast: the bus filters it
  intruder.emit("/forged", "Value", conn->unique_name());  // addressed to us: our filter drops it
  owner.emit("/real/1", "Value");
  owner.emit("/real/2", "Value");
  // Sent on the same connection after both signals, so the bus handles it last. It ends the
  // stream, and the signals queued before it must still be delivered.
  owner.release("org.example.Svc");

  auto paths = run([](SignalStream& s) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    while (auto signal = co_await s.next()) seen.push_back(signal->path);
    co_return seen;
  }(*stream));
  // An exact comparison, so a forged path would fail the test as surely as a missing real one.
  EXPECT_EQ(paths, (std::vector<std::string>{"/real/1", "/real/2"}));
}

TEST_F(DbusConnectionTest, EveryMatchingStreamReceivesTheWholeSignalInOrder) {
  auto conn = open();
  RawPeer peer;
  auto subscribe = [&](const char* member) {
    return run([](auto conn, std::string member) -> asio::awaitable<restiva::Result<SignalStream>> {
      // An empty member leaves the rule open to any signal of the interface.
      std::vector<MatchRule> rules{{.interface = "org.example.Test", .member = member}};
      co_return co_await conn->subscribe(std::move(rules));
    }(conn, member));
  };
  auto take = [&](SignalStream& stream, int count) {
    return run([](SignalStream& s, int count) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> seen;
      // The count bounds the loop because these streams stay open; one read too many would wait
      // for a signal that is not coming.
      for (; count > 0; --count) {
        auto signal = co_await s.next();
        if (!signal) break;
        const std::string* text = signal->args.empty() ? nullptr : signal->args[0].string();
        seen.push_back(signal->path + "=" + (text ? *text : "?"));
      }
      co_return seen;
    }(stream, count));
  };
  auto all = subscribe("");
  auto values = subscribe("Value");
  auto others = subscribe("Other");
  ASSERT_TRUE(all.ok() && values.ok() && others.ok());

  peer.emit_text("/a", "Value", "first");
  peer.emit_text("/b", "Other", "second");
  peer.emit_text("/c", "Value", "third");

  // Reading this stream to the end first must not take anything from the other two, which still
  // hold their own copies of the matching signals.
  EXPECT_EQ(take(*all, 3), (std::vector<std::string>{"/a=first", "/b=second", "/c=third"}));
  EXPECT_EQ(take(*values, 2), (std::vector<std::string>{"/a=first", "/c=third"}));
  EXPECT_EQ(take(*others, 1), (std::vector<std::string>{"/b=second"}));
}

TEST_F(DbusConnectionTest, ClosingOrLosingTheBusEndsStreamsAndFailsPendingCalls) {
  for (bool kill_bus : {false, true}) {
    SCOPED_TRACE(kill_bus ? "bus daemon stopped" : "connection closed");
    // Created before the connection and the peer so that both join this bus. The fixture's own bus
    // stays untouched when this one is stopped.
    restiva_test::PrivateBus own_bus;
    auto conn = open();
    RawPeer silent;
    auto stream = run([](auto conn) -> asio::awaitable<restiva::Result<SignalStream>> {
      std::vector<MatchRule> rules{{.interface = "org.example.Test"}};
      co_return co_await conn->subscribe(std::move(rules));
    }(conn));
    ASSERT_TRUE(stream.ok());
    // Spawned without waiting, unlike run, so the call is still pending when the connection goes
    // away.
    auto call = runtime_.spawn([](auto conn, Message msg) -> asio::awaitable<restiva::Result<std::vector<Value>>> {
      co_return co_await conn->call(std::move(msg));
    }(conn, *method_call(silent.name(), "/x", "org.example.Test", "Ping")));
    auto ended = runtime_.spawn([](SignalStream& s) -> asio::awaitable<bool> {
      while (co_await s.next()) {
      }
      co_return true;
    }(*stream));
    // Gives both tasks time to reach their waits before the connection is cut.
    std::this_thread::sleep_for(50ms);
    if (kill_bus) {
      own_bus.stop();
    } else {
      conn->close();
    }
    auto reply = call.wait();
    // The outer result says the task ended normally; the inner one, checked next, says the call
    // failed.
    ASSERT_TRUE(reply.ok());
    EXPECT_FALSE(reply->ok());
    // This wait returns only if the stream ended, since the loop in that task has no other way
    // out.
    EXPECT_TRUE(ended.wait().ok());
  }
}

}  // namespace
}  // namespace qv_ble_core::bluez
