#include "platform/linux/LinuxClocks.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace qm::platform {
namespace {

bool isLowerHexUuid(const std::string &text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-'
             : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

TEST(LinuxClocksTest, BootIdIsATrimmedUuid) {
  const auto id = LinuxClocks::shared()->bootSessionId();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(isLowerHexUuid(*id)) << *id;
  EXPECT_EQ(LinuxClocks::shared()->bootSessionId(), id);
}

TEST(LinuxClocksTest, ReadingsAreSane) {
  const auto &clocks = *LinuxClocks::shared();
  const auto uptime = clocks.uptimeNs();
  // Time asleep only adds to the continuous clock.
  EXPECT_GE(clocks.continuousNs(), uptime);
  EXPECT_GE(clocks.uptimeNs(), uptime);
  EXPECT_GT(clocks.wallSeconds(), 1'600'000'000); // after 2020
  EXPECT_EQ(LinuxClocks::shared().get(), &clocks);
}

} // namespace
} // namespace qm::platform
