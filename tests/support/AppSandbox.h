#pragma once
// Inside the sandbox, for tests that run the app on a display: the app's
// home on a tmpfs of its own (the X server keeps its sockets on a /tmp of
// its own, see XvfbDisplay), and a fresh folder for the test's files.

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>

namespace qm::testing {

// Where the app insists on running from; tests install the built program there
// with installOnFreshFolder.
inline constexpr const char *kInstalledAppProgram =
    "/Applications/Corvanta.app/Contents/MacOS/quillmarch-app";

// Empty when a step failed (with the failure added).
inline std::filesystem::path prepareAppSandbox(const std::string &folderPrefix) {
  namespace fs = std::filesystem;
  if (::mount("qm-home", "/root", "tmpfs", 0, "mode=0700") != 0) {
    ADD_FAILURE() << "tmpfs over /root";
    return {};
  }
  std::string folder = ::testing::TempDir() + folderPrefix + "-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp";
    return {};
  }
  return folder;
}

} // namespace qm::testing
