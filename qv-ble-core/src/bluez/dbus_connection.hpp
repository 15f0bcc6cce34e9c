// libdbus-1 driven by Asio: one private connection to the system bus per `Connection`.
//
// Everything that touches the libdbus connection runs on one strand of the executor given at
// opening: libdbus's watches (one descriptor per fd, on a dup() of it, with the combined read
// and write interest of its watches), its timeouts (Asio timers, so the reply timeouts of
// pending calls really fire) and its dispatching. Callers on any task await method calls and
// signal streams; results are handed back to the caller's own executor.
//
// Method calls wait at most `kCallTimeout` (30 s) for the answer and honour the awaiting task's
// cancellation (the pending call is cancelled and the task ends at the wait, operation_aborted).
// Signals reach `SignalStream`s by match rule; a rule's match is added on the bus
// (asynchronously) before `subscribe` returns, so a call made afterwards cannot race ahead of
// the signals it causes. A well-known sender is trusted
// only in the form of its current owner (`track_owner`): signals from anyone else, including
// messages addressed to us directly, are dropped. Streams end when the connection closes or
// drops, and streams of a well-known sender end when that name loses its owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "foundation/result.hpp"
#include "qv-ble-core/src/bluez/message.hpp"

namespace qv_ble_core::bluez {

inline constexpr std::chrono::milliseconds kCallTimeout{30000};

// Every signal that any connection dispatches gets a stamp, one process-wide count in the order
// of dispatching (`Signal::stamp`), and reaches its streams before the next stamp is given. The
// horizon is the stamp given last: a stream read after it was taken holds every signal of its
// rules up to it, so what a reader saw of the bus can be dated and compared with another's.
std::uint64_t signal_horizon();

// A signal match rule; empty fields match anything. Values must be valid D-Bus names/paths.
struct MatchRule {
  std::string sender;
  std::string interface;
  std::string member;
  std::string path;
  std::string path_namespace;
  std::string arg0;

  std::string to_string() const;
  // Whether a signal matches every field but the sender (the connection checks that).
  bool matches(const Message& msg) const;
};

class ConnectionCore;
struct Subscription;

class SignalStream {
 public:
  SignalStream(std::shared_ptr<ConnectionCore> core, std::shared_ptr<Subscription> sub);
  SignalStream(SignalStream&&) noexcept = default;
  SignalStream& operator=(SignalStream&&) noexcept = default;
  ~SignalStream();

  // The next matching signal, or std::nullopt once the stream has ended.
  asio::awaitable<std::optional<Signal>> next();
  // The same, but std::nullopt also once `deadline` has passed (the stream goes on).
  asio::awaitable<std::optional<Signal>> next_until(std::chrono::steady_clock::time_point deadline);
  // The next signal that has arrived, without waiting; std::nullopt when none has.
  std::optional<Signal> try_next();
  // Whether the stream has ended (signals that arrived before may still be taken).
  bool closed() const;
  // Ends the stream from any thread: a waiting `next()` returns std::nullopt.
  void close();
  // The stamp of the signal that ended the stream (its well-known sender losing its owner, or
  // the connection dropping); the horizon at the end for any other end, 0 while it runs.
  std::uint64_t ended_at() const;
  // The same as a callable that stays valid when the stream is moved (or gone).
  std::function<void()> closer() const;

 private:
  std::shared_ptr<ConnectionCore> core_;
  std::shared_ptr<Subscription> sub_;
};

class Connection {
 public:
  // A new private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), served on
  // a strand of `executor`. libdbus's exit-on-disconnect is off.
  static restiva::Result<std::shared_ptr<Connection>> open_system(asio::any_io_executor executor);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes the connection

  // Sends `call` and awaits the arguments of its answer; an error reply, a timeout or a closed
  // connection is an error "{D-Bus error name}: {message}".
  asio::awaitable<restiva::Result<std::vector<Value>>> call(Message call, std::chrono::milliseconds timeout = kCallTimeout);

  // Registers one stream fed by every rule of `rules` and adds their matches on the bus.
  asio::awaitable<restiva::Result<SignalStream>> subscribe(std::vector<MatchRule> rules);

  // Starts following the owner of the well-known `name` (NameOwnerChanged, then GetNameOwner).
  asio::awaitable<restiva::Result<void>> track_owner(std::string name);
  // The owner of a followed name as this connection knows it now ("" when it has none, or the
  // connection is closed), and how many times it has changed owner since the following began;
  // any thread.
  struct Owner {
    std::string unique_name;
    std::uint64_t changes = 0;
    // Whether the name still has the owner it had at `since`, and has one.
    bool stayed(const Owner& since) const { return changes == since.changes && !unique_name.empty(); }
    // The same, or the name had no owner at `since` and its one owner since is there now.
    bool held_since(const Owner& since) const {
      return stayed(since) || (since.unique_name.empty() && changes == since.changes + 1 && !unique_name.empty());
    }
  };
  Owner owner(const std::string& name) const;

  // Closes the connection (idempotent, any thread): pending calls fail, streams end.
  void close();

  std::string unique_name() const;

 private:
  explicit Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<ConnectionCore> core_;
};

}  // namespace qv_ble_core::bluez
