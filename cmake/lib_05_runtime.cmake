restiva_library(qv_ble_runtime
  SOURCES
    ${RESTIVA_ROOT}/qv-ble-core/src/runtime.cpp
  DEPS restiva_utils
)
