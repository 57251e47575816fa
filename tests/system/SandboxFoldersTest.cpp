// The sandbox keeps the programs' real paths while the host stays as it was:
// every system folder a program or a person inside can write is an overlay
// or a tmpfs, so what is made there is made inside the sandbox only. /tmp is
// shared on purpose (tests and tools exchange files through it), and the X
// server a test starts keeps its files off it.

#include "support/SandboxedTest.h"
#include "support/X11TopLevel.h"
#include "support/XvfbDisplay.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char *innerVariable = "QM_SANDBOX_FOLDERS_TEST_INNER";
const fs::path missingFolder = "/usr/libexec/qm-sandbox-folders-probe";
const std::string probeName = "qm-sandbox-folders-probe";

// The folders a person in the printed shell could copy into.
const std::vector<fs::path> &systemFolders() {
  static const std::vector<fs::path> folders = {
      "/opt", "/srv",  "/var",  "/var/lib", "/var/tmp", "/var/cache", "/usr/bin", "/usr",
      "/etc", "/home", "/root", "/mnt",     "/media",   "/boot",      "/dev/shm"};
  return folders;
}

// "exists mode uid" of a path, or "absent": what a run must leave as it found.
std::string footprint(const fs::path &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return "absent";
  }
  return "exists " + std::to_string(info.st_mode) + " " + std::to_string(info.st_uid);
}

TEST(SandboxFoldersTest, WhatIsMadeInAnySystemFolderStaysInsideAndOnlyTmpIsShared) {
  const fs::path sharedProbe = "/tmp/" + probeName + "-shared";
  std::string x11Before;
  if (::geteuid() == 0) {
    ASSERT_FALSE(fs::exists(missingFolder)) << "left by an earlier run";
    for (const fs::path &folder : systemFolders()) {
      ASSERT_FALSE(fs::exists(folder / probeName)) << "left by an earlier run: " << folder;
    }
    fs::remove(sharedProbe);
    x11Before = footprint("/tmp/.X11-unix");
  }
  bool inside = false;
  testing::enterSandbox(inside, innerVariable, QM_SANDBOX_SCRIPT);
  if (!inside) {
    EXPECT_FALSE(fs::exists(missingFolder));
    std::error_code ignored;
    fs::remove_all(missingFolder, ignored);
    for (const fs::path &folder : systemFolders()) {
      EXPECT_FALSE(fs::exists(folder / probeName)) << "reached the host: " << folder;
      // Put back what a broken sandbox let through.
      fs::remove(folder / probeName, ignored);
    }
    EXPECT_TRUE(fs::exists(sharedProbe)) << "/tmp is not shared";
    fs::remove(sharedProbe, ignored);
    EXPECT_EQ(footprint("/tmp/.X11-unix"), x11Before);
    return;
  }
  const fs::path installed = missingFolder / "nested" / "true";
  ASSERT_TRUE(testing::installOnFreshFolder("/bin/true", installed));
  EXPECT_EQ(testing::runCommand({installed.string()}).exitStatus, 0);
  for (const fs::path &folder : systemFolders()) {
    std::ofstream(folder / probeName) << "inside\n";
    EXPECT_TRUE(fs::exists(folder / probeName)) << folder;
  }
  std::ofstream(sharedProbe) << "inside\n";
  // An X server, as the app's tests and scripts/run start one; a client
  // reaches it although the shared /tmp holds none of its files.
  testing::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  EXPECT_TRUE(testing::X11TopLevel().connected());
}

} // namespace
} // namespace qm
