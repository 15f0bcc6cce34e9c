#include "foundation/log.hpp"

#include <array>
#include <thread>

#include <gtest/gtest.h>

namespace restiva::log {
namespace {

constinit Target LOG{"restiva_sdk::utils::log_test"};

// Counts how often each target's level is asked, to show the check is cached.
class CountingSink final : public Sink {
 public:
  explicit CountingSink(Level max) : max_(max) {}
  Level max_level(std::string_view) override {
    ++asked;
    return max_;
  }
  void write(const Record& r) override { last = std::string(r.message); }
  int asked = 0;
  std::string last;

 private:
  Level max_;
};

TEST(Log, LevelCheckHappensBeforeFormattingAndIsCachedPerSink) {
  CountingSink sink(Level::Info);
  ScopedSink scope(sink);
  EXPECT_FALSE(LOG.enabled(Level::Debug));
  EXPECT_TRUE(LOG.enabled(Level::Info));
  EXPECT_TRUE(LOG.enabled(Level::Error));
  EXPECT_EQ(sink.asked, 1);
  LOG.debug("never {}", 1);
  EXPECT_EQ(sink.last, "");
  LOG.info("value {}", 7);
  EXPECT_EQ(sink.last, "value 7");
}

TEST(Log, NewSinkIsAskedAgainAndOldSinkIsNoLongerUsed) {
  CaptureSink quiet(Level::Error);
  CaptureSink verbose(Level::Trace);
  {
    ScopedSink a(quiet);
    LOG.warn("dropped");
    {
      ScopedSink b(verbose);
      LOG.trace("kept {}", 1);
    }
    LOG.error("kept {}", 2);
  }
  EXPECT_EQ(quiet.count("kept 2", "restiva_sdk::utils::log_test"), 1u);
  EXPECT_EQ(quiet.count("dropped"), 0u);
  EXPECT_EQ(verbose.count("kept 1"), 1u);
  EXPECT_EQ(verbose.entries().at(0).level, Level::Trace);
}

TEST(Log, ByteListsRenderInEachStyle) {
  const std::array<std::uint8_t, 3> bytes{8, 1, 16};
  EXPECT_EQ(fmt::format("{}", decimal_bytes(bytes)), "[8, 1, 16]");
  EXPECT_EQ(fmt::format("{}", hex_bytes(bytes)), "[8, 1, 10]");
  EXPECT_EQ(fmt::format("{}", hex2_bytes(bytes)), "[08, 01, 10]");
  EXPECT_EQ(fmt::format("{}", decimal_bytes({})), "[]");
}

// Writers that log without pause must neither keep a sink swap waiting nor hand a sink a
// record below its level (one checked against the sink installed before).
TEST(Log, ConcurrentWritersAndSinkSwapsAreSafe) {
  CaptureSink quiet(Level::Error), verbose(Level::Trace);
  ScopedSink base(quiet);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!stop) LOG.info("x {}", 1);
    });
  }
  for (int i = 0; i < 200; ++i) {
    ScopedSink s(i % 2 ? quiet : verbose);
  }
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_TRUE(quiet.entries().empty());
}

// A sink may log itself (a bridge into another logging system might) while a swap waits.
class EchoSink final : public Sink {
 public:
  Level max_level(std::string_view) override { return Level::Trace; }
  void write(const Record& r) override {
    if (r.message == "outer") LOG.info("inner");
    ++written;
  }
  std::atomic<int> written{0};
};

TEST(Log, SinkThatLogsDoesNotDeadlockAgainstSwaps) {
  EchoSink echo;
  CaptureSink other;
  ScopedSink base(echo);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) LOG.info("outer");
  });
  for (int i = 0; i < 200; ++i) {
    ScopedSink s(other);
  }
  stop = true;
  writer.join();
  const int before = echo.written;
  LOG.info("outer");
  EXPECT_EQ(echo.written - before, 2);
}

}  // namespace
}  // namespace restiva::log
