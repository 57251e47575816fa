// The names the app's notices give apps, as the app looks them up on this
// desktop: an app's desktop entry (in the user's language) over its
// identifier. Reads only a temporary data folder.

#include "app/desktop/DesktopAppNames.h"
#include "app/notifications/HabitReminderPresenter.h"
#include "platform/fakes/FakeNotificationCenterClient.h"
#include "platform/fakes/FakeUserDefaults.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

// Each pass sends the same two apps through the tracker and compares the notice bodies the fake
// client collected; only the language list differs.
TEST(AppNoticeNamesTest, AnAutoTrackNoticeNamesADesktopAppAsItsEntryDoes) {
  testing::TempDir data;
  fs::create_directories(data.path() / "applications");
  // The stream is a temporary, so the entry is closed and on disk before any lookup.
  std::ofstream(data.path() / "applications/org.mozilla.firefox.desktop")
      << "[Desktop Entry]\nType=Application\nName=Firefox Web Browser\n"
         "Name[de]=Firefox-Webbrowser\nExec=firefox %u\n";
  // Both variables point at the temporary folder, so desktop entries installed on the machine
  // cannot supply a name.
  const fakes::ScopedEnv dataHome("XDG_DATA_HOME", data.path().c_str());
  const fakes::ScopedEnv dataDirs("XDG_DATA_DIRS", data.path().c_str());

  // The entry has no English name, so the first list ends at the plain Name. In the second,
  // neither de_DE.UTF-8 nor de_DE has a line of its own, and de picks Name[de].
  const struct {
    std::vector<std::string> languages;
    const char *body;
  } cases[] = {
      {{"en_US", "en", "C"}, "Tracking: Firefox Web Browser"},
      {{"de_DE.UTF-8", "de_DE", "de", "C"}, "Tracking: Firefox-Webbrowser"},
  };
  for (const auto &c : cases) {
    // A new client for each pass keeps the bodies of the previous language out of the comparison.
    auto client = std::make_shared<platform::FakeNotificationCenterClient>();
    auto helper = NotificationHelper::make({client, [] { return 100.0; }, {}, {}});
    platform::FakeUserDefaults defaults;
    HabitReminderPresenter::acceptSignIn(0, defaults);
    AppTracker tracker(helper, desktopAppDisplayName("", c.languages));
    // Read after the sign-in above, from the same defaults the tracker is given below.
    const auto generation = HabitReminderPresenter::deliveryGeneration(defaults);
    tracker.notifyStarted({{{"org.mozilla.firefox", "f1", {}}, {"org.example.unknown", "u1", {}}},
                           {},
                           true,
                           true,
                           MacAppStrings::Locale::en,
                           generation,
                           generation,
                           false,
                           100,
                           100},
                          defaults);
    std::vector<std::string> bodies;
    for (const auto &added : client->added) {
      bodies.push_back(added.body);
    }
    // The order counts: the app without an entry, named by its identifier, is expected first
    // although it was passed second.
    EXPECT_EQ(bodies, (std::vector<std::string>{"Tracking: org.example.unknown", c.body}));
  }
}

} // namespace
} // namespace qm
