#include "platform/linux/OwnMounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace qm::platform {
namespace {

TEST(OwnMountsTest, TheDevicesAreTheThirdFieldOfEachLine) {
  const std::string text = "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
                           "23 22 0:21 / /proc rw - proc proc rw\n"
                           "garbage\n"
                           "24 22 x:1 / /bad rw - tmpfs t rw\n"
                           "25 22 0:45 /sub /mnt\\040space rw - overlay o rw";
  EXPECT_EQ(OwnMounts::devicesIn(text),
            (std::set<std::uint64_t>{::makedev(254, 0), ::makedev(0, 21), ::makedev(0, 45)}));
}

// The root folder's device is the namespace's; no real device is numbered so.
TEST(OwnMountsTest, TheRootIsOnAnOwnMountAndAnUnknownDeviceIsNot) {
  OwnMounts mounts;
  struct stat root {};
  ASSERT_EQ(::stat("/", &root), 0);
  EXPECT_TRUE(mounts.has(static_cast<std::uint64_t>(root.st_dev)));
  EXPECT_FALSE(mounts.has(::makedev(4095, 1048575)));
  EXPECT_FALSE(OwnMounts("/nonexistent/mountinfo").has(static_cast<std::uint64_t>(root.st_dev)));
}

} // namespace
} // namespace qm::platform
