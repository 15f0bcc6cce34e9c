restiva_library(restiva_device
  SOURCES
    ${RESTIVA_ROOT}/sdk/src/proto/enums.cpp
    ${RESTIVA_ROOT}/sdk/src/proto/msg_builder.cpp
    ${RESTIVA_ROOT}/sdk/src/proto/msg_parser.cpp
    ${RESTIVA_ROOT}/sdk/src/proto/afe_handler.cpp
    ${RESTIVA_ROOT}/sdk/src/proto/nocturne/msg_builder.cpp
    ${RESTIVA_ROOT}/sdk/src/model/device.cpp
    ${RESTIVA_ROOT}/sdk/src/ble/lib.cpp
    ${RESTIVA_ROOT}/sdk/src/ble/enums.cpp
    ${RESTIVA_ROOT}/sdk/src/model/sleep_record.cpp
    ${RESTIVA_ROOT}/sdk/src/model/sleep_record_ext.cpp
    ${RESTIVA_ROOT}/sdk/src/utils/delay.cpp
    ${RESTIVA_ROOT}/sdk/src/utils/callback_dispatcher.cpp
  DEPS restiva_messages restiva_foundation qv_ble_core restiva_store restiva_algo
)
