#pragma once

// A kill scan's world of fakes: a process table, the files and entries that
// name apps, and clocks, with the log's lines kept.

#include "daemon/apps/AppKillEnforcer.h"
#include "platform/fakes/FakeBundleInfo.h"
#include "platform/fakes/FakeClocks.h"
#include "platform/fakes/FakeFileOpenWatch.h"
#include "platform/fakes/FakeProcessTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::testing {

using Kind = KillDecisionContext::Kind;
using Chain = std::vector<std::string>;

struct EnumerateWorld {
  EnumerateWorld() {
    env.processes = processes;
    env.bundles = bundles;
    env.cache = std::make_shared<AppKillEnforcer::BundleIdentityCache>();
    env.birthDropLog = std::make_shared<AppKillEnforcer::BirthDropLog>();
    env.clocks = clocks;
    env.log = [this](std::string_view line) { lines.emplace_back(line); };
  }
  EnumerateWorld(const EnumerateWorld &) = delete;
  EnumerateWorld &operator=(const EnumerateWorld &) = delete;

  // Listed apps known by their programs' content, with what scans keep of
  // each process.
  void byContent() {
    env.fingerprints = std::make_shared<AppKillEnforcer::ExecutableFingerprints>();
    env.sightings = std::make_shared<AppKillEnforcer::ProcessSightingCache>();
  }
  // The listed app "org.example.Game", whose entry runs a program of 5000
  // bytes with the digest "game-digest".
  void listGame(bool rootOwned = false) {
    bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/bin/game");
    bundles->putProgram("/opt/game/bin/game", 5000, "game-digest", rootOwned);
  }
  // The listed app "org.example.Game" as a script of 40 bytes,
  // "/opt/game/game.py", with the digest "sha-game"; its file's stamp.
  platform::PlistStamp listGameScript(bool rootOwned = false) {
    bundles->putProgram("/opt/game/game.py", 40, "sha-game", rootOwned);
    bundles->addDesktopEntryProgram("org.example.Game", "/opt/game/game.py");
    return *bundles->regularFileStamp("/opt/game/game.py");
  }
  // Who the kernel saw open a listed file, as the test tells it.
  std::shared_ptr<platform::FakeFileOpenWatch> watchOpens() {
    env.openers = std::make_shared<AppKillEnforcer::ListedFileOpeners>();
    const auto opens = std::make_shared<platform::FakeFileOpenWatch>();
    env.opens = opens;
    return opens;
  }
  // The pids one scan in `mode` takes.
  std::set<std::int32_t> pidsTaken(const KillMode &mode) {
    std::set<std::int32_t> pids;
    for (const auto &candidate : AppKillEnforcer::enumerate(mode, env)) {
      pids.insert(candidate.pid);
    }
    return pids;
  }

  std::shared_ptr<platform::FakeProcessTable> processes =
      std::make_shared<platform::FakeProcessTable>();
  std::shared_ptr<platform::FakeBundleInfo> bundles = std::make_shared<platform::FakeBundleInfo>();
  std::shared_ptr<platform::FakeClocks> clocks = std::make_shared<platform::FakeClocks>();
  AppKillEnforcer::Env env;
  std::vector<std::string> lines;
};

class EnumerateTest : public ::testing::Test, public EnumerateWorld {};

} // namespace qm::testing
