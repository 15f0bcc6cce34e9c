// Benchmarks of record saving's file side: merging the pages of a night (a typical 8-hour
// night at 30 s epochs cut into N pages of consecutive hours) and writing a record file through
// its temporary file, or finding it unchanged.
#include <benchmark/benchmark.h>

#include "model/sleep_record.hpp"
#include "support/night.hpp"
#include "support/record_files.hpp"

namespace {

using restiva_sdk::model::RecordPageMap;
using restiva_sdk::model::SleepRecord;

// The pages of one night: page i holds the elements of every series whose offsets fall in its
// share of the night.
std::vector<SleepRecord> night_pages(std::uint32_t pages) {
  const SleepRecord night = restiva_sdk::algo::testing::typical_night(960, 30);
  const std::uint64_t share = 960 * 30 / pages + 1;
  std::vector<SleepRecord> out(pages, restiva_sdk::algo::testing::plain_record());
  auto split = [&](auto field) {
    for (const auto& entry : night.*field) (out[entry.timestamp / share].*field).push_back(entry);
  };
  split(&SleepRecord::ces_results);
  split(&SleepRecord::body_posture_results);
  split(&SleepRecord::head_rotation_results);
  split(&SleepRecord::music_play_records);
  split(&SleepRecord::eeg_records);
  split(&SleepRecord::solution_id_records);
  split(&SleepRecord::heat_results);
  return out;
}

void BM_MergeRecordPages(benchmark::State& state) {
  const auto pages = night_pages(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    RecordPageMap map{.record_id = pages[0].begin_timestamp};
    for (std::uint32_t i = 0; i < pages.size(); ++i) restiva_sdk::model::add_record_page(map, 1000 + i, pages[i]);
    state.ResumeTiming();
    benchmark::DoNotOptimize(restiva_sdk::model::merge_record_pages(std::move(map)));
  }
}
BENCHMARK(BM_MergeRecordPages)->Arg(1)->Arg(8)->Arg(32);

// Arg 1: every save brings new bytes of the same size (compared, then written and renamed);
// arg 0: every save brings the bytes already in the file (compared only).
void BM_SaveRecordFile(benchmark::State& state) {
  restiva_test::WorkInTempDir work;
  SleepRecord versions[2] = {restiva_sdk::algo::testing::typical_night(960, 30),
                             restiva_sdk::algo::testing::typical_night(960, 30)};
  versions[0].firmware = "1.6.0";
  versions[1].firmware = "1.6.1";
  const bool changed = state.range(0) != 0;
  std::size_t saves = 0;
  for (auto _ : state) {
    const SleepRecord& night = versions[changed ? saves++ % 2 : 0];
    if (!restiva_sdk::model::save_record_file(night, night.begin_timestamp).ok()) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(restiva_sdk::proto::nocturne::encode_sleep_record(versions[0]).size()));
}
BENCHMARK(BM_SaveRecordFile)->ArgName("changed")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
