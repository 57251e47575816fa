// The real daemon killing the processes of apps the fake backend blocks, in
// the app-kill sandbox: each known by what it runs, however it is named,
// copied, hidden or started, and this system's and the session's programs
// never.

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

using testing::blockedBundleId;
using testing::makeApp;
using testing::devDaemon::log;
using testing::hiddenRun::handed;
using testing::hiddenRun::loader;
using testing::hiddenRun::overlayOf;
using namespace testing::appKill;

class AppKillIdentityTest : public AppKillTest {};

TEST_F(AppKillIdentityTest, KillsListedAppsWithinTwoTicksAndSparesTheRest) {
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

TEST_F(AppKillIdentityTest, OwnProgramsListedByNameUnitOrIdLiveWhileALookAlikeIsKilledEveryTick) {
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

TEST_F(AppKillIdentityTest, AnAppNamedByItsDesktopEntryIsKilledByItsProgramsCopiesAndLauncher) {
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
TEST_F(AppKillIdentityTest, AUsersHiddenOrRenamedCopiesOfABlockedProgramAreKilled) {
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

// What a user runs however they reach it: through the loader (its operand a
// descriptor, or an interpreter of a script app), from an overlay of their
// own namespace, or as a script named by a descriptor or a folder. Each is
// killed within 3 s, while root's and another user's processes of the same
// system programs live.
TEST_F(AppKillIdentityTest, WhatAUserRunsIsJudgedHoweverTheLoaderOrAMountHidesIt) {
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
  expectAllLiveFor(6, living);
}

// A process that has run a while and then replaces its program with a blocked
// one: told by the kernel, it is killed within two ticks; where no event can
// tell (a static copy run from a tmpfs of the user's own namespace, or from
// a memory file), the scans' turns and their slow sweep still kill it.
TEST_F(AppKillIdentityTest, ASettledProcessThatRunsABlockedProgramIsKilledToldOrNot) {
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
