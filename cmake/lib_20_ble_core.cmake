# The BLE central library over BlueZ: the libdbus-on-Asio platform layer, then the core.
restiva_library(qv_ble_bluez
  SOURCES
    ${RESTIVA_ROOT}/qv-ble-core/src/bluez/message.cpp
    ${RESTIVA_ROOT}/qv-ble-core/src/bluez/dbus_connection.cpp
  DEPS restiva_utils PkgConfig::DBUS
)
