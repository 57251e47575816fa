// The real daemon judging a person's copies of listed scripts, in the app-kill
// sandbox: a copy that holds the whole script followed by anything (a line
// appended, a byte `truncate` adds) is the script however it is run, while a
// copy edited anywhere else is another program.

#include "AppKillTestFixture.h"
#include "support/AppKillSandbox.h"
#include "support/SandboxApps.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace qm {
namespace {

using testing::devDaemon::log;
using namespace testing::appKill;

const fs::path games = "/run/qm-games";
const fs::path home = "/home/qmkid";

class AppKillScriptCopiesTest : public AppKillTest {
protected:
  void SetUp() override {
    AppKillTest::SetUp();
    if (!inside || HasFatalFailure()) {
      return;
    }
    testing::addLocalUser("qmkid", qmUser);
    // Root's two listed scripts, each run through its "#!" line too, and a
    // FIFO anyone may open for the shell one to wait on.
    testing::writeOwned(games / "GAME.py", "#!/usr/bin/python3\n# a game\nimport time\ntime.sleep(600)\n", 0,
                        fs::perms(0755));
    testing::writeOwned(games / "GAME.sh", "#!/bin/bash\nread -r _ <> /run/qm-games/wait\n", 0,
                        fs::perms(0755));
    ASSERT_EQ(::mkfifo((games / "wait").c_str(), 0666), 0);
    fs::permissions(games / "wait", fs::perms(0666));
    ASSERT_TRUE(writeSystemEntries({{"org.example.Game", "python3 " + (games / "GAME.py").string()},
                                    {"org.example.GameSh", "bash " + (games / "GAME.sh").string()}}));
    ASSERT_TRUE(startDaemonBlocking({"org.example.Game", "org.example.GameSh"})) << log();
    // The listed script itself dies: the list's programs are known.
    AppProcess itself({"/usr/bin/python3", (games / "GAME.py").string()}, qmUser, home.string());
    ASSERT_TRUE(waitFor(30, [&] { return itself.killed(); })) << log();
  }

  // The person's copy of `script` at `name` in their home, changed by the
  // shell command `edit` run on it there ("$f" names it).
  static fs::path copyEdited(const std::string &script, const std::string &name,
                             const std::string &edit) {
    const fs::path copy = home / name;
    testing::writeOwned(copy, readText(games / script).value_or(""), qmUser, fs::perms(0755));
    AppProcess editing({"/bin/sh", "-c", "f=" + copy.string() + "; " + edit}, qmUser,
                       home.string());
    EXPECT_TRUE(waitFor(10, [&] { return editing.ended(); }));
    return copy;
  }
};

// A line appended, or a byte `truncate -s +1` adds, leaves the script in
// whole at the copy's start: run by name, as a module, through its "#!"
// line, or by bash, each copy dies within 3 s. Python refuses a script with
// a zero byte in it, and so never runs that copy at all.
TEST_F(AppKillScriptCopiesTest, ACopyWithBytesAppendedIsTheScript) {
  if (!inside) {
    return;
  }
  const fs::path appended = copyEdited("GAME.py", "g.py", "echo 'print(1)' >> \"$f\"");
  const fs::path newline = copyEdited("GAME.py", "n.py", "echo >> \"$f\"");
  const fs::path shAppended = copyEdited("GAME.sh", "g.sh", "echo >> \"$f\"");
  const fs::path shTruncated = copyEdited("GAME.sh", "t.sh", "truncate -s +1 \"$f\"");
  const fs::path pyTruncated = copyEdited("GAME.py", "t.py", "truncate -s +1 \"$f\"");
  ASSERT_EQ(fs::file_size(shTruncated), fs::file_size(games / "GAME.sh") + 1);
  const std::vector<std::vector<std::string>> runs = {
      {"/usr/bin/python3", appended.string()},
      {"/usr/bin/python3", newline.string()},
      {"/usr/bin/python3", "-m", "g"},
      {appended.string()},
      {"/bin/bash", shAppended.string()},
      {"/bin/bash", shTruncated.string()},
      {shTruncated.string()},
  };
  for (const auto &argv : runs) {
    AppProcess run(argv, qmUser, home.string());
    EXPECT_TRUE(waitFor(3, [&] { return run.killed(); })) << argv.back() << "\n" << log();
  }
  AppProcess refused({"/usr/bin/python3", pyTruncated.string()}, qmUser, home.string());
  EXPECT_TRUE(waitFor(10, [&] { return refused.ended(); })) << log();
}

// Any other edit makes another program: a comment changed in place with
// sed, a line put first, a byte cut from the end. Each lives, and the
// daemon runs on.
TEST_F(AppKillScriptCopiesTest, ACopyEditedAnywhereElseIsAnotherProgram) {
  if (!inside) {
    return;
  }
  const fs::path commented =
      copyEdited("GAME.py", "c.py", "sed -i 's/a game/my game/' \"$f\"");
  const fs::path linePutFirst = copyEdited("GAME.py", "f.py", "sed -i '1i # mine' \"$f\"");
  const fs::path shortened = copyEdited("GAME.sh", "s.sh", "truncate -s -1 \"$f\"");
  std::vector<std::unique_ptr<AppProcess>> runs;
  for (const auto &argv : std::vector<std::vector<std::string>>{
           {"/usr/bin/python3", commented.string()},
           {"/usr/bin/python3", linePutFirst.string()},
           {"/bin/bash", shortened.string()}}) {
    runs.push_back(std::make_unique<AppProcess>(argv, qmUser, home.string()));
  }
  expectAllLiveFor(5, runs);
}

} // namespace
} // namespace qm
