#include "daemon/apps/ProcessSightingCache.h"
#include "platform/fakes/FakeBundleInfo.h"
#include "platform/fakes/FakeExecWatch.h"
#include "platform/fakes/FakeProcessTable.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace qm {
namespace {

using AppKillEnforcer::ProcessSightingCache;

class ProcessSightingCacheTest : public ::testing::Test {
protected:
  // The executable the cache reports for `pid`, after one more scan.
  std::optional<std::string> scanFor(std::int32_t pid) {
    for (const auto &sighting : cache.scan(processes, &bundles)) {
      if (sighting.pid == pid) {
        return sighting.program->executablePath;
      }
    }
    return std::nullopt;
  }

  platform::FakeProcessTable processes;
  platform::FakeBundleInfo bundles;
  ProcessSightingCache cache;
};

// Whether one more scan reports `pid` running `exe`.
bool scanSees(ProcessSightingCache &cache, const platform::FakeProcessTable &table,
              platform::ExecWatch *execs, std::int32_t pid, const std::string &exe) {
  for (const auto &sighting : cache.scan(table, nullptr, execs)) {
    if (sighting.pid == pid) {
      return sighting.program->executablePath == exe;
    }
  }
  return false;
}

TEST_F(ProcessSightingCacheTest, SteadyProcessesAreReadInTurnsNotEveryScan) {
  for (std::int32_t pid = 100; pid < 200; ++pid) {
    processes.add(pid, "/usr/bin/tool", 1000 + static_cast<std::uint64_t>(pid));
  }
  for (std::uint64_t scan = 0; scan < ProcessSightingCache::newProcessScans; ++scan) {
    EXPECT_EQ(cache.scan(processes, &bundles).size(), 100u);
  }
  const int young = processes.executableReads();
  EXPECT_EQ(young, 100 * static_cast<int>(ProcessSightingCache::newProcessScans));
  for (int scan = 0; scan < 8; ++scan) {
    cache.scan(processes, &bundles);
  }
  // Each settled process is read once per turn of the rotation.
  EXPECT_EQ(processes.executableReads() - young,
            8 * 100 / static_cast<int>(ProcessSightingCache::executableRecheckScans));
}

// Between the turns that read its path, a settled process costs one look at
// its file; another file (an exec) is read in full at once.
TEST_F(ProcessSightingCacheTest, ASettledProcessIsLookedAtByItsFileUntilItsPathIsDue) {
  const platform::RunningFile tool{1, 7, 5000, 1, 1001};
  for (std::int32_t pid = 100; pid < 200; ++pid) {
    processes.add(pid, "/usr/bin/tool", 1000 + static_cast<std::uint64_t>(pid));
    processes.setRunningFile(pid, tool, "tool-digest");
  }
  for (std::uint64_t scan = 0; scan < ProcessSightingCache::newProcessScans; ++scan) {
    cache.scan(processes, &bundles);
  }
  const int young = processes.executableReads();
  const auto rounds = ProcessSightingCache::pathRecheckScans;
  for (std::uint64_t scan = 0; scan < rounds; ++scan) {
    cache.scan(processes, &bundles);
  }
  // Once per path turn in full, in the other turns by the file alone.
  const auto turns = static_cast<int>(rounds / ProcessSightingCache::executableRecheckScans);
  EXPECT_EQ(processes.executableReads() - young, 100);
  EXPECT_EQ(processes.executableFileReads(), 100 * (turns - 1));

  processes.add(150, "/home/user/other", 1150);
  processes.setRunningFile(150, {1, 8, 6000, 1, 1001}, "other-digest");
  std::uint64_t within = 0;
  while (scanFor(150) != "/home/user/other" && within < 100) {
    ++within;
  }
  EXPECT_LE(within, ProcessSightingCache::executableRecheckScans);
}

// What a settled process maps besides its program is read again in a turn
// of its own, not with every look at its path: a file it maps late is seen
// within that turn.
TEST_F(ProcessSightingCacheTest, WhatASettledProcessMapsIsReadAgainInItsOwnTurn) {
  const platform::RunningFile tool{1, 7, 5000, 1, 1001};
  processes.add(150, "/usr/bin/tool", 1150);
  processes.setRunningFile(150, tool, "tool-digest");
  for (std::uint64_t scan = 0; scan < ProcessSightingCache::newProcessScans; ++scan) {
    cache.scan(processes, &bundles);
  }
  const platform::RunningFile late{1, 9, 7000, 1, 1001};
  processes.addMappedFile(150, late, "late-digest");
  std::uint64_t scans = 0;
  bool seen = false;
  while (!seen && scans < 2 * ProcessSightingCache::mappedRecheckScans) {
    ++scans;
    for (const auto &sighting : cache.scan(processes, &bundles)) {
      seen = seen || sighting.program->mapped == std::vector{late};
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_GT(scans, ProcessSightingCache::pathRecheckScans);
  EXPECT_LE(scans, ProcessSightingCache::mappedRecheckScans);
}

// In its maps' turn, a process that runs only the system's files and maps
// just what it mapped is not read whole again; one that maps a file of a
// user's, or came to map another, is.
TEST(ProcessSightingCacheMapsTest, UnchangedMapsOfSystemFilesAreNotReadAgain) {
  struct Case {
    const char *what;
    std::uint32_t mappedOwner;
    bool mapsAnother; // a file mapped late, before the turn
    int wholeReadsInTheTurns;
  };
  const Case cases[] = {
      {"the system's files, unchanged", 0, false, 0},
      {"the system's files, one more mapped", 0, true, 1},
      {"a user's file", 1001, false, 2},
  };
  for (const auto &c : cases) {
    platform::FakeProcessTable table;
    ProcessSightingCache cache;
    table.add(150, "/usr/bin/tool", 1150);
    table.setRunningFile(150, {1, 7, 5000, 1, 0}, "tool-digest");
    table.addMappedFile(150, {1, 8, 6000, 1, c.mappedOwner}, "lib-digest");
    table.setNewestPid(150);
    for (std::uint64_t scan = 0; scan < ProcessSightingCache::newProcessScans; ++scan) {
      cache.scan(table, nullptr);
    }
    const int before = table.mapsReads();
    // Two turns of the maps: the fingerprint is the one of the first reads.
    for (std::uint64_t scan = 0; scan < 2 * ProcessSightingCache::mappedRecheckScans; ++scan) {
      if (c.mapsAnother && scan == ProcessSightingCache::mappedRecheckScans) {
        table.addMappedFile(150, {1, 9, 7000, 1, 0}, "late-digest");
      }
      cache.scan(table, nullptr);
    }
    EXPECT_EQ(table.mapsReads() - before, c.wholeReadsInTheTurns) << c.what;
  }
}

// Where every exec is told, the sweep's turn of the maps asks the kernel's
// counts of them first: a file mapped late moves them and is read in the
// next turn; a file swapped for one of the same sizes leaves them as they
// were and is still read, once the fingerprint's own turn comes.
TEST(ProcessSightingCacheMapsTest, TheSweepTakesTheFingerprintWhenTheCountsMoveOrInItsTurn) {
  enum class Change { none, mapsAnother, swapsOne };
  struct Case {
    const char *what;
    Change change;
    std::uint64_t readWholeInTurn; // 0: in none of the turns
  };
  const Case cases[] = {
      {"unchanged", Change::none, 0},
      {"one more file mapped", Change::mapsAnother, 1},
      {"a file swapped at the same sizes", Change::swapsOne,
       ProcessSightingCache::sweepSignatureTurns},
  };
  for (const auto &c : cases) {
    platform::FakeProcessTable table;
    platform::FakeExecWatch watch;
    ProcessSightingCache cache;
    table.add(150, "/usr/bin/tool", 1150);
    table.setRunningFile(150, {1, 7, 5000, 1, 0}, "tool-digest");
    table.addMappedFile(150, {1, 8, 6000, 1, 0}, "lib-digest");
    table.setNewestPid(150);
    for (std::uint64_t scan = 0; scan < ProcessSightingCache::newProcessScans; ++scan) {
      cache.scan(table, nullptr, &watch);
    }
    if (c.change == Change::mapsAnother) {
      table.addMappedFile(150, {1, 9, 7000, 1, 0}, "late-digest");
    } else if (c.change == Change::swapsOne) {
      table.replaceMappedFile(150, {1, 9, 7000, 1, 0}, "late-digest");
    }
    std::uint64_t readWholeInTurn = 0;
    for (std::uint64_t turn = 1; turn <= ProcessSightingCache::sweepSignatureTurns; ++turn) {
      const int before = table.mapsReads();
      for (std::uint64_t scan = 0; scan < ProcessSightingCache::sweepMappedScans; ++scan) {
        cache.scan(table, nullptr, &watch);
      }
      if (table.mapsReads() > before && readWholeInTurn == 0) {
        readWholeInTurn = turn;
      }
    }
    EXPECT_EQ(readWholeInTurn, c.readWholeInTurn) << c.what;
  }
}

TEST_F(ProcessSightingCacheTest, AnotherProgramOnAPidIsSeenInTime) {
  struct Case {
    const char *what;
    int settledScans;     // scans before the change
    bool newIncarnation;  // the pid names a new process
    bool forgotten;       // a scan found the kept answer stale
    std::uint64_t within; // scans until the new program shows
  };
  const Case cases[] = {
      {"exec right after the fork", 0, false, false, 1},
      {"exec in a long-running process", 10, false, false,
       ProcessSightingCache::executableRecheckScans},
      {"pid reused by a new process", 10, true, false, 1},
      {"kept answer proved stale", 10, false, true, 1},
  };
  // With a newest pid the listing is served again until a process starts.
  for (const bool withNewestPid : {false, true}) {
    for (const auto &c : cases) {
      ProcessSightingCache fresh;
      platform::FakeProcessTable table;
      table.add(42, "/bin/bash", 500);
      if (withNewestPid) {
        table.setNewestPid(42);
      }
      const auto sees = [&](const std::string &exe) {
        return scanSees(fresh, table, nullptr, 42, exe);
      };
      ASSERT_TRUE(sees("/bin/bash")) << c.what;
      for (int scan = 0; scan < c.settledScans; ++scan) {
        ASSERT_TRUE(sees("/bin/bash")) << c.what;
      }
      table.add(42, "/opt/game/game", c.newIncarnation ? 501 : 500);
      if (withNewestPid && c.newIncarnation) {
        table.setNewestPid(100042); // the pid came round again
      }
      if (c.forgotten) {
        fresh.forget(42);
      }
      std::uint64_t scans = 1;
      while (!sees("/opt/game/game") && scans <= c.within) {
        ++scans;
      }
      EXPECT_LE(scans, c.within) << c.what << (withNewestPid ? " (listing served again)" : "");
    }
  }
}

// Where the kernel tells of every exec, a settled process that runs another
// program is read at once when told; whatever was not told (a program run
// from a memory file, an event the kernel dropped, a process whose mounts the
// watch cannot see, a watch the kernel refused) is still seen in time.
TEST(ProcessSightingCacheExecTest, AnotherProgramInASettledProcessIsSeenWhetherOrNotTold) {
  struct Case {
    const char *what;
    std::function<void(platform::FakeExecWatch &, platform::FakeProcessTable &)> then;
    bool withWatch;
    std::uint64_t within; // scans until the new program shows
  };
  const Case cases[] = {
      {"told by the watch", [](auto &watch, auto &) { watch.report(42); }, true, 1},
      {"some exec went untold", [](auto &watch, auto &) { watch.loseSome(); }, true, 1},
      {"nothing told: no mark reached the file", [](auto &, auto &) {}, true,
       ProcessSightingCache::sweepScans},
      {"the watch refused", [](auto &watch, auto &) { watch.refuse(); }, true,
       ProcessSightingCache::executableRecheckScans},
      {"no watch", [](auto &, auto &) {}, false, ProcessSightingCache::executableRecheckScans},
  };
  for (const auto &c : cases) {
    // A process of another mount namespace, which no event can speak for, is
    // looked at in the quick turns whatever the watch says.
    for (const bool otherNamespace : {false, true}) {
      ProcessSightingCache cache;
      platform::FakeProcessTable table;
      platform::FakeExecWatch watch;
      platform::ExecWatch *execs = c.withWatch ? &watch : nullptr;
      table.add(42, "/bin/bash", 500);
      table.setNewestPid(42);
      if (otherNamespace) {
        table.setMountNamespace(42, 7);
      }
      const auto sees = [&](const std::string &exe) {
        return scanSees(cache, table, execs, 42, exe);
      };
      for (int scan = 0; scan < 10; ++scan) {
        ASSERT_TRUE(sees("/bin/bash")) << c.what;
      }
      table.add(42, "/opt/game/game", 500);
      c.then(watch, table);
      const std::uint64_t within =
          otherNamespace ? std::min(c.within, ProcessSightingCache::executableRecheckScans)
                         : c.within;
      std::uint64_t scans = 1;
      while (!sees("/opt/game/game") && scans <= within) {
        ++scans;
      }
      EXPECT_LE(scans, within) << c.what << (otherNamespace ? ", another namespace" : "");
    }
  }
}

// A mount of a user's own that the kernel would not let be watched (their
// FUSE mount) hides only their processes' execs: those, and a process whose
// account cannot be told, are looked at in the quick turns; another
// account's in the sweep.
TEST(ProcessSightingCacheExecTest, AnAccountWhoseOwnMountIsUnwatchedIsLookedAtInQuickTurns) {
  struct Case {
    const char *what;
    std::optional<std::uint32_t> user;
    std::uint64_t within;
  };
  const Case cases[] = {
      {"the mount's owner", 1001, ProcessSightingCache::executableRecheckScans},
      {"an account that cannot be told", std::nullopt,
       ProcessSightingCache::executableRecheckScans},
      {"another account", 1002, ProcessSightingCache::sweepScans},
  };
  for (const auto &c : cases) {
    ProcessSightingCache cache;
    platform::FakeProcessTable table;
    platform::FakeExecWatch watch;
    watch.leaveUnwatched(1001);
    table.add(42, "/bin/bash", 500);
    table.setNewestPid(42);
    if (c.user) {
      table.setUser(42, *c.user);
    }
    const auto sees = [&](const std::string &exe) {
      return scanSees(cache, table, &watch, 42, exe);
    };
    for (int scan = 0; scan < 10; ++scan) {
      ASSERT_TRUE(sees("/bin/bash")) << c.what;
    }
    table.add(42, "/run/user/1001/fuse/game", 500);
    std::uint64_t scans = 1;
    while (!sees("/run/user/1001/fuse/game") && scans <= c.within) {
      ++scans;
    }
    EXPECT_LE(scans, c.within) << c.what;
  }
}

// Told of every exec, the scans look at a settled process's file only in the
// slow sweep, and list the table afresh at its pace, or when a process no
// listing holds is told to run a program.
TEST(ProcessSightingCacheExecTest, ToldOfEveryExecSettledProcessesAreLookedAtInTheSweep) {
  platform::FakeProcessTable table;
  platform::FakeExecWatch watch;
  ProcessSightingCache cache;
  for (std::int32_t pid = 100; pid < 164; ++pid) {
    table.add(pid, "/usr/bin/tool", 1000 + static_cast<std::uint64_t>(pid));
    table.setRunningFile(pid, {1, 7, 5000, 1, 0}, "tool-digest");
  }
  table.setNewestPid(163);
  for (std::uint64_t scan = 0; scan < ProcessSightingCache::newProcessScans; ++scan) {
    cache.scan(table, nullptr, &watch);
  }
  const int fullReads = table.executableReads();
  const int fileReads = table.executableFileReads();
  const int listings = table.listings();
  for (std::uint64_t scan = 0; scan < ProcessSightingCache::sweepPathScans; ++scan) {
    cache.scan(table, nullptr, &watch);
  }
  // Each process once a sweep: by its path in one sweep of those, else its
  // file.
  constexpr auto sweeps = ProcessSightingCache::sweepPathScans / ProcessSightingCache::sweepScans;
  EXPECT_EQ(table.executableReads() - fullReads, 64);
  EXPECT_EQ(table.executableFileReads() - fileReads, static_cast<int>(64 * (sweeps - 1)));
  EXPECT_EQ(table.listings() - listings, static_cast<int>(ProcessSightingCache::sweepPathScans /
                                                          ProcessSightingCache::sweepListingScans));

  // A process started unseen by the newest pid, told when it runs a program.
  table.add(50, "/opt/game/game", 9000);
  watch.report(50);
  bool seen = false;
  for (const auto &sighting : cache.scan(table, nullptr, &watch)) {
    seen = seen || (sighting.pid == 50 && sighting.program->executablePath == "/opt/game/game");
  }
  EXPECT_TRUE(seen);
}

// Listing the table costs a kernel call per process: while no process has
// been started since, the last listing serves again, for a bounded time.
TEST_F(ProcessSightingCacheTest, TheListingServesAgainUntilAProcessStarts) {
  for (std::int32_t pid = 100; pid < 110; ++pid) {
    processes.add(pid, "/usr/bin/tool", 1000 + static_cast<std::uint64_t>(pid));
  }
  processes.setNewestPid(109);
  EXPECT_EQ(cache.scan(processes, &bundles).size(), 10u);
  EXPECT_EQ(processes.listings(), 1);
  for (std::uint64_t scan = 1; scan < ProcessSightingCache::listingRefreshScans; ++scan) {
    EXPECT_EQ(cache.scan(processes, &bundles).size(), 10u);
  }
  EXPECT_EQ(processes.listings(), 1);
  cache.scan(processes, &bundles);
  EXPECT_EQ(processes.listings(), 2) << "listed afresh at least every few scans";

  // A started process moves the newest pid: listed at the very next scan.
  processes.add(110, "/opt/game/game", 2000);
  processes.setNewestPid(110);
  EXPECT_EQ(scanFor(110), "/opt/game/game");
  EXPECT_EQ(processes.listings(), 3);

  // A table that cannot tell its newest pid is listed every scan.
  processes.setNewestPid(std::nullopt);
  cache.scan(processes, &bundles);
  cache.scan(processes, &bundles);
  EXPECT_EQ(processes.listings(), 5);
}

// The daemon's own queues start threads, which moves the newest pid without
// starting a process: only pids that name something else call for a listing.
TEST(ProcessSightingCacheListingTest, PidsHandedOutToThisProcessOrGoneKeepTheListing) {
  using PidUse = platform::ProcessTable::PidUse;
  struct Case {
    const char *name;
    std::vector<PidUse> handedOut; // the pids after 109, in order
    bool listed;
  };
  const std::vector<Case> cases = {
      {"a thread of this process", {PidUse::ownThread}, false},
      {"a process that has gone again", {PidUse::gone}, false},
      {"a thread and a gone process", {PidUse::ownThread, PidUse::gone}, false},
      {"another process's thread", {PidUse::other}, true},
      {"a thread, then a process", {PidUse::ownThread, PidUse::other}, true},
      {"more pids than are looked at",
       std::vector<PidUse>(ProcessSightingCache::newPidsLookedAt + 1, PidUse::ownThread), true},
  };
  for (const auto &c : cases) {
    platform::FakeProcessTable processes;
    ProcessSightingCache cache;
    processes.add(100, "/usr/bin/tool", 1000);
    processes.setNewestPid(109);
    cache.scan(processes, nullptr);
    std::int32_t pid = 109;
    for (const auto use : c.handedOut) {
      processes.setPidUse(++pid, use);
    }
    processes.setNewestPid(pid);
    cache.scan(processes, nullptr);
    EXPECT_EQ(processes.listings(), c.listed ? 2 : 1) << c.name;
    // What the listing was found complete up to serves the next scan.
    cache.scan(processes, nullptr);
    EXPECT_EQ(processes.listings(), c.listed ? 2 : 1) << c.name << ", next scan";
  }
}

// What is kept of a process follows its pid through listings that drop and
// add processes around it: no process is ever reported with another's program.
TEST(ProcessSightingCacheListingTest, KeptAnswersFollowTheirPidsThroughNewListings) {
  struct Case {
    const char *what;
    std::vector<std::int32_t> removed;
    std::vector<std::int32_t> added;
  };
  const std::vector<Case> cases = {
      {"the first gone", {10}, {}},
      {"one in the middle gone", {14}, {}},
      {"new ones before and among them", {}, {5, 11, 13}},
      {"some gone, others new", {12, 16}, {15, 17, 30}},
  };
  for (const auto &c : cases) {
    platform::FakeProcessTable table;
    ProcessSightingCache cache;
    const auto exe = [](std::int32_t pid) { return "/usr/bin/tool" + std::to_string(pid); };
    // One hint for all: only the pid tells them apart.
    const std::uint64_t hint = 1000;
    for (std::int32_t pid = 10; pid < 20; pid += 2) {
      table.add(pid, exe(pid), hint);
    }
    for (std::uint64_t scan = 0; scan < ProcessSightingCache::newProcessScans; ++scan) {
      cache.scan(table, nullptr);
    }
    for (const auto pid : c.removed) {
      table.remove(pid);
    }
    for (const auto pid : c.added) {
      table.add(pid, exe(pid), hint);
    }
    for (std::uint64_t scan = 0; scan < ProcessSightingCache::executableRecheckScans; ++scan) {
      std::size_t seen = 0;
      for (const auto &sighting : cache.scan(table, nullptr)) {
        EXPECT_EQ(sighting.program->executablePath, exe(sighting.pid)) << c.what;
        ++seen;
      }
      EXPECT_EQ(seen, 5 - c.removed.size() + c.added.size()) << c.what;
    }
  }
}

// Processes that run one program in one unit share it; one of them that
// execs, runs another script or moves to another unit gets its own, in time,
// and the others keep theirs. A program no process runs is let go.
TEST(ProcessSightingCacheProgramTest, ProcessesShareAProgramUntilOneOfThemChangesIt) {
  using Program = ProcessSightingCache::Program;
  struct Case {
    const char *what;
    std::function<void(platform::FakeProcessTable &, platform::FakeBundleInfo &)> change;
    Program changed;
    std::uint64_t within; // scans until the change shows
  };
  // bash is read as an interpreter, by its own name here.
  const AppKillEnforcer::ScriptsAsked byName{};
  const Program shared{"/usr/bin/bash", {"/home/user/a.sh"}, "org.example.A", std::nullopt, {},
                       byName};
  const std::vector<Case> cases = {
      {"exec of another program",
       [](auto &table, auto &) { table.add(11, "/opt/game/game", 110); },
       {"/opt/game/game", {}, "org.example.A"},
       ProcessSightingCache::executableRecheckScans},
      {"another script",
       [](auto &table, auto &) { table.setScript(11, "/home/user/b.sh"); },
       {"/usr/bin/bash", {"/home/user/b.sh"}, "org.example.A", std::nullopt, {}, byName},
       ProcessSightingCache::executableRecheckScans},
      {"another unit",
       [](auto &, auto &bundles) { bundles.setDesktopAppId(11, "org.example.B"); },
       {"/usr/bin/bash", {"/home/user/a.sh"}, "org.example.B", std::nullopt, {}, byName},
       ProcessSightingCache::desktopRecheckScans},
  };
  for (const auto &c : cases) {
    platform::FakeProcessTable table;
    platform::FakeBundleInfo bundles;
    ProcessSightingCache cache;
    for (const std::int32_t pid : {10, 11}) {
      table.add(pid, "/usr/bin/bash", static_cast<std::uint64_t>(pid) * 10);
      table.setScript(pid, "/home/user/a.sh");
      bundles.setDesktopAppId(pid, "org.example.A");
    }
    const auto programs = [&] {
      std::map<std::int32_t, std::shared_ptr<const Program>> byPid;
      for (auto &sighting : cache.scan(table, &bundles)) {
        byPid[sighting.pid] = std::move(sighting.program);
      }
      return byPid;
    };
    for (std::uint64_t scan = 0; scan < ProcessSightingCache::newProcessScans + 1; ++scan) {
      const auto seen = programs();
      ASSERT_EQ(*seen.at(11), shared) << c.what;
      ASSERT_EQ(seen.at(10), seen.at(11)) << c.what;
    }
    std::weak_ptr<const Program> before = programs().at(11);
    c.change(table, bundles);
    std::uint64_t scans = 0;
    std::map<std::int32_t, std::shared_ptr<const Program>> seen;
    do {
      seen = programs();
      ASSERT_EQ(*seen.at(10), shared) << c.what;
    } while (*seen.at(11) != c.changed && ++scans < c.within);
    EXPECT_EQ(*seen.at(11), c.changed) << c.what;
    EXPECT_NE(seen.at(10), seen.at(11)) << c.what;
    // A process started on the changed program shares it.
    table.add(12, c.changed.executablePath, 120);
    table.setScripts(12, c.changed.scripts);
    bundles.setDesktopAppId(12, *c.changed.desktopAppId);
    seen = programs();
    EXPECT_EQ(seen.at(12), seen.at(11)) << c.what;
    // Gone with the last process that ran it.
    table.remove(10);
    seen.clear();
    programs();
    EXPECT_TRUE(before.expired()) << c.what;
  }
}

TEST_F(ProcessSightingCacheTest, DesktopIdsFollowTheExecutableAndAreReadAgainInTurns) {
  processes.add(7, "/usr/bin/tool", 70);
  bundles.setDesktopAppId(7, "org.example.Tool");
  for (std::uint64_t scan = 0; scan < ProcessSightingCache::newProcessScans; ++scan) {
    ASSERT_EQ(cache.scan(processes, &bundles).front().program->desktopAppId, "org.example.Tool");
  }
  // Moved to another unit: seen within one turn of the slower rotation.
  bundles.setDesktopAppId(7, "org.example.Other");
  std::uint64_t scans = 1;
  while (cache.scan(processes, &bundles).front().program->desktopAppId != "org.example.Other" &&
         scans <= ProcessSightingCache::desktopRecheckScans) {
    ++scans;
  }
  EXPECT_LE(scans, ProcessSightingCache::desktopRecheckScans);
  // Gone processes leave the cache with the scan that misses them.
  processes.remove(7);
  EXPECT_TRUE(cache.scan(processes, &bundles).empty());
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(scanFor(7));
}

} // namespace
} // namespace qm
