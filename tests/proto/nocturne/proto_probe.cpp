// Test tool: decodes protocol messages given on stdin and shows what the codec makes of them.
//
// Input, one per line:  TYPE HEX   (TYPE: AppMain, MainApp, AppBt, BtApp or SleepRecord; HEX may be
//                       empty, the space before it may not)
// Output, one per line: OK <hex of the re-encoding> <compact JSON, empty when the view fails>
//                   or  ERR <text rendering of the decode error>
#include <cstdint>
#include <string>

#include "proto/nocturne/json.hpp"
#include "support/hex.hpp"
#include "support/probe_main.hpp"

namespace nocturne = restiva_sdk::proto::nocturne;

namespace {

using restiva_test::ProbeAnswer;
using restiva_test::ProbeFields;

template <class M>
ProbeAnswer probe(ProbeFields fields) {
  const auto bytes = restiva_test::parse_hex(fields[0]);
  if (!bytes) return std::nullopt;
  auto decoded = nocturne::decode<M>(*bytes);
  if (!decoded) return "ERR " + decoded.error().to_string();
  auto json = nocturne::to_json(*decoded);
  return "OK " + restiva_test::to_hex(nocturne::encode(*decoded)) + " " + (json ? *json : std::string());
}

const restiva_test::ProbeCommand kCommands[] = {
    {"AppMain", 1, probe<nocturne::AppMain>},
    {"MainApp", 1, probe<nocturne::MainApp>},
    {"AppBt", 1, probe<nocturne::AppBt>},
    {"BtApp", 1, probe<nocturne::BtApp>},
    {"SleepRecord", 1, probe<nocturne::SleepRecord>},
};

}  // namespace

int main() { return restiva_test::probe_main(kCommands, ' '); }
