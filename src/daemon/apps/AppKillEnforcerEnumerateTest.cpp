#include "daemon/apps/AppKillEnforcer.h"
#include "platform/fakes/FakeBundleInfo.h"
#include "platform/fakes/FakeClocks.h"
#include "platform/fakes/FakeCodeIdentity.h"
#include "platform/fakes/FakeExecWatch.h"
#include "platform/fakes/FakeFileOpenWatch.h"
#include "platform/fakes/FakeProcessTable.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

using Kind = KillDecisionContext::Kind;
using Chain = std::vector<std::string>;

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

class EnumerateTest : public ::testing::Test {
protected:
  void SetUp() override {
    env.processes = processes;
    env.bundles = bundles;
    env.cache = std::make_shared<AppKillEnforcer::BundleIdentityCache>();
    env.birthDropLog = std::make_shared<AppKillEnforcer::BirthDropLog>();
    env.clocks = clocks;
    env.log = [this](std::string_view line) { lines.emplace_back(line); };
  }

  std::shared_ptr<platform::FakeProcessTable> processes =
      std::make_shared<platform::FakeProcessTable>();
  std::shared_ptr<platform::FakeBundleInfo> bundles = std::make_shared<platform::FakeBundleInfo>();
  std::shared_ptr<platform::FakeClocks> clocks = std::make_shared<platform::FakeClocks>();
  AppKillEnforcer::Env env;
  std::vector<std::string> lines;
};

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

TEST_F(EnumerateTest, ReturnsConfirmedMatchesInPidOrder) {
  bundles->addApp("/Applications/Game.app", "com.example.game");
  processes->add(30, "/Applications/Game.app/Contents/MacOS/game", 300);
  processes->add(10, "/usr/bin/game", 100);
  processes->add(20, "/usr/bin/other", 200);
  processes->add(40, "/usr/bin/game", 400, processes->selfGroup); // our own group
  processes->add(processes->self, "/usr/bin/game", 1);
  processes->add(1, "/usr/bin/game", 1);
  processes->add(50, "", 500);

  const auto found =
      AppKillEnforcer::enumerate(KillMode::blacklist({"game", "com.example.game"}), env);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0],
            (Candidate{10, "game", std::nullopt, {}, "game", Kind::blacklist, 100, std::nullopt}));
  EXPECT_EQ(found[1], (Candidate{30,
                                 "com.example.game",
                                 "com.example.game",
                                 {"com.example.game"},
                                 "game",
                                 Kind::blacklist,
                                 300,
                                 std::nullopt}));
  EXPECT_TRUE(lines.empty());
  // One property-list read for the whole scan.
  EXPECT_EQ(bundles->readCount(), 1);
}

// A program is decided once per scan for each script it runs and each unit
// it runs in: one interpreter or one tool can be listed under one and not
// under another, whichever the scan meets first.
TEST_F(EnumerateTest, OneProgramIsDecidedApartForEachScriptAndUnit) {
  bundles->addDesktopEntryProgram("org.example.Game", "/home/user/game.sh");
  processes->add(60, "/usr/bin/bash", 600);
  processes->setScript(60, "/home/user/other.sh");
  processes->add(61, "/usr/bin/bash", 610);
  processes->setScript(61, "/home/user/game.sh");
  processes->add(62, "/usr/bin/tool", 620);
  processes->add(63, "/usr/bin/tool", 630);
  bundles->setDesktopAppId(63, "org.example.Game");
  processes->add(64, "/usr/bin/bash", 640);
  processes->setScript(64, "/home/user/game.sh");

  std::vector<std::int32_t> pids;
  for (const auto &candidate :
       AppKillEnforcer::enumerate(KillMode::blacklist({"org.example.Game"}), env)) {
    pids.push_back(candidate.pid);
  }
  EXPECT_EQ(pids, (std::vector<std::int32_t>{61, 63, 64}));
}

// A settled process that runs a listed program is a candidate as soon as the
// kernel tells of its exec; an exec it did not tell (run from a file on no
// watched mount, an event dropped) or a watch it refused still ends in a kill,
// by the sweep or the quick turns.
TEST_F(EnumerateTest, ASettledProcessThatRunsAListedProgramIsFoundToldOrNot) {
  using AppKillEnforcer::ProcessSightingCache;
  struct Case {
    const char *what;
    std::function<void(platform::FakeExecWatch &)> told;
    std::uint64_t within;
  };
  const Case cases[] = {
      {"told", [](auto &watch) { watch.report(71); }, 1},
      {"an exec dropped", [](auto &watch) { watch.loseSome(); }, 1},
      {"untold", [](auto &) {}, ProcessSightingCache::sweepScans},
      {"the watch refused", [](auto &watch) { watch.refuse(); },
       ProcessSightingCache::executableRecheckScans},
  };
  const KillMode mode = KillMode::blacklist({"game"});
  for (const auto &c : cases) {
    auto watch = std::make_shared<platform::FakeExecWatch>();
    env.execs = watch;
    env.sightings = std::make_shared<ProcessSightingCache>();
    processes->add(71, "/usr/bin/bash", 710);
    processes->setNewestPid(71);
    for (int scan = 0; scan < 10; ++scan) {
      ASSERT_TRUE(AppKillEnforcer::enumerate(mode, env).empty()) << c.what;
    }
    processes->add(71, "/usr/bin/game", 710);
    c.told(*watch);
    std::uint64_t scans = 1;
    while (AppKillEnforcer::enumerate(mode, env).empty() && scans <= c.within) {
      ++scans;
    }
    EXPECT_LE(scans, c.within) << c.what;
  }
}

// Scans judge a program once for all the processes that run it: one of them
// that comes to run a listed program (exec, script or unit) is found within
// the bound of that change, and is let go again when it leaves it, while the
// others on the unlisted program are never taken for it.
TEST_F(EnumerateTest, DecisionsFollowAProcessThatChangesItsProgramInPlace) {
  struct Case {
    const char *what;
    std::function<void(bool listed)> change; // pid 71 comes to run the listed program, or leaves it
    std::uint64_t within;
  };
  const std::vector<Case> cases = {
      {"exec",
       [this](bool listed) { processes->add(71, listed ? "/usr/bin/game" : "/usr/bin/bash", 710); },
       AppKillEnforcer::ProcessSightingCache::executableRecheckScans},
      {"script",
       [this](bool listed) {
         processes->setScript(71, listed ? "/home/user/game.sh" : "/home/user/other.sh");
       },
       AppKillEnforcer::ProcessSightingCache::executableRecheckScans},
      {"unit",
       [this](bool listed) {
         bundles->setDesktopAppId(71, listed ? "org.example.Game" : "org.example.Other");
       },
       AppKillEnforcer::ProcessSightingCache::desktopRecheckScans},
  };
  bundles->addDesktopEntryProgram("org.example.Game", "/home/user/game.sh");
  const KillMode mode = KillMode::blacklist({"org.example.Game", "game"});
  for (const auto &c : cases) {
    env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
    for (const std::int32_t pid : {70, 71}) {
      processes->add(pid, "/usr/bin/bash", static_cast<std::uint64_t>(pid) * 10);
      processes->setScript(pid, "/home/user/other.sh");
      bundles->setDesktopAppId(pid, "org.example.Other");
    }
    const auto candidates = [&] {
      std::vector<std::int32_t> pids;
      for (const auto &candidate : AppKillEnforcer::enumerate(mode, env)) {
        pids.push_back(candidate.pid);
      }
      return pids;
    };
    for (std::uint64_t scan = 0; scan < AppKillEnforcer::ProcessSightingCache::newProcessScans;
         ++scan) {
      ASSERT_TRUE(candidates().empty()) << c.what;
    }
    for (const bool listed : {true, false}) {
      c.change(listed);
      const std::vector<std::int32_t> expected =
          listed ? std::vector<std::int32_t>{71} : std::vector<std::int32_t>{};
      std::uint64_t scans = 1;
      std::vector<std::int32_t> found;
      while ((found = candidates()) != expected && scans < c.within) {
        ASSERT_TRUE(found.empty() || found == std::vector<std::int32_t>{71}) << c.what;
        ++scans;
      }
      EXPECT_EQ(found, expected) << c.what << (listed ? ", listed" : ", left");
    }
  }
}

TEST_F(EnumerateTest, EmptyTableOrEmptyListScansNothing) {
  bundles->addApp("/Applications/Game.app", "com.example.game");
  EXPECT_TRUE(AppKillEnforcer::enumerate(KillMode::blacklist({"game"}), env).empty());
  processes->add(30, "/Applications/Game.app/Contents/MacOS/game", 300);
  EXPECT_TRUE(AppKillEnforcer::enumerate(KillMode::autoTrack({}), env).empty());
  EXPECT_EQ(bundles->readCount(), 0);
}

TEST_F(EnumerateTest, UnconfirmedStartTimesAreDroppedAndSummarisedOncePerMinute) {
  processes->add(10, "/usr/bin/game", 100);
  processes->add(11, "/usr/bin/game", 110);
  processes->add(12, "/usr/bin/game", 120);
  const auto scan = [&] { return AppKillEnforcer::enumerate(KillMode::blacklist({"game"}), env); };

  // 10 exits between the reads, 11 is replaced by another process.
  processes->queueStartTimes(10, {100, std::nullopt});
  processes->queueStartTimes(11, {110, 111});
  auto found = scan();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, 12);
  const std::string summary =
      "AppKillEnforcer: 2 policy-matched process(es) dropped this scan: birth time unreadable or "
      "changed between reads (first pid 10); not signalled (fail-safe), retried next scan";
  EXPECT_EQ(lines, std::vector<std::string>{summary});

  clocks->advance(59);
  processes->queueStartTimes(12, {std::nullopt});
  EXPECT_EQ(scan().size(), 2u);
  EXPECT_EQ(lines.size(), 1u);

  clocks->advance(1);
  processes->queueStartTimes(12, {std::nullopt});
  EXPECT_EQ(scan().size(), 2u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "AppKillEnforcer: 1 policy-matched process(es) dropped this scan: birth time "
                      "unreadable or changed between reads (first pid 12); not signalled "
                      "(fail-safe), retried next scan");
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
  std::set<std::int32_t> chosen;
  for (const auto &candidate : AppKillEnforcer::enumerate(KillMode::blacklist(listed), env)) {
    chosen.insert(candidate.pid);
  }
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
  std::set<std::int32_t> chosen;
  for (const auto &candidate : AppKillEnforcer::enumerate(KillMode::blacklist({"systemd"}), env)) {
    chosen.insert(candidate.pid);
  }
  for (const auto &c : cases) {
    EXPECT_EQ(chosen.contains(c.pid), !c.spared) << c.what;
  }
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

// A user's own entry or app folder names that user's processes of its
// programs, never root's or another user's; the kill line names the user.
TEST_F(EnumerateTest, AUsersOwnEntryNamesOnlyThatUsersProcesses) {
  env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
  bundles->addDesktopEntryProgram("com.example.distraction", "/usr/bin/sleep", 4201);
  bundles->addDesktopEntryProgram("com.example.distraction", "/home/u/bin/launch", 4201);
  bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/bin/game");
  processes->add(10, "/usr/bin/sleep", 100);
  processes->setUser(10, 0);
  processes->add(11, "/usr/bin/sleep", 110);
  processes->setUser(11, 4201);
  processes->add(12, "/usr/bin/sleep", 120);
  processes->setUser(12, 4202);
  // A set-user-id program the user started: not the user's alone.
  processes->add(13, "/usr/bin/sleep", 130);
  processes->add(14, "/usr/bin/dash", 140);
  processes->setScript(14, "/home/u/bin/launch");
  processes->setUser(14, 4201);
  processes->add(15, "/usr/bin/dash", 150);
  processes->setScript(15, "/home/u/bin/launch");
  processes->setUser(15, 0);
  // A system entry speaks for everyone.
  processes->add(16, "/opt/game/bin/game", 160);
  processes->setUser(16, 0);
  processes->nameUser(0, "root");
  // An app folder the user made around a program: theirs only.
  bundles->addApp("/home/u/Made.app", "com.example.distraction", 4201);
  processes->add(17, "/home/u/Made.app/Contents/MacOS/made", 170);
  processes->setUser(17, 4201);
  processes->add(18, "/home/u/Made.app/Contents/MacOS/made", 180);
  processes->setUser(18, 0);

  for (int scan = 0; scan < 2; ++scan) {
    std::set<std::int32_t> chosen;
    std::vector<Candidate> candidates = AppKillEnforcer::enumerate(
        KillMode::blacklist({"com.example.distraction", "org.example.Game"}), env);
    for (const auto &candidate : candidates) {
      chosen.insert(candidate.pid);
    }
    EXPECT_EQ(chosen, (std::set<std::int32_t>{11, 14, 16, 17})) << "scan " << scan;
    if (scan == 1) {
      AppKillEnforcer::killReportingSignalled(candidates, env);
    }
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "AppKillEnforcer[blacklist]: killing com.example.distraction (pid 11, "
                      "innermost com.example.distraction, exe sleep, user uid 4201)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "AppKillEnforcer[blacklist]: killing org.example.Game (pid 16, innermost "
                      "org.example.Game, exe game, user root)"),
            lines.end());
}

// A user's own entry makes its program's content an app for that user's
// processes only: not for another user's file of that content, nor for root
// or another user running the very file.
TEST_F(EnumerateTest, AUsersEntryNamesItsProgramsContentForThatUserOnly) {
  env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
  env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
  bundles->addDesktopEntryProgram("com.example.chat", "/home/a/chat", 1001u);
  bundles->putProgram("/home/a/chat", 5000, "chat-digest");
  const auto chat = bundles->regularFileStamp("/home/a/chat");
  ASSERT_TRUE(chat);
  using platform::RunningFile;
  const RunningFile chatFile{static_cast<std::uint64_t>(chat->dev), chat->ino, 5000, 1, 1001};
  struct Case {
    const char *what;
    std::int32_t pid;
    const char *path;
    RunningFile file;
    std::uint32_t user;
    bool killed;
  };
  const Case cases[] = {
      {"the user's renamed copy", 30, "/home/a/x", {1, 30, 5000, 1, 1001}, 1001, true},
      {"the user's file shown elsewhere", 31, "/tmp/y", chatFile, 1001, true},
      {"another user's own file of that content",
       32,
       "/home/b/tool",
       {1, 32, 5000, 1, 1002},
       1002,
       false},
      {"another user running the very file", 33, "/home/b/x", chatFile, 1002, false},
      {"root running the very file", 34, "/home/a/chat", chatFile, 0, false},
      {"the same file as a script, by another user", 35, "/usr/bin/bash", {}, 1002, false},
      {"the same file as a script, by the user", 36, "/usr/bin/bash", {}, 1001, true},
  };
  for (const auto &c : cases) {
    processes->add(c.pid, c.path, static_cast<std::uint64_t>(c.pid) * 10);
    if (c.file.ino != 0) {
      processes->setRunningFile(c.pid, c.file, "chat-digest");
    } else {
      processes->setScript(c.pid, "/home/a/chat-copy.sh");
    }
    processes->setUser(c.pid, c.user);
  }
  bundles->putProgram("/home/a/chat-copy.sh", 5000, "chat-digest");
  std::set<std::int32_t> chosen;
  for (const auto &candidate :
       AppKillEnforcer::enumerate(KillMode::blacklist({"com.example.chat"}), env)) {
    chosen.insert(candidate.pid);
  }
  for (const auto &c : cases) {
    EXPECT_EQ(chosen.contains(c.pid), c.killed) << c.what;
  }
}

TEST_F(EnumerateTest, CopiesOfAListedProgramAreKnownByTheRunningFilesContentHashedOnce) {
  env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
  env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
  bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/bin/game");
  bundles->putProgram("/opt/game/bin/game", 5000, "game-digest");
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
  env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
  env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
  bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/bin/game");
  bundles->putProgram("/opt/game/bin/game", 5000, "game-digest");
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
  env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
  env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
  bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/bin/game");
  bundles->putProgram("/opt/game/bin/game", 5000, "game-digest");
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
  std::set<std::int32_t> killed;
  for (const auto &candidate :
       AppKillEnforcer::enumerate(KillMode::blacklist({"org.example.Game"}), env)) {
    killed.insert(candidate.pid);
  }
  for (const auto &c : cases) {
    EXPECT_EQ(killed.contains(c.pid), c.killed) << c.what;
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

// A process the kernel saw open a listed file runs it when it opened it to
// run it, or, for a blocking scan, when it is an interpreter of a person's
// account that names no program file, and only while it is the process that
// opened it; a user's own entry's file speaks for that user's processes
// only. A read is no run: root's and the system's accounts' readers live,
// so do a server or a tool that runs a script or module of its own, and a
// standard input read as data; no reader is metered or re-blocked.
TEST_F(EnumerateTest, AnInterpreterThatOpenedAListedScriptRunsIt) {
  env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
  env.openers = std::make_shared<AppKillEnforcer::ListedFileOpeners>();
  const auto opens = std::make_shared<platform::FakeFileOpenWatch>();
  env.opens = opens;
  bundles->putProgram("/opt/game/game.py", 40, "sha-game");
  bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/game.py");
  bundles->putProgram("/home/kid/mine.py", 41, "sha-mine");
  bundles->addDesktopEntryProgram("com.example.mine", "/home/kid/mine.py", 1001);
  const auto game = *bundles->regularFileStamp("/opt/game/game.py");
  const auto mine = *bundles->regularFileStamp("/home/kid/mine.py");
  const std::vector<std::string> listed = {"com.example.mine", "org.example.Game"};
  // The first scan marks the listed files.
  processes->add(90, "/usr/bin/sleep", 9000);
  EXPECT_TRUE(AppKillEnforcer::enumerate(KillMode::blacklist(listed), env).empty());
  EXPECT_EQ(opens->watched(), (std::set<std::string>{"/opt/game/game.py", "/home/kid/mine.py"}));

  struct Case {
    std::int32_t pid;
    std::string exe;
    std::uint32_t uid;
    platform::PlistStamp opened;
    bool toRun;
    // The start time it had when it opened the file; it has 100 * pid now.
    std::uint64_t openedAt;
    std::optional<std::string> runs;
    // What its opens may say (ProcessTable::opensOf).
    platform::ProcessTable::Opens opens = {};
  };
  // Program text, an interactive interpreter, a program on a pipe.
  const platform::ProcessTable::Opens namesNoFile{true, std::nullopt};
  const auto dataOn = [](const platform::PlistStamp &input) {
    return platform::ProcessTable::Opens{
        true, std::pair{static_cast<std::uint64_t>(input.dev), input.ino}};
  };
  const Case cases[] = {
      {80, "/usr/bin/python3", 1001, game, false, 8000, "org.example.Game", namesNoFile},
      {81, "/usr/bin/cat", 1001, game, false, 8100, std::nullopt},
      {82, "/usr/bin/cp", 0, game, true, 8200, "org.example.Game"},
      {83, "/usr/bin/python3", 1001, game, false, 1, std::nullopt, namesNoFile},
      {84, "/bin/bash", 1001, mine, false, 8400, "com.example.mine", namesNoFile},
      // A script or module it names is what it runs: a server, a backup.
      {70, "/usr/bin/python3", 1001, game, false, 7000, std::nullopt},
      {71, "/usr/bin/python3", 1002, game, false, 7100, std::nullopt},
      {72, "/bin/bash", 1001, game, false, 7200, std::nullopt},
      // Text whose standard input is the file, or another.
      {73, "/usr/bin/python3", 1001, game, false, 7300, std::nullopt, dataOn(game)},
      {74, "/usr/bin/python3", 1001, game, false, 7400, "org.example.Game", dataOn(mine)},
      // The system's accounts' readers: nobody's, a web server's.
      {75, "/usr/bin/python3", 65534, game, false, 7500, std::nullopt, namesNoFile},
      {76, "/bin/bash", 33, game, false, 7600, std::nullopt, namesNoFile},
      // Opened to be run, it runs whatever it names.
      {77, "/usr/bin/python3", 1002, game, true, 7700, "org.example.Game"},
      {85, "/bin/bash", 1002, mine, false, 8500, std::nullopt, namesNoFile},
      {86, "/bin/bash", 0, mine, false, 8600, std::nullopt, namesNoFile},
      {87, "/usr/bin/python3", 0, game, false, 8700, std::nullopt, namesNoFile},
      {88, "/usr/bin/perl", 0, game, false, 8800, std::nullopt, namesNoFile},
      {89, "/usr/bin/bash", 0, game, true, 8900, "org.example.Game"},
  };
  for (const auto &one : cases) {
    processes->add(one.pid, one.exe, static_cast<std::uint64_t>(one.pid) * 100);
    processes->setUser(one.pid, one.uid);
    processes->setOpens(one.pid, one.opens);
    opens->report({one.pid, one.openedAt, one.uid, static_cast<std::uint64_t>(one.opened.dev),
                   one.opened.ino, one.toRun});
  }
  std::map<std::int32_t, std::string> found;
  for (const auto &candidate : AppKillEnforcer::enumerate(KillMode::blacklist(listed), env)) {
    found.emplace(candidate.pid, candidate.matchedId);
  }
  for (const auto &one : cases) {
    const auto got = found.find(one.pid);
    EXPECT_EQ(got == found.end() ? std::nullopt : std::optional(got->second), one.runs) << one.pid;
  }
  // Metered, or re-blocked when its budget ends, a process is known by what
  // it runs only: of the openers, those that opened the file to run it.
  const auto running = AppKillEnforcer::runningAppChains({listed.begin(), listed.end()}, env);
  std::set<std::int32_t> runningGame;
  for (const auto &[id, witness] : running.witnesses) {
    if (id == "org.example.Game") {
      runningGame.insert(witness.pid);
    }
  }
  EXPECT_TRUE(running.chains.contains(Chain{"org.example.Game"}));
  EXPECT_FALSE(runningGame.contains(80));
  std::set<std::int32_t> reblocked;
  for (const auto &candidate : AppKillEnforcer::enumerate(KillMode::autoTrack(listed), env)) {
    reblocked.insert(candidate.pid);
  }
  EXPECT_FALSE(reblocked.contains(80));
  EXPECT_FALSE(reblocked.contains(84));
}

// One account's thousand openers of listed files cost reads of their own
// (what each names, its standard input): another account's listed app that
// needs none is handed on before any of them is read, once, and the
// openers' runs are found after.
TEST_F(EnumerateTest, AnotherAccountsOpenersHoldBackNoKillThatNeedsNoRead) {
  env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
  env.openers = std::make_shared<AppKillEnforcer::ListedFileOpeners>();
  const auto opens = std::make_shared<platform::FakeFileOpenWatch>();
  env.opens = opens;
  bundles->putProgram("/opt/game/game.py", 40, "sha-game");
  bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/game.py");
  const auto game = *bundles->regularFileStamp("/opt/game/game.py");
  const std::vector<std::string> listed = {"org.example.Game", "blocked-tool"};
  processes->add(90, "/usr/bin/sleep", 9000);
  EXPECT_TRUE(AppKillEnforcer::enumerate(KillMode::blacklist(listed), env).empty());
  for (std::int32_t pid = 100; pid < 1100; ++pid) {
    processes->add(pid, "/usr/bin/python3", static_cast<std::uint64_t>(pid) * 100);
    processes->setUser(pid, 1001);
    processes->setOpens(pid, {true, std::nullopt});
    opens->report({pid, static_cast<std::uint64_t>(pid) * 100, 1001,
                   static_cast<std::uint64_t>(game.dev), game.ino, false});
  }
  // It opened a listed file to run it too: it is still one candidate.
  processes->add(2000, "/usr/local/bin/blocked-tool", 200000);
  processes->setUser(2000, 1002);
  opens->report(
      {2000, 200000, 1002, static_cast<std::uint64_t>(game.dev), game.ino, /*toRun=*/true});
  std::vector<std::pair<std::int32_t, int>> handedOn;
  const auto last = AppKillEnforcer::enumerate(
      KillMode::blacklist(listed), env, [&](std::vector<Candidate> first) {
        for (const auto &candidate : first) {
          handedOn.emplace_back(candidate.pid, processes->opensReads());
        }
      });
  EXPECT_EQ(handedOn, (std::vector<std::pair<std::int32_t, int>>{{2000, 0}}));
  EXPECT_EQ(last.size(), 1000u);
  EXPECT_EQ(processes->opensReads(), 1000);
}

// Every script an interpreter runs as its own program names it: one a
// listed entry names, the very listed file under another name (a hard link,
// which a user cannot tell by content: root owns it), and a user's copy; a
// script of no listed content names nothing.
TEST_F(EnumerateTest, EveryScriptAnInterpreterRunsNamesIt) {
  env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
  bundles->putProgram("/opt/game/game.py", 40, "sha-game", /*rootOwned=*/true);
  bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/game.py");
  bundles->putFile("/home/kid/link.py",
                   platform::FakeBundleInfo::File{*bundles->regularFileStamp("/opt/game/game.py"),
                                                  std::nullopt});
  bundles->putProgram("/home/kid/copy.py", 40, "sha-game");
  bundles->putProgram("/home/kid/own.py", 40, "sha-own");
  bundles->putProgram("/home/kid/startup.py", 12, "sha-startup");
  // A copy another account planted where others' interpreters look, and a
  // listed file another account owns, reached through a hard link.
  bundles->putProgram("/tmp/json/tool.py", 40, "sha-game", false, 4242);
  bundles->putProgram("/home/parent/game.py", 41, "sha-parent", false, 1000);
  bundles->addDesktopEntryProgram("org.example.Game", "/home/parent/game.py");
  bundles->putFile("/home/kid/parents.py",
                   platform::FakeBundleInfo::File{
                       *bundles->regularFileStamp("/home/parent/game.py"), std::nullopt});
  struct Case {
    std::int32_t pid;
    std::vector<std::string> scripts;
    bool runs;
    std::uint32_t user = 1001;
  };
  const Case cases[] = {
      {10, {"/opt/game/game.py"}, true},
      {11, {"/home/kid/startup.py", "/opt/game/game.py"}, true},
      {12, {"/home/kid/link.py"}, true},
      {13, {"/home/kid/own.py", "/home/kid/copy.py"}, true},
      {14, {"/home/kid/own.py", "/home/kid/startup.py"}, false},
      {15, {}, false},
      // Another account's copy speaks for that account alone; a listed
      // file is the app whoever owns it.
      {16, {"/tmp/json/tool.py"}, false, 0},
      {17, {"/tmp/json/tool.py"}, false, 1002},
      {18, {"/tmp/json/tool.py"}, true, 4242},
      {19, {"/home/kid/parents.py"}, true},
  };
  for (const auto &c : cases) {
    processes->add(c.pid, "/usr/bin/python3", static_cast<std::uint64_t>(c.pid) * 100);
    processes->setUser(c.pid, c.user);
    processes->setScripts(c.pid, c.scripts);
  }
  std::set<std::int32_t> killed;
  for (const auto &candidate :
       AppKillEnforcer::enumerate(KillMode::blacklist({"org.example.Game"}), env)) {
    EXPECT_EQ(candidate.matchedId, "org.example.Game");
    killed.insert(candidate.pid);
  }
  for (const auto &c : cases) {
    EXPECT_EQ(killed.contains(c.pid), c.runs) << c.pid;
  }
}

// Opens the kernel dropped may have told of a run: every interpreter has
// its scripts read again at the next scan, and no other process; what they
// map is not read again.
TEST_F(EnumerateTest, LostOpensHaveEveryInterpreterReadAfresh) {
  // The scripts and maps read over the same scans, with opens lost before
  // the last one or not.
  const auto readsWhen = [](bool lost) {
    const auto processes = std::make_shared<platform::FakeProcessTable>();
    const auto bundles = std::make_shared<platform::FakeBundleInfo>();
    const auto opens = std::make_shared<platform::FakeFileOpenWatch>();
    AppKillEnforcer::Env env;
    env.processes = processes;
    env.bundles = bundles;
    env.cache = std::make_shared<AppKillEnforcer::BundleIdentityCache>();
    env.clocks = std::make_shared<platform::FakeClocks>();
    env.log = [](std::string_view) {};
    env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
    env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
    env.openers = std::make_shared<AppKillEnforcer::ListedFileOpeners>();
    env.opens = opens;
    bundles->putProgram("/opt/game/game.py", 40, "sha-game");
    bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/game.py");
    for (std::int32_t pid = 10; pid < 20; ++pid) {
      processes->add(pid, pid < 15 ? "/usr/bin/python3" : "/usr/bin/sleep",
                     static_cast<std::uint64_t>(pid) * 100);
    }
    int scriptsBefore = 0;
    for (int scan = 0; scan < 12; ++scan) {
      if (lost && scan == 10) {
        opens->reportLost();
      }
      if (scan == 11) {
        scriptsBefore = processes->scriptsReads();
      }
      AppKillEnforcer::enumerate(KillMode::blacklist({"org.example.Game"}), env);
    }
    return std::pair{processes->scriptsReads() - scriptsBefore, processes->mapsReads()};
  };
  // At the last scan, every interpreter's scripts, or those whose turn it is.
  const auto [scriptsLost, mapsLost] = readsWhen(true);
  const auto [scripts, maps] = readsWhen(false);
  EXPECT_EQ(scriptsLost, 5);
  EXPECT_LT(scripts, 5);
  EXPECT_EQ(mapsLost, maps);
}

} // namespace
} // namespace qm

namespace qm {
namespace {

// One account mapping thousands of files of a listed program's size holds
// back no other process: a listed app known by its name goes before any
// content is read, another account's copy is judged at the first scan, and
// the mapper waits for its own turns, each file read once, until it too is
// judged, its copy among its files.
TEST_F(EnumerateTest, ContentIsReadInTurnsByAccountThenByProcessEachFileOnce) {
  env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
  env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
  bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/bin/game");
  bundles->putProgram("/opt/game/bin/game", 5000, "game-digest", /*rootOwned=*/true);
  using platform::RunningFile;
  constexpr std::int32_t named = 30;
  processes->add(named, "/opt/game/bin/game", 300);
  constexpr std::int32_t copy = 20;
  processes->add(copy, "/home/b/copy", 200);
  processes->setRunningFile(copy, {1, 20, 5000, 1, 1002}, "game-digest");
  processes->setUser(copy, 1002);
  constexpr std::int32_t mapper = 10;
  constexpr int decoys = 3000;
  processes->add(mapper, "/usr/bin/python3", 100);
  processes->setRunningFile(mapper, {1, 10, 7000, 1, 0}, "python-digest");
  processes->setUser(mapper, 1001);
  for (int i = 0; i < decoys; ++i) {
    processes->addMappedFile(mapper, {1, 1000 + static_cast<std::uint64_t>(i), 5000, 1, 1001},
                             "decoy-" + std::to_string(i));
  }
  processes->addMappedFile(mapper, {1, 999'999, 5000, 1, 1001}, "game-digest");

  int hashesBefore = 0;
  const auto scan = [&](std::set<std::int32_t> &before) {
    std::set<std::int32_t> after;
    for (const auto &candidate : AppKillEnforcer::enumerate(
             KillMode::blacklist({"org.example.Game"}), env, [&](std::vector<Candidate> known) {
               // Handed on before any content is read.
               EXPECT_EQ(processes->runningFileHashes(), hashesBefore);
               for (const auto &one : known) {
                 before.insert(one.pid);
               }
             })) {
      after.insert(candidate.pid);
    }
    hashesBefore = processes->runningFileHashes();
    return after;
  };
  std::set<std::int32_t> handedOn;
  EXPECT_EQ(scan(handedOn), std::set<std::int32_t>{copy});
  EXPECT_EQ(handedOn, std::set<std::int32_t>{named});
  const int firstScan = processes->runningFileHashes();
  EXPECT_LT(firstScan, decoys / 2);
  int scans = 1;
  std::set<std::int32_t> chosen;
  while (!chosen.contains(mapper) && scans < 50) {
    handedOn.clear();
    chosen = scan(handedOn);
    EXPECT_TRUE(handedOn.contains(named));
    // Known by what was read before: the copy's verdict costs no read.
    EXPECT_TRUE(handedOn.contains(copy));
    ++scans;
  }
  EXPECT_TRUE(chosen.contains(mapper));
  EXPECT_GT(scans, 2);
  EXPECT_EQ(processes->runningFileHashes(), decoys + 2);
  // Everything known now: the next scan reads nothing at all.
  handedOn.clear();
  const auto all = scan(handedOn);
  EXPECT_EQ(all, (std::set<std::int32_t>{mapper, copy, named}));
  EXPECT_EQ(processes->runningFileHashes(), decoys + 2);
}

// A process mapping more files than a dozen scans read has its copy judged
// all the same: files read again in slow turns never go before its files
// never read.
TEST_F(EnumerateTest, FilesReadAgainNeverHoldBackAProcesssFilesNeverRead) {
  env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
  env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
  bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/bin/game");
  bundles->putProgram("/opt/game/bin/game", 5000, "game-digest", /*rootOwned=*/true);
  constexpr std::int32_t mapper = 10;
  constexpr int decoys = 6000;
  processes->add(mapper, "/usr/bin/python3", 100);
  processes->setRunningFile(mapper, {1, 10, 7000, 1, 0}, "python-digest");
  processes->setUser(mapper, 1001);
  for (int i = 0; i < decoys; ++i) {
    processes->addMappedFile(mapper, {1, 1000 + static_cast<std::uint64_t>(i), 5000, 1, 1001},
                             "decoy-" + std::to_string(i));
  }
  processes->addMappedFile(mapper, {1, 999'999, 5000, 1, 1001}, "game-digest");
  const int perScan =
      static_cast<int>(AppKillEnforcer::ExecutableFingerprints::contentBytesPerScan /
                       AppKillEnforcer::ExecutableFingerprints::sampleCost);
  // Each read about a sample and the file: twice as many scans leave room.
  const int needed = 2 * decoys / perScan;
  ASSERT_GT(needed, static_cast<int>(AppKillEnforcer::ExecutableFingerprints::resampleScans));
  int scans = 0;
  bool judged = false;
  while (!judged && scans < needed) {
    for (const auto &candidate : AppKillEnforcer::enumerate(
             KillMode::blacklist({"org.example.Game"}), env, [](std::vector<Candidate>) {})) {
      judged = judged || candidate.pid == mapper;
    }
    ++scans;
  }
  EXPECT_TRUE(judged) << scans << " scans";
}

// An account's copy run for the first time is judged before the files its
// other processes merely map, however many wait: more than one scan reads.
TEST_F(EnumerateTest, AFreshProgramIsReadBeforeItsAccountsMappedDecoys) {
  env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
  env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
  bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/bin/game");
  bundles->putProgram("/opt/game/bin/game", 5000, "game-digest", /*rootOwned=*/true);
  constexpr int decoys = 400;
  for (int i = 0; i < decoys; ++i) {
    const std::int32_t pid = 100 + i;
    processes->add(pid, "/usr/bin/python3", 1000 + static_cast<std::uint64_t>(i));
    processes->setRunningFile(pid, {1, 10, 7000, 1, 0}, "python-digest");
    processes->addMappedFile(pid, {1, 1000 + static_cast<std::uint64_t>(i), 5000, 1, 1001},
                             "decoy-" + std::to_string(i));
    processes->setUser(pid, 1001);
  }
  constexpr std::int32_t copy = 900;
  processes->add(copy, "/home/a/copy", 9000);
  processes->setRunningFile(copy, {1, 900, 5000, 1, 1001}, "game-digest");
  processes->setUser(copy, 1001);
  std::set<std::int32_t> chosen;
  for (const auto &candidate :
       AppKillEnforcer::enumerate(KillMode::blacklist({"org.example.Game"}), env)) {
    chosen.insert(candidate.pid);
  }
  EXPECT_EQ(chosen, std::set<std::int32_t>{copy});
  EXPECT_LT(processes->runningFileHashes(), decoys) << "one scan reads its bound only";
}

} // namespace
} // namespace qm
