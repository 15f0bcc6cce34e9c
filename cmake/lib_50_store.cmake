# The record database and the cloud upload of record files.
restiva_library(restiva_store
  SOURCES
    ${RESTIVA_ROOT}/sdk/src/model/sqlite.cpp
    ${RESTIVA_ROOT}/sdk/src/upload/https_client.cpp
    ${RESTIVA_ROOT}/sdk/src/upload/object_name.cpp
    ${RESTIVA_ROOT}/sdk/src/upload/oss.cpp
    ${RESTIVA_ROOT}/sdk/src/upload/oss_uploader.cpp
    ${RESTIVA_ROOT}/sdk/src/upload/record_file.cpp
  DEPS
    restiva_utils
    restiva_messages
    restiva_foundation
    SQLite3::SQLite3
    CURL::libcurl
    OpenSSL::SSL
    OpenSSL::Crypto
    ZLIB::ZLIB
)
target_compile_definitions(restiva_store PRIVATE RESTIVA_SDK_VERSION="${PROJECT_VERSION}")
