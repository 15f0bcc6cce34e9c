#include "upload/oss_uploader.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "foundation/log.hpp"

#ifndef RESTIVA_SDK_VERSION
#error "RESTIVA_SDK_VERSION must be defined by the build"
#endif

namespace restiva_sdk::upload {
namespace {

constinit restiva::log::Target LOG{"restiva_sdk::upload::oss_uploader"};

#if defined(__x86_64__)
constexpr std::string_view ARCHITECTURE = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view ARCHITECTURE = "aarch64";
#else
constexpr std::string_view ARCHITECTURE = "unknown";
#endif

struct ConfigSlot {
  std::shared_mutex lock;
  std::optional<ObjectStoreConfig> config;
};

ConfigSlot& OBJECT_STORE_CONFIG() {
  static ConfigSlot* slot = new ConfigSlot;
  return *slot;
}

constexpr const char* ENDPOINT = "RESTIVA_OSS_ENDPOINT";
constexpr const char* BUCKET = "RESTIVA_OSS_BUCKET";
constexpr const char* REGION = "RESTIVA_OSS_REGION";
constexpr const char* ACCESS_KEY_ID = "RESTIVA_OSS_ACCESS_KEY_ID";
constexpr const char* ACCESS_KEY_SECRET = "RESTIVA_OSS_ACCESS_KEY_SECRET";
constexpr const char* CA_FILE = "RESTIVA_OSS_CA_FILE";
constexpr std::array SETTINGS = {ENDPOINT, BUCKET, REGION, ACCESS_KEY_ID, ACCESS_KEY_SECRET, CA_FILE};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// What keeps the settings from being used, naming the variables (never their values); nothing
// when uploads can go ahead. The region is kept but used by no request, so it may be missing.
std::optional<std::string> settings_problem(const ObjectStoreConfig& config) {
  std::vector<std::string_view> missing;
  for (const auto& [name, value] : {std::pair{ENDPOINT, &config.endpoint}, std::pair{BUCKET, &config.bucket},
                                    std::pair{ACCESS_KEY_ID, &config.access_key_id},
                                    std::pair{ACCESS_KEY_SECRET, &config.access_key_secret}}) {
    if (value->empty()) missing.push_back(name);
  }
  if (!missing.empty()) return fmt::format("{} not set", fmt::join(missing, ", "));
  // "https://" and a host (with its port): the bucket goes in front of it, the key after it.
  const std::string_view host = config.endpoint_host();
  if (!config.endpoint.starts_with("https://") || host.empty() ||
      host.find_first_of("/?#@ \t") != std::string_view::npos) {
    return fmt::format("{} is not an https URL of the store's host", ENDPOINT);
  }
  return std::nullopt;
}

// The file's content without its last character (the line break), or none.
std::optional<std::string> read_kernel_value(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  if (!text.empty()) text.pop_back();
  return text;
}

// Host names are ASCII; anything else is replaced so the object key stays printable.
std::string host_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return "Unknown";
  std::string name(buffer.data());
  for (char& c : name) {
    if (c < 0x20 || c > 0x7e) c = '_';
  }
  return name;
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string_view ObjectStoreConfig::endpoint_host() const {
  std::string_view host = endpoint;
  if (host.starts_with("https://")) host.remove_prefix(8);
  return host;
}

restiva::Result<void> install_object_store_config() {
  ObjectStoreConfig config{
      .endpoint = env(ENDPOINT),
      .bucket = env(BUCKET),
      .access_key_id = env(ACCESS_KEY_ID),
      .access_key_secret = env(ACCESS_KEY_SECRET),
      .region = env(REGION),
  };
  const std::string ca_file = env(CA_FILE);
  std::optional<ObjectStoreConfig> installed;
  if (auto problem = settings_problem(config)) {
    if (std::ranges::all_of(SETTINGS, [](const char* name) { return env(name).empty(); })) {
      LOG.debug("Object store settings incomplete; record uploads are disabled");
    } else {
      LOG.warn("Object store settings unusable, records are kept locally only: {}", *problem);
    }
  } else {
    auto client = HttpsClient::create(ca_file);
    if (!client) return restiva::make_error("Failed to create HTTP client: {}", client.error().message);
    config.client = std::move(client).value();
    installed = std::move(config);
  }
  // The previous settings die with the last upload that copied them.
  std::unique_lock lock(OBJECT_STORE_CONFIG().lock);
  OBJECT_STORE_CONFIG().config.swap(installed);
  return {};
}

std::optional<ObjectStoreConfig> object_store_config() {
  std::shared_lock lock(OBJECT_STORE_CONFIG().lock);
  return OBJECT_STORE_CONFIG().config;
}

std::string build_user_agent(const std::string& ostype_path, const std::string& osrelease_path) {
  std::string os_type = "Unknown";
  std::string os_release = "Unknown";
  std::string host = "Unknown";
  if (auto type = read_kernel_value(ostype_path)) {
    os_type = *type == "Darwin" ? "macOS" : *type;
    os_release = read_kernel_value(osrelease_path).value_or("Unknown");
    host = host_name();
  }
  return fmt::format("RestivaSDK_{} ({} {}; {}) {}", RESTIVA_SDK_VERSION, os_type, os_release, ARCHITECTURE, host);
}

const std::string& user_agent() {
  static const std::string* text =
      new std::string(build_user_agent("/proc/sys/kernel/ostype", "/proc/sys/kernel/osrelease"));
  return *text;
}

std::string sign_oss_request(const ObjectStoreConfig& config, std::string_view object_key,
                             const std::map<std::string, std::string>& headers) {
  const auto header = [&](const std::string& name) -> std::string_view {
    auto it = headers.find(name);
    return it == headers.end() ? std::string_view() : std::string_view(it->second);
  };
  while (object_key.starts_with('/')) object_key.remove_prefix(1);
  const std::string canonical_resource = fmt::format("/{}/{}", config.bucket, object_key);
  const std::string canonical_oss_headers;  // no x-oss-* header is ever sent
  const std::string to_sign = fmt::format("PUT\n{}\n{}\n{}\n{}{}", header("Content-MD5"), header("Content-Type"),
                                          header("Date"), canonical_oss_headers, canonical_resource);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  HMAC(EVP_sha1(), config.access_key_secret.data(), static_cast<int>(config.access_key_secret.size()),
       reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), digest.data(), &digest_size);
  return base64(digest.data(), digest_size);
}

std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr std::array<std::string_view, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", DAYS[utc.tm_wday], utc.tm_mday, MONTHS[utc.tm_mon],
                     utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace restiva_sdk::upload

fmt::appender fmt::formatter<restiva_sdk::upload::ObjectStoreConfig>::format(
    const restiva_sdk::upload::ObjectStoreConfig& config, fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "ObjectStoreConfig {{ endpoint: {:?}, bucket: {:?}, access_key_id: {:?}, "
                        "access_key_secret: \"***\", region: {:?} }}",
                        config.endpoint, config.bucket, config.access_key_id, config.region);
}
