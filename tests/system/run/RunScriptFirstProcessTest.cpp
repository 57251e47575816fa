// scripts/run signals its sandbox's first process and no other: processes
// that come and go in PID namespaces deeper than the run's, on the way to
// the sandbox, are never taken for it. The printed shell enters the sandbox,
// and a stop ends everything the run started.

#include "support/SandboxedTest.h"
#include "system/run/ScriptRun.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::afterLabel;
using testing::describeProcesses;
using testing::folderLine;
using testing::runCommand;
using testing::ScriptRun;
using testing::shellLine;
using testing::waitFor;

// A folder to put ahead of PATH whose id(1) is the real one, except that
// the first call (scripts/sandbox's, before it makes its namespaces) first
// runs short-lived processes, each in a PID namespace of its own, below the
// process that becomes the sandbox's: as a slow lookup of a loaded machine's
// might, while the run looks for the sandbox's first process.
void writeBusyId(const fs::path &folder) {
  const fs::path id = folder / "id";
  std::ofstream(id)
      << "#!/bin/sh\n"
         "if mkdir '"
      << (folder / "once").string()
      << "' 2>/dev/null; then\n"
         "  for i in 1 2 3 4 5 6; do unshare --pid --fork --kill-child sleep 0.5; done\n"
         "fi\n"
         "exec /usr/bin/id \"$@\"\n";
  fs::permissions(id, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

TEST(RunScriptFirstProcessTest, ShortLivedDeeperProcessesAreNeverTakenForTheSandbox) {
  if (const auto why = testing::whyTheScriptCannotRun()) {
    GTEST_SKIP() << *why;
  }
  testing::TempDir helpers;
  ::chmod(helpers.path().c_str(), 0755);
  writeBusyId(helpers.path());
  const char *path = std::getenv("PATH");
  ScriptRun run(
      {{"PATH", helpers.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(run.waitUntilUp()) << run.output();
  ASSERT_TRUE(fs::exists(helpers.path() / "once")) << "the busy id(1) never ran";
  const std::string text = run.output();

  // The printed shell is inside: the sandbox's own /run and service manager.
  const auto shell = afterLabel(text, shellLine);
  ASSERT_TRUE(shell) << text;
  const auto inside = runCommand(
      {"sh", "-c",
       *shell +
           " -c 'findmnt -n -o SOURCE /run && systemctl is-active com.corvanta.daemon.service'"});
  EXPECT_EQ(inside.exitStatus, 0) << *shell << "\n" << inside.output;
  EXPECT_NE(inside.output.find("qm-sandbox-run"), std::string::npos) << inside.output;
  EXPECT_NE(inside.output.find("active"), std::string::npos) << inside.output;

  // kill(1) of the script alone stops everything it started.
  const pid_t script = run.process().pid();
  ::kill(script, SIGTERM);
  EXPECT_TRUE(waitFor(90, [&] { return run.process().ended(); })) << run.output();
  std::vector<pid_t> left;
  EXPECT_TRUE(waitFor(30,
                      [&] {
                        left = run.left();
                        return left.empty();
                      }))
      << left.size() << " processes left:\n"
      << describeProcesses(left) << run.output();
  EXPECT_EQ(run.process().stop(SIGKILL), 143) << run.output();
  if (const auto runFolder = afterLabel(run.output(), folderLine)) {
    std::error_code ignored;
    fs::remove_all(*runFolder, ignored);
  }
}

} // namespace
} // namespace qm
