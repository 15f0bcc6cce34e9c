/*
 * Checks the sleep analysis at two levels. Some tests build a raw SleepRecord, run the whole
 * analysis and read the report; others call single steps such as fill_epochs, vote_stages,
 * find_onset and the timeline functions with hand-made tables, so that a failure points at one
 * step. Many tests are tables of cases, where SCOPED_TRACE names the case that failed. Sample
 * times count seconds from the record's begin timestamp, while timeline keys count from the
 * night's begin offset, so one moment can have different numbers in input and expectation. Log
 * lines are part of what is checked: a rejection may have to warn once or stay silent.
 */
#include "algo/sleep_analysis.hpp"

#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/log.hpp"
#include "support/night.hpp"

namespace restiva_sdk::algo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::eeg;
using testing::NIGHT_BEGIN;
using testing::plain_record;

// The checks log under different targets: the year warning comes from RECORD_EXT_TARGET, the
// firmware and begin_offset warnings from RECORD_TARGET.
constexpr std::string_view RECORD_TARGET = "restiva_sdk::model::sleep_record";
constexpr std::string_view RECORD_EXT_TARGET = "restiva_sdk::model::sleep_record_ext";
constexpr std::uint64_t FAR = 4'000'000'000;  // an offset far beyond one night
using RunMap = OffsetMap<Run>;  // spelled out here: inside a TEST, `Run` names Test::Run

// A record that passes every check: valid EEG at offsets 0 and 60.
SleepRecord short_night() {
  // Two samples are needed: here the night runs from 0 to 60, while a single sample would put the
  // end on the begin and get the record rejected. Tests change header fields on top of this, so
  // that a rejection can be traced to the changed field.
  SleepRecord record = plain_record();
  record.eeg_records = {eeg(0, 60, 2), eeg(60, 60, 2)};
  return record;
}

// Takes the record by value, so a test that passes its own variable keeps it, and can change a
// field and analyse again.
SleepReport analyze(SleepRecord record) { return analyze_shared_record(std::move(record)); }

// Collects log lines until the enclosing block ends. `sink` is declared before `scope` because the
// scope refers to it: members are destroyed in reverse order, so the scope ends while its sink
// still exists. Capturing from Trace up lets an empty capture mean that no line of any level was
// logged.
class LogCapture {
 public:
  restiva::log::CaptureSink sink{restiva::log::Level::Trace};
  restiva::log::ScopedSink scope{sink};
};

// ---- Record checks ----------------------------------------------------------------------------

TEST(SleepChecks, YearBounds) {
  struct Case {
    const char* name;
    std::uint32_t begin_timestamp;
    std::optional<int> rejected_year;
  };
  // Neighbouring seconds pin both limits: 1672531199 is still 2022 and rejected, 1672531200 is
  // 2023 and accepted; 2240611199 is 2040 and accepted, one second more is 2041 and rejected. An
  // empty year means that the record must pass.
  const Case cases[] = {
      {"last second of 2022", 1672531199, 2022},
      {"first second of 2023", 1672531200, std::nullopt},
      {"last second of 2040", 2240611199, std::nullopt},
      {"first second of 2041", 2240611200, 2041},
      {"unix epoch", 0, 1970},
      {"largest timestamp", 4294967295u, 2106},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the counts below start from zero.
    LogCapture log;
    SleepRecord record = short_night();
    record.begin_timestamp = c.begin_timestamp;
    const SleepReport report = analyze(record);
    EXPECT_EQ(report.rejected, c.rejected_year.has_value());
    if (c.rejected_year) {
      EXPECT_EQ(log.sink.count(fmt::format("Invalid year: {}", *c.rejected_year), RECORD_EXT_TARGET), 1u);
      // The warning must also be the first line captured; any other line before it fails here.
      EXPECT_EQ(log.sink.entries().at(0).level, restiva::log::Level::Warn);
    } else {
      EXPECT_THAT(log.sink.entries(), IsEmpty());
    }
  }
}

TEST(SleepChecks, UtcYearAcrossLeapDaysAndYearEnds) {
  // The two seconds around the end of 2024 must give different years, and neither the first second
  // of one leap day nor the last second of another may shift the year.
  const std::pair<std::uint32_t, int> cases[] = {
      {951782400, 2000},   // 2000-02-29 00:00:00
      {1709251199, 2024},  // 2024-02-29 23:59:59
      {1735689599, 2024},  // 2024-12-31 23:59:59
      {1735689600, 2025},  // 2025-01-01 00:00:00
      {4294967295u, 2106},
  };
  for (const auto& [seconds, year] : cases) EXPECT_EQ(utc_year(seconds), year) << seconds;
}

TEST(SleepChecks, FirmwareTable) {
  struct Case {
    const char* firmware;
    const char* sn;
    bool accepted;
  };
  // An empty firmware is refused whatever the serial number. Serials such as TMX26E000001 and X26F
  // need at least "1.6.0", compared as text: "1.10.0" fails because '1' sorts before '6' at its
  // third character. Serials that stop at X26, or have an A in front of it, pass even with "1.0".
  const Case cases[] = {
      {"", "", false},
      {"", "ABC123", false},
      {"", "TMX26E000001", false},
      {"1.6.0", "TMX26E000001", true},
      {"1.6.1", "TMX26E000001", true},
      {"2.0", "TMX26E000001", true},
      {"1.5.9", "TMX26E000001", false},
      {"1.6", "TMX26E000001", false},     // a proper prefix is smaller
      {"1.10.0", "TMX26E000001", false},  // byte-wise, not numeric
      {"1.0", "TMX26E", false},
      {"1.0", "X26F", false},
      {"1.0", "X26F99", false},
      {"1.0", "X26", true},
      {"1.0", "TMX26", true},
      {"1.0", "", true},
      {"1.0", "AX26F", true},
      {"0", "OTHER", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("firmware '{}' sn '{}'", c.firmware, c.sn));
    EXPECT_EQ(firmware_accepted(c.firmware, c.sn), c.accepted);
    LogCapture log;
    SleepRecord record = short_night();
    record.firmware = c.firmware;
    record.sn = c.sn;
    // The same rule once more through the whole analysis: a refusal must also reject the record
    // and warn exactly once, and an acceptance must leave no such warning.
    EXPECT_EQ(analyze(record).rejected, !c.accepted);
    const std::string message = fmt::format("Invalid firmware version: {}, sn: {}", c.firmware, c.sn);
    EXPECT_EQ(log.sink.count(message, RECORD_TARGET), c.accepted ? 0u : 1u);
  }
}

TEST(SleepChecks, RejectionGivesTheEmptyReportOfTheRecord) {
  LogCapture log;
  SleepRecord record = short_night();
  // The empty firmware causes the rejection. Owner and interval get values other than the empty
  // report's, so that the checks below can show that they were not copied: despite an interval of
  // 10, epoch_seconds stays 0.
  record.firmware = "";
  record.actived_uid = "owner";
  record.interval = 10;
  const auto shared = std::make_shared<const SleepRecord>(record);
  const SleepReport report = analyze_sleep_record(shared);
  EXPECT_TRUE(report.rejected);
  EXPECT_EQ(report.record, shared);  // the same shared record, not a copy
  EXPECT_EQ(report.record_begin_timestamp, NIGHT_BEGIN);
  EXPECT_EQ(report.owner_uid, "");
  EXPECT_EQ(report.epoch_seconds, 0u);
  EXPECT_EQ(report.start_ms, 0u);
  EXPECT_EQ(report.end_ms, 0u);
  EXPECT_THAT(report.drowsiness_samples, IsEmpty());
  EXPECT_FALSE(report.onset_epoch.has_value());
  EXPECT_FALSE(report.onset_offset.has_value());
}

TEST(SleepChecks, AcceptedReportCopiesTheRecordHeader) {
  SleepRecord record = short_night();
  record.actived_uid = "uid-7";
  record.actived_user_id = 42;
  record.asleep_solution_id = 9;
  record.end_event_timestamp = 1;
  // make_shared copies the record, so the later change of end_event_timestamp reaches neither
  // `shared` nor the report made from it.
  const auto shared = std::make_shared<const SleepRecord>(record);
  const SleepReport report = analyze_sleep_record(shared);
  ASSERT_FALSE(report.rejected);
  EXPECT_EQ(report.record, shared);
  EXPECT_EQ(report.record_begin_timestamp, NIGHT_BEGIN);
  EXPECT_EQ(report.owner_uid, "uid-7");
  EXPECT_EQ(report.owner_user_id, 42u);
  EXPECT_EQ(report.asleep_solution_id, 9u);
  // The flag tells whether the end event's timestamp is non-zero: 1 gives true here, and 0 gives
  // false in the second analysis.
  EXPECT_TRUE(report.has_end_event);
  record.end_event_timestamp = 0;
  EXPECT_FALSE(analyze(record).has_end_event);
}

TEST(SleepChecks, EpochSecondsFromInterval) {
  // An interval of 0 yields 30-second epochs, not epochs without length; 1 and 60 are taken as
  // they are.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 30}, {1, 1}, {60, 60}};
  for (const auto& [interval, seconds] : cases) {
    SleepRecord record = short_night();
    record.interval = interval;
    EXPECT_EQ(analyze(record).epoch_seconds, seconds) << interval;
  }
}

// ---- Series trimming --------------------------------------------------------------------------

using Points = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

TEST(SleepTrimming, CesSeries) {
  struct Case {
    const char* name;
    Points ces;
    Points trimmed;
  };
  // This is 2^32 + 10. Its low 32 bits are 10, well inside one night, so the sample counts, yet
  // the trimmed list must keep the full 64-bit timestamp.
  const std::uint64_t high = (std::uint64_t{1} << 32) + 10;
  // The kept stretch runs from the first to the last valid value met before the scan ends. In the
  // second case the 0 at 10 is skipped, 20 and 30 are kept, the 0 at 40 ends the scan and the
  // valid 7 at 50 is not reached. In the first case the value 20 is out of range but lies between
  // two valid ones, so it stays.
  const Case cases[] = {
      {"invalid values between valid ones stay", {{10, 5}, {20, 20}, {30, 7}}, {{10, 5}, {20, 20}, {30, 7}}},
      {"leading 0 passed over, 0 after a valid value ends the scan",
       {{10, 0}, {20, 5}, {30, 5}, {40, 0}, {50, 7}},
       {{20, 5}, {30, 5}}},
      {"invalid values after the last valid one dropped", {{10, 5}, {20, 11}, {30, 12}}, {{10, 5}}},
      {"offset beyond one night ends the scan", {{10, 5}, {86401, 6}, {100, 7}}, {{10, 5}}},
      {"offset of exactly one night counts", {{10, 5}, {86400, 6}}, {{10, 5}, {86400, 6}}},
      {"only the low 32 bits of a timestamp are the offset", {{high, 5}}, {{high, 5}}},
      {"no valid value", {{10, 0}, {20, 11}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The EEG of short_night() keeps the record acceptable even when the CES list holds no valid
    // value, as in the last case.
    SleepRecord record = short_night();
    for (const auto& [t, v] : c.ces) record.ces_results.push_back({.timestamp = t, .value = v});
    const SleepReport report = analyze(record);
    ASSERT_FALSE(report.rejected);
    Points trimmed;
    for (const auto& ces : report.trimmed_ces_results) trimmed.emplace_back(ces.timestamp, ces.value);
    EXPECT_EQ(trimmed, c.trimmed);
  }
}

TEST(SleepTrimming, HeatSeries) {
  struct Case {
    const char* name;
    Points heat;
    std::vector<std::uint32_t> pairs;
  };
  // The expected lists are flat: offset, value, offset, value. In the first case the 0 at 100 is
  // skipped, 2000 stays because it lies between the valid 20 and 30, and the 0 at 500 ends the
  // scan, so the valid 40 at 600 is left out.
  const Case cases[] = {
      {"from the first to the last valid value, values above 1000 kept",
       {{100, 0}, {200, 20}, {300, 2000}, {400, 30}, {500, 0}, {600, 40}},
       {200, 20, 300, 2000, 400, 30}},
      {"offset beyond one night ends the scan", {{100, 20}, {86401, 30}, {200, 40}}, {100, 20}},
      {"a later element with an equal offset replaces the earlier", {{100, 20}, {100, 30}}, {100, 30}},
      {"elements out of order are sorted", {{300, 20}, {100, 30}}, {100, 30, 300, 20}},
      {"no valid value", {{100, 0}, {200, 1001}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SleepRecord record = plain_record();
    // The night begins at 0, so the timeline's keys, which count from the begin, equal the raw
    // offsets.
    record.eeg_records = {eeg(0, 60, 2), eeg(86400, 60, 2)};  // the night covers every offset
    for (const auto& [t, v] : c.heat) record.heat_results.push_back({.timestamp = t, .value = v});
    const SleepReport report = analyze(record);
    ASSERT_FALSE(report.rejected);
    EXPECT_EQ(report.heat_pairs, c.pairs);
  }
}

TEST(SleepTrimming, EegSamplesFromFirstToLastValidElement) {
  SleepRecord record = plain_record();
  // The fourth argument of eeg() ends up in bits 12 to 15 of the contact word: 0x4 gives 0x4000,
  // 0xC gives 0xC000 and 0x3 gives 0x3000. A contact bit may clear a value, but the sample itself
  // stays, so the three tables keep the same offsets.
  record.eeg_records = {
      eeg(0, 0, 2),          // drowsiness 0: invalid, before the stretch
      eeg(10, 60, 2),        // first valid
      eeg(20, 70, 2, 0x4),   // bit 14: drowsiness 0
      eeg(30, 70, 3, 0xC),   // bits 14 and 15: drowsiness 0, state 0
      eeg(40, 101, 2),       // drowsiness above 100: invalid, inside the stretch
      eeg(45, 66, 1, 0x8),   // bit 15 alone keeps drowsiness and state
      eeg(50, 55, 9, 0x3),   // last valid: state 9, contact level 3
      eeg(60, 55, 5),        // state 5: invalid, after the stretch
  };
  const SleepReport report = analyze(record);
  ASSERT_FALSE(report.rejected);
  EXPECT_THAT(report.drowsiness_samples,
              ElementsAre(DrowsinessSample{10, 60}, DrowsinessSample{20, 0}, DrowsinessSample{30, 0},
                          DrowsinessSample{40, 101}, DrowsinessSample{45, 66}, DrowsinessSample{50, 55}));
  // At 20, bit 14 alone clears the drowsiness but leaves state 2; at 30, both bits together clear
  // both values; at 45, bit 15 alone changes neither.
  EXPECT_THAT(report.state_samples, ElementsAre(StateSample{10, 2}, StateSample{20, 2}, StateSample{30, 0},
                                                StateSample{40, 2}, StateSample{45, 1}, StateSample{50, 9}));
  EXPECT_THAT(report.contact_samples,
              ElementsAre(ContactSample{10, 0}, ContactSample{20, 0x4000}, ContactSample{30, 0xC000},
                          ContactSample{40, 0}, ContactSample{45, 0x8000}, ContactSample{50, 0x3000}));
}

TEST(SleepTrimming, EegElementsBeyondOneNightArePassedOver) {
  struct Case {
    const char* name;
    std::vector<proto::nocturne::EegRecord> eeg;
    std::vector<std::uint64_t> offsets;
    std::size_t epochs;
  };
  // The CES scan ends at a far offset, but the EEG scan goes on behind it. The epochs follow from
  // the samples that remain: 10 to 100 gives 90 / 30 + 1 = 4, and 0 to 60 gives 60 / 30 + 1 = 3.
  const Case cases[] = {
      {"valid elements after an offset of 86401 still count",
       {eeg(10, 60, 2), eeg(86401, 60, 2), eeg(100, 60, 2)}, {10, 100}, 4},
      // Inside the stretch such an element would stretch the epochs to 2^32 / 30.
      {"a far offset inside the stretch is left out of the samples",
       {eeg(0, 60, 2), eeg(FAR, 0, 0), eeg(60, 60, 2)}, {0, 60}, 3},
      {"a far valid-looking element is no sample", {eeg(0, 60, 2), eeg(FAR, 60, 2), eeg(60, 60, 2)}, {0, 60}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SleepRecord record = plain_record();
    record.eeg_records = c.eeg;
    const SleepReport report = analyze(record);
    ASSERT_FALSE(report.rejected);
    std::vector<std::uint64_t> offsets;
    for (const auto& s : report.drowsiness_samples) offsets.push_back(s.offset);
    EXPECT_EQ(offsets, c.offsets);
    // A far element must be missing from all three tables, not from the drowsiness alone, or their
    // entries would no longer belong together.
    EXPECT_EQ(report.state_samples.size(), c.offsets.size());
    EXPECT_EQ(report.contact_samples.size(), c.offsets.size());
    EXPECT_EQ(report.epoch_drowsiness.size(), c.epochs);
  }
}

// ---- Begin and end of the night ---------------------------------------------------------------

TEST(SleepOffsets, BeginAndEnd) {
  using Edit = std::function<void(SleepRecord&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> night;  // begin and end, or rejected
    const char* message;                                           // warning of the rejection
  };
  using proto::nocturne::MusicPlayRecord;
  // The begin is the earliest of the first CES sample, the first drowsiness sample and the first
  // running solution. The end is the latest offset among these series and the music, posture and
  // head rotation events, as far as it lies within one night. A record whose end is not after its
  // begin is rejected, and so is one with neither valid CES nor valid EEG.
  const Case cases[] = {
      {"no valid CES and no valid EEG: rejected silently",
       [](SleepRecord& r) {
         // 0 and 11 are both outside the valid CES range and the EEG sample has drowsiness 0, so
         // no series offers a begin.
         r.ces_results = {{10, 0}, {20, 11}};
         r.eeg_records = {eeg(30, 0, 2)};
       },
       std::nullopt, nullptr},
      {"only CES sample at 86400: invalid begin", [](SleepRecord& r) { r.ces_results = {{86400, 5}}; }, std::nullopt,
       "Invalid begin_offset: 86400"},
      {"single CES sample: end equals begin, rejected silently",
       [](SleepRecord& r) { r.ces_results = {{100, 5}}; }, std::nullopt, nullptr},
      {"single EEG sample: rejected silently", [](SleepRecord& r) { r.eeg_records = {eeg(100, 60, 2)}; },
       std::nullopt, nullptr},
      {"a running solution alone makes no night",
       [](SleepRecord& r) { r.solution_id_records = {{100, 3, true}, {200, 3, false}}; }, std::nullopt, nullptr},
      {"begin other than 0 from the drowsiness samples",
       [](SleepRecord& r) { r.eeg_records = {eeg(300, 60, 2), eeg(900, 60, 2)}; }, std::pair{300u, 900u}, nullptr},
      {"begin from the first running solution only",
       [](SleepRecord& r) {
         r.ces_results = {{100, 5}, {200, 5}};
         // The first running entry in list order decides, the one at 50; the entry at 10 is
         // earlier in time but comes later in the list. The stopped entry at 500 gives no begin,
         // yet it still sets the end.
         r.solution_id_records = {{500, 1, false}, {50, 2, true}, {10, 3, true}};
       },
       std::pair{50u, 500u}, nullptr},
      {"CES before the EEG opens the night",
       [](SleepRecord& r) {
         r.ces_results = {{40, 5}};
         r.eeg_records = {eeg(100, 60, 2), eeg(200, 60, 2)};
       },
       std::pair{40u, 200u}, nullptr},
      {"music with id 1024 never moves the end",
       [](SleepRecord& r) {
         r.eeg_records = {eeg(0, 60, 2), eeg(60, 60, 2)};
         // 5000 would be the latest offset, so an end of 60 shows that this id is left out.
         r.music_play_records = {MusicPlayRecord{.timestamp = 5000, .id = 1024, .playing = true}};
       },
       std::pair{0u, 60u}, nullptr},
      {"other music moves the end",
       [](SleepRecord& r) {
         r.eeg_records = {eeg(0, 60, 2), eeg(60, 60, 2)};
         // A stop is enough: the end moves to 5000 although `playing` is false.
         r.music_play_records = {MusicPlayRecord{.timestamp = 5000, .id = 7, .playing = false}};
       },
       std::pair{0u, 5000u}, nullptr},
      {"posture and head rotation move the end",
       [](SleepRecord& r) {
         r.eeg_records = {eeg(0, 60, 2), eeg(60, 60, 2)};
         r.body_posture_results = {{4000, 1}};
         // The later of the two events wins, so the end is 4500 and not 4000.
         r.head_rotation_results = {{4500, 2}};
       },
       std::pair{0u, 4500u}, nullptr},
      {"event offsets beyond one night are no end",
       [](SleepRecord& r) {
         r.eeg_records = {eeg(0, 60, 2), eeg(60, 60, 2)};
         r.body_posture_results = {{0xFFFFFFF0, 1}};
         // 86401 is the first offset beyond one night; the next case uses 86400, the last one that
         // still counts.
         r.head_rotation_results = {{86401, 2}};
         r.solution_id_records = {{FAR, 3, false}};
         r.music_play_records = {MusicPlayRecord{.timestamp = FAR, .id = 7}};
       },
       std::pair{0u, 60u}, nullptr},
      {"an event at exactly one night is an end",
       [](SleepRecord& r) {
         r.eeg_records = {eeg(0, 60, 2), eeg(60, 60, 2)};
         r.head_rotation_results = {{86400, 2}};
       },
       std::pair{0u, 86400u}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    SleepRecord record = plain_record();
    c.edit(record);
    const SleepReport report = analyze(record);
    EXPECT_EQ(report.rejected, !c.night.has_value());
    if (c.night) {
      EXPECT_EQ(report.begin_offset, c.night->first);
      EXPECT_EQ(report.end_offset, c.night->second);
      // Offsets are seconds and the report's times are milliseconds. The sum is widened to 64 bits
      // first, because a present-day timestamp times 1000 does not fit in 32 bits.
      EXPECT_EQ(report.start_ms, (std::uint64_t{NIGHT_BEGIN} + c.night->first) * 1000);
      EXPECT_EQ(report.end_ms, (std::uint64_t{NIGHT_BEGIN} + c.night->second) * 1000);
    } else {
      EXPECT_EQ(report.start_ms, 0u);
      EXPECT_EQ(report.end_ms, 0u);
    }
    if (c.message) {
      EXPECT_EQ(log.sink.count(c.message, RECORD_TARGET), 1u);
    } else {
      // Reached by accepted records and by rejections without a message: both must log nothing at
      // all.
      EXPECT_THAT(log.sink.entries(), IsEmpty());
    }
  }
}

// ---- Epochs -----------------------------------------------------------------------------------

SleepReport epoch_report(std::uint32_t begin, std::uint32_t seconds) {
  // Sets by hand the header fields that the direct fill_epochs tests need, so they run without
  // record checks, trimming or the search for begin and end.
  SleepReport report;
  report.rejected = false;
  report.record_begin_timestamp = NIGHT_BEGIN;
  report.begin_offset = begin;
  report.epoch_seconds = seconds;
  return report;
}

TEST(SleepEpochs, CarriedValuesFromABeginOtherThanZero) {
  SleepReport report = epoch_report(100, 30);
  SampleTables tables;
  // The epochs start at 100, 130, 160, 190, 220 and 250. The sample at 130 fills its own epoch and
  // is carried through the next three, until the one at 250 takes over. The last key gives the
  // count: (250 - 100) / 30 + 1 = 6.
  tables.drowsiness = {{100, 60}, {130, 62}, {250, 70}};
  tables.state = {{100, 2}, {130, 3}, {250, 9}};
  tables.contact = {{100, 0}, {130, 0x1000}, {250, 0x4000}};
  fill_epochs(report, tables);
  EXPECT_THAT(report.epoch_drowsiness, ElementsAre(60, 62, 62, 62, 62, 70));
  EXPECT_THAT(report.epoch_states, ElementsAre(2, 3, 3, 3, 3, 9));
  // Holds the upper byte of the contact word: 0x1000 >> 8 = 0x10 and 0x4000 >> 8 = 0x40.
  EXPECT_THAT(report.epoch_contact_high, ElementsAre(0, 0x10, 0x10, 0x10, 0x10, 0x40));
  EXPECT_THAT(report.epoch_ces_values, ElementsAre(0, 0, 0, 0, 0, 0));
  EXPECT_EQ(report.first_epoch_offset, 100u);
  // This start counts from the night's begin, 5 * 30 = 150, while last_epoch_offset counts from
  // the record's begin, 100 + 150 = 250.
  EXPECT_EQ(report.last_epoch_start, 150u);
  EXPECT_EQ(report.last_epoch_offset, 250u);
}

TEST(SleepEpochs, LatestSampleOfAnEpochWinsAndStartValuesApply) {
  SleepReport report = epoch_report(0, 30);
  SampleTables tables;
  tables.ces = {{0, 4}};
  // 65 and 80 both fall into the third epoch, 60 to 89, where the later value 75 wins; 95 falls
  // into the fourth.
  tables.drowsiness = {{65, 70}, {80, 75}, {95, 50}};
  fill_epochs(report, tables);
  // Before its first sample the drowsiness is the table's first value; without a state sample
  // the state is 1 (wake).
  EXPECT_THAT(report.epoch_drowsiness, ElementsAre(70, 70, 75, 50));
  EXPECT_THAT(report.epoch_states, ElementsAre(1, 1, 1, 1));
  EXPECT_THAT(report.epoch_ces_values, ElementsAre(4, 4, 4, 4));
  EXPECT_THAT(report.epoch_stages, ElementsAre(1, 1, 1, 1));
}

TEST(SleepEpochs, EpochCountFromTheLastCesOrDrowsinessKey) {
  struct Case {
    const char* name;
    std::uint32_t begin;
    std::uint32_t seconds;
    OffsetMap<std::uint32_t> ces;
    OffsetMap<std::uint8_t> drowsiness;
    std::size_t epochs;
  };
  // The count is (last key - begin) / epoch seconds + 1, rounded down before the 1 is added, where
  // the last key is the larger one of both tables. 89 / 30 + 1 = 3, but 90 / 30 + 1 = 4; with CES
  // up to 400 and a begin of 100 it is 300 / 30 + 1 = 11.
  const Case cases[] = {
      {"drowsiness only", 0, 30, {}, {{0, 60}, {89, 60}}, 3},
      {"last sample starts an epoch", 0, 30, {}, {{0, 60}, {90, 60}}, 4},
      {"CES reaches further", 100, 30, {{100, 5}, {400, 5}}, {{100, 60}, {200, 60}}, 11},
      {"one-second epochs over a whole day", 0, 1, {}, {{0, 60}, {86400, 60}}, 86401},
      {"epoch longer than the night", 0, 100000, {}, {{0, 60}, {86400, 60}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SleepReport report = epoch_report(c.begin, c.seconds);
    SampleTables tables;
    tables.ces = c.ces;
    tables.drowsiness = c.drowsiness;
    fill_epochs(report, tables);
    EXPECT_EQ(report.epoch_drowsiness.size(), c.epochs);
    EXPECT_EQ(report.epoch_stages.size(), c.epochs);
    // Relative to the begin, so the case that begins at 100 expects 10 * 30 = 300 and not 400.
    EXPECT_EQ(report.last_epoch_start, (c.epochs - 1) * c.seconds);
  }
}

TEST(SleepEpochs, StimulationCountsFromItsFirstSampleOn) {
  SleepReport report = epoch_report(0, 30);
  SampleTables tables;
  // 60 opens the third epoch, and 125 falls into the fifth, 120 to 149. The first two epochs have
  // no CES value yet and stay light; from the third on, stimulation makes them wake although the
  // state is still 2. Two light epochs are too few for an onset.
  tables.ces = {{60, 3}, {125, 5}};
  tables.drowsiness = {{0, 60}, {150, 60}};
  tables.state = {{0, 2}};
  fill_epochs(report, tables);
  EXPECT_THAT(report.epoch_ces_values, ElementsAre(0, 0, 3, 3, 5, 5));
  EXPECT_THAT(report.epoch_stages, ElementsAre(2, 2, 1, 1, 1, 1));
  EXPECT_FALSE(report.onset_epoch.has_value());
}

TEST(SleepEpochs, StateTable) {
  struct Case {
    std::uint32_t state;
    std::uint32_t epoch_state;
    std::uint8_t stage;
  };
  // States 0 to 4 pass through unchanged. 5 and 9 are kept as the epoch's state but count as stage
  // 0, unknown. The other values listed become 1, wake, in both fields.
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 0}, {6, 1, 1}, {7, 1, 1},
                        {8, 1, 1}, {9, 9, 0}, {10, 1, 1}, {15, 1, 1}, {0xFFFFFFFF, 1, 1}};
  for (const Case& c : cases) {
    const StateMapping mapped = map_state(c.state);
    EXPECT_EQ(mapped.epoch_state, c.epoch_state) << c.state;
    EXPECT_EQ(mapped.stage, c.stage) << c.state;
  }
}

TEST(SleepEpochs, TransitionTable) {
  // Wake is never reached from light sleep or from unknown, REM only from light sleep or REM.
  const bool expected[5][5] = {{1, 0, 1, 0, 0}, {0, 1, 0, 1, 0}, {1, 0, 1, 0, 1}, {0, 1, 0, 1, 0}, {0, 0, 1, 0, 1}};
  // Rows are the previous stage and columns the next one: 0 unknown, 1 wake, 2 light, 3 deep, 4
  // REM. Row 1 reads {0, 1, 0, 1, 0}: wake may be followed by wake or deep sleep.
  for (int from = 0; from < 5; ++from) {
    for (int to = 0; to < 5; ++to) EXPECT_EQ(TRANSITIONS[from][to], expected[from][to]) << from << "->" << to;
  }
}

TEST(SleepEpochs, OnsetOfAWholeLightNight) {
  SleepReport report = epoch_report(0, 30);
  SampleTables tables;
  // 0 to 300 in steps of 30, both ends included, makes 11 samples and so 11 epochs.
  for (std::uint32_t t = 0; t <= 300; t += 30) {
    tables.drowsiness.emplace_back(t, 60);
    tables.state.emplace_back(t, 2);
  }
  fill_epochs(report, tables);
  EXPECT_THAT(report.epoch_stages, ElementsAreArray(std::vector<std::uint8_t>(11, 2)));
  // The stretch starts at epoch 0, and such a stretch reports 5 instead of 0; the offset follows
  // as 5 * 30 = 150.
  EXPECT_EQ(report.onset_epoch, 5);
  EXPECT_EQ(report.onset_offset, 150u);
}

// ---- Stage vote -------------------------------------------------------------------------------

struct EpochSpec {
  std::uint8_t stage;
  // Above 0, an epoch whose window is won by unknown becomes unknown itself instead of taking over
  // the previous stage.
  std::uint8_t contact_level = 0;
  bool ces = false;
  bool bit14 = false;
  bool bit15 = false;
};

std::vector<std::uint8_t> vote(const std::vector<EpochSpec>& specs) {
  std::vector<Epoch> epochs;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const EpochSpec& s = specs[i];
    // Times start at 1000 and rise by 30, so a vote that stored an index instead of copying the
    // time would be noticed.
    epochs.push_back({.time = 1000 + i * 30, .drowsiness = 60, .contact_bit15 = s.bit15, .contact_bit14 = s.bit14,
                      .ces_active = s.ces, .contact_level = s.contact_level, .stage = s.stage});
  }
  // Sized beforehand, because vote_stages fills one element per epoch and returns nothing used
  // here.
  std::vector<VotedEpoch> voted(epochs.size());
  // The window is three epochs wide: the epoch itself and one neighbour on either side.
  vote_stages(epochs, voted, 3);
  std::vector<std::uint8_t> stages;
  for (std::size_t i = 0; i < voted.size(); ++i) {
    EXPECT_EQ(voted[i].time, epochs[i].time);
    stages.push_back(voted[i].stage);
  }
  return stages;
}

TEST(SleepVote, Cases) {
  struct Case {
    const char* name;
    std::vector<EpochSpec> epochs;
    std::vector<std::uint8_t> voted;
  };
  // A vote is checked against TRANSITIONS from the previous voted stage, which is unknown before
  // the first epoch. A forbidden one becomes light with no second check: in the second case REM
  // follows wake, 1 -> 4 is forbidden, and the result is 2 although the table has no 1 -> 2
  // either. In the first tie case the third epoch's window holds the stages 2, 1 and 4, once each,
  // and the previous 2 stays.
  const Case cases[] = {
      {"a lone first epoch of REM: 0 -> 4 is forbidden, so light", {{4}}, {2}},
      {"stimulation forces wake; REM after wake becomes light, then REM may follow light",
       {{4, 0, true}, {4}, {4}},
       {1, 2, 4}},
      {"contact flags force unknown", {{2}, {2, 0, false, true}, {2, 0, false, false, true}, {2}}, {2, 0, 0, 2}},
      {"an unknown winner falls back to the previous stage", {{2}, {0}, {0}, {0}}, {2, 2, 2, 2}},
      {"an unknown winner with contact falls back to unknown", {{2}, {0, 1}, {0}, {0}}, {2, 0, 0, 0}},
      {"a tie that holds the previous stage keeps it", {{2}, {2}, {1, 1}, {4}, {4}}, {2, 2, 2, 4, 4}},
      {"a tie without the previous stage falls back; a forbidden fallback becomes light",
       {{2, 0, true}, {1, 1}, {4}},
       {1, 2, 4}},
      // With its neighbour in the window the first epoch would vote unknown.
      {"the first epoch votes alone", {{2, 1}, {0}, {0}}, {2, 2, 2}},
      {"deep after wake is allowed", {{3, 0, true}, {3}, {3}}, {1, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vote(c.epochs), c.voted);
  }
}

// ---- Sleep onset ------------------------------------------------------------------------------

TEST(SleepOnset, Cases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::int32_t>> epochs;  // voted stage, drowsiness
    std::optional<std::int32_t> onset;
  };
  const auto repeat = [](std::size_t n, std::uint8_t stage, std::int32_t drowsiness) {
    return std::vector<std::pair<std::uint8_t, std::int32_t>>(n, {stage, drowsiness});
  };
  // Takes the first list by value, so it can append to its own copy and return it.
  const auto join = [](auto a, const auto& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // An onset needs five epochs in a row of light or deep sleep with drowsiness above 50. The
  // result is the index of the first of them: 6 awake, 3 light and 1 REM epoch put the next
  // stretch at 6 + 3 + 1 = 10. A stretch from index 0 gives 5 instead.
  const Case cases[] = {
      {"five light epochs from the start give 5", repeat(5, 2, 60), 5},
      {"a first stretch at epochs 10 to 14 gives 10", join(repeat(10, 1, 60), repeat(5, 2, 60)), 10},
      {"four then an awake epoch give nothing", join(join(repeat(4, 2, 60), repeat(1, 1, 60)), repeat(4, 2, 60)),
       std::nullopt},
      {"drowsiness 50 never counts", repeat(8, 2, 50), std::nullopt},
      {"drowsiness 51 counts", repeat(5, 2, 51), 5},
      {"deep sleep counts", join(repeat(7, 0, 90), repeat(5, 3, 70)), 7},
      {"REM breaks a stretch", join(join(repeat(6, 1, 60), repeat(3, 2, 60)), join(repeat(1, 4, 60), repeat(5, 2, 60))),
       10},
      {"no epochs", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Epoch> epochs;
    std::vector<VotedEpoch> voted;
    for (const auto& [stage, drowsiness] : c.epochs) {
      // The epoch's own stage keeps its default: the voted stage, in the parallel list, is the one
      // that counts, and both lists must have the same length.
      epochs.push_back({.drowsiness = drowsiness});
      voted.push_back({.stage = stage});
    }
    EXPECT_EQ(find_onset(epochs, voted), c.onset);
  }
}

// ---- Timelines --------------------------------------------------------------------------------

TEST(SleepTimelines, Heat) {
  struct Case {
    const char* name;
    OffsetMap<std::uint32_t> heat;
    std::uint32_t begin;
    std::uint32_t end;
    std::vector<std::uint32_t> pairs;
  };
  // Keys are offsets minus the begin. In the first case the last valid level before the night, 20,
  // is carried to key 0, then 400 - 300 = 100 and 600 - 300 = 300 follow. In the third case 2000
  // is nearer to the begin but invalid, so 20 is carried instead. An entry exactly at the end is
  // kept, as 1000 - 300 = 700.
  const Case cases[] = {
      {"level before the night leads", {{100, 20}, {400, 2000}, {600, 30}}, 300, 1000, {0, 20, 100, 2000, 300, 30}},
      {"an entry at the begin keeps key 0", {{100, 20}, {300, 2000}}, 300, 1000, {0, 2000}},
      {"the level before must be valid", {{100, 20}, {200, 2000}, {500, 30}}, 300, 1000, {0, 20, 200, 30}},
      {"entries after the end are dropped", {{400, 5}, {1000, 6}, {1200, 7}}, 300, 1000, {100, 5, 700, 6}},
      {"empty table", {}, 300, 1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heat_timeline(c.heat, c.begin, c.end), c.pairs);
  }
}

TEST(SleepTimelines, CesClosingRule) {
  struct Case {
    const char* name;
    OffsetMap<std::uint32_t> ces;
    OffsetMap<std::uint8_t> drowsiness;
    std::uint32_t begin;
    std::uint32_t last_epoch_offset;
    // Enters the list as it is, while samples lose the begin: with a begin of 50 the samples at
    // 100 and 200 become 50 and 150, but an onset of 300 closes at 300.
    std::optional<std::uint32_t> onset_offset;
    std::vector<std::uint32_t> pairs;
  };
  // The closing point is a pair with value 0. Without later drowsiness it lies at the first sample
  // + 2700 or at the last epoch, whichever is earlier: 1000 + 2700 = 3700 is before 4980, but 1980
  // is before 3700. With later drowsiness it is the first such sample, at most 900 s after the
  // last CES: 1100 + 900 = 2000, not 10000. It can fall before a later sample, which then follows
  // the 0 in the list.
  const Case cases[] = {
      {"closed 2700 s after the first sample", {{1000, 5}, {5000, 4}}, {}, 0, 4980, std::nullopt,
       {1000, 5, 3700, 0, 5000, 4}},
      {"closed at the last epoch", {{1000, 5}, {2000, 4}}, {}, 0, 1980, std::nullopt, {1000, 5, 1980, 0, 2000, 4}},
      {"closed where the drowsiness resumes", {{1000, 5}, {2000, 4}}, {{500, 60}, {2100, 60}}, 0, 1980, std::nullopt,
       {1000, 5, 2000, 4, 2100, 0}},
      {"closed 900 s after the last sample at most", {{1000, 5}, {1100, 6}}, {{10000, 60}}, 0, 10000, std::nullopt,
       {1000, 5, 1100, 6, 2000, 0}},
      {"a close before the first sample is raised to it and replaces it", {{1000, 5}}, {}, 0, 900, std::nullopt,
       {1000, 0}},
      {"closed at an onset after the last sample", {{100, 5}, {200, 4}}, {}, 50, 1000, 300,
       {50, 5, 150, 4, 300, 0}},
      {"an onset before the last sample uses the closing rule", {{100, 5}, {400, 4}}, {}, 0, 600, 300,
       {100, 5, 400, 4, 600, 0}},
      {"empty table: no closing point", {}, {{100, 60}}, 0, 1000, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ces_timeline(c.ces, c.drowsiness, c.begin, c.last_epoch_offset, c.onset_offset), c.pairs);
  }
}

TEST(SleepTimelines, PostureChanges) {
  struct Case {
    const char* name;
    OffsetMap<std::uint32_t> points;
    std::uint32_t begin;
    std::uint32_t end;
    OffsetMap<std::uint32_t> changes;
  };
  // The value in force at the begin gets key 0, repeats are dropped, and the last value is written
  // once more at the end. With begin 150 and end 500, the single entry {100, 3} becomes {0, 3} and
  // {350, 3}. In the first case 300 - 150 = 150 is the first real change, and the entry at 500
  // coincides with the closing key 350.
  const Case cases[] = {
      {"only changes remain, re-keyed from the begin",
       {{100, 1}, {200, 1}, {300, 2}, {400, 2}, {500, 1}},
       150,
       500,
       {{0, 1}, {150, 2}, {350, 1}}},
      {"one entry before the begin holds for the whole night", {{100, 3}}, 150, 500, {{0, 3}, {350, 3}}},
      {"an entry at the begin is key 0", {{150, 3}, {200, 4}}, 150, 500, {{0, 3}, {50, 4}, {350, 4}}},
      {"entries after the end only", {{600, 2}}, 150, 500, {}},
      {"a repeat across the begin is no change", {{100, 2}, {300, 2}, {400, 1}}, 150, 500, {{0, 2}, {250, 1}, {350, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(change_timeline(c.points, c.begin, c.end), c.changes);
  }
}

TEST(SleepTimelines, Runs) {
  struct Case {
    const char* name;
    std::vector<RunEvent> events;
    std::uint32_t begin;
    RunMap runs;
  };
  // Its low 32 bits are 100, so a 32-bit comparison would see a start at 100 and a stop at 200 and
  // report a run. In 64 bits the stop is older than the start, and no run results.
  const std::uint64_t high = (std::uint64_t{1} << 32) + 100;
  // A run is keyed by its start and holds its end and its id, both times counted from the begin.
  // With a begin of 50, a start at 200 and a stop at 400 give {150, {350, 8}}. Events are handled
  // in list order; in the last case the second run starting at 200 replaces the first, so its end
  // is 500 - 100 = 400 and not 200.
  const Case cases[] = {
      {"a repeated start keeps the earlier start; a start before the begin is 0",
       {{100, 7, true}, {200, 7, true}, {400, 7, false}},
       150,
       {{0, {250, 7}}}},
      {"a stop not after the begin leaves the run open",
       {{100, 7, true}, {120, 7, false}, {400, 7, false}},
       150,
       {{0, {250, 7}}}},
      {"a stop of another id clears the run", {{100, 7, true}, {300, 8, false}, {400, 7, false}}, 150, {}},
      {"a start of another id replaces the run",
       {{100, 7, true}, {200, 8, true}, {400, 8, false}},
       50,
       {{150, {350, 8}}}},
      {"a stop older than its start clears the run", {{400, 7, true}, {300, 7, false}}, 150, {}},
      {"timestamps compare in 64 bits", {{high, 7, true}, {200, 7, false}}, 50, {}},
      {"runs are ordered by start; an equal start is replaced",
       {{900, 5, true}, {1000, 5, false}, {200, 6, true}, {300, 6, false}, {200, 6, true}, {500, 6, false}},
       100,
       {{100, {400, 6}}, {800, {900, 5}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_timeline(c.events, c.begin), c.runs);
  }
}

TEST(SleepTimelines, FromTheRecord) {
  SleepRecord record = plain_record();
  record.eeg_records = {eeg(300, 60, 2), eeg(900, 60, 2)};
  record.music_play_records = {
      {.timestamp = 100, .id = 7, .playing = true},
      {.timestamp = 150, .id = 1024, .playing = true},  // 1024 neither opens nor closes a run
      {.timestamp = 200, .id = 1024, .playing = false},
      {.timestamp = 400, .id = 7, .playing = false},
  };
  // Out of time order: the run of solution 2 starts before the night's begin (the first
  // running record, at 500, is later than the EEG's begin 300).
  record.solution_id_records = {{.timestamp = 500, .value = 1, .running = true},
                                {.timestamp = 100, .value = 2, .running = true},
                                {.timestamp = 600, .value = 2, .running = false}};
  // 1 at 100 lies before the night and supplies its opening posture. The 7 is dropped rather than
  // treated as a change, so the 1 at 500 is a mere repeat and the first change is at 600.
  record.body_posture_results = {{.timestamp = 100, .value = 1}, {.timestamp = 400, .value = 7},  // 7: no posture
                                 {.timestamp = 500, .value = 1}, {.timestamp = 600, .value = 2}};
  record.head_rotation_results = {{.timestamp = 350, .value = 4}};
  const SleepReport report = analyze(record);
  ASSERT_FALSE(report.rejected);
  ASSERT_EQ(report.begin_offset, 300u);
  ASSERT_EQ(report.end_offset, 900u);
  // The start at 100 is before the begin and becomes 0, and the stop at 400 becomes 400 - 300 =
  // 100. Had id 1024 taken part, its start at 150 would have replaced the run of 7.
  EXPECT_EQ(report.music_runs, (RunMap{{0, {100, 7}}}));
  // In list order solution 2 replaces the open run of 1 and is closed at 600 - 300 = 300. Sorted
  // by time, solution 1 would replace 2 at 500, and the stop of 2 would then clear the run,
  // leaving none.
  EXPECT_EQ(report.solution_runs, (RunMap{{0, {300, 2}}}));
  EXPECT_EQ(report.posture_changes, (OffsetMap<std::uint32_t>{{0, 1}, {300, 2}, {600, 2}}));
  // The single entry gives 350 - 300 = 50, and the closing entry repeats its value at 900 - 300 =
  // 600. Nothing precedes the begin, so there is no key 0.
  EXPECT_EQ(report.head_rotation_changes, (OffsetMap<std::uint32_t>{{50, 4}, {600, 4}}));
  EXPECT_THAT(report.ces_pairs, IsEmpty());
  EXPECT_THAT(report.heat_pairs, IsEmpty());
}

TEST(SleepAnalysis, TypicalNightIsDeterministic) {
  const SleepRecord record = testing::typical_night(960, 30);
  const SleepReport a = analyze(record);
  const SleepReport b = analyze(record);
  ASSERT_FALSE(a.rejected);
  EXPECT_EQ(a.epoch_stages.size(), 960u);
  EXPECT_EQ(a.epoch_stages, b.epoch_stages);
  EXPECT_EQ(a.onset_epoch, b.onset_epoch);
  EXPECT_EQ(a.ces_pairs, b.ces_pairs);
  // 960 epochs of 30 s have the last sample at the start of the last epoch, 959 * 30 = 28770, and
  // not at 28800.
  EXPECT_EQ(a.end_offset, 959u * 30);
}

TEST(SleepAnalysis, ConcurrentAnalysesOfOneSharedRecord) {
  const auto shared = std::make_shared<const SleepRecord>(testing::typical_night(960, 30));
  const SleepReport expected = analyze_sleep_record(shared);
  // Sized before the threads start and not resized afterwards, because each thread writes through
  // a reference to its own element.
  std::vector<std::vector<std::uint8_t>> stages(4);
  std::vector<std::thread> threads;
  for (auto& out : stages) {
    threads.emplace_back([&shared, &out] { out = analyze_sleep_record(shared).epoch_stages; });
  }
  // Joining comes before the results and the use count are read; it makes the threads' writes
  // visible here and ensures that their temporary reports are gone.
  for (auto& thread : threads) thread.join();
  for (const auto& out : stages) EXPECT_EQ(out, expected.epoch_stages);
  // The two owners left are `shared` itself and `expected.record`.
  EXPECT_EQ(shared.use_count(), 2);  // the reports released their references
}

}  // namespace
}  // namespace restiva_sdk::algo
