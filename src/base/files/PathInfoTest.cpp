/*
 * Checks the path functions against a real folder tree made afresh for each test under /tmp, with
 * "link" pointing to "real", and removed afterwards.
 */
#include "base/files/PathInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::files {
namespace {

namespace fs = std::filesystem;

class PathInfoTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-pathinfo-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Resolved first, because /tmp may itself be a link and the expected paths are compared as
    // text.
    dir_ = fs::canonical(pattern).string();
    fs::create_directories(dir_ + "/real/Apps/Tool.app");
    fs::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(PathInfoTest, CanonicalPathResolvesLinksAndDotsAndNormalisesMissingPaths) {
  const std::string app = dir_ + "/real/Apps/Tool.app";
  EXPECT_EQ(canonicalPath(dir_ + "/link/Apps/Tool.app"), app);
  // "x" does not exist, so resolving stops at Apps and "x/.." is removed as text.
  EXPECT_EQ(canonicalPath(dir_ + "/link/Apps/./x/../Tool.app/"), app);
  EXPECT_EQ(canonicalPath(dir_ + "/real/missing/../Apps//Other.app/"),
            dir_ + "/real/Apps/Other.app");
  EXPECT_EQ(canonicalPath("/"), "/");
}

TEST_F(PathInfoTest, OnlyOwnerCanChangeNeedsTheWholeChainClosed) {
  const uid_t me = ::geteuid();
  // Under /tmp, which everybody can write, nothing is closed.
  EXPECT_FALSE(onlyOwnerCanChange(dir_ + "/real/Apps/Tool.app", me));
  EXPECT_FALSE(onlyOwnerCanChange(dir_ + "/link", me)); // a link
  EXPECT_FALSE(onlyOwnerCanChange(dir_ + "/missing", me));
  EXPECT_FALSE(onlyOwnerCanChange("relative/path", me));

  struct stat root {};
  ASSERT_EQ(::lstat("/", &root), 0);
  // The owner and mode of "/" differ between machines, so the expected answer is worked out from
  // what lstat reports.
  EXPECT_EQ(onlyOwnerCanChange("/", root.st_uid), (root.st_mode & (S_IWGRP | S_IWOTH)) == 0);
  // statvfs fails on a missing path, which must give nullopt and not false.
  EXPECT_EQ(isOnReadOnlyMount(dir_ + "/missing"), std::nullopt);
  EXPECT_EQ(isOnReadOnlyMount(dir_), false);
}

} // namespace
} // namespace qm::files
