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

// Account 1001's python `mapper`, mapping `decoys` files of a listed
// program's size before its copy of the game.
void addMapper(platform::FakeProcessTable &processes, std::int32_t mapper, int decoys) {
  processes.add(mapper, "/usr/bin/python3", 100);
  processes.setRunningFile(mapper, {1, 10, 7000, 1, 0}, "python-digest");
  processes.setUser(mapper, 1001);
  for (int i = 0; i < decoys; ++i) {
    processes.addMappedFile(mapper, {1, 1000 + static_cast<std::uint64_t>(i), 5000, 1, 1001},
                            "decoy-" + std::to_string(i));
  }
  processes.addMappedFile(mapper, {1, 999'999, 5000, 1, 1001}, "game-digest");
}

// One account's thousand readers of a listed file are no runs of it and
// cost no reads: another account's listed app is handed on in the first
// part, and the readers are never candidates.
TEST_F(EnumerateTest, AnotherAccountsReadersHoldBackNoKill) {
  env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
  const auto opens = watchOpens();
  const auto game = listGameScript();
  const std::vector<std::string> listed = {"org.example.Game", "blocked-tool"};
  processes->add(90, "/usr/bin/sleep", 9000);
  EXPECT_TRUE(AppKillEnforcer::enumerate(KillMode::blacklist(listed), env).empty());
  for (std::int32_t pid = 100; pid < 1100; ++pid) {
    processes->add(pid, "/usr/bin/python3", static_cast<std::uint64_t>(pid) * 100);
    processes->setUser(pid, 1001);
    opens->report({pid, static_cast<std::uint64_t>(pid) * 100, 1001,
                   static_cast<std::uint64_t>(game.dev), game.ino, false});
  }
  // It opened a listed file to run it too: it is still one candidate.
  processes->add(2000, "/usr/local/bin/blocked-tool", 200000);
  processes->setUser(2000, 1002);
  opens->report(
      {2000, 200000, 1002, static_cast<std::uint64_t>(game.dev), game.ino, /*toRun=*/true});
  std::vector<std::int32_t> handedOn;
  const auto last = AppKillEnforcer::enumerate(
      KillMode::blacklist(listed), env, [&](std::vector<Candidate> first) {
        for (const auto &candidate : first) {
          handedOn.push_back(candidate.pid);
        }
      });
  EXPECT_EQ(handedOn, (std::vector<std::int32_t>{2000}));
  EXPECT_TRUE(last.empty());
}

// One account mapping thousands of files of a listed program's size holds
// back no other process: a listed app known by its name goes before any
// content is read, another account's copy is judged at the first scan, and
// the mapper waits for its own turns, each file read once, until it too is
// judged, its copy among its files.
TEST_F(EnumerateTest, ContentIsReadInTurnsByAccountThenByProcessEachFileOnce) {
  byContent();
  listGame(/*rootOwned=*/true);
  using platform::RunningFile;
  constexpr std::int32_t named = 30;
  processes->add(named, "/opt/game/bin/game", 300);
  constexpr std::int32_t copy = 20;
  processes->add(copy, "/home/b/copy", 200);
  processes->setRunningFile(copy, {1, 20, 5000, 1, 1002}, "game-digest");
  processes->setUser(copy, 1002);
  constexpr std::int32_t mapper = 10;
  constexpr int decoys = 3000;
  addMapper(*processes, mapper, decoys);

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
  byContent();
  listGame(/*rootOwned=*/true);
  constexpr std::int32_t mapper = 10;
  constexpr int decoys = 6000;
  addMapper(*processes, mapper, decoys);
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
  byContent();
  listGame(/*rootOwned=*/true);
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
  std::set<std::int32_t> chosen = pidsTaken(KillMode::blacklist({"org.example.Game"}));
  EXPECT_EQ(chosen, std::set<std::int32_t>{copy});
  EXPECT_LT(processes->runningFileHashes(), decoys) << "one scan reads its bound only";
}

} // namespace
} // namespace qm
