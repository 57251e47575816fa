#include "daemon/apps/AppKillEnforcer.h"
#include "daemon/apps/AppKillEnforcerEnumerateTestFixture.h"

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

// A process the kernel saw open a listed file runs it only when the kernel
// opened it for it to run (an exec, a "#!" line), and only while it is the
// process that opened it; a user's own entry's file speaks for that user's
// processes only. An open is never a run: whoever reads a listed file (a
// person's text given to -c, an interactive interpreter, a server, root's
// tools) lives, and no reader is metered or re-blocked.
TEST_F(EnumerateTest, OnlyAnOpenToRunIsARunOfAListedFile) {
  env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
  const auto opens = watchOpens();
  const auto game = listGameScript();
  bundles->putProgram("/home/kid/mine.py", 41, "sha-mine");
  bundles->addDesktopEntryProgram("com.example.mine", "/home/kid/mine.py", 1001);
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
  };
  const Case cases[] = {
      // A person's interpreters that only read: text, an interactive one.
      {80, "/usr/bin/python3", 1001, game, false, 8000, std::nullopt},
      {81, "/usr/bin/cat", 1001, game, false, 8100, std::nullopt},
      {84, "/bin/bash", 1001, mine, false, 8400, std::nullopt},
      {71, "/usr/bin/python3", 1002, game, false, 7100, std::nullopt},
      // The system's accounts' and root's readers.
      {75, "/usr/bin/python3", 65534, game, false, 7500, std::nullopt},
      {87, "/usr/bin/python3", 0, game, false, 8700, std::nullopt},
      // Opened to be run, it runs it, whoever it is, while it is that process.
      {82, "/usr/bin/cp", 0, game, true, 8200, "org.example.Game"},
      {77, "/usr/bin/python3", 1002, game, true, 7700, "org.example.Game"},
      {89, "/usr/bin/bash", 0, game, true, 8900, "org.example.Game"},
      {83, "/usr/bin/python3", 1001, game, true, 1, std::nullopt},
      // A user's own entry's file speaks for that user alone.
      {85, "/bin/bash", 1002, mine, true, 8500, std::nullopt},
      {86, "/bin/bash", 1001, mine, true, 8600, "com.example.mine"},
  };
  for (const auto &one : cases) {
    processes->add(one.pid, one.exe, static_cast<std::uint64_t>(one.pid) * 100);
    processes->setUser(one.pid, one.uid);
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
  EXPECT_TRUE(runningGame.contains(77));
  std::set<std::int32_t> reblocked = pidsTaken(KillMode::autoTrack(listed));
  EXPECT_FALSE(reblocked.contains(80));
  EXPECT_FALSE(reblocked.contains(84));
}

// Every script an interpreter runs as its own program names it: one a
// listed entry names, the very listed file under another name (a hard link,
// which a user cannot tell by content: root owns it), and a user's copy; a
// script of no listed content names nothing.
TEST_F(EnumerateTest, EveryScriptAnInterpreterRunsNamesIt) {
  env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
  bundles->putFile("/home/kid/link.py", platform::FakeBundleInfo::File{
                                            listGameScript(/*rootOwned=*/true), std::nullopt});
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
    testing::EnumerateWorld world;
    world.byContent();
    const auto opens = world.watchOpens();
    world.listGameScript();
    const auto &processes = world.processes;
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
      AppKillEnforcer::enumerate(KillMode::blacklist({"org.example.Game"}), world.env);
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
