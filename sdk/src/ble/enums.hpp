// The GATT identities of the headbands: their three device service UUIDs.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "qv-ble-core/src/bluez/central.hpp"

namespace restiva_sdk::ble {

inline constexpr std::string_view NOCTURNE_SERVICE_UUID = "4de5a20c-0001-ae02-bf63-0242ac130002";
inline constexpr std::string_view VELA_SERVICE_UUID = "4de5a20c-0001-ae07-bf63-0242ac130002";
inline constexpr std::string_view SONNET_SERVICE_UUID = "4de5a20c-0001-ae0f-bf63-0242ac130002";

// DEVICE_SERVICE_UUIDS: Nocturne, Vela, Sonnet, in that order.
const std::vector<qv_ble_core::bluez::Uuid>& DEVICE_SERVICE_UUIDS();

}  // namespace restiva_sdk::ble
