// Logging facade shared by every module.
//
// Each module names its target once, after its module path:
//   static constinit log::Target LOG{"restiva_sdk::proto::msg_parser"};
//   LOG.error("Data should not be empty");
//   LOG.debug("Creating parser for device {} with type {}", id, type);
// The level check happens before any formatting: a target caches the most verbose
// level its sink passes on, so a disabled call costs one atomic load and a compare.
// Byte dumps are formatted lazily through `ByteList` (see below).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace restiva::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// Where records go. `max_level` is asked once per target after the sink is installed;
// `write` may be called from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Level max_level(std::string_view target) = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink; nullptr restores the default sink (standard error, level
// from the RESTIVA_LOG environment variable: error, warn, info, debug or trace; warn when unset).
// After it returns no thread writes to the previous sink any more. Returns the previous sink.
// REQUIRES: the caller holds no lock that a sink's `write` takes.
Sink* set_sink(Sink* sink);

class Target {
 public:
  explicit constexpr Target(std::string_view name) : name_(name) {}
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  std::string_view name() const { return name_; }

  bool enabled(Level level) const noexcept {
    const std::uint32_t state = state_.load(std::memory_order_acquire);
    if ((state >> 8) != generation()) [[unlikely]] {
      return level <= resolve();
    }
    return static_cast<std::uint8_t>(level) <= (state & 0xff);
  }

  template <class... A> void log(Level level, fmt::format_string<A...> format, A&&... args) const {
    if (enabled(level)) emit(level, fmt::vformat(format, fmt::make_format_args(args...)));
  }
  template <class... A> void error(fmt::format_string<A...> f, A&&... a) const { log(Level::Error, f, std::forward<A>(a)...); }
  template <class... A> void warn(fmt::format_string<A...> f, A&&... a) const { log(Level::Warn, f, std::forward<A>(a)...); }
  template <class... A> void info(fmt::format_string<A...> f, A&&... a) const { log(Level::Info, f, std::forward<A>(a)...); }
  template <class... A> void debug(fmt::format_string<A...> f, A&&... a) const { log(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A> void trace(fmt::format_string<A...> f, A&&... a) const { log(Level::Trace, f, std::forward<A>(a)...); }

  // Writes an already formatted message, if the sink installed now still wants its level.
  void emit(Level level, std::string_view message) const;

 private:
  static std::uint32_t generation() noexcept;
  Level resolve() const;

  std::string_view name_;
  mutable std::atomic<std::uint32_t> state_{0};  // (sink generation << 8) | max level
};

// Keeps every record in memory; for tests. Thread-safe.
class CaptureSink final : public Sink {
 public:
  struct Entry {
    Level level;
    std::string target;
    std::string message;
  };

  explicit CaptureSink(Level max = Level::Trace) : max_(max) {}
  Level max_level(std::string_view) override { return max_; }
  void write(const Record& record) override;

  std::vector<Entry> entries() const;
  // Number of records whose message equals `message` (and whose target equals `target` when given).
  std::size_t count(std::string_view message, std::string_view target = {}) const;
  // Whether some record's message contains `fragment`.
  bool contains(std::string_view fragment) const;
  void clear();

 private:
  Level max_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Installs a sink for the life of a scope, then restores the previous one.
class ScopedSink {
 public:
  explicit ScopedSink(Sink& sink) : previous_(set_sink(&sink)) {}
  ~ScopedSink() { set_sink(previous_); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink* previous_;
};

// A byte list rendered only when a record is written:
//   Decimal  "[8, 1, 16]"   Hex  "[8, 1, 10]"   Hex2  "[08, 01, 10]"
struct ByteList {
  enum class Style : std::uint8_t { Decimal, Hex, Hex2 };
  std::span<const std::uint8_t> bytes;
  Style style = Style::Decimal;
};
inline ByteList decimal_bytes(std::span<const std::uint8_t> b) { return {b, ByteList::Style::Decimal}; }
inline ByteList hex_bytes(std::span<const std::uint8_t> b) { return {b, ByteList::Style::Hex}; }
inline ByteList hex2_bytes(std::span<const std::uint8_t> b) { return {b, ByteList::Style::Hex2}; }

}  // namespace restiva::log

template <>
struct fmt::formatter<restiva::log::ByteList> : fmt::formatter<std::string_view> {
  fmt::appender format(const restiva::log::ByteList& list, fmt::format_context& ctx) const;
};
