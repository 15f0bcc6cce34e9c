#include "upload/oss_uploader.hpp"

#include <stdlib.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.hpp"
#include "support/temp_dir.hpp"

namespace restiva_sdk::upload {
namespace {

using restiva_test::TempDir;

ObjectStoreConfig config_with_secret(std::string secret) {
  return ObjectStoreConfig{.endpoint = "https://oss.example", .bucket = "bucket", .access_key_id = "AKID",
                           .access_key_secret = std::move(secret), .region = "r1"};
}

// Expected values computed independently with Python's hmac, hashlib and base64.
TEST(SignOssRequest, MatchesAnIndependentHmacSha1) {
  const ObjectStoreConfig config = config_with_secret("secret-key");
  const std::map<std::string, std::string> headers = {
      {"Content-Type", "application/octet-stream"},
      {"Date", "Thu, 17 Nov 2005 18:49:58 GMT"},
      {"Content-Length", "123"},  // not signed
  };
  const std::string key = "nocturne/records/partner/SN1/1_x.dat";
  EXPECT_EQ(sign_oss_request(config, key, headers), "d881lltM+2ehQbnKYR4rUIavXZQ=");
  EXPECT_EQ(sign_oss_request(config, "///" + key, headers), "d881lltM+2ehQbnKYR4rUIavXZQ=");
  EXPECT_EQ(sign_oss_request(config, "a", {}), "TUyd5kg+yuDfCqrs+udUtK//1kk=");
  EXPECT_NE(sign_oss_request(config_with_secret("other"), "a", {}), "TUyd5kg+yuDfCqrs+udUtK//1kk=");
}

TEST(HttpDate, UsesFixedEnglishNamesInUtc) {
  using namespace std::chrono;
  EXPECT_EQ(http_date(system_clock::time_point(seconds(1132253398))), "Thu, 17 Nov 2005 18:49:58 GMT");
  EXPECT_EQ(http_date(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(system_clock::time_point(seconds(951782400))), "Tue, 29 Feb 2000 00:00:00 GMT");
}

struct UserAgentCase {
  const char* name;
  const char* ostype;  // nullptr: the file is missing
  const char* osrelease;
  std::string expected_prefix;
};

class BuildUserAgent : public ::testing::TestWithParam<UserAgentCase> {};

TEST_P(BuildUserAgent, MapsTheKernelFiles) {
  TempDir dir;
  const UserAgentCase& c = GetParam();
  if (c.ostype) std::ofstream(dir.file("ostype")) << c.ostype;
  if (c.osrelease) std::ofstream(dir.file("osrelease")) << c.osrelease;
  const std::string agent = build_user_agent(dir.file("ostype"), dir.file("osrelease"));
  EXPECT_TRUE(agent.starts_with(c.expected_prefix)) << agent;
  if (!c.ostype) {
    EXPECT_EQ(agent, c.expected_prefix);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, BuildUserAgent,
    ::testing::Values(
        UserAgentCase{"Linux", "Linux\n", "6.1.0-18-amd64\n", "RestivaSDK_" RESTIVA_SDK_VERSION " (Linux 6.1.0-18-amd64; x86_64) "},
        UserAgentCase{"DarwinIsMacOs", "Darwin\n", "23.1.0\n", "RestivaSDK_" RESTIVA_SDK_VERSION " (macOS 23.1.0; x86_64) "},
        UserAgentCase{"OtherTypeStays", "FreeBSD\n", "14.0\n", "RestivaSDK_" RESTIVA_SDK_VERSION " (FreeBSD 14.0; x86_64) "},
        UserAgentCase{"MissingRelease", "Linux\n", nullptr, "RestivaSDK_" RESTIVA_SDK_VERSION " (Linux Unknown; x86_64) "},
        UserAgentCase{"MissingTypeHidesEverything", nullptr, "6.1\n",
                      "RestivaSDK_" RESTIVA_SDK_VERSION " (Unknown Unknown; x86_64) Unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ObjectStoreConfig, PrintableFormHidesTheSecret) {
  const std::string shown = fmt::format("{}", config_with_secret("CANARY-secret"));
  EXPECT_EQ(shown.find("CANARY"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"AKID\""), std::string::npos) << shown;
  EXPECT_EQ(config_with_secret("x").endpoint_host(), "oss.example");
}

// Sets the object-store variables for one test and removes them afterwards.
class StoreEnvironment : public ::testing::Test {
 protected:
  static constexpr const char* NAMES[] = {"RESTIVA_OSS_ENDPOINT", "RESTIVA_OSS_BUCKET", "RESTIVA_OSS_REGION",
                                          "RESTIVA_OSS_ACCESS_KEY_ID", "RESTIVA_OSS_ACCESS_KEY_SECRET",
                                          "RESTIVA_OSS_CA_FILE"};
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : NAMES) ::unsetenv(name);
  }
  static void set_complete() {
    ::setenv("RESTIVA_OSS_ENDPOINT", "https://oss.example:8443", 1);
    ::setenv("RESTIVA_OSS_BUCKET", "bucket", 1);
    ::setenv("RESTIVA_OSS_REGION", "r1", 1);
    ::setenv("RESTIVA_OSS_ACCESS_KEY_ID", "AKID", 1);
    ::setenv("RESTIVA_OSS_ACCESS_KEY_SECRET", "CANARY-secret", 1);
  }
};

TEST_F(StoreEnvironment, CompleteSettingsAreInstalledWithAClient) {
  set_complete();
  ASSERT_TRUE(install_object_store_config().ok());
  auto config = object_store_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->endpoint_host(), "oss.example:8443");
  EXPECT_EQ(config->bucket, "bucket");
  EXPECT_EQ(config->region, "r1");
  EXPECT_EQ(config->access_key_secret, "CANARY-secret");
  EXPECT_NE(config->client, nullptr);
}

TEST_F(StoreEnvironment, MissingSettingsEmptyTheSlotWithoutLeakingTheSecret) {
  set_complete();
  ASSERT_TRUE(install_object_store_config().ok());
  ::unsetenv("RESTIVA_OSS_BUCKET");
  restiva::log::CaptureSink sink;
  restiva::log::ScopedSink scope(sink);
  ASSERT_TRUE(install_object_store_config().ok());
  EXPECT_FALSE(object_store_config().has_value());
  EXPECT_FALSE(sink.contains("CANARY"));
}

// Settings that cannot be used are one warning naming what is missing or wrong (never a value);
// no settings at all stay a debug notice. Either way the records are kept locally only.
TEST_F(StoreEnvironment, UnusableSettingsAreOneWarningNoSettingsADebugNotice) {
  constexpr std::string_view TARGET = "restiva_sdk::upload::oss_uploader";
  const std::string kept_locally = "Object store settings unusable, records are kept locally only: ";
  const std::string not_https = "RESTIVA_OSS_ENDPOINT is not an https URL of the store's host";
  struct Case {
    const char* name;
    std::function<void()> change;  // applied to complete settings
    std::string warning;           // empty: none
    bool installed;
  };
  const Case cases[] = {
      {"complete", [] {}, "", true},
      {"region missing: no request uses it", [] { ::unsetenv("RESTIVA_OSS_REGION"); }, "", true},
      {"none set", [] { clear(); }, "", false},
      {"bucket missing", [] { ::unsetenv("RESTIVA_OSS_BUCKET"); }, "RESTIVA_OSS_BUCKET not set", false},
      {"key pair empty",
       [] {
         ::setenv("RESTIVA_OSS_ACCESS_KEY_ID", "", 1);
         ::unsetenv("RESTIVA_OSS_ACCESS_KEY_SECRET");
       },
       "RESTIVA_OSS_ACCESS_KEY_ID, RESTIVA_OSS_ACCESS_KEY_SECRET not set", false},
      {"only the CA file",
       [] {
         clear();
         ::setenv("RESTIVA_OSS_CA_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
       },
       "RESTIVA_OSS_ENDPOINT, RESTIVA_OSS_BUCKET, RESTIVA_OSS_ACCESS_KEY_ID, RESTIVA_OSS_ACCESS_KEY_SECRET not set",
       false},
      {"plain http endpoint", [] { ::setenv("RESTIVA_OSS_ENDPOINT", "http://oss.example", 1); }, not_https, false},
      {"bare host endpoint", [] { ::setenv("RESTIVA_OSS_ENDPOINT", "oss.example", 1); }, not_https, false},
      {"endpoint without a host", [] { ::setenv("RESTIVA_OSS_ENDPOINT", "https://", 1); }, not_https, false},
      {"endpoint with a path", [] { ::setenv("RESTIVA_OSS_ENDPOINT", "https://oss.example/v1", 1); }, not_https,
       false},
      {"endpoint with credentials",
       [] { ::setenv("RESTIVA_OSS_ENDPOINT", "https://user:CANARY-pw@oss.example", 1); }, not_https, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    set_complete();
    c.change();
    restiva::log::CaptureSink sink;
    restiva::log::ScopedSink scope(sink);
    ASSERT_TRUE(install_object_store_config().ok());
    EXPECT_EQ(object_store_config().has_value(), c.installed);
    std::vector<std::string> warnings;
    for (const auto& entry : sink.entries()) {
      if (entry.level <= restiva::log::Level::Warn) warnings.push_back(entry.target + ": " + entry.message);
    }
    if (c.warning.empty()) {
      EXPECT_EQ(warnings, std::vector<std::string>{});
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{fmt::format("{}: {}{}", TARGET, kept_locally, c.warning)});
    }
    const bool silent_notice = !c.installed && c.warning.empty();
    EXPECT_EQ(sink.count("Object store settings incomplete; record uploads are disabled", TARGET),
              silent_notice ? 1u : 0u);
    EXPECT_FALSE(sink.contains("CANARY"));
  }
}

TEST_F(StoreEnvironment, UnreadableCaFileFailsAndKeepsTheEarlierSettings) {
  set_complete();
  ASSERT_TRUE(install_object_store_config().ok());
  TempDir dir;
  std::ofstream(dir.file("not-a-cert.pem")) << "hello\n";
  for (const std::string& ca : {dir.file("missing.pem"), dir.file("not-a-cert.pem")}) {
    ::setenv("RESTIVA_OSS_CA_FILE", ca.c_str(), 1);
    ::setenv("RESTIVA_OSS_BUCKET", "other", 1);
    auto result = install_object_store_config();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message.starts_with("Failed to create HTTP client: ")) << result.error().message;
    EXPECT_NE(result.error().message.find(ca), std::string::npos) << result.error().message;
    EXPECT_EQ(object_store_config()->bucket, "bucket");
  }
}

TEST(ReasonPhrase, KnownAndUnknownCodes) {
  EXPECT_EQ(reason_phrase(403), "Forbidden");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

}  // namespace
}  // namespace restiva_sdk::upload
