// The real daemon judging what a process runs, in the app-kill sandbox: an
// open is never a run, whoever opens what; an interpreter is known by the
// file it loads, whatever it is called; a person's interpreter that names a
// listed script among its own arguments runs it.

#include "AppKillTestFixture.h"
#include "support/AppKillSandbox.h"
#include "support/ChildProcess.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

using testing::devDaemon::log;
using namespace testing::appKill;

class AppKillRunsTest : public AppKillTest {};

// One account's links to a listed script get no other account's reader
// killed: uid 1001's folder D holds notes.txt and readline.py, links to
// root's listed tool.py, and uid 1002's shell loop that reads every file of
// D, its Python checksum of D, its perl reader, its interactive Python that
// opens a link and the one started in D that imports readline all live, as
// does uid 1002's server started through a link of its own while uid 1001
// fetches the listed file from it. Each was killed within 5 s while an open
// could be a run.
TEST_F(AppKillRunsTest, AnOpenIsNeverARun) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  testing::addLocalUser("qmother", 1002);
  const fs::path tools = ScriptTools::folder;
  ASSERT_TRUE(ScriptTools::install("read -r _ <> /run/qm-tools/wait\n"));
  const std::string listed = (tools / "tool.py").string();
  const fs::path links = "/run/qm-D";
  fs::create_directories(links);
  fs::permissions(links, fs::perms(0755));
  fs::create_symlink(listed, links / "notes.txt");
  fs::create_symlink(listed, links / "readline.py");
  ASSERT_EQ(testing::runCommand({"chown", "-R", "-h", "1001:1001", links.string()}).exitStatus, 0);
  // uid 1002's server of the listed script's folder, its script reached
  // through a link of its own.
  const fs::path other = "/home/qmother";
  testing::writeOwned(other / "srv/serve.py",
                      "import functools, http.server\n"
                      "handler = functools.partial(http.server.SimpleHTTPRequestHandler, "
                      "directory='/run/qm-tools')\n"
                      "http.server.HTTPServer(('127.0.0.1', 8084), handler).serve_forever()\n",
                      1002);
  fs::create_symlink(other / "srv", other / "lnk");
  ASSERT_EQ(testing::runCommand({"chown", "-R", "-h", "1002:1002", other.string()}).exitStatus, 0);
  ASSERT_TRUE(blockScriptTools()) << log();
  ASSERT_TRUE(aRunDies(listed)) << log();

  const std::string d = links.string();
  const std::vector<std::pair<const char *, std::string>> readers = {
      {"a shell loop reading D", "for f in " + d + "/*; do read -r l < \"$f\"; done; sleep 600; :"},
      {"a Python checksum of D",
       "exec python3 -c 'import hashlib, os, time\n"
       "for f in sorted(os.listdir(\"" + d + "\")): hashlib.sha256(open(\"" + d +
           "/\" + f, \"rb\").read())\n"
           "time.sleep(600)'"},
      {"a perl reader", "exec perl -e 'open(F, \"<\", \"" + d + "/notes.txt\"); my @l = <F>; sleep 600'"},
      {"an interactive Python that opens a link",
       "exec python3 -i < <(printf 'open(\"" + d +
           "/notes.txt\").read()\\nimport time\\ntime.sleep(600)\\n')"},
      {"an interactive Python in D beside a readline.py link",
       "cd " + d + " && exec python3 -i < <(printf 'import readline\\nimport time\\ntime.sleep(600)\\n')"},
      {"a server started through its own link", "exec python3 " + other.string() + "/lnk/serve.py"},
  };
  std::vector<std::unique_ptr<AppProcess>> living;
  for (const auto &[what, run] : readers) {
    living.push_back(std::make_unique<AppProcess>(
        std::vector<std::string>{"/bin/bash", "-c", run}, 1002, other.string()));
  }
  fs::create_directories("/run/qm-fetched");
  ASSERT_EQ(::chown("/run/qm-fetched", qmUser, qmUser), 0);
  AppProcess fetch({"/bin/bash", "-c",
                    "for _ in $(seq 100); do curl -sf -o /run/qm-fetched/a "
                    "http://127.0.0.1:8084/tool.py && exit 0; sleep 0.1; done; exit 1"},
                   qmUser, "/tmp");
  ASSERT_TRUE(waitFor(20, [&] { return fetch.ended(); }));
  EXPECT_EQ(readText("/run/qm-fetched/a"), readText(listed));
  // Three ticks on, every reader still runs.
  waitFor(6, [&] { return anyEnded(living); });
  for (std::size_t one = 0; one < living.size(); ++one) {
    EXPECT_FALSE(living[one]->ended()) << readers[one].first << "\n" << log();
  }
  EXPECT_FALSE(daemon->endedWith());
}

// An interpreter is known by the file it loads: a person's renamed copies of
// python3 (one with a byte appended) and bash run root's listed scripts as
// those interpreters do, with
// their options read in that interpreter's syntax, and die within 3 s; the
// same copies running scripts of the person's own live.
TEST_F(AppKillRunsTest, ARenamedInterpreterIsTheInterpreterItLoads) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  ASSERT_TRUE(ScriptTools::install("while :; do sleep 600; done\n"));
  const fs::path home = "/home/qmkid";
  ASSERT_EQ(testing::runCommand({"cp", fs::canonical("/usr/bin/python3").string(),
                                 (home / "snake").string()})
                .exitStatus,
            0);
  ASSERT_EQ(testing::runCommand({"cp", "/bin/bash", (home / "shell").string()}).exitStatus, 0);
  // A copy with a byte appended still loads what python3 loads.
  ASSERT_EQ(testing::runCommand({"bash", "-c", "cp ~qmkid/snake ~qmkid/snake1 && echo >> ~qmkid/snake1"})
                .exitStatus,
            0);
  testing::writeOwned(home / "own.py", "import time\ntime.sleep(600)  # own\n", qmUser);
  testing::writeOwned(home / "own.sh", "while :; do sleep 600; done # own\n", qmUser);
  ASSERT_EQ(testing::runCommand({"chown", "-R", "1001:1001", home.string()}).exitStatus, 0);
  ASSERT_TRUE(blockScriptTools()) << log();

  const std::string snake = (home / "snake").string();
  const std::string shell = (home / "shell").string();
  const std::vector<std::vector<std::string>> runs = {
      {snake, "/run/qm-tools/tool.py"},
      {snake, "-X", "dev", "-W", "ignore", "/run/qm-tools/tool.py"},
      {snake + "1", "-I", "/run/qm-tools/tool.py"},
      {"/usr/bin/env", "PYTHONPATH=/run/qm-tools", snake, "-m", "tool"},
      {shell, "/run/qm-tools/tool.sh"},
      {shell, "-euo", "pipefail", "/run/qm-tools/tool.sh"},
  };
  std::vector<std::unique_ptr<AppProcess>> started;
  for (const auto &argv : runs) {
    started.push_back(std::make_unique<AppProcess>(argv, qmUser, home.string()));
  }
  std::vector<std::unique_ptr<AppProcess>> living;
  living.push_back(std::make_unique<AppProcess>(
      std::vector<std::string>{snake, (home / "own.py").string()}, qmUser, home.string()));
  living.push_back(std::make_unique<AppProcess>(
      std::vector<std::string>{shell, (home / "own.sh").string()}, qmUser, home.string()));
  waitFor(3, [&] {
    return std::all_of(started.begin(), started.end(), [](auto &one) { return one->killed(); });
  });
  for (std::size_t one = 0; one < runs.size(); ++one) {
    EXPECT_TRUE(started[one]->killed()) << runs[one][0] << " " << runs[one][1] << "\n" << log();
  }
  expectAllLiveFor(3, living);
}

// A person's interpreter whose own arguments name a listed script runs it,
// whatever module it also names: a profiler, a tracer, a debugger each die
// within 3 s. Root's same tools and nobody's, judged only by the program
// they run, live; so does the person's server whose argument another
// account planted a link to the listed script under, in a shared folder.
TEST_F(AppKillRunsTest, AListedScriptNamedAsAnArgumentRuns) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  testing::addLocalUser("qmother", 1002);
  ASSERT_TRUE(ScriptTools::install("while :; do sleep 600; done\n"));
  const fs::path shared = "/run/qm-shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  ASSERT_TRUE(blockScriptTools()) << log();

  const std::string py = "/run/qm-tools/tool.py";
  const std::vector<std::vector<std::string>> runs = {
      {"/usr/bin/python3", "-m", "cProfile", py},
      {"/usr/bin/python3", "-m", "profile", py},
      {"/usr/bin/python3", "-m", "trace", "--count", py},
      {"/bin/bash", "-c", "exec /usr/bin/python3 -m pdb " + py + " < <(echo c; sleep 600)"},
  };
  std::vector<std::unique_ptr<AppProcess>> started;
  std::vector<std::unique_ptr<AppProcess>> living;
  for (const auto &argv : runs) {
    started.push_back(std::make_unique<AppProcess>(argv, qmUser, "/tmp"));
    living.push_back(std::make_unique<AppProcess>(argv, 0, "/tmp"));
  }
  living.push_back(std::make_unique<AppProcess>(runs.front(), 65534, "/tmp"));
  AppProcess plant({"/bin/ln", "-s", py, (shared / "8085").string()}, 1002, "/tmp");
  ASSERT_TRUE(waitFor(5, [&] { return plant.ended(); }));
  living.push_back(std::make_unique<AppProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                               "8085"},
      qmUser, shared.string()));
  waitFor(3, [&] {
    return std::all_of(started.begin(), started.end(), [](auto &one) { return one->ended(); });
  });
  for (std::size_t one = 0; one < runs.size(); ++one) {
    EXPECT_TRUE(started[one]->ended()) << runs[one][2] << "\n" << log();
  }
  expectAllLiveFor(3, living);
}

} // namespace
} // namespace qm
