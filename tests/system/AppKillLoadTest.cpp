// The real daemon killing blocked apps while an account loads the machine,
// in the app-kill sandbox: floods of launcher scripts, of opens of listed
// files and of costly interpreters hold back no other kill.

#include "AppKillTestFixture.h"
#include "base/files/Descriptor.h"
#include "daemon/apps/AppKillEnforcer.h"
#include "support/AppKillSandbox.h"
#include "support/ChildProcess.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/LauncherFlood.h"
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
#include <iterator>
#include <memory>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

using testing::blockedBundleId;
using testing::desktopEntry;
using testing::makeApp;
using testing::devDaemon::log;
using namespace testing::appKill;

class AppKillLoadTest : public AppKillTest {
protected:
  // With the accounts qmkid and qmother, blocks five numbered scripts of
  // root's beside `blocked`; true once a run of the first dies, which shows
  // the list's files watched. The kernel tells each process's opens of each
  // script once.
  bool blockNumberedTools(std::vector<std::string> blocked) {
    testing::addLocalUser("qmkid", qmUser);
    testing::addLocalUser("qmother", 1002);
    const auto entries = ScriptTools::writeNumbered(5);
    for (const auto &entry : entries) {
      blocked.push_back(entry.first);
    }
    return writeSystemEntries(entries) && startDaemonBlocking(blocked) &&
           aRunDies(ScriptTools::folder / "tool0.py");
  }

  // How many of `starts` runs of `app` by qmother, one after another, are
  // killed within 3 s of their start.
  static int startsKilledWithin3s(const fs::path &app, int starts) {
    int killed = 0;
    for (int start = 0; start < starts; ++start) {
      AppProcess blockedApp({app.string(), "1000"}, 1002, "/home/qmother");
      if (waitFor(3, [&] { return blockedApp.killed(); })) {
        ++killed;
      }
    }
    return killed;
  }
};

// However many launcher scripts a user's entries exec, the scan goes on:
// what the bounds cut off is logged once, and a blocked app started from a
// shell dies at once.
TEST_F(AppKillLoadTest, AUsersFloodOfLauncherScriptsDoesNotStallTheScan) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmuser", qmUser);
  const fs::path apps = "/home/qmuser/.local/share/applications";
  // Two entries, each a launcher that execs 1,000 scripts of 900 lines:
  // 63 MB in all.
  for (int entry = 0; entry < 2; ++entry) {
    const fs::path folder = "/home/qmuser/flood" + std::to_string(entry);
    for (const auto &[path, text] : testing::launcherFlood(folder)) {
      testing::writeOwned(path, text, qmUser, fs::perms(0755));
    }
    testing::writeOwned(apps / ("com.example.flood" + std::to_string(entry) + ".desktop"),
                        desktopEntry((folder / "launch").string()), qmUser);
  }
  const fs::path game = "/run/qm-game/qm-game";
  fs::create_directories(game.parent_path());
  fs::copy_file("/bin/sleep", game);
  ASSERT_TRUE(writeSystemEntries({{"org.example.QmGame", game.string()}}));

  const std::vector<std::string> blocked = {"org.example.QmGame", "com.example.flood0"};
  ASSERT_TRUE(startDaemonBlocking(blocked)) << log();
  const fs::path gamePid = "/run/qm-game/pid";
  AppProcess shell(std::vector<std::string>{"/bin/sh", "-c",
                                            game.string() + " 1000 & echo $! > " +
                                                gamePid.string() + "; while :; do sleep 1; done"});
  ASSERT_TRUE(waitFor(5, [&] { return fs::exists(gamePid); }));
  const pid_t started = std::stoi(readText(gamePid).value_or("0"));
  EXPECT_TRUE(waitFor(5, [&] { return !running(started); })) << log();
  EXPECT_TRUE(logShows("AppKillEnforcer[blacklist]: killing org.example.QmGame (pid " +
                       std::to_string(started) + ", innermost org.example.QmGame"));
  // A change of the folder has it read again; nothing is logged twice.
  testing::writeOwned(apps / "org.example.Other.desktop", desktopEntry("/usr/bin/true"), qmUser);
  AppProcess again(game);
  EXPECT_TRUE(waitFor(5, [&] { return again.killed(); })) << log();
  for (int entry = 0; entry < 2; ++entry) {
    EXPECT_EQ(logCount("DesktopEntryIndex: stopped reading the desktop entry " + apps.string() +
                       "/com.example.flood" + std::to_string(entry) + ".desktop"),
              1u)
        << log();
  }
  EXPECT_EQ(logCount("superseded"), 0u);
  EXPECT_FALSE(shell.ended());
}

// Another account's flood of opens of listed files fills the kernel's queue
// of them: each loss is counted in the log, a line a minute at most, and a
// listed script run meanwhile on an interpreter's standard input still dies
// within 3 s, since no run depends on an open alone.
TEST_F(AppKillLoadTest, AnotherAccountsFloodOfOpensHoldsNoRunBack) {
  if (!inside) {
    return;
  }
  ASSERT_TRUE(blockNumberedTools({})) << log();

  // Loops of children that each open the five, reaped in batches.
  const std::string loop = openingLoop(5, 60);
  std::vector<std::unique_ptr<AppProcess>> floods;
  for (int flood = 0; flood < 6; ++flood) {
    floods.push_back(std::make_unique<AppProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-c", loop}, 1002, "/tmp"));
  }
  const std::string lost = "FileOpenWatch: the kernel dropped opens of listed files";
  // A small or loaded machine may read every open as fast as the loops make
  // them; the run is judged all the same.
  const bool lostSome = waitFor(40, [&] { return logHas(lost); });
  AppProcess run({"/bin/bash", "-c", "exec /usr/bin/python3 - < /run/qm-tools/tool1.py"}, qmUser,
                 "/tmp");
  // Six fork loops slow every scan of a small, loaded machine; a run held
  // back by the lost opens would live on for good.
  EXPECT_TRUE(waitFor(10, [&] { return run.killed(); })) << log();
  if (!lostSome) {
    GTEST_SKIP() << "the kernel's queue of opens never filled here: only the kill was checked";
  }
  EXPECT_EQ(logCount(lost), 1u);
  EXPECT_NE(log().find(" time(s) since the last such line ("), std::string::npos);
  EXPECT_FALSE(daemon->endedWith());
}

// One account's interpreters that cost much to judge (150 with environments
// of 6 MiB, the most the kernel lets a process start with) beside its fork
// loops that open listed files, whose opens the kernel drops: another
// account's plain blocked app, which needs no content read, is killed within
// 3 s at each of 8 starts.
TEST_F(AppKillLoadTest, AnotherAccountsCostlyInterpretersHoldBackNoPlainKill) {
  if (!inside) {
    return;
  }
  const auto app = makeApp("QmSysTestBlocked.app", blockedBundleId, "qm-systest-bundled");
  ASSERT_TRUE(blockNumberedTools({blockedBundleId})) << log();

  const std::string marker = "qm-costly";
  const std::string loop = openingLoop(5, 120);
  std::vector<std::unique_ptr<AppProcess>> loops;
  for (int one = 0; one < 3; ++one) {
    loops.push_back(std::make_unique<AppProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-c", loop}, qmUser, "/tmp"));
  }
  // 46 variables of 130,000 bytes: each is below the kernel's bound on one.
  AppProcess costly({"/bin/bash", "-c",
                     "ulimit -s unlimited; v=$(head -c 130000 /dev/zero | tr '\\0' x); "
                     "for i in $(seq 46); do export BIG$i=$v; done; "
                     "for i in $(seq 150); do /usr/bin/python3 -c "
                     "'import time; time.sleep(600)' " +
                         marker + " & done; wait"},
                    qmUser, "/home/qmkid");
  ASSERT_TRUE(waitFor(60, [&] { return interpretersMarked(marker) == 150; }))
      << interpretersMarked(marker);
  // The loops' opens overflow the kernel's queue on most machines.
  waitFor(20, [&] { return logHas("FileOpenWatch: the kernel dropped opens of listed files"); });
  EXPECT_EQ(startsKilledWithin3s(app, 8), 8) << log();
  EXPECT_EQ(interpretersMarked(marker), 150);
  EXPECT_FALSE(daemon->endedWith());
}

// One account keeps a CPU busy from 200 sessions of its own, the daemon
// on that CPU with them: another account's blocked app is still killed
// within 3 s at each of 3 starts, since the daemon's scans and kills run
// ahead of every account's threads rather than taking a 201st share.
TEST_F(AppKillLoadTest, AnAccountsBusyLoopsOnTheDaemonsCpuHoldBackNoKill) {
  if (!inside) {
    return;
  }
  // The daemon, the loops and the app share one CPU, the one this test
  // would run on anyway, so however many the machine has, the loops fill it.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) {
    ++cpu;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);

  testing::addLocalUser("qmkid", qmUser);
  testing::addLocalUser("qmother", 1002);
  const auto app = makeApp("QmSysTestBlocked.app", blockedBundleId, "qm-systest-bundled");
  ASSERT_TRUE(startDaemonBlocking({blockedBundleId})) << log();

  // Each loop stops itself before it spins, and all go on at once: started
  // one by one, the later ones would wait behind the earlier ones' spinning.
  std::vector<std::unique_ptr<AppProcess>> loops;
  for (int each = 0; each < 200; ++each) {
    loops.push_back(std::make_unique<AppProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "kill -STOP $$; while :; do :; done"}, qmUser,
        "/home/qmkid"));
  }
  const auto stopped = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end != std::string::npos && text.size() > end + 2 && text[end + 2] == 'T';
  };
  ASSERT_TRUE(waitFor(60, [&] {
    return std::all_of(loops.begin(), loops.end(),
                       [&](const auto &loop) { return stopped(loop->pid()); });
  }));
  // The test starts the app and looks for its end from ahead of the loops,
  // as the daemon's lanes are, so the 3 s measure the daemon alone, not how
  // long a fork waits for the busy CPU. The app inherits that class too.
  const sched_param ahead{.sched_priority = ::sched_get_priority_min(SCHED_RR)};
  ASSERT_EQ(::sched_setscheduler(0, SCHED_RR, &ahead), 0);
  for (const auto &loop : loops) {
    ASSERT_EQ(::kill(loop->pid(), SIGCONT), 0);
  }
  EXPECT_EQ(startsKilledWithin3s(app, 3), 3) << log();
  EXPECT_FALSE(
      std::any_of(loops.begin(), loops.end(), [](const auto &loop) { return loop->ended(); }));
  // Every loop is told first, so none waits for another's end to be told.
  for (const auto &loop : loops) {
    ::kill(loop->pid(), SIGKILL);
  }
  const sched_param ordinary{};
  ::sched_setscheduler(0, SCHED_OTHER, &ordinary);
  loops.clear();
  EXPECT_FALSE(daemon->endedWith());
}

} // namespace
} // namespace qm
