/*
 * Checks two text parsers against literal input, with no real processes or units involved. The
 * first group feeds cgroup text to desktopAppIdFromCgroup and compares the app id, or its absence,
 * case by case. The second picks fields out of stat lines by their number.
 */
#include "platform/linux/DesktopAppId.h"
#include "platform/linux/ProcFile.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

// A newline ends each non-empty text, as in the kernel's file. The case with two lines shows that
// the hierarchy number in front does not matter and that a line naming no app is passed over.
TEST(DesktopAppIdTest, NamesTheAppOfTheInnermostAppUnit) {
  const std::string user = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {user + "app-gnome-org.mozilla.firefox-4242.scope\n", "org.mozilla.firefox"},
      {user + "app-flatpak-org.mozilla.firefox-12345.scope\n", "org.mozilla.firefox"},
      {user + "app-org.kde.konsole-a1b2c3.scope\n", "org.kde.konsole"},
      {user + "app-gnome-google\\x2dchrome-99.scope\n", "google-chrome"},
      {user + "app-gnome-org.gnome.Nautilus@abc.service\n", "org.gnome.Nautilus"},
      {user + "app-org.example.Tool.service\n", "org.example.Tool"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "snap.firefox.firefox-0f3c.scope\n",
       "firefox"},
      {"0::/system.slice/snap.spotify.spotify.service\n", "spotify"},
      {user + "app-gnome-org.gnome.Terminal.slice/vte-spawn-1f2e.scope\n", std::nullopt},
      {user + "app-gnome-x-y-z-1.scope\n", std::nullopt},    // an unescaped dash is ambiguous
      {user + "app-org.example.Tool.scope\n", std::nullopt}, // a scope needs its random part
      {"0::/system.slice/com.corvanta.daemon.service\n", std::nullopt},
      {"0::/init.scope\n", std::nullopt},
      {"12:pids:/x\n1:name=systemd:/user.slice/app-gnome-org.example.Old-7.scope\n",
       "org.example.Old"},
      {"", std::nullopt},
  };
  for (const auto &[cgroup, expected] : cases) {
    // The cgroup text is streamed so that a failure shows which row of the table it came from.
    EXPECT_EQ(desktopAppIdFromCgroup(cgroup), expected) << cgroup;
  }
}

TEST(ProcFileTest, StatFieldsAreCountedAfterTheLastParenthesis) {
  // The name itself holds spaces and parentheses, so counting starts after the last ")": S is
  // field 3, 4242 is field 5 and 987654 is field 22.
  const std::string stat = "4242 (we) ird (name)) S 1 4242 4242 0 -1 4194560 0 0 0 0 0 0 0 0 20 "
                           "0 1 0 987654 0 0\n";
  EXPECT_EQ(procfs::statField(stat, 3), "S");
  EXPECT_EQ(procfs::statField(stat, 5), "4242");
  EXPECT_EQ(procfs::statField(stat, 22), "987654");
  EXPECT_EQ(procfs::statField(stat, 40), std::nullopt);
  EXPECT_EQ(procfs::statField("no parenthesis 1 2 3", 3), std::nullopt);
  // Field 22 is "12x" here: a number with trailing letters gives no start time.
  EXPECT_EQ(procfs::startTimeMicros("1 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 12x 0"),
            std::nullopt);
}

} // namespace
} // namespace qm::platform
