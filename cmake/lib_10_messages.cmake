restiva_library(restiva_messages
  SOURCES
    ${RESTIVA_ROOT}/sdk/src/proto/nocturne/wire.cpp
    ${RESTIVA_ROOT}/sdk/src/proto/nocturne/messages.cpp
    ${RESTIVA_ROOT}/sdk/src/proto/nocturne/json.cpp
  DEPS restiva_utils
)
