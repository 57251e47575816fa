#include "daemon/apps/AppKillEnforcer.h"
#include "daemon/apps/AppKillEnforcerEnumerateTestFixture.h"
#include "platform/fakes/FakeExecWatch.h"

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

// A listed process is confirmed by its program read again, not by its whole
// map: one of thousands of mappings would otherwise hold back every kill
// after it in the scan.
TEST_F(EnumerateTest, AListedProcessIsConfirmedWithoutItsMapReadAgain) {
  processes->add(10, "/usr/bin/game", 100);
  const int before = processes->mapsReads();
  const auto found = AppKillEnforcer::enumerate(KillMode::blacklist({"game"}), env);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(processes->mapsReads() - before, 1);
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

} // namespace
} // namespace qm
