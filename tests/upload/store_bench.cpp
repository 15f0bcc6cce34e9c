// Reading a record file with its fingerprint, and the archive of a 1 MB record: the upload's
// local steps.
#include <fstream>
#include <random>
#include <string_view>

#include <benchmark/benchmark.h>

#include "proto/nocturne/messages.hpp"
#include "support/temp_dir.hpp"
#include "upload/record_file.hpp"

namespace {

using restiva_test::TempDir;

void write_random_file(const std::string& path, std::size_t size) {
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> chunk(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t written = 0; written < size;) {
    for (auto& word : chunk) word = random();
    const std::size_t n = std::min(size - written, chunk.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// Reading a record file with its fingerprint, as each upload attempt does.
void BM_RecordSnapshot(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.file("record.dat");
  write_random_file(path, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto snapshot = restiva_sdk::upload::read_record_snapshot(path);
    if (!snapshot) state.SkipWithError(snapshot.error().message.c_str());
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_RecordSnapshot)->Arg(1 << 20)->Arg(10 << 20)->Arg(100 << 20)->Unit(benchmark::kMicrosecond);

// A record file of about 1 MB: one night of EEG records, as the headband stores them.
void BM_ZipArchive(benchmark::State& state) {
  restiva_sdk::proto::nocturne::SleepRecord record;
  record.begin_timestamp = 1700000000;
  std::mt19937 random(7);
  while (restiva_sdk::proto::nocturne::encode_sleep_record(record).size() < (1 << 20)) {
    for (int i = 0; i < 1000; ++i) {
      const auto t = static_cast<std::uint64_t>(record.eeg_records.size()) * 2;
      record.eeg_records.push_back({.timestamp = t, .value = static_cast<std::uint32_t>(random() & 0x3fff)});
    }
  }
  const auto bytes = restiva_sdk::proto::nocturne::encode_sleep_record(record);
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (auto _ : state) {
    auto zipped = restiva_sdk::upload::zip_archive("1700000000.dat", content);
    if (!zipped) state.SkipWithError(zipped.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ZipArchive)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
