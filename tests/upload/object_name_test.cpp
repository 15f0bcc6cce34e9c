#include "upload/object_name.hpp"

#include <gtest/gtest.h>

namespace restiva_sdk::upload {
namespace {

struct KeyCase {
  const char* key;
  const char* path;
};

class EncodeObjectKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(EncodeObjectKey, KeepsSlashesAndUnreservedBytesOnly) {
  EXPECT_EQ(encode_object_key(GetParam().key), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EncodeObjectKey,
    ::testing::Values(
        KeyCase{"nocturne/records/partner/SN1/1_x.dat", "nocturne/records/partner/SN1/1_x.dat"},
        KeyCase{"a/1_RestivaSDK_0.6.0 (Linux 6.1; x86_64) host.dat",
                "a/1_RestivaSDK_0.6.0%20%28Linux%206.1%3B%20x86_64%29%20host.dat"},
        KeyCase{"p/../../etc/./x", "p/%2E%2E/%2E%2E/etc/%2E/x"},
        KeyCase{"p/..a/.b./...", "p/..a/.b./..."},  // only "." and ".." segments are special
        KeyCase{"q?x=1#frag%2F", "q%3Fx%3D1%23frag%252F"},
        KeyCase{"\xc3\xa9\x01\xff", "%C3%A9%01%FF"},
        KeyCase{"a//b/", "a//b/"}));

}  // namespace
}  // namespace restiva_sdk::upload
