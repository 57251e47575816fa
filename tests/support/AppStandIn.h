#pragma once
// Inside the sandbox: the menu-bar app installed as a user has it, for tests
// whose daemon runs past the few seconds in which it tolerates the app's
// absence. Without it such a daemon would take the app as deleted and ask
// for its own removal.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <string>
#include <sys/vfs.h>

namespace qm::testing {

inline constexpr const char *kDevAppBundleIdentifier = "com.corvanta.QuillmarchMac.dev";
inline constexpr const char *kProdAppBundleIdentifier = "com.corvanta.QuillmarchMac";
// Where each flavour of the app is installed (the dev daemon looks for the dev
// app, the prod daemon for the prod one).
inline constexpr const char *kAppStandInBundle = "/Applications/CorvantaDev.app";
inline constexpr const char *kProdAppStandInBundle = "/Applications/Corvanta.app";

// What the daemon's presence scan reads of the app: Contents/Info.plist naming
// the bundle identifier and executable, and the executable as a regular file
// in Contents/MacOS. Files already there (a real app a test installed) are
// kept. Only ever writes to a tmpfs /Applications (the sandbox's own); false,
// with the failure added, otherwise or when a step failed.
inline bool installAppStandIn(const std::string &bundleIdentifier = kDevAppBundleIdentifier) {
  namespace fs = std::filesystem;
  struct statfs applications {};
  if (::statfs("/Applications", &applications) != 0 || applications.f_type != TMPFS_MAGIC) {
    ADD_FAILURE() << "the app stand-in goes only on the sandbox's tmpfs /Applications";
    return false;
  }
  const fs::path contents =
      fs::path(bundleIdentifier == kProdAppBundleIdentifier ? kProdAppStandInBundle
                                                            : kAppStandInBundle) /
      "Contents";
  std::error_code error;
  fs::create_directories(contents / "MacOS", error);
  if (error) {
    ADD_FAILURE() << "cannot make " << contents << ": " << error.message();
    return false;
  }
  if (!fs::exists(contents / "Info.plist")) {
    std::ofstream(contents / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>" << bundleIdentifier << "</string>"
        << "<key>CFBundleExecutable</key><string>quillmarch-app</string>"
        << "<key>CFBundleShortVersionString</key><string>1.1.0</string>"
        << "</dict></plist>\n";
  }
  const fs::path executable = contents / "MacOS" / "quillmarch-app";
  if (!fs::exists(executable)) {
    std::ofstream(executable) << "#!/bin/sh\nexit 0\n";
    fs::permissions(executable, fs::perms(0755), error);
  }
  const bool inPlace =
      !error && fs::is_regular_file(contents / "Info.plist") && fs::is_regular_file(executable);
  if (!inPlace) {
    ADD_FAILURE() << "the app stand-in is not in place under " << contents.parent_path();
  }
  return inPlace;
}

} // namespace qm::testing
