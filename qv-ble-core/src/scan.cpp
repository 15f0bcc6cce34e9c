#include "qv-ble-core/src/scan.hpp"

#include <optional>
#include <utility>

#include "foundation/async_mutex.hpp"
#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
#include "qv-ble-core/src/callbacks.hpp"

namespace qv_ble_core {

static constinit restiva::log::Target LOG{"qv_ble_core::scan"};

namespace {

// Starts and stops take turns, each seeing what the one before it left: SCAN_RUNNING and the
// adapter of the discovery session then follow what BlueZ does for that adapter's connection
// (a stop that overlaps a start waits for it, rather than clearing the flag of a discovery that
// BlueZ is about to start).
struct ScanTurns {
  restiva::AsyncMutex turn{shared_runtime().executor()};  // both live for the process
  // The adapter whose connection holds our discovery session; touched only during a turn.
  std::optional<bluez::Adapter> scanning;
};

ScanTurns& SCAN_TURNS() {
  static ScanTurns* turns = new ScanTurns;
  return *turns;
}

bool discovery_running_already(const restiva::Error& error) {
  // BlueZ's answer to a second StartDiscovery of one connection.
  return error.message.starts_with("org.bluez.Error.InProgress");
}

}  // namespace

asio::awaitable<restiva::Result<void>> start_scan_with_uuids(std::vector<std::string> service_uuids) {
  std::vector<bluez::Uuid> filter;
  for (const auto& text : service_uuids) {
    if (auto uuid = bluez::Uuid::parse(text)) filter.push_back(*uuid);
  }
  LOG.info("start_scan_with_uuids: [{}]", fmt::join(filter, ", "));
  auto& turns = SCAN_TURNS();
  auto turn = co_await turns.turn.lock();
  if (SCAN_RUNNING().load()) co_return restiva::Error{"Scan already running."};
  auto adapter = get_central_adapter();
  if (!adapter) co_return restiva::Error{"No central adapter available."};
  SCAN_RUNNING().store(true);
  // Counted as running from here: a start cancelled while BlueZ answers may leave a discovery
  // running, which stop_scan then ends.
  turns.scanning = adapter;
  auto started = co_await adapter->start_scan(std::move(filter));
  if (!started && !discovery_running_already(started.error())) {
    // A refused scan is not running: the flag must not make every retry fail.
    SCAN_RUNNING().store(false);
    turns.scanning.reset();
    co_return started;
  }
  co_return restiva::Result<void>{};
}

asio::awaitable<void> stop_scan() {
  LOG.info("stop_scan");
  SCAN_RECORD_CALLBACK().clear();
  DEVICE_DISCOVERED_CALLBACK().clear();
  auto& turns = SCAN_TURNS();
  auto turn = co_await turns.turn.lock();
  if (!SCAN_RUNNING().load()) co_return;
  if (auto adapter = std::exchange(turns.scanning, std::nullopt)) {
    auto stopped = co_await adapter->stop_scan();  // its outcome does not matter here
    (void)stopped;
  }
  SCAN_RUNNING().store(false);
}

asio::awaitable<void> scan_session_lost() {
  auto& turns = SCAN_TURNS();
  auto turn = co_await turns.turn.lock();
  turns.scanning.reset();
  SCAN_RUNNING().store(false);
}

}  // namespace qv_ble_core
