// Decode and encode speed of typical protocol payloads: an EEG packet (MainApp with afe_data),
// a stored-record page of about 6 KB (SleepRecord) and a small request (AppMain).
//
//   proto_bench [benchmark flags]      runs the benchmarks
//   proto_bench --samples DIR          writes the sample payloads to DIR/<Type>.bin and exits
//                                      (tests/proto/bench_upb.py times the protobuf package on them)
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "proto/nocturne/messages.hpp"

namespace {

using namespace restiva_sdk::proto::nocturne;

// Builds one packet with a single 750-byte sample block, so its encoding is mostly raw bytes with
// only a few small fields around them.
MainApp eeg_packet() {
  MainApp packet{.msg_id = 0};
  AfeData& afe = packet.afe_data.emplace();
  afe.seq_num = 123456;
  afe.lead_off_status = static_cast<std::int32_t>(LeadOffStatus::CONNECTED);
  afe.is_filtered = true;
  afe.timestamp = 1700000000123ull;
  std::vector<std::uint8_t> samples(250 * 3);  // 250 samples of 3 bytes
  // The cast keeps the low 8 bits, so index 7 gives 270 and is stored as 14. Every run therefore
  // measures the same varied bytes without a random source.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 37 + 11);
  afe.channel_adc_value.push_back(std::move(samples));
  return packet;
}

SleepRecord record_page() {
  // Designated initializers must follow the declaration order of the struct, so a field added here
  // has to go in its declared place.
  SleepRecord page{.begin_timestamp = 1700000000, .music_time_limit = 1800, .interval = 30,
                   .begin_event_timestamp = 1700000000, .has_next_page = true, .firmware = "2.4.17",
                   .actived_uid = "u-5d1c0b7e", .sn = "NCT2401000123", .timezone = "Europe/Berlin", .language = "de"};
  // 480 steps of 30 match the interval set above and span 14400. The two series below cover the
  // same span with 240 steps of 60 and 60 steps of 240. The casts are needed because list
  // initialization rejects narrowing from the 64-bit counter.
  for (std::uint64_t t = 0; t < 480; ++t) page.eeg_records.push_back({t * 30, static_cast<std::uint32_t>(0x2300 + t % 97)});
  for (std::uint64_t t = 0; t < 240; ++t) page.sleep_results.push_back({t * 60, static_cast<std::uint32_t>(1 + t % 4)});
  for (std::uint64_t t = 0; t < 60; ++t) page.body_posture_results.push_back({t * 240, static_cast<std::int32_t>(1 + t % 4)});
  for (std::uint64_t t = 0; t < 20; ++t) page.ces_results.push_back({t * 600, 3});
  for (std::uint32_t i = 0; i < 8; ++i) page.music_play_records.push_back({i * 900ull, i + 1, true, "rain on leaves"});
  page.record_ids = {1700000000, 1700086400};
  return page;
}

AppMain small_request() {
  AppMain request{.msg_id = 42};
  // emplace() makes the nested message present and returns a reference to it, so one field can be
  // set in the same statement.
  request.sleep_cfg.emplace().get_record_id = 1700000000;
  return request;
}

template <class M>
void BM_Decode(benchmark::State& state, M sample) {
  // Encoding happens once, before the timed loop, so only decoding is measured.
  const auto bytes = encode(sample);
  for (auto _ : state) {
    // The result lives for one iteration, so the time includes freeing what the decoder allocated.
    // DoNotOptimize keeps the compiler from dropping the unused value.
    auto decoded = decode<M>(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  // The total over all iterations lets the library report throughput, while the counter below
  // holds the size of a single payload.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// Each pass creates and destroys a fresh output buffer, so allocation is part of the measured
// time.
template <class M>
void BM_Encode(benchmark::State& state, M sample) {
  for (auto _ : state) {
    auto bytes = encode(sample);
    benchmark::DoNotOptimize(bytes);
  }
}

// The second argument becomes the case name, as in BM_Decode/MainApp, and M is deduced from the
// payload, which is built before the timed loop starts.
BENCHMARK_CAPTURE(BM_Decode, MainApp, eeg_packet());
BENCHMARK_CAPTURE(BM_Decode, SleepRecord, record_page());
BENCHMARK_CAPTURE(BM_Decode, AppMain, small_request());
BENCHMARK_CAPTURE(BM_Encode, MainApp, eeg_packet());
BENCHMARK_CAPTURE(BM_Encode, SleepRecord, record_page());
BENCHMARK_CAPTURE(BM_Encode, AppMain, small_request());

template <class M>
bool write_sample(const std::string& dir, const char* name, const M& message) {
  const auto bytes = encode(message);
  // The stream does not create directories. If DIR is missing the open fails, the write does
  // nothing and the function returns false. Binary mode keeps bytes equal to a newline from being
  // translated.
  std::ofstream out(dir + "/" + name + ".bin", std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--samples") == 0) {
    // The chain stops at the first failure, so later samples are not written and the exit code is
    // 1.
    const bool ok = write_sample(argv[2], "MainApp", eeg_packet()) && write_sample(argv[2], "SleepRecord", record_page()) &&
                    write_sample(argv[2], "AppMain", small_request());
    return ok ? 0 : 1;
  }
  // Initialize has to come first, because it reads the flags that choose which benchmarks run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
