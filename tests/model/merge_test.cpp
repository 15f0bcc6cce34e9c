// Page and record files, the page map and the merge of a paged record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "foundation/log.hpp"
#include "model/sleep_record.hpp"
#include "support/record_files.hpp"

namespace restiva_sdk::model {
namespace {

namespace pb = proto::nocturne;
using restiva_test::WorkInTempDir;

// Every series the merge carries over, each read back as (timestamp, tag) pairs.
struct Series {
  const char* name;
  // Appends one entry to the series; the tag marks the entry so that its place can be followed
  // through the merge.
  std::function<void(SleepRecord&, std::uint64_t timestamp, std::uint32_t tag)> add;
  std::function<std::vector<std::pair<std::uint64_t, std::uint32_t>>(const SleepRecord&)> read;
};

// Builds the two closures from a pointer to the vector in SleepRecord and a pointer to the entry
// field that holds the tag, so series with different entry types can share one table and one test.
template <class T, class V>
Series series(const char* name, std::vector<T> SleepRecord::*field, V T::*tag) {
  return {name,
          [=](SleepRecord& r, std::uint64_t t, std::uint32_t v) {
            // Value-initialised, so the fields other than the timestamp and the tag are zero or
            // empty.
            T entry{};
            entry.timestamp = t;
            // Tags are passed as 32-bit numbers and cast to the field's own type here, then cast
            // back when read; the small tags used in the tests survive both casts.
            entry.*tag = static_cast<V>(v);
            (r.*field).push_back(entry);
          },
          [=](const SleepRecord& r) {
            std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
            // Entries are returned in vector order, without sorting, because that order is what
            // the merge test checks.
            for (const T& e : r.*field) out.emplace_back(e.timestamp, static_cast<std::uint32_t>(e.*tag));
            return out;
          }};
}

// A series that the merge starts to carry over needs a row here, or its order goes untested. The
// tag must be a field that the merge leaves as it is.
const Series kSeries[] = {
    series("ces_results", &SleepRecord::ces_results, &pb::CesResult::value),
    series("body_posture_results", &SleepRecord::body_posture_results, &pb::PostureResult::value),
    series("head_rotation_results", &SleepRecord::head_rotation_results, &pb::HeadRotationResult::value),
    series("music_play_records", &SleepRecord::music_play_records, &pb::MusicPlayRecord::id),
    series("eeg_records", &SleepRecord::eeg_records, &pb::EegRecord::value),
    series("solution_id_records", &SleepRecord::solution_id_records, &pb::SolutionIdRecord::value),
    series("heat_results", &SleepRecord::heat_results, &pb::HeatResult::value),
};

// begin_timestamp serves as the record id: add_record_page compares it with the map's record_id
// and drops the page if they differ.
SleepRecord page_of(std::uint32_t record_id) {
  SleepRecord page;
  page.begin_timestamp = record_id;
  return page;
}

// Pages arrive as 30, 10, 20; the merge concatenates them as 10, 20, 30 and then sorts stably
// by timestamp, so of equal timestamps the lower page id's entry comes first.
TEST(MergeRecordPages, SeriesAreConcatenatedByPageIdThenStablySortedByTimestamp) {
  for (const Series& s : kSeries) {
    SCOPED_TRACE(s.name);
    RecordPageMap map{.record_id = 100};
    SleepRecord p30 = page_of(100), p10 = page_of(100), p20 = page_of(100);
    // Joined by page id the entries are (5,1), (1,2), (5,3), (0,4), (1,5). Sorting by timestamp
    // gives 0, 1, 1, 5, 5, and the ties keep their page order: tag 2 before 5, and tag 1 before 3.
    s.add(p10, 5, 1);
    s.add(p10, 1, 2);
    s.add(p20, 5, 3);
    s.add(p20, 0, 4);
    s.add(p30, 1, 5);
    add_record_page(map, 30, p30);
    add_record_page(map, 10, p10);
    add_record_page(map, 20, p20);
    auto merged = merge_record_pages(std::move(map));
    ASSERT_TRUE(merged);
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected = {{0, 4}, {1, 2}, {1, 5}, {5, 1}, {5, 3}};
    EXPECT_EQ(s.read(*merged), expected);
  }
}

TEST(MergeRecordPages, HeaderFromFirstPageEndFromLastAndPerPageFieldsCleared) {
  // Most values are derived from the page number, so a field in the merged record shows which page
  // it came from: a begin event time of 1010 can only be from page 10, an end event time of 2030
  // only from page 30.
  auto filled_page = [](std::uint32_t n) {
    SleepRecord p = page_of(100);
    p.interval = n;
    p.begin_event_timestamp = 1000 + n;
    p.begin_event_type = 1;
    p.end_event_timestamp = 2000 + n;
    p.end_event_type = static_cast<std::int32_t>(n % 5);
    p.actived_user_id = n;
    p.firmware = fmt::format("fw-{}", n);
    p.actived_uid = fmt::format("uid-{}", n);
    p.sn = fmt::format("sn-{}", n);
    // From here on most fields belong to a single page and must be back at their defaults after
    // the merge; record_ids and music_play_records are the ones that survive.
    p.sleep_results = {{.timestamp = n, .value = n}};
    p.fall_asleep_records = {{.timestamp = n, .value = n}};
    p.music_ids = {n};
    p.asleep_times = {n};
    p.record_ids = {n};
    p.has_next_page = p.offline = p.music_auto_off = true;
    p.music_time_limit = p.music_single_loop_id = p.asleep_offset = n;
    p.music_play_mode = 2;
    p.app_package = p.app_version = p.timezone = p.language = "x";
    p.music_play_records = {{.timestamp = n, .id = n, .playing = true, .name = fmt::format("song-{}", n)}};
    return p;
  };
  RecordPageMap map{.record_id = 100};
  SleepRecord p10 = filled_page(10), p20 = filled_page(20), p30 = filled_page(30);
  // asleep_solution_id follows neither the first nor the last page: going through 7, 9, 0 in page
  // order, the zero does not overwrite the 9.
  p10.asleep_solution_id = 7;
  p20.asleep_solution_id = 9;  // the last non-zero value
  p30.asleep_solution_id = 0;
  // Added out of order, so that first and last must mean the lowest and highest page id, not the
  // order of arrival.
  add_record_page(map, 20, p20);
  add_record_page(map, 30, p30);
  add_record_page(map, 10, p10);

  // The whole record is compared, so each field not assigned below is expected to hold its
  // default. A new field in SleepRecord that the merge carries over has to be filled in and
  // expected here too.
  SleepRecord expected;
  expected.begin_timestamp = 100;
  expected.interval = 10;
  expected.begin_event_timestamp = 1010;
  expected.begin_event_type = 1;
  expected.actived_user_id = 10;
  expected.firmware = "fw-10";
  expected.actived_uid = "uid-10";
  expected.sn = "sn-10";
  expected.end_event_timestamp = 2030;
  expected.end_event_type = 0;
  expected.asleep_solution_id = 9;
  // One id per page, in ascending page order.
  expected.record_ids = {10, 20, 30};
  expected.music_play_records = {p10.music_play_records[0], p20.music_play_records[0], p30.music_play_records[0]};
  EXPECT_EQ(merge_record_pages(std::move(map)), expected);

  // With no non-zero value on any page the result stays 0.
  RecordPageMap zeros{.record_id = 100};
  add_record_page(zeros, 1, page_of(100));
  add_record_page(zeros, 2, page_of(100));
  EXPECT_EQ(merge_record_pages(std::move(zeros))->asleep_solution_id, 0u);
}

TEST(MergeRecordPages, PagesOfAnotherRecordAreDroppedWithAWarning) {
  restiva::log::CaptureSink logs;
  restiva::log::ScopedSink scope(logs);
  RecordPageMap map{.record_id = 100};
  // The page's id 200 does not match the map's 100, so nothing is stored and the map is still
  // empty for the merge below.
  add_record_page(map, 5, page_of(200));
  EXPECT_EQ(logs.count("Page record ID mismatch: expected 100, got 200", "restiva_sdk::model::sleep_record_ext"), 1u);
  // The map is passed without std::move because the second half of the test goes on using it.
  EXPECT_FALSE(merge_record_pages(map));  // empty: nothing to merge

  SleepRecord replacement = page_of(100);
  replacement.firmware = "second";
  add_record_page(map, 5, page_of(100));
  add_record_page(map, 5, replacement);  // the same page id again replaces the page
  ASSERT_EQ(map.pages.size(), 1u);
  EXPECT_EQ(merge_record_pages(map)->firmware, "second");
}

// Reads in binary mode, so the bytes can be compared with the encoder's output. A file that cannot
// be opened gives an empty string rather than an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lists regular files only, as paths relative to dir. Directory iteration has no defined order, so
// the names are sorted to make comparisons repeatable.
std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The short name "{record}.dat" is used only when the page id equals the record id and no page
// follows. In the other cases the name is "{record}_{page}.dat", so a first page cannot be taken
// for a whole record.
TEST(SaveRecordFile, PathFollowsRecordIdPageIdAndNextPageFlag) {
  struct Case {
    const char* name;
    std::uint32_t record_id, page_id;
    bool has_next_page;
    const char* path;
  };
  const Case cases[] = {
      {"whole record", 1700000000, 1700000000, false, "examples/records/1700000000.dat"},
      {"first page of a paged record", 1700000000, 1700000000, true, "examples/records/1700000000_1700000000.dat"},
      {"later page", 1700000000, 1700000300, false, "examples/records/1700000000_1700000300.dat"},
      {"later page with more to come", 1700000000, 1700000300, true, "examples/records/1700000000_1700000300.dat"},
      {"largest ids stay inside records", 4294967295u, 4294967295u, false, "examples/records/4294967295.dat"},
      {"page id 0", 1700000000, 0, true, "examples/records/1700000000_0.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, since the listing below expects exactly one file and the save
    // uses paths relative to the working directory.
    WorkInTempDir work;
    SleepRecord record = page_of(c.record_id);
    record.has_next_page = c.has_next_page;
    record.firmware = "1.6.0";
    ASSERT_TRUE(save_record_file(record, c.page_id).ok());
    // Comparing the full listing also shows that no temporary file stays behind.
    EXPECT_EQ(files_under("."), std::vector<std::string>{c.path});
    const std::string bytes = read_file(c.path);
    // The decoder is given a view into bytes, not a copy, so the string has to stay alive during
    // the call.
    auto decoded = pb::decode_sleep_record({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, record);
  }
}

// The new content goes to "{path}.tmp" and is renamed onto the path: a reader that holds the
// old file (here a second link to it) still sees the old content, never a truncated one.
TEST(SaveRecordFile, NewContentReplacesTheFileThroughATemporaryFile) {
  WorkInTempDir work;
  SleepRecord record = page_of(1700000000);
  record.firmware = "old";
  ASSERT_TRUE(save_record_file(record, 1700000000).ok());
  const std::string path = "examples/records/1700000000.dat";
  const std::string old_bytes = read_file(path);
  // A hard link is a second name for the same file on disk. A rename only repoints the original
  // path, so held.dat keeps the old content; writing in place would change both names.
  ASSERT_EQ(::link(path.c_str(), "held.dat"), 0);
  record.firmware = "new";
  ASSERT_TRUE(save_record_file(record, 1700000000).ok());
  EXPECT_EQ(read_file("held.dat"), old_bytes);
  const auto new_bytes = pb::encode_sleep_record(record);
  EXPECT_EQ(read_file(path), std::string(new_bytes.begin(), new_bytes.end()));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// A save of the bytes already in the file leaves it alone, and its modification time with it
// (the upload tells a changed record file by its size and time); other bytes replace it. A
// temporary file that a crash left behind is gone after the save either way.
TEST(SaveRecordFile, SameBytesLeaveTheFileAndItsTimeAlone) {
  // firmware_saved_again is the value for the second save, the first always being "1.6.0";
  // rewritten tells whether that second save must touch the file.
  struct Case {
    const char* name;
    bool has_next_page;
    const char* firmware_saved_again;
    bool crash_left_temporary;
    bool rewritten;
  };
  // "1.6.1" is as long as "1.6.0", so comparing sizes alone would miss the change; "1.6.10" is one
  // byte longer and changes the size as well.
  const Case cases[] = {
      {"same record", false, "1.6.0", false, false},
      {"same page", true, "1.6.0", false, false},
      {"same record after a crash before the rename", false, "1.6.0", true, false},
      {"other bytes of the same size", false, "1.6.1", false, true},
      {"other size", false, "1.6.10", false, true},
      {"other size after a crash before the rename", false, "1.6.10", true, true},
  };
  // Lies far in the past, so a rewrite is sure to give a different time. Without it, two saves
  // within the same second would look alike.
  constexpr std::time_t EARLIER = 1'600'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkInTempDir work;
    SleepRecord record = page_of(1700000000);
    record.has_next_page = c.has_next_page;
    record.firmware = "1.6.0";
    ASSERT_TRUE(save_record_file(record, 1700000000).ok());
    const std::string path = c.has_next_page ? "examples/records/1700000000_1700000000.dat"
                                             : "examples/records/1700000000.dat";
    // utimensat takes the access time first and the modification time second; both are set back.
    const timespec earlier[2] = {{EARLIER, 0}, {EARLIER, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), earlier, 0), 0);
    // Stands for a save that stopped before its rename; its content must never reach the real
    // path.
    if (c.crash_left_temporary) std::ofstream(path + ".tmp") << "cut short";

    record.firmware = c.firmware_saved_again;
    ASSERT_TRUE(save_record_file(record, 1700000000).ok());
    struct stat meta {};
    ASSERT_EQ(::stat(path.c_str(), &meta), 0);
    // Whole seconds are enough here, as a rewritten file carries the current time and an untouched
    // one exactly EARLIER.
    EXPECT_EQ(meta.st_mtim.tv_sec != EARLIER, c.rewritten);
    const auto bytes = pb::encode_sleep_record(record);
    // Holds in both outcomes: a skipped write is only right if the file already has these bytes.
    EXPECT_EQ(read_file(path), std::string(bytes.begin(), bytes.end()));
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
}

TEST(SaveRecordFile, FailuresCarryTheSystemErrorAndLeaveTheTargetAlone) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* message;
  };
  // Each row puts something in the way of the save: a file where a directory is needed, a
  // directory at the temporary path, or a non-empty directory at the target, which a rename cannot
  // replace with a file.
  const Case cases[] = {
      {"base directory is a file", [] { std::ofstream("examples") << "x"; }, "Not a directory"},
      {"temporary path is a directory",
       [] { std::filesystem::create_directories("examples/records/1700000000.dat.tmp"); }, "Is a directory"},
      {"target is a directory", [] { std::filesystem::create_directories("examples/records/1700000000.dat/x"); },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkInTempDir work;
    // Runs after the temporary directory is entered, because the obstacles are created with
    // relative paths.
    c.prepare();
    auto saved = save_record_file(page_of(1700000000), 1700000000);
    ASSERT_FALSE(saved.ok());
    // Searches for the system text inside the message, which leaves room for added context around
    // it.
    EXPECT_NE(saved.error().message.find(c.message), std::string::npos) << saved.error().message;
    // Tests for a regular file, not for mere existence, since in the last case a directory rightly
    // remains at this path.
    EXPECT_FALSE(std::filesystem::is_regular_file("examples/records/1700000000.dat"));
  }
}

TEST(ReadRecordFile, MissingFileIsNothingAndUnreadableFileAnError) {
  WorkInTempDir work;
  // Two layers are checked: the result is ok, but the value inside it is empty. Callers can thus
  // tell a record that was never saved from one that could not be read.
  auto missing = read_record_file("examples/records/1.dat");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value());
  // A directory in place of the file exists but cannot be read as one, which gives a read error
  // that does not depend on file permissions.
  std::filesystem::create_directories("examples/records/2.dat");
  auto directory = read_record_file("examples/records/2.dat");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message, "Is a directory");
}

}  // namespace
}  // namespace restiva_sdk::model
