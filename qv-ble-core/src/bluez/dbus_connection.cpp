#include "qv-ble-core/src/bluez/dbus_connection.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <dbus/dbus.h>

#include "foundation/async_stream.hpp"
#include "foundation/log.hpp"
#include "foundation/one_shot.hpp"

namespace qv_ble_core::bluez {

static constinit restiva::log::Target LOG{"qv_ble_core::bluez::dbus_connection"};

using restiva::await_op;
using restiva::OneShot;

namespace {
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kLocalPath = "/org/freedesktop/DBus/Local";
constexpr const char* kLocalInterface = "org.freedesktop.DBus.Local";

bool is_unique_name(std::string_view name) { return !name.empty() && name.front() == ':'; }

// The process-wide stamps of dispatched signals: a stamp is given and its signal handed to its
// streams under the lock, so the count read under it is a horizon (see signal_horizon).
struct SignalStamps {
  std::mutex mutex;
  std::uint64_t last = 0;
};
SignalStamps& SIGNAL_STAMPS() {
  static auto* stamps = new SignalStamps;
  return *stamps;
}

constexpr const char* kDisconnected = "org.freedesktop.DBus.Error.Disconnected: Connection is closed";
}  // namespace

// ---- Match rules

std::string MatchRule::to_string() const {
  std::string rule = "type='signal'";
  auto add = [&rule](const char* key, const std::string& value) {
    if (!value.empty()) rule += fmt::format(",{}='{}'", key, value);
  };
  add("sender", sender);
  add("interface", interface);
  add("member", member);
  add("path", path);
  add("path_namespace", path_namespace);
  add("arg0", arg0);
  return rule;
}

bool MatchRule::matches(const Message& msg) const {
  if (!msg.is_signal()) return false;
  if (!interface.empty() && msg.interface() != interface) return false;
  if (!member.empty() && msg.member() != member) return false;
  if (!path.empty() && msg.path() != path) return false;
  if (!path_namespace.empty()) {
    const std::string_view p = msg.path();
    const bool inside = p == path_namespace || (p.size() > path_namespace.size() && p.starts_with(path_namespace) &&
                                                (path_namespace == "/" || p[path_namespace.size()] == '/'));
    if (!inside) return false;
  }
  if (!arg0.empty()) {
    const char* first = nullptr;
    DBusMessageIter it;
    if (!dbus_message_iter_init(msg.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return false;
    dbus_message_iter_get_basic(&it, &first);
    if (arg0 != first) return false;
  }
  return true;
}

struct Subscription {
  explicit Subscription(asio::any_io_executor executor) : queue(std::move(executor)) {}
  // Ends the stream; `stamp` dates the end (the first end counts).
  void end(std::uint64_t stamp) {
    std::uint64_t running = 0;
    ended_at.compare_exchange_strong(running, stamp);
    queue.close();
  }
  std::vector<MatchRule> rules;
  restiva::AsyncStream<Signal> queue;
  std::atomic<std::uint64_t> ended_at{0};
};

// ---- The connection's state; touched only on its strand once opened.

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(asio::any_io_executor executor, DBusConnection* conn)
      : strand_(asio::make_strand(std::move(executor))), conn_(conn) {}

  ~ConnectionCore() {
    // close() has run on the strand (Connection's destructor posts it); a core that never
    // served anything is closed here.
    if (!closed_) {
      detach_from_loop();
      dbus_connection_close(conn_);
    }
    dbus_connection_unref(conn_);
  }

  void start() {
    dbus_connection_set_exit_on_disconnect(conn_, false);
    dbus_connection_set_watch_functions(conn_, &add_watch, &remove_watch, &toggle_watch, this, nullptr);
    dbus_connection_set_timeout_functions(conn_, &add_timeout, &remove_timeout, &toggle_timeout, this, nullptr);
    dbus_connection_set_dispatch_status_function(conn_, &dispatch_status, this, nullptr);
    dbus_connection_add_filter(conn_, &filter, this, nullptr);
    unique_name_ = dbus_bus_get_unique_name(conn_);
    post([](ConnectionCore& self) { self.dispatch_all(); });
  }

  template <class F>
  void post(F f) {
    asio::post(strand_, [self = shared_from_this(), f = std::move(f)]() mutable { f(*self); });
  }

  // Runs on the strand: sends `msg`; `done` gets the answer (on the strand, in bus order), or
  // a "Disconnected" error when the connection closes first. Returns the id for `cancel`.
  using Reply = restiva::Result<std::vector<Value>>;
  using ReplyHook = std::function<void(Reply)>;
  std::uint64_t send(Message msg, std::chrono::milliseconds timeout, ReplyHook done) {
    DBusPendingCall* call = nullptr;
    if (closed_ || !dbus_connection_send_with_reply(conn_, msg.get(), &call, static_cast<int>(timeout.count())) || !call) {
      done(restiva::Error{kDisconnected});
      return 0;
    }
    const std::uint64_t id = next_id_++;
    pending_.emplace(id, PendingReply{call, std::move(done)});
    dbus_pending_call_set_notify(
        call,
        [](DBusPendingCall* p, void* data) {
          auto* ctx = static_cast<NotifyContext*>(data);
          Message reply(dbus_pending_call_steal_reply(p));
          if (!reply) return ctx->core->finish(ctx->id, restiva::Error{"org.freedesktop.DBus.Error.NoReply: No reply"});
          if (reply.is_error()) return ctx->core->finish(ctx->id, restiva::Error{reply.error_text()});
          ctx->core->finish(ctx->id, read_args(reply));
        },
        new NotifyContext{this, id}, [](void* data) { delete static_cast<NotifyContext*>(data); });
    return id;
  }

  // Drops a pending call without answer (its hook is not run).
  void cancel(std::uint64_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    dbus_pending_call_cancel(it->second.call);
    dbus_pending_call_unref(it->second.call);
    pending_.erase(it);
  }

  void send_no_reply(Message msg) {
    if (closed_) return;
    dbus_message_set_no_reply(msg.get(), true);
    dbus_connection_send(conn_, msg.get(), nullptr);
  }

  void finish(std::uint64_t id, Reply reply) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    ReplyHook hook = std::move(it->second.hook);
    dbus_pending_call_unref(it->second.call);
    pending_.erase(it);
    hook(std::move(reply));
  }

  void add_subscription(std::shared_ptr<Subscription> sub) {
    if (closed_) return sub->queue.close();
    subs_.push_back(std::move(sub));
  }

  void remove_subscription(const std::shared_ptr<Subscription>& sub) {
    auto it = std::find(subs_.begin(), subs_.end(), sub);
    if (it == subs_.end()) return;
    subs_.erase(it);
    for (const auto& rule : sub->rules) {
      if (auto msg = method_call(kBusName, kBusPath, kBusName, "RemoveMatch", {rule.to_string()})) {
        send_no_reply(std::move(*msg));
      }
    }
  }

  // `stamp`: the signal that told the change (the horizon for an answer to GetNameOwner).
  void set_owner(const std::string& name, std::string owner, std::uint64_t stamp) {
    std::lock_guard lock(owners_mutex_);
    auto it = owners_.find(name);
    if (it == owners_.end() || it->second.unique_name == owner) return;
    if (!it->second.unique_name.empty()) end_streams_of(name, stamp);
    it->second.unique_name = std::move(owner);
    ++it->second.changes;
  }

  void track(const std::string& name) {
    std::lock_guard lock(owners_mutex_);
    owners_.try_emplace(name);
  }
  Connection::Owner owner(const std::string& name) const {
    std::lock_guard lock(owners_mutex_);
    auto it = owners_.find(name);
    return it == owners_.end() ? Connection::Owner{} : it->second;
  }

  void close() {
    if (closed_) return;
    dbus_connection_close(conn_);
    dispatch_all();  // delivers the local Disconnected: pending calls fail, streams end
    closed_ = true;
    end_all_streams();
    fail_pending();
    detach_from_loop();
  }

  // Unhooks libdbus from the loop: its watches and timeouts are removed (descriptors closed,
  // timers cancelled) and no callback of libdbus reaches this object any more.
  void detach_from_loop() {
    dbus_connection_set_dispatch_status_function(conn_, nullptr, nullptr, nullptr);
    dbus_connection_set_watch_functions(conn_, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_timeout_functions(conn_, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_remove_filter(conn_, &filter, this);
  }

  const std::string& unique_name() const { return unique_name_; }
  asio::any_io_executor executor() const { return strand_; }

 private:
  struct FdWatch {
    explicit FdWatch(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
    asio::posix::stream_descriptor descriptor;
    std::vector<DBusWatch*> watches;
    bool waiting[2] = {false, false};  // readable, writable
  };
  struct PendingReply {
    DBusPendingCall* call;
    ReplyHook hook;
  };
  struct NotifyContext {
    ConnectionCore* core;
    std::uint64_t id;
  };
  struct TimeoutEntry {
    explicit TimeoutEntry(asio::steady_timer t) : timer(std::move(t)) {}
    asio::steady_timer timer;
    DBusTimeout* timeout = nullptr;
  };

  // -- Watches: one descriptor per fd with the combined interest of its enabled watches.

  static dbus_bool_t add_watch(DBusWatch* watch, void* data) {
    auto& self = *static_cast<ConnectionCore*>(data);
    const int fd = dbus_watch_get_unix_fd(watch);
    auto& entry = self.fds_[fd];
    if (!entry) {
      const int copy = ::dup(fd);
      if (copy < 0) {
        self.fds_.erase(fd);
        return false;
      }
      entry = std::make_shared<FdWatch>(asio::posix::stream_descriptor(self.strand_, copy));
    }
    entry->watches.push_back(watch);
    self.arm(fd);
    return true;
  }

  static void remove_watch(DBusWatch* watch, void* data) {
    auto& self = *static_cast<ConnectionCore*>(data);
    const int fd = dbus_watch_get_unix_fd(watch);
    auto it = self.fds_.find(fd);
    if (it == self.fds_.end()) return;
    auto& watches = it->second->watches;
    watches.erase(std::remove(watches.begin(), watches.end(), watch), watches.end());
    if (watches.empty()) {
      asio::error_code ignored;
      it->second->descriptor.close(ignored);  // our dup(); waits complete as aborted
      self.fds_.erase(it);
    }
  }

  static void toggle_watch(DBusWatch* watch, void* data) {
    static_cast<ConnectionCore*>(data)->arm(dbus_watch_get_unix_fd(watch));
  }

  unsigned interest(const FdWatch& entry) const {
    unsigned flags = 0;
    for (DBusWatch* w : entry.watches) {
      if (dbus_watch_get_enabled(w)) flags |= dbus_watch_get_flags(w);
    }
    return flags;
  }

  void arm(int fd) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return;
    auto entry = it->second;
    const unsigned flags = interest(*entry);
    for (int i = 0; i < 2; ++i) {
      const unsigned flag = i == 0 ? DBUS_WATCH_READABLE : DBUS_WATCH_WRITABLE;
      if (!(flags & flag) || entry->waiting[i]) continue;
      entry->waiting[i] = true;
      const auto kind = i == 0 ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write;
      entry->descriptor.async_wait(kind, asio::bind_executor(strand_, [self = shared_from_this(), entry, fd, i, flag](asio::error_code ec) {
                                     entry->waiting[i] = false;
                                     if (!ec) self->ready(fd, entry, flag);
                                   }));
    }
  }

  // The fd is ready for `flag`: let libdbus read or write and dispatch, again while the socket
  // still has data (libdbus moves at most a few KiB per call and Asio's epoll is edge-triggered,
  // so data left in the socket gives no new wake-up), then wait for the next readiness. Going
  // on inline rather than re-posting saves a thread wake-up per round under a stream.
  void ready(int fd, const std::shared_ptr<FdWatch>& entry, unsigned flag) {
    constexpr int kMaxRounds = 64;  // then yield the strand to the other work queued on it
    handling_ = true;
    for (int round = 0;; ++round) {
      const auto watches = entry->watches;
      for (DBusWatch* w : watches) {
        // A watch removed meanwhile (the transport disconnected) is skipped.
        if (std::find(entry->watches.begin(), entry->watches.end(), w) == entry->watches.end()) continue;
        if (dbus_watch_get_enabled(w) && (dbus_watch_get_flags(w) & flag)) dbus_watch_handle(w, flag);
      }
      dispatch_all();
      auto it = fds_.find(fd);
      if (it == fds_.end() || it->second != entry) break;
      pollfd p{fd, static_cast<short>(flag == DBUS_WATCH_READABLE ? POLLIN : POLLOUT), 0};
      if (!(interest(*entry) & flag) || ::poll(&p, 1, 0) <= 0) {
        arm(fd);
        break;
      }
      if (round + 1 == kMaxRounds) {
        const int i = flag == DBUS_WATCH_READABLE ? 0 : 1;
        entry->waiting[i] = true;
        post([fd, entry, flag, i](ConnectionCore& self) {
          entry->waiting[i] = false;
          self.ready(fd, entry, flag);
        });
        break;
      }
    }
    handling_ = false;
  }

  // -- Timeouts: Asio timers; libdbus timeouts repeat until removed or disabled.

  static dbus_bool_t add_timeout(DBusTimeout* timeout, void* data) {
    auto& self = *static_cast<ConnectionCore*>(data);
    auto entry = std::make_shared<TimeoutEntry>(asio::steady_timer(self.strand_));
    entry->timeout = timeout;
    self.timeouts_[timeout] = entry;
    self.arm_timeout(entry);
    return true;
  }

  static void remove_timeout(DBusTimeout* timeout, void* data) {
    auto& self = *static_cast<ConnectionCore*>(data);
    auto it = self.timeouts_.find(timeout);
    if (it == self.timeouts_.end()) return;
    it->second->timer.cancel();
    self.timeouts_.erase(it);
  }

  static void toggle_timeout(DBusTimeout* timeout, void* data) {
    auto& self = *static_cast<ConnectionCore*>(data);
    auto it = self.timeouts_.find(timeout);
    if (it == self.timeouts_.end()) return;
    it->second->timer.cancel();
    self.arm_timeout(it->second);
  }

  void arm_timeout(const std::shared_ptr<TimeoutEntry>& entry) {
    if (!dbus_timeout_get_enabled(entry->timeout)) return;
    entry->timer.expires_after(std::chrono::milliseconds(dbus_timeout_get_interval(entry->timeout)));
    entry->timer.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), entry](asio::error_code ec) {
      if (ec) return;
      auto it = self->timeouts_.find(entry->timeout);
      if (it == self->timeouts_.end() || it->second != entry) return;
      dbus_timeout_handle(entry->timeout);
      self->dispatch_all();
      it = self->timeouts_.find(entry->timeout);
      if (it != self->timeouts_.end() && it->second == entry) self->arm_timeout(entry);
    }));
  }

  // -- Dispatching

  // Messages wait to be dispatched: dispatch soon, unless a watch is being handled (which
  // dispatches when done) or a dispatch is already on its way.
  static void dispatch_status(DBusConnection*, DBusDispatchStatus status, void* data) {
    auto& self = *static_cast<ConnectionCore*>(data);
    if (status != DBUS_DISPATCH_DATA_REMAINS || self.handling_ || self.dispatch_posted_) return;
    self.dispatch_posted_ = true;
    self.post([](ConnectionCore& core) {
      core.dispatch_posted_ = false;
      core.dispatch_all();
    });
  }

  void dispatch_all() {
    if (closed_) return;
    while (dbus_connection_dispatch(conn_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
  }

  static DBusHandlerResult filter(DBusConnection*, DBusMessage* raw, void* data) {
    auto& self = *static_cast<ConnectionCore*>(data);
    if (dbus_message_get_type(raw) != DBUS_MESSAGE_TYPE_SIGNAL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    Message msg(dbus_message_ref(raw));
    if (msg.path() == kLocalPath && msg.interface() == kLocalInterface && msg.member() == "Disconnected") {
      LOG.debug("D-Bus connection {} closed", self.unique_name_);
      self.end_all_streams();
      self.fail_pending();
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    auto& stamps = SIGNAL_STAMPS();
    std::lock_guard stamping(stamps.mutex);
    const std::uint64_t stamp = ++stamps.last;
    if (msg.sender() == kBusName && msg.member() == "NameOwnerChanged") {
      const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
      if (dbus_message_get_args(raw, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                                &new_owner, DBUS_TYPE_INVALID)) {
        self.set_owner(name, new_owner, stamp);
      }
    }
    // Decoded once; the last subscription that wants it takes it, the others get copies.
    Subscription* previous = nullptr;
    std::optional<Signal> decoded;
    for (const auto& sub : self.subs_) {
      const bool wanted = std::any_of(sub->rules.begin(), sub->rules.end(), [&](const MatchRule& rule) {
        return self.trusted(rule.sender, msg.sender()) && rule.matches(msg);
      });
      if (!wanted) continue;
      if (previous) {
        previous->queue.push(*decoded);
      } else {
        decoded = Signal{stamp, std::string(msg.sender()), std::string(msg.path()), std::string(msg.interface()),
                         std::string(msg.member()), read_args(msg)};
      }
      previous = sub.get();
    }
    if (previous) previous->queue.push(std::move(*decoded));
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  bool trusted(const std::string& wanted, std::string_view sender) const {
    if (wanted.empty() || is_unique_name(wanted) || wanted == kBusName) return wanted.empty() || sender == wanted;
    std::lock_guard lock(owners_mutex_);
    auto it = owners_.find(wanted);
    return it != owners_.end() && !it->second.unique_name.empty() && sender == it->second.unique_name;
  }

  void end_streams_of(const std::string& name, std::uint64_t stamp) {
    for (const auto& sub : subs_) {
      for (const auto& rule : sub->rules) {
        if (rule.sender == name) sub->end(stamp);
      }
    }
  }

  // Every call still waiting fails with "Disconnected" (libdbus does not always answer them
  // itself when the transport drops).
  void fail_pending() {
    while (!pending_.empty()) {
      const std::uint64_t id = pending_.begin()->first;
      dbus_pending_call_cancel(pending_.begin()->second.call);
      finish(id, restiva::Error{kDisconnected});
    }
  }

  // The connection is gone: every stream ends, and no followed name has an owner for it now.
  void end_all_streams() {
    const std::uint64_t now = signal_horizon();
    for (const auto& sub : subs_) sub->end(now);
    std::lock_guard lock(owners_mutex_);
    for (auto& [name, owner] : owners_) {
      if (owner.unique_name.empty()) continue;
      owner.unique_name.clear();
      ++owner.changes;
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  DBusConnection* conn_;
  bool closed_ = false;
  bool handling_ = false;         // inside ready()
  bool dispatch_posted_ = false;  // a dispatch_all is queued
  std::string unique_name_;
  std::map<int, std::shared_ptr<FdWatch>> fds_;
  std::map<DBusTimeout*, std::shared_ptr<TimeoutEntry>> timeouts_;
  std::map<std::uint64_t, PendingReply> pending_;
  std::uint64_t next_id_ = 1;
  std::vector<std::shared_ptr<Subscription>> subs_;
  mutable std::mutex owners_mutex_;  // owners_ is read from any thread, written on the strand
  std::map<std::string, Connection::Owner> owners_;  // well-known name -> its owner ("" = none)
};

// ---- Streams

SignalStream::SignalStream(std::shared_ptr<ConnectionCore> core, std::shared_ptr<Subscription> sub)
    : core_(std::move(core)), sub_(std::move(sub)) {}

SignalStream::~SignalStream() {
  if (!sub_) return;
  sub_->queue.close();
  core_->post([sub = sub_](ConnectionCore& self) { self.remove_subscription(sub); });
}

asio::awaitable<std::optional<Signal>> SignalStream::next() { return sub_->queue.next(); }

asio::awaitable<std::optional<Signal>> SignalStream::next_until(std::chrono::steady_clock::time_point deadline) {
  return sub_->queue.next_until(deadline);
}

std::optional<Signal> SignalStream::try_next() { return sub_->queue.try_next(); }

bool SignalStream::closed() const { return sub_->queue.closed(); }

void SignalStream::close() { sub_->end(signal_horizon()); }

std::uint64_t SignalStream::ended_at() const { return sub_->ended_at.load(); }

std::function<void()> SignalStream::closer() const {
  return [sub = sub_] { sub->end(signal_horizon()); };
}

// ---- Connection

restiva::Result<std::shared_ptr<Connection>> Connection::open_system(asio::any_io_executor executor) {
  dbus_threads_init_default();
  DBusError error;
  dbus_error_init(&error);
  // The address is read on every opening (libdbus caches its own lookup for the process).
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string address = env && *env ? env : "unix:path=/var/run/dbus/system_bus_socket";
  DBusConnection* conn = dbus_connection_open_private(address.c_str(), &error);
  if (conn && !dbus_bus_register(conn, &error)) {
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    conn = nullptr;
  }
  if (!conn) {
    restiva::Error failure{error.message ? error.message : "Cannot connect to the system bus"};
    dbus_error_free(&error);
    return failure;
  }
  auto core = std::make_shared<ConnectionCore>(std::move(executor), conn);
  core->start();
  return std::shared_ptr<Connection>(new Connection(std::move(core)));
}

Connection::~Connection() { close(); }

void Connection::close() {
  core_->post([](ConnectionCore& self) { self.close(); });
}

std::string Connection::unique_name() const { return core_->unique_name(); }

Connection::Owner Connection::owner(const std::string& name) const { return core_->owner(name); }

std::uint64_t signal_horizon() {
  auto& stamps = SIGNAL_STAMPS();
  std::lock_guard lock(stamps.mutex);
  return stamps.last;
}

asio::awaitable<restiva::Result<std::vector<Value>>> Connection::call(Message msg, std::chrono::milliseconds timeout) {
  using R = restiva::Result<std::vector<Value>>;
  auto start = [this, &msg, timeout](std::shared_ptr<OneShot<R>> op) {
    auto id = std::make_shared<std::uint64_t>(0);  // touched on the strand only
    op->on_cancel([core = core_, id] { core->post([id](ConnectionCore& self) { self.cancel(*id); }); });
    core_->post([op, id, msg = std::move(msg), timeout](ConnectionCore& self) mutable {
      if (op->done()) return;
      *id = self.send(std::move(msg), timeout, [op](R reply) { op->complete(std::move(reply)); });
    });
  };
  co_return co_await await_op<R>(start);
}

asio::awaitable<restiva::Result<SignalStream>> Connection::subscribe(std::vector<MatchRule> rules) {
  auto sub = std::make_shared<Subscription>(core_->executor());
  std::vector<Message> add_matches;
  for (const auto& rule : rules) {
    auto add_match = method_call(kBusName, kBusPath, kBusName, "AddMatch", {rule.to_string()});
    if (!add_match) co_return std::move(add_match).take_error();
    add_matches.push_back(std::move(*add_match));
  }
  sub->rules = std::move(rules);
  SignalStream stream(core_, sub);
  // Registered locally and every AddMatch sent in one step on the strand: a signal that follows
  // the answers is never missed, and the stream, dropped at any point (a cancelled wait
  // included), removes exactly the matches it added, never an identical one of another stream.
  using R = restiva::Result<std::vector<Value>>;
  auto start = [this, &sub, &add_matches](std::shared_ptr<OneShot<R>> op) {
    core_->post([op, sub, msgs = std::move(add_matches)](ConnectionCore& self) mutable {
      self.add_subscription(sub);
      if (msgs.empty()) op->complete(std::vector<Value>{});
      auto left = std::make_shared<std::size_t>(msgs.size());  // touched on the strand only
      for (auto& msg : msgs) {
        self.send(std::move(msg), kCallTimeout, [op, left](R reply) {
          if (!reply || --*left == 0) op->complete(std::move(reply));
        });
      }
    });
  };
  if (auto added = co_await await_op<R>(start); !added) co_return std::move(added).take_error();
  co_return std::move(stream);
}

asio::awaitable<restiva::Result<void>> Connection::track_owner(std::string name) {
  MatchRule rule{.sender = kBusName, .interface = kBusName, .member = "NameOwnerChanged", .path = kBusPath, .arg0 = name};
  auto add_match = method_call(kBusName, kBusPath, kBusName, "AddMatch", {rule.to_string()});
  auto get_owner = method_call(kBusName, kBusPath, kBusName, "GetNameOwner", {name});
  if (!add_match) co_return std::move(add_match).take_error();
  if (!get_owner) co_return std::move(get_owner).take_error();
  core_->post([name](ConnectionCore& self) { self.track(name); });
  if (auto reply = co_await call(std::move(*add_match)); !reply) co_return std::move(reply).take_error();
  // The owner is stored on the strand as the answer is dispatched, before any later signal.
  using R = restiva::Result<std::vector<Value>>;
  auto start = [this, &get_owner, &name](std::shared_ptr<OneShot<R>> op) {
    core_->post([op, msg = std::move(*get_owner), name](ConnectionCore& self) mutable {
      self.send(std::move(msg), kCallTimeout,
                [op, name, &self](R reply) {
                  if (reply && !reply->empty() && (*reply)[0].string()) {
                    self.set_owner(name, *(*reply)[0].string(), signal_horizon());
                  }
                  op->complete(std::move(reply));
                });
    });
  };
  auto reply = co_await await_op<R>(start);
  // A name without an owner is followed all the same; its signals are dropped until it has one.
  if (!reply && reply.error().message.rfind("org.freedesktop.DBus.Error.NameHasNoOwner", 0) != 0) {
    co_return std::move(reply).take_error();
  }
  co_return restiva::Result<void>{};
}

}  // namespace qv_ble_core::bluez
