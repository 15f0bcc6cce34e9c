#include "qv-ble-core/src/write.hpp"

#include <algorithm>
#include <optional>

#include "foundation/async_mutex.hpp"
#include "foundation/log.hpp"
#include "foundation/runtime.hpp"
#include "qv-ble-core/src/callbacks.hpp"
#include "qv-ble-core/src/connect.hpp"

namespace qv_ble_core {

static constinit restiva::log::Target LOG{"qv_ble_core::write"};

namespace {

// Sends one frame's chunks in order while holding its device's write lock.
asio::awaitable<restiva::Result<void>> send_chunks(bluez::Peripheral peripheral, bluez::Characteristic target,
                                                   std::vector<std::uint8_t> data, std::size_t chunk,
                                                   bluez::WriteType type, [[maybe_unused]] restiva::AsyncMutex::Guard locked) {
  for (std::size_t offset = 0; offset < data.size(); offset += chunk) {
    auto slice = std::span(data).subspan(offset, std::min(chunk, data.size() - offset));
    if (auto written = co_await peripheral.write(target, slice, type); !written) co_return written;
  }
  co_return restiva::Result<void>{};
}

// The longest chunk one write may carry: the link's ATT MTU - 3 (WRITE_MTU where BlueZ reports
// none; 23 is the smallest MTU ATT allows), and for a write with response also the 512 bytes an
// attribute value may hold, since a peer refuses a longer Write Request.
std::size_t chunk_size(std::optional<std::uint16_t> link_mtu, bool without_response) {
  static constexpr std::size_t kMaxAttributeValue = 512;
  const std::size_t mtu = link_mtu ? std::clamp<std::size_t>(*link_mtu, 23, write_mtu()) : write_mtu();
  return without_response ? mtu - 3 : std::min(mtu - 3, kMaxAttributeValue);
}

asio::awaitable<restiva::Result<void>> write_chunks(PeripheralTarget& target, std::span<const std::uint8_t> data,
                                                    const std::vector<bluez::Uuid>& services, bool without_response) {
  const PeripheralId& id = target.id;
  auto peripheral = co_await find_peripheral(target.adapter, id);
  if (!peripheral) co_return std::move(peripheral).take_error();
  if (auto found = co_await peripheral->discover_services(); !found) co_return found;
  const std::uint8_t wanted = without_response ? bluez::WRITE_WITHOUT_RESPONSE : bluez::WRITE;
  const bluez::Characteristic* characteristic = nullptr;
  for (const auto& c : peripheral->characteristics()) {
    if ((c.properties & wanted) && std::find(services.begin(), services.end(), c.service_uuid) != services.end()) {
      characteristic = &c;
      break;
    }
  }
  if (!characteristic) co_return restiva::make_error("Write characteristic not found for peripheral: {}", id);
  const std::size_t chunk = chunk_size(characteristic->mtu, without_response);
  const auto type = without_response ? bluez::WriteType::WithoutResponse : bluez::WriteType::WithResponse;
  auto locked = co_await WRITE_LOCKS().of(id.text()).lock();
  // Once the lock is taken the frame goes out whole, in a task of its own: a caller cancelled
  // between two chunks would leave half a frame on the link, and the headband would read the
  // next frame as its rest. Cancelling the caller ends only its wait.
  auto frame = spawn_task(send_chunks(std::move(*peripheral), *characteristic, {data.begin(), data.end()}, chunk, type,
                                      std::move(locked)));
  auto sent = co_await frame.join();
  if (!sent) co_return std::move(sent).take_error();
  co_return std::move(sent).value();
}

}  // namespace

asio::awaitable<void> write_value(std::string device_id, std::span<const std::uint8_t> data,
                                  std::vector<bluez::Uuid> services, bool without_response) {
  auto target = peripheral_target(device_id);
  if (!target) {
    if (target.error().reason == NoTarget::Reason::NoAdapter) {
      LOG.error("No central adapter available.");  // and no "write_value done."
    } else {
      LOG.error("Write value process failed: {}", target.error().message);
      LOG.debug("write_value done.");
    }
    co_return;
  }
  LOG.debug("write_value, peripheral_id: {}, data: {}", target->id, restiva::log::hex2_bytes(data));
  LOG.trace("Writing value to peripheral: {}, data: {}", target->id, restiva::log::decimal_bytes(data));
  auto written = co_await write_chunks(*target, data, services, without_response);
  if (!written) LOG.error("Write value process failed: {}", written.error().message);
  LOG.debug("write_value done.");
}

}  // namespace qv_ble_core
