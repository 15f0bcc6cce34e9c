# The foundation beneath the BLE core and the SDK: the runtime, logging and Result.
restiva_library(restiva_foundation
  SOURCES
    ${RESTIVA_ROOT}/foundation/runtime.cpp
    ${RESTIVA_ROOT}/foundation/log.cpp
    ${RESTIVA_ROOT}/foundation/async_mutex.cpp
)
