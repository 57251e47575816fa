#include "daemon/apps/InstalledInterpreters.h"

#include "platform/fakes/FakeBundleInfo.h"
#include "platform/fakes/FakeProcessTable.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::AppKillEnforcer {
namespace {

using platform::RunningFile;

// A running file is the installed interpreter it is: the very file by any
// name, or a user's file of its size and digest. Root's file of that size,
// another digest, or another size is none; the files read for one account's
// processes in a scan are bounded, another account's are read all the same,
// and one left unread is said to be.
TEST(InstalledInterpretersTest, ARenamedCopyIsTheInterpreterItsContentIs) {
  platform::FakeBundleInfo bundles;
  platform::FakeProcessTable processes;
  bundles.putProgram("/usr/bin/python3.11", 6000, "sha-python", /*rootOwned=*/true);
  bundles.putProgram("/usr/bin/bash", 1200, "sha-bash", /*rootOwned=*/true);
  bundles.putProgram("/usr/bin/python3", 10, "sha-planted", /*rootOwned=*/false, 1001);
  const auto python = *bundles.regularFileStamp("/usr/bin/python3.11");
  InstalledInterpreters interpreters;
  interpreters.beginScan(bundles);
  EXPECT_EQ(interpreters.installed(), 2u);
  struct Case {
    const char *what;
    RunningFile file;
    std::string sha256;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"the very file", {static_cast<std::uint64_t>(python.dev), python.ino, 6000, 1, 0}, "",
       "python3.11"},
      {"a user's copy", {9, 100, 6000, 1, 1001}, "sha-python", "python3.11"},
      {"a user's copy of bash", {9, 101, 1200, 1, 1002}, "sha-bash", "bash"},
      {"another program of its size", {9, 102, 6000, 1, 1001}, "sha-other", std::nullopt},
      {"root's file of its size", {9, 103, 6000, 1, 0}, "sha-python", std::nullopt},
      {"another size", {9, 104, 6001, 1, 1001}, "sha-python", std::nullopt},
  };
  std::int32_t pid = 100;
  for (const auto &one : cases) {
    processes.add(++pid, "/home/kid/snake", 1);
    processes.setRunningFile(pid, one.file, one.sha256);
    const auto found = interpreters.interpreterOf(pid, one.file, processes, bundles);
    EXPECT_EQ(found.name, one.name) << one.what;
    EXPECT_FALSE(found.unread) << one.what;
  }
  // Past the scan's share, a copy waits for the next scan, and is found then.
  const RunningFile late{9, 200, 6000, 1, 1001};
  processes.add(300, "/home/kid/late", 1);
  processes.setUser(300, 1001);
  processes.setRunningFile(300, late, "sha-python");
  for (std::uint64_t ino = 500; ino < 500 + InstalledInterpreters::readsPerScan; ++ino) {
    interpreters.interpreterOf(300, {9, ino, 6000, 1, 1001}, processes, bundles);
  }
  EXPECT_TRUE(interpreters.interpreterOf(300, late, processes, bundles).unread);
  // Its file shows the first account as its owner, as one on its own mount
  // may: it is read in its own account's share.
  const RunningFile anothers{9, 201, 6000, 1, 1001};
  processes.add(301, "/home/other/snake", 1);
  processes.setUser(301, 1002);
  processes.setRunningFile(301, anothers, "sha-python");
  EXPECT_EQ(interpreters.interpreterOf(301, anothers, processes, bundles).name, "python3.11");
  interpreters.beginScan(bundles);
  EXPECT_EQ(interpreters.interpreterOf(300, late, processes, bundles).name, "python3.11");
}

} // namespace
} // namespace qm::AppKillEnforcer
