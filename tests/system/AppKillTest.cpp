// The real daemon killing the processes of apps the fake backend blocks, in
// the app-kill sandbox.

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

namespace fs = std::filesystem;
using testing::AppProcess;
using testing::blockedBundleId;
using testing::ChildProcess;
using testing::desktopEntry;
using testing::makeApp;
using testing::readText;
using testing::waitFor;
using testing::writeSystemEntries;
using testing::devDaemon::log;
using testing::devDaemon::logCount;
using testing::devDaemon::logHas;
using testing::devDaemon::logShows;
using testing::hiddenRun::handed;
using testing::hiddenRun::loader;
using testing::hiddenRun::overlayOf;

constexpr uid_t qmUser = 1001;
const std::string blockedExe = "qm-systest-blocked-exe";
const std::string trackedBundleId = "com.example.qmsystest.tracked";

// Running, not a zombie waiting for its parent.
bool running(pid_t pid) {
  const auto stat = readText("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return false;
  }
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// Root's two script apps in /run/qm-tools: org.example.PyTool runs tool.py,
// which sleeps, and org.example.ShTool runs tool.sh, which may wait on the
// FIFO there that anyone may open.
struct ScriptTools {
  static inline const fs::path folder = "/run/qm-tools";

  // Writes them, tool.sh holding `shell`; false when the FIFO could not be
  // made.
  static bool write(const std::string &shell) {
    testing::writeOwned(folder / "tool.py", "import time\ntime.sleep(600)\n", 0);
    testing::writeOwned(folder / "tool.sh", shell, 0);
    if (::mkfifo((folder / "wait").c_str(), 0666) != 0) {
      return false;
    }
    fs::permissions(folder / "wait", fs::perms(0666));
    return true;
  }

  // Their desktop entries, for writeSystemEntries.
  static std::vector<std::pair<std::string, std::string>> entries() {
    return {{"org.example.PyTool", "python3 " + (folder / "tool.py").string()},
            {"org.example.ShTool", "bash " + (folder / "tool.sh").string()}};
  }
};

// Every frame here also meters an app of its own, which no kill may touch.
class AppKillTest : public testing::AppKillSandbox {
protected:
  bool startDaemonBlocking(const std::vector<std::string> &blocked,
                           const std::string &program = QM_DAEMON_PATH) {
    return startDaemonWith({.blocked = blocked, .metered = {trackedBundleId}}, program);
  }
};

TEST_F(AppKillTest, KillsListedAppsWithinTwoTicksAndSparesTheRest) {
  if (!inside) {
    return;
  }
  const auto bundled = makeApp("QmSysTestBlocked.app", blockedBundleId, "qm-systest-bundled");
  const auto tracked = makeApp("QmSysTestTracked.app", trackedBundleId, "qm-systest-tracked");
  const auto plain = testing::makeNamedProgram(blockedExe);
  const std::vector<std::string> blocked = {blockedBundleId, blockedExe};
  // The tracked app runs in a metered session without a budget end.
  backend->on("POST", "/tasks/auto-track/",
              fakes::FakeReply::json({{"session_id", "kill-test-session"}}));

  AppProcess bundledApp(bundled);
  AppProcess plainApp(plain);
  AppProcess trackedApp(tracked);
  ASSERT_TRUE(startDaemonBlocking(blocked)) << log();
  // Two ticks of 2 s, and a little for the scan itself.
  EXPECT_TRUE(waitFor(4.5, [&] { return bundledApp.killed() && plainApp.killed(); })) << log();
  EXPECT_TRUE(logShows("AppKillEnforcer[blacklist]: killing " + blockedBundleId + " (pid " +
                       std::to_string(bundledApp.pid()) + ", innermost " + blockedBundleId +
                       ", exe qm-systest-bundled, user root)"));
  EXPECT_TRUE(logShows("AppKillEnforcer[blacklist]: killing " + blockedExe + " (pid " +
                       std::to_string(plainApp.pid()) + ", innermost " + blockedExe + ", exe " +
                       blockedExe + ", user root)"));
  EXPECT_FALSE(trackedApp.ended());

  // The backend lifts the block; the next daemon's start-up poll takes it.
  ASSERT_TRUE(startDaemonBlocking({})) << log();
  AppProcess bundledAgain(bundled);
  AppProcess plainAgain(plain);
  EXPECT_FALSE(waitFor(5, [&] { return bundledAgain.ended() || plainAgain.ended(); })) << log();
  EXPECT_FALSE(trackedApp.ended());
}

TEST_F(AppKillTest, OwnProgramsListedByNameUnitOrIdLiveWhileALookAlikeIsKilledEveryTick) {
  if (!inside) {
    return;
  }
  const auto started = testing::runCommand(
      {QM_STAND_IN_SCRIPT, "--", QM_STAND_IN_SERVERS, "--tcp", "198.51.100.10:80"});
  ASSERT_EQ(started.exitStatus, 0) << started.output;
  // This system's programs at their install paths, root-owned.
  const fs::path libexec = "/usr/libexec/quillmarch";
  ASSERT_TRUE(testing::installOnFreshFolder(QM_SIEVELARK_PATH, libexec / "sievelark"));
  fs::copy_file(QM_DAEMON_PATH, libexec / "quillmarch-daemon");
  fs::permissions(libexec / "quillmarch-daemon", fs::perms(0755));
  ASSERT_TRUE(testing::installAppStandIn());
  // The app stand-in sleeps, with content of its own: a look-alike is not a
  // copy of it.
  const fs::path app = fs::path(testing::kAppStandInBundle) / "Contents/MacOS/quillmarch-app";
  testing::writeProgram(app, "qm app stand-in");
  // A user's own program of the filter's name, in a folder anyone can write.
  fs::create_directories("/run/qm-user-bin");
  fs::permissions("/run/qm-user-bin", fs::perms(0777));
  const fs::path lookAlike = "/run/qm-user-bin/sievelark";
  fs::copy_file("/bin/sleep", lookAlike);

  const std::vector<std::string> blocked = {"sievelark",
                                            "quillmarch-daemon",
                                            "quillmarch-app",
                                            "com.corvanta.QuillmarchMac.Sievelark.service",
                                            "com.corvanta.QuillmarchMac.Sievelark",
                                            "com.corvanta.QuillmarchMac",
                                            "com.corvanta.QuillmarchMac.dev"};
  // Each in a session of its own, as their units start them: none shares the
  // daemon's process group.
  ChildProcess filter({"/usr/bin/setsid", (libexec / "sievelark").string()}, {},
                      "/run/sievelark.log");
  AppProcess appProcess(app);
  ASSERT_TRUE(startDaemonBlocking(blocked, (libexec / "quillmarch-daemon").string())) << log();

  // One look-alike per tick: each is killed on the tick after it starts.
  for (int tick = 0; tick < 10; ++tick) {
    AppProcess user(lookAlike);
    ASSERT_TRUE(waitFor(4.5, [&] { return user.killed(); })) << "tick " << tick << "\n" << log();
    EXPECT_TRUE(logShows("AppKillEnforcer[blacklist]: killing sievelark (pid " +
                         std::to_string(user.pid()) +
                         ", innermost sievelark, exe sievelark, user root)"));
  }
  EXPECT_TRUE(running(filter.pid())) << readText("/run/sievelark.log").value_or("") << log();
  EXPECT_TRUE(running(appProcess.pid()));
  EXPECT_FALSE(daemon->endedWith());
  EXPECT_EQ(logCount("AppKillEnforcer[blacklist]: killing sievelark"), 10u);
  EXPECT_EQ(logCount("]: killing com.corvanta"), 0u) << log();
  // Each refusal once, not once per tick.
  EXPECT_EQ(logCount("AppKillEnforcer[blacklist]: never killing sievelark (pid " +
                     std::to_string(filter.pid()) + ", exe " + (libexec / "sievelark").string() +
                     ")"),
            1u)
      << log();
  EXPECT_EQ(logCount("AppKillEnforcer[blacklist]: never killing com.corvanta.QuillmarchMac.dev"),
            1u);
  // The filter still judges flows to the stand-in internet.
  EXPECT_EQ(testing::runCommand(
                {"bash", "-c", "exec 3<>/dev/tcp/198.51.100.10/80 && echo hi >&3 && head -c 5 <&3"})
                .output,
            "hello");
}

TEST_F(AppKillTest, AnAppNamedByItsDesktopEntryIsKilledByItsProgramsCopiesAndLauncher) {
  if (!inside) {
    return;
  }
  // Folders of the sandbox's own: a user's home and the app's install
  // folder.
  ASSERT_EQ(::mount("qm-home", "/home", "tmpfs", 0, "mode=0755"), 0);
  fs::create_directories("/home/qmuser");
  const fs::path folder = "/run/qm-game";
  // The app's program: sleep made unique by a trailer of its own.
  const fs::path game = folder / "bin/qm-game";
  testing::writeProgram(game, "qm-game build 1");
  // The launcher waits for a go-ahead file when asked to, then hands over.
  const fs::path launcher = folder / "qm-game-launcher";
  std::ofstream(launcher) << "#!/bin/sh\n"
                             "if [ \"$1\" = wait ]; then\n"
                             "  shift\n"
                             "  while [ ! -e /run/qm-game/go ]; do sleep 0.2; done\n"
                             "fi\n"
                             "exec /run/qm-game/bin/qm-game \"$@\"\n";
  fs::permissions(launcher, fs::perms(0755));
  ASSERT_TRUE(writeSystemEntries({{"org.example.QmGame", launcher.string() + " %U"}}));
  // The user's own copy: a person without root can make no other.
  const fs::path copy = "/home/qmuser/notes-viewer";
  fs::copy_file(game, copy);
  ASSERT_EQ(::chown(copy.c_str(), 1000, 1000), 0);
  const fs::path unrelated = folder / "bin/qm-other";
  fs::copy_file("/bin/sleep", unrelated);

  const std::vector<std::string> blocked = {"org.example.QmGame"};
  ASSERT_TRUE(startDaemonBlocking(blocked)) << log();

  // A shell that starts the program directly and stays.
  const fs::path directPid = folder / "direct.pid";
  AppProcess shell(
      {"/bin/sh", "-c",
       game.string() + " 1000 & echo $! > " + directPid.string() + "; while :; do sleep 1; done"});
  AppProcess renamed(copy);
  AppProcess script({launcher.string(), "wait", "1000"});
  AppProcess other(unrelated);
  ASSERT_TRUE(waitFor(5, [&] { return fs::exists(directPid); }));
  const pid_t direct = std::stoi(readText(directPid).value_or("0"));
  // Two ticks of 2 s, and a little for the scan itself.
  EXPECT_TRUE(waitFor(4.5, [&] { return !running(direct) && renamed.killed() && script.killed(); }))
      << log();
  EXPECT_TRUE(logShows("AppKillEnforcer[blacklist]: killing org.example.QmGame (pid " +
                       std::to_string(direct) +
                       ", innermost org.example.QmGame, exe qm-game, user root)"));
  EXPECT_TRUE(logShows("AppKillEnforcer[blacklist]: killing org.example.QmGame (pid " +
                       std::to_string(renamed.pid()) +
                       ", innermost org.example.QmGame, exe notes-viewer, user root)"));
  EXPECT_TRUE(logShows("AppKillEnforcer[blacklist]: killing org.example.QmGame (pid " +
                       std::to_string(script.pid()) +
                       ", innermost org.example.QmGame, exe dash, user root)") ||
              logHas("AppKillEnforcer[blacklist]: killing org.example.QmGame (pid " +
                     std::to_string(script.pid()) +
                     ", innermost org.example.QmGame, exe bash, user root)"));
  EXPECT_FALSE(other.ended());
  EXPECT_FALSE(shell.ended());
}

// What an ordinary user can do to hide a copy of a blocked program, each
// killed within 3 s: the running file is judged, not its path or its name.
TEST_F(AppKillTest, AUsersHiddenOrRenamedCopiesOfABlockedProgramAreKilled) {
  if (!inside) {
    return;
  }
  const fs::path home = "/home/qmkid";
  testing::addLocalUser("qmkid", qmUser);
  // The blocked app: an administrator's install, named by a system entry.
  const fs::path game = "/run/qm-game/bin/qm-game";
  testing::writeProgram(game, "qm-game build 2");
  ASSERT_TRUE(writeSystemEntries({{"org.example.QmGame", game.string() + " %U"}}));
  // The user's copies, under names of their own: one their own desktop entry
  // lists, one inside an app folder they made, one they keep changing the
  // mode of; and a program of their own that no list names.
  const fs::path notesApp = home / "Apps/Notes.app";
  fs::create_directories(home / ".local/share/applications");
  fs::create_directories(notesApp / "Contents/MacOS");
  std::ofstream(notesApp / "Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      << "<key>CFBundleIdentifier</key><string>com.example.notes</string></dict></plist>\n";
  std::ofstream(home / ".local/share/applications/com.example.viewer.desktop")
      << testing::desktopEntry((home / "viewer").string(), "Viewer");
  for (const fs::path &copy :
       {home / "copy", home / "viewer", notesApp / "Contents/MacOS/notes", home / "busy"}) {
    fs::copy_file(game, copy);
  }
  fs::copy_file("/bin/sleep", home / "other");
  fs::copy_file("/lib64/ld-linux-x86-64.so.2", home / "ld");
  ASSERT_EQ(testing::runCommand({"chown", "-R", "1001:1001", home.string()}).exitStatus, 0);

  const std::vector<std::string> blocked = {"org.example.QmGame"};
  ASSERT_TRUE(startDaemonBlocking(blocked)) << log();
  AppProcess innocent({(home / "other").string(), "600"}, qmUser, home.string());
  AppProcess chmodLoop({"/usr/bin/python3", "-c",
                        "import os\nwhile True:\n  os.chmod('/home/qmkid/busy', 0o700)\n"
                        "  os.chmod('/home/qmkid/busy', 0o755)\n"},
                       qmUser, home.string());

  const std::string copy = (home / "copy").string();
  const std::pair<const char *, std::vector<std::string>> escapes[] = {
      {"a copy mounted over a system program in the user's namespace",
       {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
        "mount --bind " + copy + " /usr/bin/sleep && exec /usr/bin/sleep 600"}},
      {"the program mounted over a system program in the user's namespace",
       {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
        "mount --bind " + game.string() + " /usr/bin/sleep && exec /usr/bin/sleep 600"}},
      {"a copy on a tmpfs of the user's namespace",
       {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
        "mount -t tmpfs qm /mnt && cp " + copy + " /mnt/tool && exec /mnt/tool 600"}},
      {"a copy deeper than a path can be read",
       {"/usr/bin/python3", "-c",
        "import os, shutil\nfor _ in range(24):\n  os.mkdir('d' * 200)\n  os.chdir('d' * 200)\n"
        "shutil.copy('" +
            copy + "', 'app')\nos.execv('./app', ['./app', '600'])\n"}},
      {"a copy in a memfd",
       {"/usr/bin/python3", "-c",
        "import os\nfd = os.memfd_create('viewer')\nos.write(fd, open('" + copy +
            "', 'rb').read())\nos.execv('/proc/self/fd/%d' % fd, ['viewer', '600'])\n"}},
      {"the program through the loader", {loader, game.string(), "600"}},
      {"a copy through the loader, with options", {loader, "--argv0", "notes", copy, "600"}},
      {"a copy through a copy of the loader", {(home / "ld").string(), copy, "600"}},
      {"a copy its user's own desktop entry lists", {(home / "viewer").string(), "600"}},
      {"a copy in an app folder its user made",
       {(notesApp / "Contents/MacOS/notes").string(), "600"}},
      {"a copy whose mode keeps changing", {(home / "busy").string(), "600"}},
  };
  int escapesSeen = 0;
  for (const auto &[what, argv] : escapes) {
    AppProcess escape(argv, qmUser, home.string());
    EXPECT_TRUE(waitFor(3, [&] { return escape.killed(); })) << what << "\n" << log();
    // The account's lines about the app are a few a minute; later kills are counted.
    if (escapesSeen++ < AppKillEnforcer::killLinesPerMinute) {
      EXPECT_TRUE(logShows("AppKillEnforcer[blacklist]: killing org.example.QmGame (pid " +
                           std::to_string(escape.pid()) + ", innermost org.example.QmGame"))
          << what;
    }
  }
  EXPECT_FALSE(innocent.ended());
  EXPECT_FALSE(chmodLoop.ended());
  EXPECT_FALSE(daemon->endedWith());
}

// A user's own entries and launcher scripts name that user's processes of
// their programs, never root's.
TEST_F(AppKillTest, AUsersOwnEntriesLeaveRootsProgramsAlone) {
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

// A script app is its script whatever options its interpreter is given.
TEST_F(AppKillTest, InterpreterOptionsDoNotHideTheScript) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmuser", qmUser);
  const fs::path tools = ScriptTools::folder;
  // Each waits on a FIFO of its own opening, with no child process.
  ASSERT_TRUE(ScriptTools::write("while :; do read -r -t 600 _ <> /run/qm-tools/wait; done\n"));
  ASSERT_TRUE(writeSystemEntries(ScriptTools::entries()));

  const std::vector<std::string> blocked = {"org.example.PyTool", "org.example.ShTool"};
  ASSERT_TRUE(startDaemonBlocking(blocked)) << log();

  const std::string py = (tools / "tool.py").string();
  const std::string sh = (tools / "tool.sh").string();
  const std::vector<std::vector<std::string>> escapes = {
      {"/usr/bin/python3", "-X", "dev", py}, {"/usr/bin/python3", "-W", "ignore", py},
      {"/usr/bin/python3", "-Wignore", py},  {"/bin/bash", "-O", "extglob", sh},
      {"/bin/bash", "-o", "posix", sh},      {"/bin/bash", "-euo", "pipefail", sh},
  };
  for (const auto &argv : escapes) {
    AppProcess escape(argv, qmUser);
    EXPECT_TRUE(waitFor(3, [&] { return escape.killed(); })) << argv[1] << " " << argv[2] << "\n"
                                                             << log();
  }
}

// However many launcher scripts a user's entries exec, the scan goes on:
// what the bounds cut off is logged once, and a blocked app started from a
// shell dies at once.
TEST_F(AppKillTest, AUsersFloodOfLauncherScriptsDoesNotStallTheScan) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmuser", qmUser);
  const fs::path apps = "/home/qmuser/.local/share/applications";
  // Two entries, each a launcher that execs 1,000 scripts of 900 lines:
  // 63 MB in all.
  for (int entry = 0; entry < 2; ++entry) {
    const fs::path folder = "/home/qmuser/flood" + std::to_string(entry);
    std::string launcher = "#!/bin/sh\n";
    for (int script = 0; script < 1000; ++script) {
      std::string text = "#!/bin/sh\n";
      for (int line = 0; line < 900; ++line) {
        text += "exec " + folder.string() + "/f" + std::to_string(script) + "-" +
                std::to_string(line) + "\n";
      }
      const fs::path path = folder / ("s" + std::to_string(script));
      testing::writeOwned(path, text, qmUser, fs::perms(0755));
      launcher += "exec " + path.string() + "\n";
    }
    testing::writeOwned(folder / "launch", launcher, qmUser, fs::perms(0755));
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

// What a user runs however they reach it: through the loader (its operand a
// descriptor, or an interpreter of a script app), from an overlay of their
// own namespace, or as a script named by a descriptor or a folder. Each is
// killed within 3 s, while root's and another user's processes of the same
// system programs live.
TEST_F(AppKillTest, WhatAUserRunsIsJudgedHoweverTheLoaderOrAMountHidesIt) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  testing::addLocalUser("qmother", 1002);
  const fs::path home = "/home/qmkid";
  const fs::path macos = "/Applications/QmBlocked.app/Contents/MacOS";
  makeApp("QmBlocked.app", blockedBundleId, "qm-blocked");
  testing::writeProgram(macos / "qm-blocked", "qm-blocked build 3");
  // Installed where packages put programs, on the system's own mounts.
  const fs::path game = "/usr/local/lib/qm-game/qm-game";
  testing::writeProgram(game, "qm-game build 3");
  const fs::path tools = ScriptTools::folder;
  ASSERT_TRUE(ScriptTools::write("read -r -t 600 _ <> /run/qm-tools/wait\n"));
  auto entries = ScriptTools::entries();
  entries.emplace_back("org.example.QmGame", game.string());
  ASSERT_TRUE(writeSystemEntries(entries));
  // The user's folder app: its main script links to the script app.
  fs::create_directories(home / "pyapp");
  fs::create_symlink(tools / "tool.py", home / "pyapp/__main__.py");
  for (const char *folder : {"ov/u", "ov/w", "ov/m"}) {
    fs::create_directories(home / folder);
  }
  ASSERT_EQ(testing::runCommand({"chown", "-R", "1001:1001", home.string()}).exitStatus, 0);
  // Another user's scripts of their own, and their overlay folders.
  const fs::path other = "/home/qmother";
  // Scripts of their own: a copy of a script app would be that app.
  testing::writeOwned(other / "own.py", "import time\ntime.sleep(600)  # own\n", 1002);
  testing::writeOwned(other / "own.sh", "read -r -t 600 _ <> /run/qm-tools/wait # own\n", 1002);
  for (const char *folder : {"ov/u", "ov/w", "ov/m"}) {
    fs::create_directories(other / folder);
  }
  ASSERT_EQ(testing::runCommand({"chown", "-R", "1002:1002", other.string()}).exitStatus, 0);

  const std::vector<std::string> blocked = {blockedBundleId, "org.example.QmGame",
                                            "org.example.PyTool", "org.example.ShTool"};
  ASSERT_TRUE(startDaemonBlocking(blocked)) << log();

  const std::pair<const char *, std::vector<std::string>> escapes[] = {
      {"the app on an overlay of the user's namespace", overlayOf(macos, home, "qm-blocked 600")},
      {"the entry's program on an overlay of the user's namespace",
       overlayOf(game.parent_path(), home, "qm-game 600")},
      {"the loader handed the app as a descriptor",
       handed(loader + " /dev/fd/3 600", macos / "qm-blocked")},
      {"the loader handed the entry's program through its own fd folder",
       handed(loader + " /proc/self/fd/3 600", game)},
      {"the loader running the entry's program", {loader, game.string(), "600"}},
      {"the loader running the shell script app",
       {loader, "/bin/bash", (tools / "tool.sh").string()}},
      {"the loader running the python script app",
       {loader, "/usr/bin/python3", (tools / "tool.py").string()}},
      {"python handed the script as a descriptor",
       handed("/usr/bin/python3 /dev/fd/3", tools / "tool.py")},
      {"bash handed the script as a descriptor", handed("/bin/bash /dev/fd/3", tools / "tool.sh")},
      {"python handed the script through its own fd folder",
       handed("/usr/bin/python3 /proc/self/fd/3", tools / "tool.py")},
      {"python running a folder whose main script links to the script app",
       {"/usr/bin/python3", (home / "pyapp").string()}},
  };
  for (const auto &[what, argv] : escapes) {
    AppProcess escape(argv, qmUser, home.string());
    EXPECT_TRUE(waitFor(3, [&] { return escape.killed(); })) << what << "\n" << log();
  }

  // The same system programs, reached the same ways, for root and another
  // user: none runs a blocked program.
  // `folder` holds the scripts; the overlay's folders are on a tmpfs, where
  // an overlay can keep its changes.
  const auto bystanders = [&](const fs::path &folder, const fs::path &layers) {
    return std::vector<std::vector<std::string>>{
        {loader, "/usr/bin/sleep", "600"},
        {loader, "/bin/bash", (folder / "own.sh").string()},
        {loader, "/usr/bin/python3", (folder / "own.py").string()},
        handed("/usr/bin/python3 /dev/fd/3", folder / "own.py"),
        handed("/bin/bash /dev/fd/3", folder / "own.sh"),
        handed(loader + " /dev/fd/3 600", "/usr/bin/sleep"),
        overlayOf("/usr/bin", layers, "sleep 600"),
    };
  };
  const fs::path root = "/run/qm-root";
  testing::writeOwned(root / "own.py", "import time\ntime.sleep(600)\n", 0);
  testing::writeOwned(root / "own.sh", "read -r -t 600 _ <> /run/qm-tools/wait\n", 0);
  for (const char *folder : {"ov/u", "ov/w", "ov/m"}) {
    fs::create_directories(root / folder);
  }
  std::vector<std::unique_ptr<AppProcess>> living;
  for (const auto &argv : bystanders(root, root)) {
    living.push_back(std::make_unique<AppProcess>(argv));
  }
  for (const auto &argv : bystanders(other, other)) {
    living.push_back(std::make_unique<AppProcess>(argv, 1002, other.string()));
  }
  // Three ticks on, they all still run.
  EXPECT_FALSE(waitFor(6, [&] {
    return std::any_of(living.begin(), living.end(), [](auto &one) { return one->ended(); });
  })) << log();
  EXPECT_FALSE(daemon->endedWith());
}

// An account that starts copies of a listed app as fast as it can has every
// copy killed, tick after tick, and adds only a few lines to the log, which
// still tells how the daemon started.
TEST_F(AppKillTest, AnAccountsFloodOfCopiesAddsAFewLinesAMinute) {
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

// A listed script is its app however its process reaches it: named through
// the process's own /proc/self, descriptors, folder and root; fed on its
// standard input, imported, sourced, read at start; or through a link that
// leads elsewhere by the time the daemon looks. Each route is killed within
// 3 s, while root and another user run the same interpreters the same ways
// on scripts of their own.
TEST_F(AppKillTest, AScriptIsItsAppHoweverItsProcessReachesIt) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  testing::addLocalUser("qmother", 1002);
  const fs::path tools = ScriptTools::folder;
  ASSERT_TRUE(ScriptTools::write("read -r _ <> /run/qm-tools/wait\n"));
  ASSERT_TRUE(writeSystemEntries(ScriptTools::entries()));
  // Root's and the other user's scripts of their own, and a folder of
  // links for each.
  const fs::path root = "/run/qm-root";
  const fs::path other = "/home/qmother";
  for (const auto &[folder, owner] : {std::pair{root, 0}, std::pair{other, 1002}}) {
    testing::writeOwned(folder / "tool.py", "import time\ntime.sleep(600)  # own\n", owner);
    testing::writeOwned(folder / "tool.sh", "read -r _ <> /run/qm-tools/wait # own\n", owner);
  }
  for (const uid_t owner : {uid_t{0}, qmUser, uid_t{1002}}) {
    const fs::path links = "/run/qm-links-" + std::to_string(owner);
    testing::writeOwned(links / "harmless.py", "import time\ntime.sleep(600)  # harmless\n", owner);
    for (const char *layer : {"u", "w", "m"}) {
      fs::create_directories(links / layer);
      ASSERT_EQ(::chown((links / layer).c_str(), owner, owner), 0);
    }
    ASSERT_EQ(::chown(links.c_str(), owner, owner), 0);
  }

  const std::vector<std::string> blocked = {"org.example.PyTool", "org.example.ShTool"};
  ASSERT_TRUE(startDaemonBlocking(blocked)) << log();

  // Each route runs from the folder that holds the scripts, with that folder
  // open as descriptor 3 and $L a folder of the runner's own.
  const std::vector<std::string> routes = {
      "exec /usr/bin/python3 /proc/self/cwd/tool.py",
      "exec /bin/bash /proc/self/cwd/tool.sh",
      "exec /usr/bin/python3 /proc/self/fd/3/tool.py",
      "exec /bin/bash /dev/fd/3/tool.sh",
      "exec /usr/bin/python3 /proc/thread-self/cwd/tool.py",
      "exec /usr/bin/python3 /proc/self/cwd/../$(basename $PWD)/tool.py",
      "exec /bin/bash /proc/self/root/proc/self/cwd/tool.sh",
      "exec " + loader + " /usr/bin/python3 /proc/self/cwd/tool.py",
      "exec /usr/bin/env PYTHONPATH=. /usr/bin/python3 -m tool",
      "exec /usr/bin/python3 -m runpy tool",
      "exec /usr/bin/python3 -c \"import runpy; runpy.run_path('tool.py')\"",
      "exec /usr/bin/python3 - < tool.py",
      "exec /usr/bin/env PYTHONSTARTUP=tool.py /usr/bin/python3 -i",
      "exec /bin/bash < tool.sh",
      "exec /bin/sh -s < tool.sh",
      "exec /bin/bash -c '. ./tool.sh'",
      "exec /bin/bash -c 'source tool.sh'",
      "exec /usr/bin/env BASH_ENV=tool.sh /bin/bash -c :",
      "exec /bin/bash --rcfile tool.sh -i",
      // An overlay of the runner's own namespace over the scripts' folder,
      // and a mount that hides the script's path once it is open.
      "exec /usr/bin/unshare -Urm /bin/sh -c 'mount -t overlay o -o lowerdir=$PWD,upperdir=$L/u,"
      "workdir=$L/w $L/m && exec /usr/bin/python3 $L/m/tool.py'",
      "exec /usr/bin/unshare -Urm /bin/sh -c 'exec 4< tool.sh; mount --bind $L/harmless.py "
      "tool.sh; exec /bin/bash /dev/fd/4'",
      // The link leads elsewhere soon after the start.
      "ln -sf $PWD/tool.py $L/s.py; (sleep 0.3; ln -sf $L/harmless.py $L/s.py) & "
      "exec /usr/bin/python3 $L/s.py",
  };
  const auto from = [](const fs::path &folder, uid_t owner, const std::string &route) {
    return std::vector<std::string>{"/bin/bash", "-c",
                                    "cd " + folder.string() + " && export L=/run/qm-links-" +
                                        std::to_string(owner) + " && " + route + " 3<."};
  };
  // The kernel tells of opens from the first scan of the list on: the first
  // route's kill shows it has run.
  AppProcess first(from(tools, qmUser, routes.front()), qmUser);
  EXPECT_TRUE(waitFor(3, [&] { return first.killed(); })) << routes.front() << "\n" << log();
  // The rest all at once, so that every route is judged within the same few
  // ticks; root's and the other user's beside them.
  std::vector<std::unique_ptr<AppProcess>> living;
  for (const auto &route : routes) {
    living.push_back(std::make_unique<AppProcess>(from(root, 0, route)));
    living.push_back(std::make_unique<AppProcess>(from(other, 1002, route), 1002));
  }
  std::vector<std::unique_ptr<AppProcess>> escapes;
  for (std::size_t route = 1; route < routes.size(); ++route) {
    escapes.push_back(std::make_unique<AppProcess>(from(tools, qmUser, routes[route]), qmUser));
  }
  waitFor(3, [&] {
    return std::all_of(escapes.begin(), escapes.end(), [](auto &one) { return one->killed(); });
  });
  for (std::size_t route = 1; route < routes.size(); ++route) {
    EXPECT_TRUE(escapes[route - 1]->killed()) << routes[route] << "\n" << log();
  }
  // Three ticks on, the others all still run.
  EXPECT_FALSE(waitFor(3, [&] {
    return std::any_of(living.begin(), living.end(), [](auto &one) { return one->ended(); });
  })) << log();
  EXPECT_FALSE(daemon->endedWith());
}

// The interpreters whose environment holds `marker`, but `except`, that
// still run (python, bash, sh).
std::vector<pid_t> markedInterpreters(const std::string &marker, pid_t except) {
  std::vector<pid_t> found;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = std::stoi(name);
    const auto environ = readText(entry.path() / "environ");
    std::error_code error;
    const std::string exe = fs::read_symlink(entry.path() / "exe", error).filename().string();
    if (pid == except || !environ || error || !running(pid) ||
        !(exe.starts_with("python") || exe == "bash" || exe == "dash")) {
      continue;
    }
    std::istringstream variables(*environ);
    for (std::string variable; std::getline(variables, variable, '\0');) {
      if (variable == marker) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// A listed script runs wherever its interpreter is told to take it from:
// its standard input, whoever opened it (a wrapper that forks, or is gone,
// or a group of commands); a copy on its standard input, run as a module
// (from its working folder or PYTHONPATH), or as a startup file its
// environment or options name; a listed script saved anew by a rename or an
// edit in place. Each route's interpreters are killed within 3 s.
TEST_F(AppKillTest, AListedScriptOrItsCopyRunsHoweverTheInterpreterIsToldToTakeIt) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  const fs::path tools = ScriptTools::folder;
  const fs::path game = "/run/qm-game";
  const fs::path home = "/home/qmkid";
  const std::string py = "import time\ntime.sleep(600)\n";
  // No command of the shell's own takes its standard input away.
  const std::string sh = "while :; do sleep 600; done\n";
  ASSERT_TRUE(ScriptTools::write(sh));
  // The person's own folder of listed scripts, which they may save anew.
  testing::writeOwned(game / "game.py", "import time\ntime.sleep(600)  # game\n", qmUser);
  testing::writeOwned(game / "game.sh", "while :; do sleep 600; done # game\n", qmUser);
  ASSERT_EQ(::chown(game.c_str(), qmUser, qmUser), 0);
  testing::writeOwned(home / "g.py", py, qmUser);
  testing::writeOwned(home / "s.sh", sh, qmUser);
  // Python's site runs a usercustomize file at every start.
  const std::string python = fs::canonical("/usr/bin/python3").filename().string();
  testing::writeOwned(home / "base/lib" / python / "site-packages/usercustomize.py", py, qmUser);
  ASSERT_EQ(testing::runCommand({"chown", "-R", "1001:1001", home.string()}).exitStatus, 0);
  auto entries = ScriptTools::entries();
  entries.emplace_back("org.example.PyGame", "python3 " + (game / "game.py").string());
  entries.emplace_back("org.example.ShGame", "bash " + (game / "game.sh").string());
  ASSERT_TRUE(writeSystemEntries(entries));

  const std::vector<std::string> blocked = {"org.example.PyGame", "org.example.PyTool",
                                            "org.example.ShGame", "org.example.ShTool"};
  ASSERT_TRUE(startDaemonBlocking(blocked)) << log();
  AppProcess ready({"/usr/bin/python3", (tools / "tool.py").string()}, qmUser, home.string());
  ASSERT_TRUE(waitFor(5, [&] { return ready.killed(); })) << log();

  const std::vector<std::pair<const char *, std::string>> routes = {
      {"a wrapper that forks", "timeout 900 python3 - < /run/qm-tools/tool.py"},
      {"a shell under a wrapper that forks", "timeout 900 bash < /run/qm-tools/tool.sh"},
      {"a wrapper that is gone", "setsid -f python3 - < /run/qm-tools/tool.py; sleep 900"},
      // The group's shell only hands its standard input on: once the group
      // is done, it is no reader of the script.
      {"a group of commands", "bash -c '{ python3 -; } < /run/qm-tools/tool.py; sleep 900'"},
      {"a copy on standard input", "python3 - < ~/g.py"},
      {"a copy as a module of the working folder", "cd ~ && python3 -m g"},
      {"a copy as a module of PYTHONPATH", "cd / && PYTHONPATH=/nowhere:$HOME python3 -m g"},
      {"a copy run by runpy", "cd ~ && python3 -m runpy g"},
      {"a copy as Python's startup file", "PYTHONSTARTUP=~/g.py python3 -i < /dev/null"},
      {"a copy as usercustomize", "PYTHONUSERBASE=~/base python3 -c pass"},
      {"a copy on a shell's standard input", "bash < ~/s.sh"},
      {"a copy through a link that leads elsewhere soon after the start",
       "ln -sf ~/s.sh ~/l.sh; (sleep 0.3; ln -sf ~/g.py ~/l.sh) & bash ~/l.sh"},
      {"a copy as BASH_ENV", "BASH_ENV=~/s.sh bash -c :"},
      {"a copy as bash's rcfile", "bash --rcfile ~/s.sh -i < /dev/null 2>/dev/null"},
      {"a copy as ENV", "ENV=~/s.sh sh -i < /dev/null 2>/dev/null"},
      {"a listed script saved by a rename",
       "cd /run/qm-game && cp game.py n && mv n game.py && python3 - < game.py"},
      {"a listed script edited in place",
       "cd /run/qm-game && sed -i 's/x/x/' game.sh && bash < game.sh"},
  };
  // Each route is run by a shell of its own that forks every command.
  struct Started {
    std::unique_ptr<AppProcess> process;
    bool seen = false;
  };
  std::vector<Started> started;
  for (std::size_t route = 0; route < routes.size(); ++route) {
    started.push_back({std::make_unique<AppProcess>(
        std::vector<std::string>{"/bin/bash", "-c",
                                 "export QM_ROUTE=" + std::to_string(route) + "; " +
                                     routes[route].second + "; exit"},
        qmUser, home.string())});
  }
  const auto alive = [&](std::size_t route) {
    return markedInterpreters("QM_ROUTE=" + std::to_string(route), started[route].process->pid());
  };
  waitFor(3, [&] {
    bool all = true;
    for (std::size_t route = 0; route < routes.size(); ++route) {
      const bool living = !alive(route).empty();
      started[route].seen = started[route].seen || living;
      all = all && started[route].seen && !living;
    }
    return all;
  });
  for (std::size_t route = 0; route < routes.size(); ++route) {
    EXPECT_TRUE(started[route].seen) << routes[route].first << ": never ran";
    EXPECT_TRUE(alive(route).empty()) << routes[route].first << ": " << routes[route].second << "\n"
                                      << log();
  }
  EXPECT_FALSE(daemon->endedWith());
}

// Another account's flood of opens of listed files fills the kernel's queue
// of them: each loss is counted in the log, a line a minute at most, and a
// listed script run meanwhile on an interpreter's standard input still dies
// within 3 s, since no run depends on an open alone.
TEST_F(AppKillTest, AnotherAccountsFloodOfOpensHoldsNoRunBack) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  testing::addLocalUser("qmother", 1002);
  const fs::path tools = ScriptTools::folder;
  // Five listed scripts: the kernel tells each process's opens of each once.
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::string> blocked;
  for (int tool = 0; tool < 5; ++tool) {
    const fs::path script = tools / ("tool" + std::to_string(tool) + ".py");
    testing::writeOwned(script, "import time\ntime.sleep(600)  # " + std::to_string(tool) + "\n",
                        0);
    entries.emplace_back("org.example.PyTool" + std::to_string(tool), "python3 " + script.string());
    blocked.push_back(entries.back().first);
  }
  ASSERT_TRUE(writeSystemEntries(entries));
  ASSERT_TRUE(startDaemonBlocking(blocked)) << log();
  AppProcess ready({"/usr/bin/python3", (tools / "tool0.py").string()}, qmUser, "/tmp");
  ASSERT_TRUE(waitFor(5, [&] { return ready.killed(); })) << log();

  // Loops of children that each open the five, reaped in batches.
  const std::string loop =
      "import os, time\n"
      "end = time.time() + 60\n"
      "while time.time() < end:\n"
      "    for _ in range(64):\n"
      "        if os.fork() == 0:\n"
      "            for t in range(5): os.close(os.open('/run/qm-tools/tool%d.py' % t, 0))\n"
      "            os._exit(0)\n"
      "    for _ in range(64): os.wait()\n";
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

// The interpreters still running whose arguments end in `marker`.
int interpretersMarked(const std::string &marker) {
  int found = 0;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const auto cmdline = readText(entry.path() / "cmdline");
    if (cmdline && cmdline->ends_with(marker + '\0') &&
        running(std::stoi(entry.path().filename().string()))) {
      ++found;
    }
  }
  return found;
}

// One account's interpreters that cost much to judge (150 with environments
// of 6 MiB, the most the kernel lets a process start with) beside its fork
// loops that open listed files, whose opens the kernel drops: another
// account's plain blocked app, which needs no content read, is killed within
// 3 s at each of 8 starts.
TEST_F(AppKillTest, AnotherAccountsCostlyInterpretersHoldBackNoPlainKill) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  testing::addLocalUser("qmother", 1002);
  const fs::path tools = ScriptTools::folder;
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::string> blocked = {blockedBundleId};
  for (int tool = 0; tool < 5; ++tool) {
    const fs::path script = tools / ("tool" + std::to_string(tool) + ".py");
    testing::writeOwned(script, "import time\ntime.sleep(600)  # " + std::to_string(tool) + "\n",
                        0);
    entries.emplace_back("org.example.PyTool" + std::to_string(tool), "python3 " + script.string());
    blocked.push_back(entries.back().first);
  }
  ASSERT_TRUE(writeSystemEntries(entries));
  const auto app = makeApp("QmSysTestBlocked.app", blockedBundleId, "qm-systest-bundled");
  ASSERT_TRUE(startDaemonBlocking(blocked)) << log();
  AppProcess ready({"/usr/bin/python3", (tools / "tool0.py").string()}, qmUser, "/tmp");
  ASSERT_TRUE(waitFor(5, [&] { return ready.killed(); })) << log();

  const std::string marker = "qm-costly";
  const std::string loop = "import os, time\n"
                           "end = time.time() + 120\n"
                           "while time.time() < end:\n"
                           "    for _ in range(64):\n"
                           "        if os.fork() == 0:\n"
                           "            for t in range(5):\n"
                           "                os.close(os.open('/run/qm-tools/tool%d.py' % t, 0))\n"
                           "            os._exit(0)\n"
                           "    for _ in range(64): os.wait()\n";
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
  int killedInTime = 0;
  for (int start = 0; start < 8; ++start) {
    AppProcess blockedApp({app.string(), "1000"}, 1002, "/home/qmother");
    if (waitFor(3, [&] { return blockedApp.killed(); })) {
      ++killedInTime;
    }
  }
  EXPECT_EQ(killedInTime, 8) << log();
  EXPECT_EQ(interpretersMarked(marker), 150);
  EXPECT_FALSE(daemon->endedWith());
}

// A file read is no run of it: root's interpreters that read a listed script
// (a backup, a byte-compiler, a checksum tool) live, while the same read by
// an ordinary account's interpreter, which only the open shows, is killed.
TEST_F(AppKillTest, RootsInterpretersThatOnlyReadAListedScriptLive) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  const fs::path tools = ScriptTools::folder;
  ASSERT_TRUE(ScriptTools::write("read -r _ <> /run/qm-tools/wait\n"));
  ASSERT_TRUE(writeSystemEntries(ScriptTools::entries()));
  const std::vector<std::string> blocked = {"org.example.PyTool", "org.example.ShTool"};
  ASSERT_TRUE(startDaemonBlocking(blocked)) << log();

  const std::vector<std::vector<std::string>> readers = {
      {"/usr/bin/python3", "-c",
       "open('/run/qm-tools/tool.py').read(); import time; time.sleep(600)"},
      {"/usr/bin/python3", "-c",
       "import py_compile; py_compile.compile('/run/qm-tools/tool.py', cfile='/tmp/t.pyc'); "
       "import time; time.sleep(600)"},
      {"/bin/bash", "-c", "read -r _ < /run/qm-tools/tool.sh; read -r _ <> /run/qm-tools/wait"},
      {"/usr/bin/perl", "-e", "open(F, '<', '/run/qm-tools/tool.sh'); my @l = <F>; sleep 600"},
  };
  // The list's files are watched from its first scan, which the run of a
  // listed script shows; then an ordinary account's reader dies.
  AppProcess run({"/usr/bin/python3", (tools / "tool.py").string()}, qmUser, "/tmp");
  ASSERT_TRUE(waitFor(5, [&] { return run.killed(); })) << log();
  AppProcess usersReader(readers.front(), qmUser, "/tmp");
  ASSERT_TRUE(waitFor(5, [&] { return usersReader.killed(); })) << log();
  std::vector<std::unique_ptr<AppProcess>> roots;
  for (const auto &argv : readers) {
    roots.push_back(std::make_unique<AppProcess>(argv));
  }
  // Three ticks on, root's readers all still run.
  EXPECT_FALSE(waitFor(6, [&] {
    return std::any_of(roots.begin(), roots.end(), [](auto &one) { return one->ended(); });
  })) << log();
  EXPECT_FALSE(daemon->endedWith());
}

// A read another party causes is no run of what it reads: another account's
// servers of a listed script's folder, and of a shared folder where the user
// planted a link to it, live while the user fetches the script; so do the
// user's own tool and text that read a listed script on standard input as
// data, and nobody's reader. Text that runs the listed script it reads
// still dies within 3 s.
TEST_F(AppKillTest, AReadAnotherPartyCausesKillsNoReader) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  testing::addLocalUser("qmother", 1002);
  const fs::path tools = ScriptTools::folder;
  ASSERT_TRUE(ScriptTools::write("read -r _ <> /run/qm-tools/wait\n"));
  ASSERT_TRUE(writeSystemEntries(ScriptTools::entries()));
  const std::string listed = (tools / "tool.py").string();
  const fs::path shared = "/run/qm-shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  const fs::path fetched = "/run/qm-fetched";
  fs::create_directories(fetched);
  ASSERT_EQ(::chown(fetched.c_str(), qmUser, qmUser), 0);
  const std::string home = "/home/qmkid";
  testing::writeOwned(home + "/reader.py", "import sys, time\nsys.stdin.read()\ntime.sleep(600)\n",
                      qmUser);
  ASSERT_TRUE(startDaemonBlocking({"org.example.PyTool", "org.example.ShTool"})) << log();
  AppProcess run({"/usr/bin/python3", listed}, qmUser, "/tmp");
  ASSERT_TRUE(waitFor(5, [&] { return run.killed(); })) << log();

  std::vector<std::unique_ptr<AppProcess>> living;
  for (const auto &[folder, port] :
       {std::pair{tools.string(), "8081"}, {shared.string(), "8082"}}) {
    living.push_back(std::make_unique<AppProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                 "-d", folder, port},
        1002, "/home/qmother"));
  }
  AppProcess link({"/bin/ln", "-s", listed, (shared / "x.py").string()}, qmUser, home);
  ASSERT_TRUE(waitFor(5, [&] { return link.ended(); }));
  AppProcess fetch({"/bin/bash", "-c",
                    "for _ in $(seq 100); do curl -sf -o /run/qm-fetched/a "
                    "http://127.0.0.1:8081/tool.py && curl -sf -o /run/qm-fetched/b "
                    "http://127.0.0.1:8082/x.py && exit 0; sleep 0.1; done; exit 1"},
                   qmUser, home);
  ASSERT_TRUE(waitFor(20, [&] { return fetch.ended(); }));
  const auto script = readText(listed);
  ASSERT_TRUE(script);
  EXPECT_EQ(readText(fetched / "a"), script);
  EXPECT_EQ(readText(fetched / "b"), script);

  const std::string sleeps = "import sys, time; sys.stdin.read(); time.sleep(600)";
  living.push_back(std::make_unique<AppProcess>(
      std::vector<std::string>{"/bin/bash", "-c",
                               "exec /usr/bin/python3 " + home + "/reader.py < " + listed},
      qmUser, home));
  living.push_back(std::make_unique<AppProcess>(
      std::vector<std::string>{"/bin/bash", "-c",
                               "exec /usr/bin/python3 -c '" + sleeps + "' < " + listed},
      qmUser, home));
  living.push_back(std::make_unique<AppProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-c",
                               "open('" + listed + "').read(); import time; time.sleep(600)"},
      65534, "/"));
  AppProcess runsIt({"/usr/bin/python3", "-c", "exec(open('" + listed + "').read())"}, qmUser,
                    home);
  EXPECT_TRUE(waitFor(3, [&] { return runsIt.killed(); })) << log();
  // Three ticks on, every reader still runs.
  waitFor(6, [&] {
    return std::any_of(living.begin(), living.end(), [](auto &one) { return one->ended(); });
  });
  const char *readers[] = {"the server of the script's folder", "the server of the shared folder",
                           "the tool reading standard input", "the text reading standard input",
                           "nobody's reader"};
  for (std::size_t one = 0; one < living.size(); ++one) {
    EXPECT_FALSE(living[one]->ended()) << readers[one] << "\n" << log();
  }
  EXPECT_FALSE(daemon->endedWith());
}

// The age of a process of this namespace by its start time; nullopt once gone.
std::optional<double> ageOf(pid_t pid) {
  const auto stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const auto uptime = readText("/proc/uptime");
  const auto close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos || !uptime) {
    return std::nullopt;
  }
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  // The start time is field 22; fields from the state (3) on follow the name.
  for (int at = 3; at <= 22 && fields >> field; ++at) {
  }
  return std::stod(*uptime) - std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process that has run a while and then replaces its program with a blocked
// one: told by the kernel, it is killed within two ticks; where no event can
// tell (a static copy run from a tmpfs of the user's own namespace, or from
// a memory file), the scans' turns and their slow sweep still kill it.
TEST_F(AppKillTest, ASettledProcessThatRunsABlockedProgramIsKilledToldOrNot) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  const fs::path home = "/home/qmkid";
  const fs::path program = makeApp("QmBlocked.app", blockedBundleId, "qm-blocked");
  testing::writeProgram(program, "qm-blocked 4", QM_STATIC_SLEEPER_PATH);
  // Blocked by its name only, so that no file of it is watched.
  const std::string named = home.string() + "/bin/" + blockedExe;
  const fs::path gate = "/run/qm-settle";
  fs::create_directories(gate);
  fs::permissions(gate, fs::perms(0777));
  const auto fifo = [&](const std::string &name) {
    const fs::path path = gate / name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
    fs::permissions(path, fs::perms(0666));
    return path.string();
  };
  fs::create_directories(home / "bin");
  fs::create_directories(home / "m");
  fs::copy_file("/bin/sleep", named);
  ASSERT_EQ(testing::runCommand({"chown", "-R", "1001:1001", home.string()}).exitStatus, 0);

  const std::vector<std::string> blocked = {blockedBundleId, blockedExe};
  ASSERT_TRUE(startDaemonBlocking(blocked)) << log();
  // The user's own copy of the blocked program, made by a program that only
  // reads it.
  const std::string copy = (home / "copy").string();
  ASSERT_EQ(
      testing::runCommand(testing::asAccount(qmUser, {"cp", program.string(), copy})).exitStatus,
      0);

  struct Route {
    const char *what;
    std::string gate;
    std::vector<std::string> argv;
    double within; // seconds from the exec to the kill
  };
  std::vector<Route> routes;
  // Several, so that no turn of the scans happens to come in time for all.
  for (int one = 0; one < 4; ++one) {
    const std::string wait = fifo("told" + std::to_string(one));
    routes.push_back({"a settled shell that execs the program blocked by name",
                      wait,
                      {"/bin/bash", "-c", "read -r _ < " + wait + "; exec " + named + " 600"},
                      3.5});
  }
  const std::string own = fifo("own");
  routes.push_back({"a settled shell of the user's own namespace that execs a static copy from "
                    "its tmpfs",
                    own,
                    {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                     "mount -t tmpfs t " + (home / "m").string() + " && cp " + copy + " " +
                         (home / "m").string() + "/game && read -r _ < " + own + "; exec " +
                         (home / "m").string() + "/game 600"},
                    2.0 * AppKillEnforcer::ProcessSightingCache::executableRecheckScans + 4});
  const std::string memory = fifo("memory");
  routes.push_back({"a settled python that execs a static copy from a memory file",
                    memory,
                    {"/usr/bin/python3", "-c",
                     "import os\nopen('" + memory +
                         "').readline()\nfd = os.memfd_create('game', 0)\n"
                         "os.write(fd, open('" +
                         copy +
                         "', 'rb').read())\n"
                         "os.execv('/proc/self/fd/%d' % fd, ['game', '600'])\n"},
                    2.0 * AppKillEnforcer::ProcessSightingCache::sweepScans + 6});

  std::vector<std::unique_ptr<AppProcess>> started;
  for (const auto &route : routes) {
    started.push_back(std::make_unique<AppProcess>(route.argv, qmUser, home.string()));
  }
  // Past the scans' first looks at a new process.
  ASSERT_TRUE(waitFor(30, [&] {
    return std::all_of(started.begin(), started.end(),
                       [](auto &one) { return ageOf(one->pid()).value_or(0) >= 8; });
  }));
  for (const auto &one : started) {
    ASSERT_FALSE(one->ended()) << log();
  }
  // Opened for writing, each gate lets its process go on to its exec.
  std::vector<files::Descriptor> opened;
  for (const auto &route : routes) {
    opened.emplace_back(::open(route.gate.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(::write(opened.back().get(), "\n", 1), 1);
  }
  // Each counted from the gates' opening, whichever is looked at first.
  const auto gatesOpened = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < routes.size(); ++at) {
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - gatesOpened).count();
    EXPECT_TRUE(waitFor(routes[at].within - spent, [&] { return started[at]->killed(); }))
        << routes[at].what << "\n"
        << log();
  }
  opened.clear();
  EXPECT_FALSE(daemon->endedWith());
}

} // namespace
} // namespace qm
