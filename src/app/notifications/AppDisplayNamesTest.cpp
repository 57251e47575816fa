/*
 * Checks which source wins when an app is named, using fake bundles and processes. A single setup
 * serves the whole table, so entries meant for one row must also leave the others undisturbed.
 */
#include "app/notifications/AppDisplayNames.h"
#include "platform/fakes/FakeBundleInfo.h"
#include "platform/fakes/FakeProcessTable.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(AppDisplayNames, InstalledAppsFirstThenRunningOnes) {
  auto bundles = std::make_shared<platform::FakeBundleInfo>();
  auto processes = std::make_shared<platform::FakeProcessTable>();
  bundles->addDirectory("/Applications");
  bundles->addApp("/Applications/Safari.app", "com.apple.Safari");
  bundles->addApp("/Applications/.app", "com.example.blank");
  // Lies outside both searched folders, so its name can come only from process 10 below.
  bundles->addApp("/Users/me/Downloads/Tool.app", "com.example.tool");
  // Shares its identifier with the blank folder above but is neither in a searched folder nor
  // running.
  bundles->addApp("/opt/Blank/.app", "com.example.blank");
  bundles->setDesktopEntryName("org.gnome.Maps", "Maps");
  bundles->setDesktopEntryName("org.example.Empty", "");
  processes->add(10, "/Users/me/Downloads/Tool.app/Contents/MacOS/tool", 1);
  processes->add(11, "/app/bin/empty-runner", 1);
  bundles->setDesktopAppId(11, "org.example.Empty");
  // Runs from a folder with no registered identifier, so the search has to pass over it.
  processes->add(12, "/opt/Other.app/Contents/MacOS/other", 1);

  const AppDisplayNames names({bundles, processes, {"/Applications", "/Users/me/Applications"}});
  struct Case {
    std::string id;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"com.apple.Safari", "Safari"},        {"org.gnome.Maps", "Maps"},
      {"com.example.tool", "Tool"},          // not installed, but running
      {"org.example.Empty", "empty-runner"}, // an empty entry name falls through
      {"com.example.blank", std::nullopt},   // ".app" alone names nothing
      {"com.example.unknown", std::nullopt}, {"", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(names.displayName(c.id), c.expected) << c.id;
  }
}

} // namespace
} // namespace qm
