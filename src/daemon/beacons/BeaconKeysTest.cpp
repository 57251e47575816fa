#include "daemon/beacons/BeaconKeys.h"

#include "base/crypto/Base64.h"
#include "base/url/Url.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(BeaconKeys, EachEnvironmentHasOneWellFormedEndpoint) {
  for (auto env : {BeaconKeys::Env::production, BeaconKeys::Env::staging}) {
    auto list = BeaconKeys::endpoints(env);
    ASSERT_EQ(list.size(), 1u);
    const BeaconEndpoint &e = list.front();
    EXPECT_EQ(e.id, "cf");
    auto url = Url::parse(e.verdictURL);
    ASSERT_TRUE(url) << e.verdictURL;
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->path, "/v1/verdict");
    EXPECT_FALSE(url->query);
    EXPECT_FALSE(url->host.empty());
    ASSERT_EQ(e.publicKeysBase64.size(), 1u);
    EXPECT_EQ(e.publicKeysBase64.front().size(), 44u);
    auto key = crypto::base64Decode(e.publicKeysBase64.front());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
  }
}

TEST(BeaconKeys, EnvironmentsDifferInHostAndKey) {
  auto prod = BeaconKeys::endpoints(BeaconKeys::Env::production).front();
  auto staging = BeaconKeys::endpoints(BeaconKeys::Env::staging).front();
  EXPECT_NE(Url::parse(prod.verdictURL)->host, Url::parse(staging.verdictURL)->host);
  EXPECT_NE(prod.publicKeysBase64, staging.publicKeysBase64);
}

} // namespace
} // namespace qm
