#include "daemon/backend/SignInDevices.h"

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

} // namespace
} // namespace qm
