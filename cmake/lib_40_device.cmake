restiva_library(restiva_device
  SOURCES
    ${RESTIVA_ROOT}/sdk/src/proto/enums.cpp
    ${RESTIVA_ROOT}/sdk/src/proto/msg_builder.cpp
    ${RESTIVA_ROOT}/sdk/src/proto/msg_parser.cpp
    ${RESTIVA_ROOT}/sdk/src/proto/nocturne/msg_builder.cpp
    ${RESTIVA_ROOT}/sdk/src/model/device.cpp
    ${RESTIVA_ROOT}/sdk/src/ble/lib.cpp
  DEPS restiva_messages qv_ble_runtime
)
# clang 14 cannot emit UBSan checks in this file's coroutines ("Cannot represent a difference
# across sections"); the fuzz build keeps AddressSanitizer for it.
if(RESTIVA_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set_source_files_properties(${RESTIVA_ROOT}/sdk/src/ble/lib.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=undefined)
endif()
