#include "foundation/log.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

namespace restiva::log {
namespace {

Level parse_level(const char* text) {
  const std::string_view t = text ? text : "";
  if (t == "off") return Level::Off;
  if (t == "error") return Level::Error;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return Level::Warn;
}

class StderrSink final : public Sink {
 public:
  Level max_level(std::string_view) override { return level_; }
  void write(const Record& r) override {
    fmt::print(stderr, "[{} {}] {}\n", level_name(r.level), r.target, r.message);
  }

 private:
  Level level_ = parse_level(std::getenv("RESTIVA_LOG"));
};

// A reader/writer lock that lets a waiting writer in ahead of new readers: with the default
// (reader-preferring) lock, threads that log without pause could keep `set_sink` waiting forever.
// Such a lock deadlocks if a thread takes its read side twice while a writer waits, so a thread
// that logs from inside a sink's `write` (or `max_level`) reuses the read lock it already holds.
class SinkLock {
 public:
  SinkLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() {
    if (depth_++ == 0) pthread_rwlock_rdlock(&lock_);
  }
  void unlock_shared() {
    if (--depth_ == 0) pthread_rwlock_unlock(&lock_);
  }

 private:
  pthread_rwlock_t lock_;
  static thread_local int depth_;
};
thread_local int SinkLock::depth_ = 0;

// Process-wide sink state; leaked so that no destructor runs while other threads still log.
struct SinkSlot {
  SinkLock mutex;
  Sink* sink = nullptr;
  Sink* fallback = new StderrSink;
  std::atomic<std::uint32_t> generation{1};
  Sink& current() { return sink ? *sink : *fallback; }
};

SinkSlot& slot() {
  static SinkSlot* s = new SinkSlot;
  return *s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

Sink* set_sink(Sink* sink) {
  SinkSlot& s = slot();
  std::unique_lock lock(s.mutex);
  Sink* previous = s.sink;
  s.sink = sink;
  // Generation 0 marks an unresolved target; skip it on wrap-around.
  std::uint32_t next = (s.generation.load(std::memory_order_relaxed) + 1) & 0xffffff;
  s.generation.store(next == 0 ? 1 : next, std::memory_order_release);
  return previous;
}

std::uint32_t Target::generation() noexcept {
  return slot().generation.load(std::memory_order_acquire);
}

Level Target::resolve() const {
  SinkSlot& s = slot();
  std::shared_lock lock(s.mutex);
  const Level level = s.current().max_level(name_);
  const std::uint32_t gen = s.generation.load(std::memory_order_relaxed);
  state_.store((gen << 8) | static_cast<std::uint8_t>(level), std::memory_order_release);
  return level;
}

void Target::emit(Level level, std::string_view message) const {
  SinkSlot& s = slot();
  std::shared_lock lock(s.mutex);
  // The caller checked the level before taking the lock; a sink installed since then may want
  // less, and a sink never receives a level it did not ask for.
  if (!enabled(level)) return;
  s.current().write(Record{level, name_, message});
}

void CaptureSink::write(const Record& r) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{r.level, std::string(r.target), std::string(r.message)});
}

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t CaptureSink::count(std::string_view message, std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Entry& e : entries_) {
    if (e.message == message && (target.empty() || e.target == target)) ++n;
  }
  return n;
}

bool CaptureSink::contains(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.message.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace restiva::log

fmt::appender fmt::formatter<restiva::log::ByteList>::format(const restiva::log::ByteList& list,
                                                             fmt::format_context& ctx) const {
  using Style = restiva::log::ByteList::Style;
  auto out = ctx.out();
  *out++ = '[';
  bool first = true;
  for (std::uint8_t b : list.bytes) {
    if (!first) {
      *out++ = ',';
      *out++ = ' ';
    }
    first = false;
    switch (list.style) {
      case Style::Decimal: out = fmt::format_to(out, "{}", b); break;
      case Style::Hex: out = fmt::format_to(out, "{:x}", b); break;
      case Style::Hex2: out = fmt::format_to(out, "{:02x}", b); break;
    }
  }
  *out++ = ']';
  return out;
}
