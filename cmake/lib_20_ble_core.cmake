# The BLE central library over BlueZ: the libdbus-on-Asio platform layer, then the core.
restiva_library(qv_ble_bluez
  SOURCES
    ${RESTIVA_ROOT}/qv-ble-core/src/bluez/message.cpp
    ${RESTIVA_ROOT}/qv-ble-core/src/bluez/dbus_connection.cpp
    ${RESTIVA_ROOT}/qv-ble-core/src/bluez/central.cpp
  DEPS restiva_utils PkgConfig::DBUS
)

restiva_library(qv_ble_core
  SOURCES
    ${RESTIVA_ROOT}/qv-ble-core/src/callbacks.cpp
    ${RESTIVA_ROOT}/qv-ble-core/src/adapter.cpp
    ${RESTIVA_ROOT}/qv-ble-core/src/scan.cpp
    ${RESTIVA_ROOT}/qv-ble-core/src/connect.cpp
    ${RESTIVA_ROOT}/qv-ble-core/src/write.cpp
  DEPS qv_ble_bluez restiva_foundation
)
