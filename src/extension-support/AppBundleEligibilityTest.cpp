/*
 * Builds real folder trees in a temporary directory and asks which paths lead to an eligible app.
 * Real folders are needed because links are resolved on disk, while the bundle identifiers come
 * from a fake keyed by path. The cases vary place, identifier, executable name and links one by
 * one.
 */
#include "extension-support/AppBundleEligibility.h"

#include "base/files/PathInfo.h"
#include "platform/fakes/FakeBundleInfo.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

// Real folders (links resolve through the file system) whose bundles the fake
// knows by their canonical paths.
struct Layout {
  testing::TempDir dir;
  // Uses `dir`, so it has to be declared after it. The base is made canonical because the code
  // under test compares canonical paths; a temporary directory reached through a link would
  // otherwise never match.
  std::string applications = files::canonicalPath(dir.path().string()) + "/Applications";
  platform::FakeBundleInfo bundles;

  std::string app(const std::string &folder, const std::string &id) {
    const std::string path = folder + "/Quillmarch.app";
    fs::create_directories(path + "/Contents/MacOS");
    fs::create_directories(path + "/Contents/PlugIns/Safari.appex/Contents/MacOS");
    bundles.addApp(path, id);
    return path;
  }
};

TEST(AppBundleEligibilityTest, OnlyTheAppDirectlyInApplicationsIsEligible) {
  Layout layout;
  const std::string installed = layout.app(layout.applications, "com.corvanta.QuillmarchMac");
  const std::string nested = layout.app(layout.applications + "/Sub", "com.corvanta.QuillmarchMac");
  const std::string other = layout.app(layout.applications + "/Other", "com.example.Other");
  // The helper names each bundle Quillmarch.app inside the given folder, so the folder itself is
  // renamed to put a bundle with another identifier directly in the applications folder. It is
  // then registered again under its new path.
  fs::rename(other, layout.applications + "/Other.app");
  layout.bundles.addApp(layout.applications + "/Other.app", "com.example.Other");
  const std::string outside = layout.app(layout.dir / "elsewhere", "com.corvanta.QuillmarchMac");
  // The link sits in the right place, but its target does not: resolving it gives a parent outside
  // the applications folder.
  fs::create_directory_symlink(outside, layout.applications + "/Linked.app");

  const struct {
    std::string executable;
    bool eligible;
  } cases[] = {
      {installed + "/Contents/MacOS/QuillmarchNativeHost", true},
      {installed + "/Contents/MacOS/OtherName", false},
      {nested + "/Contents/MacOS/QuillmarchNativeHost", false},
      {layout.applications + "/Other.app/Contents/MacOS/QuillmarchNativeHost", false},
      {layout.applications + "/Linked.app/Contents/MacOS/QuillmarchNativeHost", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(
        AppBundleEligibility::nativeHostAppURL(c.executable, layout.applications, layout.bundles)
            .has_value(),
        c.eligible)
        << c.executable;
  }
  EXPECT_EQ(AppBundleEligibility::containingAppURL(installed + "/Contents/PlugIns/Safari.appex",
                                                   layout.applications, layout.bundles),
            installed);
  EXPECT_EQ(AppBundleEligibility::containingAppURL(nested + "/Contents/PlugIns/Safari.appex",
                                                   layout.applications, layout.bundles),
            std::nullopt);
  // Has the right depth below the app, but its name lacks the .appex extension.
  EXPECT_EQ(AppBundleEligibility::containingAppURL(installed + "/Contents/MacOS",
                                                   layout.applications, layout.bundles),
            std::nullopt);
}

// The reverse of the Linked.app case: the link lies outside, its target inside, and the answer is
// the installed path, not the link's.
TEST(AppBundleEligibilityTest, ALinkToTheInstalledAppResolvesToIt) {
  Layout layout;
  const std::string installed = layout.app(layout.applications, "com.corvanta.QuillmarchMac");
  fs::create_directories(layout.dir / "links");
  fs::create_directory_symlink(installed, layout.dir / "links/Q.app");
  EXPECT_EQ(AppBundleEligibility::nativeHostAppURL(
                layout.dir / "links/Q.app/Contents/MacOS/QuillmarchNativeHost", layout.applications,
                layout.bundles),
            installed);
}

} // namespace
} // namespace qm
