# The foundation beneath the BLE core and the SDK: the runtime, logging, Result and the
# asynchronous primitives (AsyncMutex, OneShot, AsyncStream; header-only but the mutex).
restiva_library(restiva_foundation
  SOURCES
    ${RESTIVA_ROOT}/foundation/runtime.cpp
    ${RESTIVA_ROOT}/foundation/log.cpp
    ${RESTIVA_ROOT}/foundation/async_mutex.cpp
)
