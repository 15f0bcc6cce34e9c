// Cost of the EEG path in the parser's thread: decoding the 3-byte samples, and the handling of
// an EEG message (packet built, dropped at dispatch since no callback is registered).
#include <random>

#include <benchmark/benchmark.h>

#include "ble/dispatch.hpp"
#include "proto/afe_handler.hpp"

namespace {

using namespace restiva_sdk::proto;
using restiva_sdk::ble::handle_parsed_message;

std::vector<std::uint8_t> random_samples(std::size_t count) {
  std::mt19937 random(1);
  std::vector<std::uint8_t> bytes(3 * count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

void BM_DecodeEegSamples(benchmark::State& state) {
  const auto bytes = random_samples(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(decode_eeg_samples(bytes, EEG_SCALE));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeEegSamples)->Arg(40)->Arg(250)->Arg(2000);

void BM_HandleEegMessage(benchmark::State& state) {
  const ParsedMessage message = nocturne::MainApp{
      .msg_id = 77,
      .afe_data = nocturne::AfeData{.seq_num = 1,
                                    .lead_off_status = 1,
                                    .channel_adc_value = {random_samples(static_cast<std::size_t>(state.range(0)))}}};
  const std::string device = "bench-eeg";
  for (auto _ : state) handle_parsed_message(device, message);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleEegMessage)->Arg(40)->Arg(250);

}  // namespace

BENCHMARK_MAIN();
