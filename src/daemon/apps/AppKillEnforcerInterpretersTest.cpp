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

// A process the kernel saw open a listed file runs it when it opened it to
// run it, or, for a blocking scan, when it is an interpreter of a person's
// account that names no program file, and only while it is the process that
// opened it; a user's own entry's file speaks for that user's processes
// only. A read is no run: root's and the system's accounts' readers live,
// so do a server or a tool that runs a script or module of its own, and a
// standard input read as data; no reader is metered or re-blocked.
TEST_F(EnumerateTest, AnInterpreterThatOpenedAListedScriptRunsIt) {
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
