// Fingerprint cost must not grow with the file; the archive of a 1 MB record is the upload's
// heaviest local step.
#include <fstream>
#include <random>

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

void BM_FileFingerprint(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.file("record.dat");
  write_random_file(path, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto print = restiva_sdk::upload::file_fingerprint(path);
    if (!print) state.SkipWithError(print.error().message.c_str());
    benchmark::DoNotOptimize(print);
  }
}
BENCHMARK(BM_FileFingerprint)->Arg(1 << 20)->Arg(10 << 20)->Arg(100 << 20)->Unit(benchmark::kMicrosecond);

// A record file of about 1 MB: one night of EEG records, as the headband stores them.
void BM_ZipRecordFile(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.file("1700000000.dat");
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
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  for (auto _ : state) {
    auto zipped = restiva_sdk::upload::zip_record_file(dir.file("1700000000.zip"), "1700000000.dat", path);
    if (!zipped) state.SkipWithError(zipped.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ZipRecordFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
