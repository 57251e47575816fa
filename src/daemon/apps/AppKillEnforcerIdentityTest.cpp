#include "daemon/apps/AppKillEnforcer.h"
#include "daemon/apps/AppKillEnforcerEnumerateTestFixture.h"
#include "platform/fakes/FakeCodeIdentity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

using testing::Chain;
using testing::EnumerateTest;
using testing::Kind;

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto end = path.find('/', start);
    out.push_back(path.substr(start, end - start));
    if (end == std::string_view::npos) {
      return out;
    }
    start = end + 1;
  }
}

TEST(AppBundlePathsTest, FindsEnclosingAppFoldersInnermostFirst) {
  const std::pair<const char *, std::vector<std::string>> cases[] = {
      {"/usr/bin/game", {}},
      {"/A/.app/Contents/MacOS/x", {}},
      {"/A/B.app/Contents/MacOS/x", {"/A/B.app"}},
      {"/A/B.APP/Contents/MacOS/x", {}},
      {"/O.app/Contents/I.app/Contents/MacOS/x", {"/O.app/Contents/I.app", "/O.app"}},
      {"/1.app/2.app/3.app/4.app/5.app/x",
       {"/1.app/2.app/3.app/4.app/5.app", "/1.app/2.app/3.app/4.app", "/1.app/2.app/3.app",
        "/1.app/2.app"}},
      {"/Game.app", {}}, // the executable itself is never its own folder
      {"x", {}},
  };
  for (const auto &[path, expected] : cases) {
    EXPECT_EQ(AppKillEnforcer::appBundlePaths(components(path), AppKillEnforcer::bundleDepthLimit),
              expected)
        << path;
  }
}

TEST_F(EnumerateTest, IdentityChainsNestedBundlesOnceWithTheDesktopIdInnermost) {
  bundles->addApp("/Applications/Outer.app", "com.example.outer");
  bundles->addApp("/Applications/Outer.app/Contents/Inner.app", "com.example.inner");
  bundles->addApp("/Applications/Outer.app/Contents/Same.app", "com.example.outer");
  bundles->setDesktopAppId(20, "org.example.Desktop");
  bundles->setDesktopAppId(21, "com.example.inner");

  const auto nested = AppKillEnforcer::identity(
      10, "/Applications/Outer.app/Contents/Inner.app/Contents/MacOS/inner", env, nullptr);
  EXPECT_EQ(nested.chain, (Chain{"com.example.inner", "com.example.outer"}));
  EXPECT_EQ(nested.bundleId, "com.example.inner");
  EXPECT_EQ(nested.executableName, "inner");

  const auto duplicate = AppKillEnforcer::identity(
      11, "/Applications/Outer.app/Contents/Same.app/Contents/MacOS/same", env, nullptr);
  EXPECT_EQ(duplicate.chain, (Chain{"com.example.outer"}));

  const auto desktop = AppKillEnforcer::identity(20, "/usr/bin/tool", env, nullptr);
  EXPECT_EQ(desktop.chain, (Chain{"org.example.Desktop"}));

  // A desktop id equal to a bundle's moves to the front, once.
  const auto both = AppKillEnforcer::identity(
      21, "/Applications/Outer.app/Contents/Inner.app/Contents/MacOS/inner", env, nullptr);
  EXPECT_EQ(both.chain, (Chain{"com.example.inner", "com.example.outer"}));

  const auto plain = AppKillEnforcer::identity(12, "/usr/bin/game", env, nullptr);
  EXPECT_TRUE(plain.chain.empty());
  EXPECT_FALSE(plain.bundleId);
}

TEST_F(EnumerateTest, DesktopEntriesNameTheirProgramsInAnyUnit) {
  bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/launcher");
  bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/bin/game");
  bundles->addDesktopEntryProgram("org.gnome.Terminal", "/usr/libexec/gnome-terminal-server");
  struct Case {
    std::int32_t pid;
    const char *exe;
    const char *script;
    const char *unit;
    Chain chain;
  };
  const Case cases[] = {
      // Started from a terminal: the program's own entry wins over the unit.
      {10, "/opt/game/bin/game", nullptr, "org.gnome.Terminal", {"org.example.Game"}},
      {11, "/opt/game/bin/game", nullptr, nullptr, {"org.example.Game"}},
      // The launcher script, run by its interpreter.
      {12, "/usr/bin/dash", "/opt/game/launcher", "org.gnome.Terminal", {"org.example.Game"}},
      // Nothing of its own: the unit it runs in names it.
      {13, "/usr/bin/vim", nullptr, "org.gnome.Terminal", {"org.gnome.Terminal"}},
      {14, "/usr/bin/dash", "/home/user/other.sh", nullptr, {}},
      {15, "/opt/game/bin/game", nullptr, "org.example.Game", {"org.example.Game"}},
  };
  for (const auto &c : cases) {
    const auto found = AppKillEnforcer::identityOf(
        c.exe, c.script ? std::vector<std::string>{c.script} : std::vector<std::string>{},
        c.unit ? std::optional<std::string>(c.unit) : std::nullopt, std::nullopt, env, nullptr);
    EXPECT_EQ(found.chain, c.chain) << c.pid;
  }
}

TEST_F(EnumerateTest, RunningAppChainsKeepTheFirstWitness) {
  bundles->addApp("/Applications/Outer.app", "com.example.outer");
  bundles->addApp("/Applications/Outer.app/Contents/Inner.app", "com.example.inner");
  processes->add(5, "/Applications/Outer.app/Contents/MacOS/outer", 50);
  processes->add(6, "/Applications/Outer.app/Contents/Inner.app/Contents/MacOS/inner", 60);
  processes->add(7, "/usr/bin/plain", 70);
  const auto running = AppKillEnforcer::runningAppChains({"com.example.inner"}, env);
  EXPECT_EQ(running.chains,
            (std::set<Chain>{{"com.example.outer"}, {"com.example.inner", "com.example.outer"}}));
  using Witness = AppKillEnforcer::RunningApps::Witness;
  EXPECT_EQ(running.witnesses,
            (std::map<std::string, Witness>{{"com.example.outer", Witness{5, "outer"}},
                                            {"com.example.inner", Witness{6, "inner"}}}));
}

TEST_F(EnumerateTest, OwnAndSessionProgramsAreSparedByInstallNotByName) {
  auto identities = std::make_shared<platform::FakeCodeIdentity>();
  env.codeIdentity = identities;
  env.refusals = std::make_shared<AppKillEnforcer::ProtectedRefusalLog>();
  env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
  struct Case {
    std::int32_t pid;
    const char *exe;
    const char *identifier; // the install path of one of the system's identifiers
    bool administratorInstalled;
    bool spared;
  };
  const Case cases[] = {
      {10, "/usr/libexec/quillmarch/sievelark", "com.corvanta.QuillmarchMac.Sievelark", true, true},
      {11, "/home/user/bin/sievelark", nullptr, false, false},
      {12, "/usr/libexec/quillmarch/quillmarch-admin-helper", nullptr, true, true},
      {13, "/usr/bin/gnome-shell", nullptr, true, true},
      {14, "/home/user/gnome-shell", nullptr, false, false},
      {15, "/usr/bin/sievelark", nullptr, true, true},
      {16, "/usr/bin/game", nullptr, true, false},
  };
  bundles->addApp("/Applications/Corvanta.app", "com.corvanta.QuillmarchMac");
  processes->add(17, "/Applications/Corvanta.app/Contents/MacOS/quillmarch-app", 170);
  identities->setIdentifier(17, "com.corvanta.QuillmarchMac");
  for (const auto &c : cases) {
    processes->add(c.pid, c.exe, static_cast<std::uint64_t>(c.pid) * 10);
    if (c.identifier != nullptr) {
      identities->setIdentifier(c.pid, c.identifier);
    }
    if (c.administratorInstalled) {
      identities->setAdministratorInstalled(c.pid);
    }
  }
  const std::vector<std::string> listed = {"sievelark", "quillmarch-admin-helper", "gnome-shell",
                                           "game", "com.corvanta.QuillmarchMac"};
  std::set<std::int32_t> chosen = pidsTaken(KillMode::blacklist(listed));
  for (const auto &c : cases) {
    EXPECT_EQ(chosen.contains(c.pid), !c.spared) << c.exe;
  }
  EXPECT_FALSE(chosen.contains(17));
  // One line per listed entry, however many scans and processes.
  ASSERT_EQ(lines.size(), 4u);
  AppKillEnforcer::enumerate(KillMode::blacklist(listed), env);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "AppKillEnforcer[blacklist]: never killing sievelark (pid 10, exe "
                      "/usr/libexec/quillmarch/sievelark): one of this system's programs or a "
                      "process the session needs");
  // Unlisted and listed again: logged again.
  AppKillEnforcer::enumerate(KillMode::blacklist({"game"}), env);
  AppKillEnforcer::enumerate(KillMode::blacklist(listed), env);
  EXPECT_EQ(lines.size(), 8u);
  // Proven once, spared while it keeps its pid and program, even when its
  // identity cannot be read again.
  env.codeIdentity = std::make_shared<platform::FakeCodeIdentity>();
  chosen.clear();
  for (const auto &candidate : AppKillEnforcer::enumerate(KillMode::blacklist(listed), env)) {
    chosen.insert(candidate.pid);
  }
  EXPECT_FALSE(chosen.contains(10));
  EXPECT_TRUE(chosen.contains(11));
}

TEST_F(EnumerateTest, AProgramRunThroughTheLoaderIsNotSparedByTheLoadersInstall) {
  // The loader is installed by the administrator, so the executable of a
  // process started through it passes the install check; the program it runs
  // is whatever its user handed it, under a protected name.
  auto identities = std::make_shared<platform::FakeCodeIdentity>();
  env.codeIdentity = identities;
  const platform::RunningFile loader{1, 100, 200'000, 1, 0};
  struct Case {
    const char *what;
    std::int32_t pid;
    const char *exe;
    std::uint32_t owner; // of the program's file
    bool throughLoader;
    std::uint32_t user;
    bool spared;
  };
  const Case cases[] = {
      {"installed, run directly", 10, "/usr/lib/systemd/systemd", 0, false, 0, true},
      {"a user's copy through the loader", 11, "/home/user/systemd", 1001, true, 1001, false},
      {"the installed file through the loader, by a user", 12, "/usr/lib/systemd/systemd", 0, true,
       1001, false},
      {"root's own process through the loader", 13, "/usr/lib/systemd/systemd", 0, true, 0, true},
  };
  for (const auto &c : cases) {
    processes->add(c.pid, c.exe, static_cast<std::uint64_t>(c.pid) * 10);
    processes->setRunningFile(c.pid, {2, static_cast<std::uint64_t>(c.pid), 5000, 1, c.owner}, "x");
    if (c.throughLoader) {
      processes->setLoaderFile(c.pid, loader);
    }
    processes->setUser(c.pid, c.user);
    identities->setAdministratorInstalled(c.pid);
  }
  std::set<std::int32_t> chosen = pidsTaken(KillMode::blacklist({"systemd"}));
  for (const auto &c : cases) {
    EXPECT_EQ(chosen.contains(c.pid), !c.spared) << c.what;
  }
}

TEST_F(EnumerateTest, CopiesOfAListedProgramAreKnownByTheRunningFilesContentHashedOnce) {
  byContent();
  listGame();
  bundles->putProgram("/home/user/run.sh", 5000, "game-digest");
  // What the path says and what runs can differ: the kernel's file decides.
  bundles->putProgram("/usr/bin/sleep", 3000, "sleep-digest", /*rootOwned=*/true);
  bundles->addApp("/home/user/Apps/Notes.app", "com.example.notes");
  bundles->addDesktopEntryProgram("com.example.viewer", "/home/user/viewer");
  using platform::RunningFile;
  struct Case {
    std::int32_t pid;
    const char *path;
    RunningFile file;
    const char *digest;
    bool killed;
  };
  const Case cases[] = {
      // A renamed copy.
      {10, "/home/user/x", {1, 10, 5000, 1, 1001}, "game-digest", true},
      // Same size, other content; another size is never hashed.
      {11, "/home/user/same-size", {1, 11, 5000, 1, 1001}, "other-digest", false},
      {12, "/usr/bin/tool", {1, 12, 7000, 1, 1001}, "tool-digest", false},
      // The system's own program built from the same bytes.
      {14, "/usr/bin/same-bytes", {1, 14, 5000, 1, 0}, "game-digest", false},
      // A copy mounted over a system program's path in the user's namespace.
      {15, "/usr/bin/sleep", {2, 15, 5000, 1, 1001}, "game-digest", true},
      // A path too long to read, and a memfd, which its maker owns.
      {16, "", {1, 16, 5000, 1, 1001}, "game-digest", true},
      {17, "/memfd:x", {3, 17, 5000, 1, 1001}, "game-digest", true},
      // Names the user gave a copy: their own app folder and desktop entry.
      {18,
       "/home/user/Apps/Notes.app/Contents/MacOS/notes",
       {1, 18, 5000, 1, 1001},
       "game-digest",
       true},
      {19, "/home/user/viewer", {1, 19, 5000, 1, 1001}, "game-digest", true},
  };
  for (const auto &c : cases) {
    processes->add(c.pid, c.path, static_cast<std::uint64_t>(c.pid) * 10);
    processes->setRunningFile(c.pid, c.file, c.digest);
  }
  processes->add(13, "/usr/bin/bash", 130);
  processes->setScript(13, "/home/user/run.sh");
  // The listed program itself, root's, mounted over a system program's path.
  const auto game = bundles->regularFileStamp("/opt/game/bin/game");
  ASSERT_TRUE(game);
  processes->add(20, "/usr/bin/sleep", 200);
  processes->setRunningFile(20, {static_cast<std::uint64_t>(game->dev), game->ino, 5000, 1, 0},
                            "game-digest");

  std::set<std::int32_t> expected = {13, 20};
  for (const auto &c : cases) {
    if (c.killed) {
      expected.insert(c.pid);
    }
  }
  const auto scan = [&] {
    std::set<std::int32_t> pids;
    for (const auto &candidate :
         AppKillEnforcer::enumerate(KillMode::blacklist({"org.example.Game"}), env)) {
      EXPECT_EQ(candidate.matchedId, "org.example.Game");
      pids.insert(candidate.pid);
    }
    return pids;
  };
  EXPECT_EQ(scan(), expected);
  // The entry's program and the script by path; each user's file of the
  // listed size once through its process; never a file of another size or
  // one root owns.
  EXPECT_EQ(bundles->hashCount(), 2);
  EXPECT_EQ(processes->runningFileHashes(), 7);
  constexpr int scansAfter = 20;
  for (int again = 0; again < scansAfter; ++again) {
    EXPECT_EQ(scan(), expected);
  }
  // Only the file no listed program matched is read again, in slow turns:
  // what it held may have been put back without moving its times.
  EXPECT_EQ(bundles->hashCount(), 2);
  EXPECT_EQ(processes->runningFileHashes(),
            7 + scansAfter /
                    static_cast<int>(AppKillEnforcer::ExecutableFingerprints::resampleScans));
}

// A file found to be no listed program may be made one without moving its
// change time (bytes put back through a writable shared mapping): it is read
// afresh whenever a process runs it anew, and in slow turns while one runs
// it, never at every scan.
TEST_F(EnumerateTest, AFileFoundNotToBeTheProgramIsReadAgainWhenRunAnewAndInSlowTurns) {
  byContent();
  listGame();
  using platform::RunningFile;
  const RunningFile running{1, 30, 5000, 1, 1001};
  const RunningFile runAnew{1, 31, 5000, 1, 1001};
  processes->add(30, "/home/user/running", 300);
  processes->setRunningFile(30, running, "decoy-digest");
  processes->add(31, "/home/user/run-anew", 310);
  processes->setRunningFile(31, runAnew, "decoy-digest");
  const auto scan = [&] {
    std::set<std::int32_t> pids;
    for (const auto &candidate :
         AppKillEnforcer::enumerate(KillMode::blacklist({"org.example.Game"}), env)) {
      pids.insert(candidate.pid);
    }
    return pids;
  };
  EXPECT_EQ(scan(), std::set<std::int32_t>{});
  const int readOnce = processes->runningFileHashes();
  EXPECT_EQ(readOnce, 2);
  // Both files now hold the program's bytes at the same change time.
  processes->setRunningFile(30, running, "game-digest");
  processes->setRunningFile(31, runAnew, "game-digest");
  EXPECT_EQ(scan(), std::set<std::int32_t>{}) << "the verdict of a scan before holds";
  EXPECT_EQ(processes->runningFileHashes(), readOnce);
  // A new process runs the second file: it is read afresh at once, and the
  // process that ran it before dies at the next scan.
  processes->add(32, "/home/user/run-anew", 320);
  processes->setRunningFile(32, runAnew, "game-digest");
  EXPECT_EQ(scan(), (std::set<std::int32_t>{32}));
  EXPECT_EQ(processes->runningFileHashes(), readOnce + 1);
  EXPECT_EQ(scan(), (std::set<std::int32_t>{31, 32}));
  // The first is read again only in its slow turn: `resampleScans` after
  // the scan that read it, the first.
  constexpr auto turn = AppKillEnforcer::ExecutableFingerprints::resampleScans;
  for (std::uint64_t scans = 5; scans <= turn; ++scans) {
    EXPECT_FALSE(scan().contains(30)) << scans;
  }
  EXPECT_TRUE(scan().contains(30));
  EXPECT_EQ(processes->runningFileHashes(), readOnce + 2);
}

// A metered app is known by what a blocked app is known by: the running apps
// auto-track meters name a process as the app exactly when a kill scan for
// the app would end it.
TEST_F(EnumerateTest, RunningAppsNameATrackedAppByItsFileAndContentAsTheKillScanDoes) {
  env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
  const std::string tracked = "com.example.metered";
  const std::string program = "/Applications/Metered.app/Contents/MacOS/metered";
  bundles->addApp("/Applications/Metered.app", tracked);
  bundles->putProgram(program, 5000, "metered-digest", /*rootOwned=*/true);
  // A user's own entry makes a program of theirs the app, for them only.
  bundles->addDesktopEntryProgram(tracked, "/home/a/mine", 1001u);
  bundles->putProgram("/home/a/mine", 6000, "mine-digest");
  using platform::RunningFile;
  const auto fileOf = [&](const std::string &path, std::int64_t size, std::uint32_t owner) {
    const auto stamp = bundles->regularFileStamp(path);
    EXPECT_TRUE(stamp) << path;
    return RunningFile{stamp ? static_cast<std::uint64_t>(stamp->dev) : 0, stamp ? stamp->ino : 0,
                       size, 1, owner};
  };
  const RunningFile app = fileOf(program, 5000, 0);
  const RunningFile mine = fileOf("/home/a/mine", 6000, 1001);
  const RunningFile loader{7, 7, 200'000, 1, 0};
  const std::string ld = "/lib64/ld-linux-x86-64.so.2";
  struct Case {
    const char *what;
    std::string path;
    RunningFile file;
    const char *digest;
    bool throughLoader;
    std::uint32_t user;
    bool named;
    // Another file it maps executable, of the app's content.
    std::optional<RunningFile> mapped = std::nullopt;
  };
  const Case cases[] = {
      {"the app itself", program, app, "metered-digest", false, 1001, true},
      {"a user's renamed copy",
       "/home/a/mcopy",
       {1, 900, 5000, 1, 1001},
       "metered-digest",
       false,
       1001,
       true},
      {"another user's copy",
       "/home/b/mcopy",
       {1, 901, 5000, 1, 1002},
       "metered-digest",
       false,
       1002,
       true},
      {"the app through the loader", ld, app, "metered-digest", true, 1001, true},
      {"a copy through the loader",
       ld,
       {1, 902, 5000, 1, 1001},
       "metered-digest",
       true,
       1001,
       true},
      {"a copy shown under a system program's path",
       "/usr/bin/sleep",
       {2, 903, 5000, 1, 1001},
       "metered-digest",
       false,
       1001,
       true},
      {"the system program of the same bytes",
       "/usr/bin/sleep",
       {1, 904, 5000, 1, 0},
       "metered-digest",
       false,
       1002,
       false},
      {"the same, root's",
       "/usr/bin/sleep",
       {1, 904, 5000, 1, 0},
       "metered-digest",
       false,
       0,
       false},
      {"a user's file of the size only",
       "/home/a/other",
       {1, 905, 5000, 1, 1001},
       "other-digest",
       false,
       1001,
       false},
      {"a user's entry's program, by that user", "/home/a/mine", mine, "mine-digest", false, 1001,
       true},
      {"a copy of it by that user",
       "/home/a/mine2",
       {1, 906, 6000, 1, 1001},
       "mine-digest",
       false,
       1001,
       true},
      {"the user's entry's program, by another user", "/home/a/mine", mine, "mine-digest", false,
       1002, false},
      {"the same, by root", "/home/a/mine", mine, "mine-digest", false, 0, false},
      {"another user's copy of it",
       "/home/b/mine",
       {1, 907, 6000, 1, 1002},
       "mine-digest",
       false,
       1002,
       false},
  };
  for (const auto &c : cases) {
    const auto table = std::make_shared<platform::FakeProcessTable>();
    table->add(40, c.path, 400);
    table->setRunningFile(40, c.file, c.digest);
    if (c.throughLoader) {
      table->setLoaderFile(40, loader);
    }
    if (c.mapped) {
      table->addMappedFile(40, *c.mapped, "metered-digest");
    }
    table->setUser(40, c.user);
    env.processes = table;
    env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
    const auto running = AppKillEnforcer::runningAppChains({tracked}, env);
    EXPECT_EQ(running.witnesses.contains(tracked), c.named) << c.what;
    const auto killed = AppKillEnforcer::enumerate(KillMode::autoTrack({tracked}), env);
    EXPECT_EQ(killed.size(), c.named ? 1u : 0u) << c.what;
  }
}

// A process runs every file it maps executable, and a file on a mount of the
// user's own namespace is theirs whoever it says owns it: each is judged by
// its file, and by its content where it is a user's.
TEST_F(EnumerateTest, EveryFileAProcessMapsIsJudgedAndAUsersMountIsTheUsers) {
  byContent();
  listGame();
  const auto game = bundles->regularFileStamp("/opt/game/bin/game");
  ASSERT_TRUE(game);
  using platform::RunningFile;
  const RunningFile listed{static_cast<std::uint64_t>(game->dev), game->ino, 5000, 1, 0};
  const RunningFile loader{1, 900, 4000, 1, 0};
  struct Case {
    std::int32_t pid;
    const char *what;
    RunningFile file;
    const char *digest;
    std::optional<RunningFile> mapped;
    const char *mappedDigest;
    bool killed;
  };
  const Case cases[] = {
      {30, "the listed program mapped by the loader", loader, "ld", listed, "game-digest", true},
      {31, "a user's copy mapped", loader, "ld", RunningFile{1, 131, 5000, 1, 1001}, "game-digest",
       true},
      {32, "root's file of the same bytes mapped", loader, "ld", RunningFile{1, 132, 5000, 1, 0},
       "game-digest", false},
      {33,
       "root's file of the same bytes on the user's mount",
       {5, 33, 5000, 1, 0, true},
       "game-digest",
       std::nullopt,
       "",
       true},
      {34, "the same mapped from the user's mount", loader, "ld",
       RunningFile{5, 134, 5000, 1, 0, true}, "game-digest", true},
      {35,
       "other bytes on the user's mount",
       {5, 35, 5000, 1, 0, true},
       "other-digest",
       RunningFile{5, 135, 5000, 1, 0, true},
       "other-digest",
       false},
  };
  for (const auto &c : cases) {
    processes->add(c.pid, "/usr/bin/tool", static_cast<std::uint64_t>(c.pid) * 10);
    processes->setRunningFile(c.pid, c.file, c.digest);
    if (c.mapped) {
      processes->addMappedFile(c.pid, *c.mapped, c.mappedDigest);
    }
  }
  std::set<std::int32_t> killed = pidsTaken(KillMode::blacklist({"org.example.Game"}));
  for (const auto &c : cases) {
    EXPECT_EQ(killed.contains(c.pid), c.killed) << c.what;
  }
}

} // namespace
} // namespace qm
