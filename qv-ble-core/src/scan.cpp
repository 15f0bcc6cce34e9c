#include "qv-ble-core/src/scan.hpp"

#include "qv-ble-core/src/callbacks.hpp"
#include "foundation/log.hpp"

namespace qv_ble_core {

static constinit restiva::log::Target LOG{"qv_ble_core::scan"};

asio::awaitable<restiva::Result<void>> start_scan_with_uuids(std::vector<std::string> service_uuids) {
  std::vector<bluez::Uuid> filter;
  for (const auto& text : service_uuids) {
    if (auto uuid = bluez::Uuid::parse(text)) filter.push_back(*uuid);
  }
  LOG.info("start_scan_with_uuids: [{}]", fmt::join(filter, ", "));
  if (SCAN_RUNNING().load()) co_return restiva::Error{"Scan already running."};
  auto adapter = get_central_adapter();
  if (!adapter) co_return restiva::Error{"No central adapter available."};
  if (SCAN_RUNNING().exchange(true)) co_return restiva::Error{"Scan already running."};
  auto started = co_await adapter->start_scan(std::move(filter));
  if (!started) {
    // A refused scan is not running: the flag must not make every retry fail.
    SCAN_RUNNING().store(false);
    co_return started;
  }
  co_return restiva::Result<void>{};
}

asio::awaitable<void> stop_scan() {
  LOG.info("stop_scan");
  SCAN_RECORD_CALLBACK().clear();
  DEVICE_DISCOVERED_CALLBACK().clear();
  if (!SCAN_RUNNING().load()) co_return;
  if (auto adapter = get_central_adapter()) {
    auto stopped = co_await adapter->stop_scan();  // its outcome does not matter here
    (void)stopped;
  }
  SCAN_RUNNING().store(false);
}

}  // namespace qv_ble_core
