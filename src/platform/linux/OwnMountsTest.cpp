#include "platform/linux/OwnMounts.h"

#include "platform/linux/ProcFile.h"

#include <fcntl.h>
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
  EXPECT_EQ(OwnMounts::mountIdsIn(text), (std::set<std::uint64_t>{22, 23, 24, 25}));
}

// What a file is reached through: the mount's id, which an overlay's files
// carry even where their device is a layer's that no mount lists.
TEST(OwnMountsTest, TheMountARunningFileIsReachedThroughIsTheNamespaces) {
  OwnMounts mounts;
  const auto self = procfs::programFileMountedAt(AT_FDCWD, "/proc/self/exe");
  ASSERT_TRUE(self);
  ASSERT_TRUE(self->mountId) << "this kernel gives no mount ids";
  EXPECT_TRUE(mounts.hasMount(*self->mountId));
  EXPECT_FALSE(mounts.hasMount(~std::uint64_t{0}));
  EXPECT_FALSE(OwnMounts("/nonexistent/mountinfo").hasMount(*self->mountId));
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
