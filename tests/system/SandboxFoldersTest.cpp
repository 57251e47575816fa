// The sandbox shares the host's /usr, /etc and the rest: a folder a test
// installs into is made inside the sandbox and never on the host's disk.

#include "support/SandboxedTest.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char *innerVariable = "QM_SANDBOX_FOLDERS_TEST_INNER";
const fs::path missingFolder = "/usr/libexec/qm-sandbox-folders-probe";

TEST(SandboxFoldersTest, AFreshInstallFolderIsMadeInsideTheSandboxOnly) {
  if (::geteuid() == 0) {
    ASSERT_FALSE(fs::exists(missingFolder)) << "left by an earlier run";
  }
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    EXPECT_FALSE(fs::exists(missingFolder));
    return;
  }
  const fs::path installed = missingFolder / "nested" / "true";
  ASSERT_TRUE(testing::installOnFreshFolder("/bin/true", installed));
  EXPECT_EQ(testing::runCommand({installed.string()}).exitStatus, 0);
}

} // namespace
} // namespace qm
