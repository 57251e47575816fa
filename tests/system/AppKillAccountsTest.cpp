// The real daemon killing blocked apps account by account, in the app-kill
// sandbox: what a user's own files say names that user's processes only,
// and an account's flood of copies costs the log a few lines a minute.

#include "AppKillTestFixture.h"
#include "base/files/Descriptor.h"
#include "daemon/apps/AppKillEnforcer.h"
#include "support/AppKillSandbox.h"
#include "support/ChildProcess.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

using testing::desktopEntry;
using testing::devDaemon::log;
using namespace testing::appKill;

class AppKillAccountsTest : public AppKillTest {};

// A user's own entries and launcher scripts name that user's processes of
// their programs, never root's.
TEST_F(AppKillAccountsTest, AUsersOwnEntriesLeaveRootsProgramsAlone) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmuser", qmUser);
  const fs::path apps = "/home/qmuser/.local/share/applications";
  testing::writeOwned(apps / "com.example.distraction.desktop", desktopEntry("/usr/bin/sleep"),
                      qmUser);
  const fs::path follow = "/home/qmuser/bin/follow";
  testing::writeOwned(follow, "#!/bin/sh\nexec /usr/bin/tail \"$@\"\n", qmUser, fs::perms(0755));
  testing::writeOwned(apps / "com.example.follow.desktop", desktopEntry(follow.string()), qmUser);
  for (const fs::path folder : {"/home/qmuser/.local", "/home/qmuser/.local/share",
                                "/home/qmuser/.local/share/applications", "/home/qmuser/bin"}) {
    ASSERT_EQ(::chown(folder.c_str(), qmUser, qmUser), 0);
  }

  const std::vector<std::string> blocked = {"com.example.distraction", "com.example.follow"};
  AppProcess rootSleep(std::vector<std::string>{"/usr/bin/sleep", "600"});
  AppProcess rootTail(std::vector<std::string>{"/usr/bin/tail", "-f", "/dev/null"});
  ASSERT_TRUE(startDaemonBlocking(blocked)) << log();

  AppProcess userSleep(std::vector<std::string>{"/usr/bin/sleep", "600"}, qmUser);
  AppProcess userTail(std::vector<std::string>{"/usr/bin/tail", "-f", "/dev/null"}, qmUser);
  EXPECT_TRUE(waitFor(4.5, [&] { return userSleep.killed() && userTail.killed(); })) << log();
  EXPECT_TRUE(logShows("AppKillEnforcer[blacklist]: killing com.example.distraction (pid " +
                       std::to_string(userSleep.pid()) +
                       ", innermost com.example.distraction, exe sleep, user qmuser)"));
  EXPECT_TRUE(logShows("AppKillEnforcer[blacklist]: killing com.example.follow (pid " +
                       std::to_string(userTail.pid()) +
                       ", innermost com.example.follow, exe tail, user qmuser)"));
  // Ten ticks on, root's programs of the same names still run.
  EXPECT_FALSE(waitFor(20, [&] { return rootSleep.ended() || rootTail.ended(); })) << log();
  EXPECT_EQ(logCount("user root)"), 0u) << log();
}

// An account that starts copies of a listed app as fast as it can has every
// copy killed, tick after tick, and adds only a few lines to the log, which
// still tells how the daemon started.
TEST_F(AppKillAccountsTest, AnAccountsFloodOfCopiesAddsAFewLinesAMinute) {
  if (!inside) {
    return;
  }
  constexpr uid_t user = 1001;
  testing::addLocalUser("qmflood", user);
  const std::string blockedId = "org.example.QmFlood";
  const fs::path app = "/home/qmflood/Apps/Flood.app";
  testing::writeOwned(app / "Contents/Info.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>CFBundleIdentifier</key><string>" +
                          blockedId + "</string></dict></plist>\n",
                      user);
  const fs::path copy = app / "Contents/MacOS" / std::string(250, 'f');
  fs::create_directories(copy.parent_path());
  fs::copy_file("/bin/sleep", copy);
  ASSERT_EQ(testing::runCommand({"chown", "-R", "1001:1001", "/home/qmflood"}).exitStatus, 0);

  ASSERT_TRUE(startDaemonBlocking({blockedId})) << log();
  const auto linesAboutIt = [&] {
    std::istringstream in(log());
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
      lines += line.find(blockedId) != std::string::npos ? 1 : 0;
    }
    return lines;
  };
  const std::size_t before = linesAboutIt();

  // 600 copies at a time for 20 s: each round waits until all are gone, so
  // the loop ends in time only when every copy of every round was killed.
  constexpr int seconds = 20;
  AppProcess flood({"/bin/bash", "-c",
                    "end=$((SECONDS+" + std::to_string(seconds) +
                        ")); while [ $SECONDS -lt $end ]; do for i in $(seq 600); do '" +
                        copy.string() + "' 600 & done; wait; done"},
                   user, "/home/qmflood");
  EXPECT_TRUE(waitFor(seconds + 10, [&] { return flood.ended(); })) << log().substr(0, 20000);
  EXPECT_LE(linesAboutIt() - before,
            static_cast<std::size_t>(AppKillEnforcer::killLinesPerMinute) + 1)
      << log().substr(0, 20000);
  EXPECT_GE(linesAboutIt() - before, 1u);
  EXPECT_TRUE(logHas("QuillmarchDaemon starting"));
}

} // namespace
} // namespace qm
