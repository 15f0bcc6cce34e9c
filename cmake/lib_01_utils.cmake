restiva_library(restiva_utils
  SOURCES
    ${RESTIVA_ROOT}/sdk/src/utils/file.cpp
  DEPS restiva_foundation
)
