restiva_library(qv_ble_runtime
  SOURCES
    ${RESTIVA_ROOT}/qv-ble-core/src/runtime.cpp
  DEPS restiva_utils
)
# Asio 1.22 recognises C++20 coroutines only on GCC; clang (the fuzz build) has them too.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(qv_ble_runtime PUBLIC ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
