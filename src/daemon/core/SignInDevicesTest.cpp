#include "daemon/core/SignInDevices.h"

#include "base/crypto/Sha256.h"
#include "daemon/core/BlockingState.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using Device = SignInDevices::Device;

// Each token finds its own device once; a sign-in without a device is not
// remembered, and past the bound the oldest is forgotten.
TEST(SignInDevicesTest, ATokenFindsItsOwnDeviceOnceWithinTheBound) {
  SignInDevices devices;
  devices.signedOut("token-A", {"dev-A", "key-A"});
  devices.signedOut("token-B", {std::nullopt, std::nullopt});
  EXPECT_EQ(devices.signedIn("token-B"), std::nullopt);
  EXPECT_EQ(devices.signedIn("token-C"), std::nullopt);
  EXPECT_EQ(devices.signedIn("token-A"), (Device{"dev-A", "key-A"}));
  EXPECT_EQ(devices.signedIn("token-A"), std::nullopt);

  // Signed out again, the newer device replaces the older.
  devices.signedOut("token-A", {"dev-A", "key-A"});
  devices.signedOut("token-A", {"dev-A2", std::nullopt});
  EXPECT_EQ(devices.signedIn("token-A"), (Device{"dev-A2", std::nullopt}));

  for (std::size_t i = 0; i <= SignInDevices::kept; ++i) {
    devices.signedOut("token-" + std::to_string(i), {"dev-" + std::to_string(i), std::nullopt});
  }
  EXPECT_EQ(devices.signedIn("token-0"), std::nullopt);
  EXPECT_EQ(devices.signedIn("token-1"), (Device{"dev-1", std::nullopt}));
  EXPECT_EQ(devices.signedIn(std::to_string(SignInDevices::kept)), std::nullopt);
  EXPECT_EQ(devices.signedIn("token-" + std::to_string(SignInDevices::kept)),
            (Device{"dev-" + std::to_string(SignInDevices::kept), std::nullopt}));
}

// Kept in state.json by the token's digest, never the token: a state written
// before there were any loads alike and writes none, and what is kept comes
// back as it was.
TEST(SignInDevicesTest, KeptInStateJsonByDigestAndOldFilesLoad) {
  BlockingState state;
  state.authToken = "token-now";
  const std::string before = state.encode();
  EXPECT_EQ(before.find("signInDevices"), std::string::npos);
  ASSERT_TRUE(BlockingState::decode(before));
  EXPECT_TRUE(BlockingState::decode(before)->signInDevices.empty());

  state.signInDevices.signedOut("token-A", {"dev-A", "key-A"});
  state.signInDevices.signedOut("token-B", {"dev-B", std::nullopt});
  const std::string text = state.encode();
  EXPECT_EQ(text.find("token-A"), std::string::npos);
  EXPECT_NE(text.find(crypto::sha256Hex("token-A")), std::string::npos);
  auto loaded = BlockingState::decode(text);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, state);
  EXPECT_EQ(loaded->signInDevices.signedIn("token-B"), (Device{"dev-B", std::nullopt}));
  EXPECT_EQ(loaded->signInDevices.signedIn("token-A"), (Device{"dev-A", "key-A"}));
}

// A list that is not one of kept devices is a decode error, as any other
// wrongly typed value of the state; one longer than the bound keeps its
// newest, a digest listed twice its later device.
TEST(SignInDevicesTest, DecodingIsStrictAndBounded) {
  for (const char *bad :
       {R"({"tokenSha256":"x"})", R"([{"deviceId":"d"}])", R"([{"tokenSha256":5}])",
        R"([{"tokenSha256":"x","deviceId":7}])", R"(["x"])"}) {
    EXPECT_THROW(SignInDevices::fromJson(*json::parse(bad)), json::DecodeError) << bad;
  }
  json::Json list = json::Json::array();
  for (std::size_t i = 0; i < SignInDevices::kept + 3; ++i) {
    list.push_back({{"tokenSha256", crypto::sha256Hex("t" + std::to_string(i))},
                    {"deviceId", "d" + std::to_string(i)}});
  }
  list.push_back({{"tokenSha256", crypto::sha256Hex("t5")}, {"deviceId", "d5-later"}});
  auto devices = SignInDevices::fromJson(list);
  EXPECT_EQ(devices.signedIn("t2"), std::nullopt);
  EXPECT_EQ(devices.signedIn("t3"), (Device{"d3", std::nullopt}));
  EXPECT_EQ(devices.signedIn("t5"), (Device{"d5-later", std::nullopt}));
}

} // namespace
} // namespace qm
