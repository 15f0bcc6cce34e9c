/*
 * Parses the three service UUID texts once, on first use, and returns the same list for the whole
 * process.
 */
#include "ble/enums.hpp"

namespace restiva_sdk::ble {

const std::vector<qv_ble_core::bluez::Uuid>& DEVICE_SERVICE_UUIDS() {
  static const auto* uuids = new std::vector<qv_ble_core::bluez::Uuid>{
      *qv_ble_core::bluez::Uuid::parse(NOCTURNE_SERVICE_UUID),
      *qv_ble_core::bluez::Uuid::parse(VELA_SERVICE_UUID),
      *qv_ble_core::bluez::Uuid::parse(SONNET_SERVICE_UUID),
  };
  return *uuids;
}

}  // namespace restiva_sdk::ble
