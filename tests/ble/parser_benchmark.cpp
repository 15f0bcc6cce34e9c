// Throughput of receive_data with logging at warn: reply-sized frames in 20-byte chunks,
// EEG-sized frames (~150 bytes) and 8 KB record pages in 514-byte chunks. The same byte
// streams are written to files (argument --dump-streams=DIR) for the Python comparison script.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "ble/dispatch.hpp"
#include "foundation/log.hpp"
#include "support/frames.hpp"

namespace {

using restiva_test::Bytes;
using namespace restiva_sdk::proto::nocturne;

Bytes reply_stream() {  // a short MainApp reply
  MainApp m;
  m.msg_id = 1234;
  m.led_cfg_resp = LedConfigResp{.led_on = true};
  return restiva_test::make_frame(encode(m));
}

Bytes eeg_stream() {  // afe_data with 40 three-byte samples: a 150-byte frame
  MainApp m;
  m.msg_id = 77;
  m.afe_data = AfeData{.seq_num = 123456, .lead_off_status = 1, .channel_adc_value = {Bytes(120, 0x5A)}, .is_filtered = true};
  return restiva_test::make_frame(encode(m));
}

// An 8 KB sleep-record page. Nothing requested it, so it is decoded and handled but not saved:
// the benchmark measures the parser, not the record saving behind it.
Bytes page_stream() {
  MainApp m;
  m.msg_id = 9;
  SleepRecord page;
  page.begin_timestamp = 1700000000;
  for (std::uint32_t i = 0; encode(MainApp{.msg_id = 9, .sleep_record = page}).size() < 8150; ++i) {
    page.eeg_records.push_back(EegRecord{.timestamp = i * 30, .value = 0x2100 + i % 200});
  }
  m.sleep_record = page;
  return restiva_test::make_frame(encode(m));
}

void run(benchmark::State& state, const Bytes& frame, std::size_t chunk) {
  restiva::log::CaptureSink warn_only(restiva::log::Level::Warn);
  restiva::log::ScopedSink scope(warn_only);
  // 16 frames back to back, cut into chunks as notifications would be.
  Bytes stream;
  for (int i = 0; i < 16; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
  const std::string device = "bench-" + std::to_string(frame.size());
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      restiva_sdk::ble::receive_data(device, std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
    }
  }
  state.SetItemsProcessed(state.iterations() * 16);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  if (!warn_only.entries().empty()) state.SkipWithError("parser logged a warning");
}

void BM_ReplyFrames20ByteChunks(benchmark::State& s) { run(s, reply_stream(), 20); }
void BM_EegFrames514ByteChunks(benchmark::State& s) { run(s, eeg_stream(), 514); }
void BM_RecordPages514ByteChunks(benchmark::State& s) { run(s, page_stream(), 514); }
BENCHMARK(BM_ReplyFrames20ByteChunks);
BENCHMARK(BM_EegFrames514ByteChunks);
BENCHMARK(BM_RecordPages514ByteChunks);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dump-streams=", 15) != 0) continue;
    const std::string dir = argv[i] + 15;
    const std::pair<const char*, Bytes> streams[] = {{"reply", reply_stream()}, {"eeg", eeg_stream()}, {"page", page_stream()}};
    for (const auto& [name, frame] : streams) {
      std::ofstream(dir + "/" + name + ".bin", std::ios::binary)
          .write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
