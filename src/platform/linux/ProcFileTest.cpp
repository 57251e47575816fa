/*
 * Checks programFileOf on the test's own process and on two pids that have none.
 */
#include "platform/linux/ProcFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qm::platform::procfs {
namespace {

TEST(ProcFileTest, TheProgramFileIsTheRegularFileTheLinkLeadsTo) {
  const auto own = programFileOf("/proc", ::getpid());
  ASSERT_TRUE(own);
  EXPECT_TRUE(S_ISREG(own->st_mode));
  EXPECT_FALSE(programFileOf("/proc", 0));
  // Far above the kernel's highest pid limit, 1 << 22.
  EXPECT_FALSE(programFileOf("/proc", 1 << 30));
}

} // namespace
} // namespace qm::platform::procfs
