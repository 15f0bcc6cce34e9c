// Object-store settings, the version 1 header signature and the host description.
//
// The settings come from the environment at every `init_db`:
//   RESTIVA_OSS_ENDPOINT           "https://" followed by the store's host (and port)
//   RESTIVA_OSS_BUCKET             bucket name: first label of the request host
//   RESTIVA_OSS_REGION             kept with the settings; no request uses it
//   RESTIVA_OSS_ACCESS_KEY_ID      public half of the key pair
//   RESTIVA_OSS_ACCESS_KEY_SECRET  secret half: the signing key; never logged, shown or stored
//   RESTIVA_OSS_CA_FILE            optional PEM file of extra trust roots
// Without endpoint, bucket or key pair, or with an endpoint that is not "https://" and a host,
// the slot stays empty and uploads fail with "OSS uploader not initialized"; record files are
// then kept locally only. That is logged at debug level when no variable is set at all, else as
// one warning that names what is missing or wrong.
//
// Signature: Base64(HMAC-SHA1(secret, "PUT\n{Content-MD5}\n{Content-Type}\n{Date}\n/{bucket}/{key}")),
// sent as "Authorization: OSS {access key id}:{signature}".
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "foundation/result.hpp"
#include "upload/https_client.hpp"

namespace restiva_sdk::upload {

struct ObjectStoreConfig {
  std::string endpoint;
  std::string bucket;
  std::string access_key_id;
  std::string access_key_secret;
  std::string region;
  std::shared_ptr<HttpsClient> client;

  // The endpoint without its leading "https://": the host part of every request.
  std::string_view endpoint_host() const;
};

// Reads the settings from the environment, builds a new client and replaces the installed
// settings (an empty slot when settings are missing or wrong). Fails with "Failed to create
// HTTP client: ..." and installs nothing when the client cannot be built.
restiva::Result<void> install_object_store_config();

// A copy of the installed settings (the client is shared), or none.
std::optional<ObjectStoreConfig> object_store_config();

// "RestivaSDK_{version} ({os type} {os release}; {architecture}) {host name}", built once.
const std::string& user_agent();

// Builds the host description from the given kernel files (for tests; `user_agent` reads /proc).
std::string build_user_agent(const std::string& ostype_path, const std::string& osrelease_path);

// The 28-character signature of a PUT of `object_key` (leading '/' ignored); `headers` is looked
// up for "Content-MD5", "Content-Type" and "Date" by exact name.
std::string sign_oss_request(const ObjectStoreConfig& config, std::string_view object_key,
                             const std::map<std::string, std::string>& headers);

// "%a, %d %b %Y %H:%M:%S GMT" in UTC with English names, whatever the locale.
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace restiva_sdk::upload

// Printable form of the settings; the secret shows as "***".
template <>
struct fmt::formatter<restiva_sdk::upload::ObjectStoreConfig> : fmt::formatter<std::string_view> {
  fmt::appender format(const restiva_sdk::upload::ObjectStoreConfig& config, fmt::format_context& ctx) const;
};
