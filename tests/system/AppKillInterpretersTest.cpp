// The real daemon killing script apps, in the app-kill sandbox: a listed
// script is its app however its interpreter is told to take it, and an open
// of it is never a run, whoever opens it.

#include "AppKillTestFixture.h"
#include "base/files/Descriptor.h"
#include "daemon/apps/AppKillEnforcer.h"
#include "support/AppKillSandbox.h"
#include "support/ChildProcess.h"
#include "support/CommandRun.h"
#include "support/FakeBackend.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"
#include "support/SeatAccounts.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

using testing::devDaemon::log;
using testing::hiddenRun::loader;
using namespace testing::appKill;

class AppKillInterpretersTest : public AppKillTest {};

// A script app is its script whatever options its interpreter is given.
TEST_F(AppKillInterpretersTest, InterpreterOptionsDoNotHideTheScript) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmuser", qmUser);
  const fs::path tools = ScriptTools::folder;
  // Each waits on a FIFO of its own opening, with no child process.
  ASSERT_TRUE(ScriptTools::install("while :; do read -r -t 600 _ <> /run/qm-tools/wait; done\n"));

  ASSERT_TRUE(blockScriptTools()) << log();

  const std::string py = (tools / "tool.py").string();
  const std::string sh = (tools / "tool.sh").string();
  const std::vector<std::vector<std::string>> escapes = {
      {"/usr/bin/python3", "-X", "dev", py}, {"/usr/bin/python3", "-W", "ignore", py},
      {"/usr/bin/python3", "-Wignore", py},  {"/bin/bash", "-O", "extglob", sh},
      {"/bin/bash", "-o", "posix", sh},      {"/bin/bash", "-euo", "pipefail", sh},
  };
  for (const auto &argv : escapes) {
    AppProcess escape(argv, qmUser);
    EXPECT_TRUE(waitFor(3, [&] { return escape.killed(); })) << argv[1] << " " << argv[2] << "\n"
                                                             << log();
  }
}

// A listed script is its app however its process names it: through the
// process's own /proc/self, descriptors, folder and root; fed on its standard
// input, imported, read at start; or held open past a mount that hides its
// path. Each route is killed within 3 s, while root and another user run
// the same interpreters the same ways on scripts of their own. (Text given
// to -c that sources or runs it only opens it: that is no run, and such
// routes live; see AnOpenIsNeverARun.)
TEST_F(AppKillInterpretersTest, AScriptIsItsAppHoweverItsProcessReachesIt) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  testing::addLocalUser("qmother", 1002);
  const fs::path tools = ScriptTools::folder;
  ASSERT_TRUE(ScriptTools::install("read -r _ <> /run/qm-tools/wait\n"));
  // Root's and the other user's scripts of their own, and a folder of
  // links for each.
  const fs::path root = "/run/qm-root";
  const fs::path other = "/home/qmother";
  for (const auto &[folder, owner] : {std::pair{root, 0}, std::pair{other, 1002}}) {
    testing::writeOwned(folder / "tool.py", "import time\ntime.sleep(600)  # own\n", owner);
    testing::writeOwned(folder / "tool.sh", "read -r _ <> /run/qm-tools/wait # own\n", owner);
  }
  for (const uid_t owner : {uid_t{0}, qmUser, uid_t{1002}}) {
    const fs::path links = "/run/qm-links-" + std::to_string(owner);
    testing::writeOwned(links / "harmless.py", "import time\ntime.sleep(600)  # harmless\n", owner);
    for (const char *layer : {"u", "w", "m"}) {
      fs::create_directories(links / layer);
      ASSERT_EQ(::chown((links / layer).c_str(), owner, owner), 0);
    }
    ASSERT_EQ(::chown(links.c_str(), owner, owner), 0);
  }

  ASSERT_TRUE(blockScriptTools()) << log();

  // Each route runs from the folder that holds the scripts, with that folder
  // open as descriptor 3 and $L a folder of the runner's own.
  const std::vector<std::string> routes = {
      "exec /usr/bin/python3 /proc/self/cwd/tool.py",
      "exec /bin/bash /proc/self/cwd/tool.sh",
      "exec /usr/bin/python3 /proc/self/fd/3/tool.py",
      "exec /bin/bash /dev/fd/3/tool.sh",
      "exec /usr/bin/python3 /proc/thread-self/cwd/tool.py",
      "exec /usr/bin/python3 /proc/self/cwd/../$(basename $PWD)/tool.py",
      "exec /bin/bash /proc/self/root/proc/self/cwd/tool.sh",
      "exec " + loader + " /usr/bin/python3 /proc/self/cwd/tool.py",
      "exec /usr/bin/env PYTHONPATH=. /usr/bin/python3 -m tool",
      "exec /usr/bin/python3 -m runpy tool",
      "exec /usr/bin/python3 - < tool.py",
      "exec /usr/bin/env PYTHONSTARTUP=tool.py /usr/bin/python3 -i",
      "exec /usr/bin/env BASH_ENV=tool.sh /bin/bash -c :",
      "exec /bin/bash --rcfile tool.sh -i",
      // A mount that hides the script's path once it is open.
      "exec /usr/bin/unshare -Urm /bin/sh -c 'exec 4< tool.sh; mount --bind $L/harmless.py "
      "tool.sh; exec /bin/bash /dev/fd/4'",
  };
  const auto from = [](const fs::path &folder, uid_t owner, const std::string &route) {
    return std::vector<std::string>{"/bin/bash", "-c",
                                    "cd " + folder.string() + " && export L=/run/qm-links-" +
                                        std::to_string(owner) + " && " + route + " 3<."};
  };
  // The kernel tells of opens from the first scan of the list on: the first
  // route's kill shows it has run.
  AppProcess first(from(tools, qmUser, routes.front()), qmUser);
  EXPECT_TRUE(waitFor(3, [&] { return first.killed(); })) << routes.front() << "\n" << log();
  // The rest all at once, so that every route is judged within the same few
  // ticks; root's and the other user's beside them.
  std::vector<std::unique_ptr<AppProcess>> living;
  for (const auto &route : routes) {
    living.push_back(std::make_unique<AppProcess>(from(root, 0, route)));
    living.push_back(std::make_unique<AppProcess>(from(other, 1002, route), 1002));
  }
  std::vector<std::unique_ptr<AppProcess>> escapes;
  for (std::size_t route = 1; route < routes.size(); ++route) {
    escapes.push_back(std::make_unique<AppProcess>(from(tools, qmUser, routes[route]), qmUser));
  }
  waitFor(3, [&] {
    return std::all_of(escapes.begin(), escapes.end(), [](auto &one) { return one->killed(); });
  });
  for (std::size_t route = 1; route < routes.size(); ++route) {
    EXPECT_TRUE(escapes[route - 1]->killed()) << routes[route] << "\n" << log();
  }
  // Three ticks on, the others all still run.
  expectAllLiveFor(3, living);
}

// A listed script runs wherever its interpreter is told to take it from:
// its standard input, whoever opened it (a wrapper that forks, or is gone,
// or a group of commands); a copy on its standard input, run as a module
// (from its working folder or PYTHONPATH), or as a startup file its
// environment or options name; a listed script saved anew by a rename or an
// edit in place. Each route's interpreters are killed within 3 s.
TEST_F(AppKillInterpretersTest, AListedScriptOrItsCopyRunsHoweverTheInterpreterIsToldToTakeIt) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  const fs::path tools = ScriptTools::folder;
  const fs::path game = "/run/qm-game";
  const fs::path home = "/home/qmkid";
  const std::string py = "import time\ntime.sleep(600)\n";
  // No command of the shell's own takes its standard input away.
  const std::string sh = "while :; do sleep 600; done\n";
  ASSERT_TRUE(ScriptTools::write(sh));
  // The person's own folder of listed scripts, which they may save anew.
  testing::writeOwned(game / "game.py", "import time\ntime.sleep(600)  # game\n", qmUser);
  testing::writeOwned(game / "game.sh", "while :; do sleep 600; done # game\n", qmUser);
  ASSERT_EQ(::chown(game.c_str(), qmUser, qmUser), 0);
  testing::writeOwned(home / "g.py", py, qmUser);
  testing::writeOwned(home / "s.sh", sh, qmUser);
  // Python's site runs a usercustomize file at every start.
  const std::string python = fs::canonical("/usr/bin/python3").filename().string();
  testing::writeOwned(home / "base/lib" / python / "site-packages/usercustomize.py", py, qmUser);
  ASSERT_EQ(testing::runCommand({"chown", "-R", "1001:1001", home.string()}).exitStatus, 0);
  auto entries = ScriptTools::entries();
  entries.emplace_back("org.example.PyGame", "python3 " + (game / "game.py").string());
  entries.emplace_back("org.example.ShGame", "bash " + (game / "game.sh").string());
  ASSERT_TRUE(writeSystemEntries(entries));

  const std::vector<std::string> blocked = {"org.example.PyGame", "org.example.PyTool",
                                            "org.example.ShGame", "org.example.ShTool"};
  ASSERT_TRUE(startDaemonBlocking(blocked)) << log();
  ASSERT_TRUE(aRunDies(tools / "tool.py", home.string())) << log();

  const std::vector<std::pair<const char *, std::string>> routes = {
      {"a wrapper that forks", "timeout 900 python3 - < /run/qm-tools/tool.py"},
      {"a shell under a wrapper that forks", "timeout 900 bash < /run/qm-tools/tool.sh"},
      {"a wrapper that is gone", "setsid -f python3 - < /run/qm-tools/tool.py; sleep 900"},
      // The group's shell only hands its standard input on: once the group
      // is done, it is no reader of the script.
      {"a group of commands", "bash -c '{ python3 -; } < /run/qm-tools/tool.py; sleep 900'"},
      {"a copy on standard input", "python3 - < ~/g.py"},
      {"a copy as a module of the working folder", "cd ~ && python3 -m g"},
      {"a copy as a module of PYTHONPATH", "cd / && PYTHONPATH=/nowhere:$HOME python3 -m g"},
      {"a copy run by runpy", "cd ~ && python3 -m runpy g"},
      {"a copy as Python's startup file", "PYTHONSTARTUP=~/g.py python3 -i < /dev/null"},
      {"a copy as usercustomize", "PYTHONUSERBASE=~/base python3 -c pass"},
      {"a copy on a shell's standard input", "bash < ~/s.sh"},
      {"a copy through a link that leads elsewhere soon after the start",
       "ln -sf ~/s.sh ~/l.sh; (sleep 0.3; ln -sf ~/g.py ~/l.sh) & bash ~/l.sh"},
      {"a copy as BASH_ENV", "BASH_ENV=~/s.sh bash -c :"},
      {"a copy as bash's rcfile", "bash --rcfile ~/s.sh -i < /dev/null 2>/dev/null"},
      {"a copy as ENV", "ENV=~/s.sh sh -i < /dev/null 2>/dev/null"},
      {"a listed script saved by a rename",
       "cd /run/qm-game && cp game.py n && mv n game.py && python3 - < game.py"},
      {"a listed script edited in place",
       "cd /run/qm-game && sed -i 's/x/x/' game.sh && bash < game.sh"},
  };
  // Each route is run by a shell of its own that forks every command.
  struct Started {
    std::unique_ptr<AppProcess> process;
    bool seen = false;
  };
  std::vector<Started> started;
  for (std::size_t route = 0; route < routes.size(); ++route) {
    started.push_back({std::make_unique<AppProcess>(
        std::vector<std::string>{"/bin/bash", "-c",
                                 "export QM_ROUTE=" + std::to_string(route) + "; " +
                                     routes[route].second + "; exit"},
        qmUser, home.string())});
  }
  const auto alive = [&](std::size_t route) {
    return markedInterpreters("QM_ROUTE=" + std::to_string(route), started[route].process->pid());
  };
  waitFor(3, [&] {
    bool all = true;
    for (std::size_t route = 0; route < routes.size(); ++route) {
      const bool living = !alive(route).empty();
      started[route].seen = started[route].seen || living;
      all = all && started[route].seen && !living;
    }
    return all;
  });
  for (std::size_t route = 0; route < routes.size(); ++route) {
    EXPECT_TRUE(started[route].seen) << routes[route].first << ": never ran";
    EXPECT_TRUE(alive(route).empty()) << routes[route].first << ": " << routes[route].second << "\n"
                                      << log();
  }
  EXPECT_FALSE(daemon->endedWith());
}

// A file read is no run of it: root's and an ordinary account's interpreters
// that read a listed script (a backup, a byte-compiler, a checksum tool)
// live. Until reads were no runs, the ordinary account's reader was killed.
TEST_F(AppKillInterpretersTest, InterpretersThatOnlyReadAListedScriptLive) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  const fs::path tools = ScriptTools::folder;
  ASSERT_TRUE(ScriptTools::install("read -r _ <> /run/qm-tools/wait\n"));
  ASSERT_TRUE(blockScriptTools()) << log();

  const std::vector<std::vector<std::string>> readers = {
      {"/usr/bin/python3", "-c",
       "open('/run/qm-tools/tool.py').read(); import time; time.sleep(600)"},
      {"/usr/bin/python3", "-c",
       "import os, py_compile; py_compile.compile('/run/qm-tools/tool.py', "
       "cfile='/tmp/t%d.pyc' % os.getuid()); "
       "import time; time.sleep(600)"},
      {"/bin/bash", "-c", "read -r _ < /run/qm-tools/tool.sh; read -r _ <> /run/qm-tools/wait"},
      {"/usr/bin/perl", "-e", "open(F, '<', '/run/qm-tools/tool.sh'); my @l = <F>; sleep 600"},
  };
  // The list's files are watched from its first scan, which the run of a
  // listed script shows.
  ASSERT_TRUE(aRunDies(tools / "tool.py")) << log();
  std::vector<std::unique_ptr<AppProcess>> readersRunning;
  for (const auto &argv : readers) {
    readersRunning.push_back(std::make_unique<AppProcess>(argv));
    readersRunning.push_back(std::make_unique<AppProcess>(argv, qmUser, "/tmp"));
  }
  // Three ticks on, root's and the user's readers all still run.
  expectAllLiveFor(6, readersRunning);
}

// A read another party causes is no run of what it reads: another account's
// servers of a listed script's folder, and of a shared folder where the user
// planted a link to it, live while the user fetches the script; so do the
// user's own tool and text that read a listed script on standard input as
// data, nobody's reader, and the user's text that runs what it reads: only
// an open shows that, and an open is no run.
TEST_F(AppKillInterpretersTest, AReadAnotherPartyCausesKillsNoReader) {
  if (!inside) {
    return;
  }
  testing::addLocalUser("qmkid", qmUser);
  testing::addLocalUser("qmother", 1002);
  const fs::path tools = ScriptTools::folder;
  ASSERT_TRUE(ScriptTools::install("read -r _ <> /run/qm-tools/wait\n"));
  const std::string listed = (tools / "tool.py").string();
  const fs::path shared = "/run/qm-shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  const fs::path fetched = "/run/qm-fetched";
  fs::create_directories(fetched);
  ASSERT_EQ(::chown(fetched.c_str(), qmUser, qmUser), 0);
  const std::string home = "/home/qmkid";
  testing::writeOwned(home + "/reader.py", "import sys, time\nsys.stdin.read()\ntime.sleep(600)\n",
                      qmUser);
  ASSERT_TRUE(blockScriptTools()) << log();
  ASSERT_TRUE(aRunDies(listed)) << log();

  std::vector<std::unique_ptr<AppProcess>> living;
  for (const auto &[folder, port] :
       {std::pair{tools.string(), "8081"}, {shared.string(), "8082"}}) {
    living.push_back(std::make_unique<AppProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                 "-d", folder, port},
        1002, "/home/qmother"));
  }
  AppProcess link({"/bin/ln", "-s", listed, (shared / "x.py").string()}, qmUser, home);
  ASSERT_TRUE(waitFor(5, [&] { return link.ended(); }));
  AppProcess fetch({"/bin/bash", "-c",
                    "for _ in $(seq 100); do curl -sf -o /run/qm-fetched/a "
                    "http://127.0.0.1:8081/tool.py && curl -sf -o /run/qm-fetched/b "
                    "http://127.0.0.1:8082/x.py && exit 0; sleep 0.1; done; exit 1"},
                   qmUser, home);
  ASSERT_TRUE(waitFor(20, [&] { return fetch.ended(); }));
  const auto script = readText(listed);
  ASSERT_TRUE(script);
  EXPECT_EQ(readText(fetched / "a"), script);
  EXPECT_EQ(readText(fetched / "b"), script);

  const std::string sleeps = "import sys, time; sys.stdin.read(); time.sleep(600)";
  living.push_back(std::make_unique<AppProcess>(
      std::vector<std::string>{"/bin/bash", "-c",
                               "exec /usr/bin/python3 " + home + "/reader.py < " + listed},
      qmUser, home));
  living.push_back(std::make_unique<AppProcess>(
      std::vector<std::string>{"/bin/bash", "-c",
                               "exec /usr/bin/python3 -c '" + sleeps + "' < " + listed},
      qmUser, home));
  living.push_back(std::make_unique<AppProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-c",
                               "open('" + listed + "').read(); import time; time.sleep(600)"},
      65534, "/"));
  living.push_back(std::make_unique<AppProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-c",
                               "exec(open('" + listed + "').read())"},
      qmUser, home));
  // Three ticks on, every reader still runs.
  waitFor(6, [&] { return anyEnded(living); });
  const char *readers[] = {"the server of the script's folder", "the server of the shared folder",
                           "the tool reading standard input", "the text reading standard input",
                           "nobody's reader", "the user's text that runs what it reads"};
  for (std::size_t one = 0; one < living.size(); ++one) {
    EXPECT_FALSE(living[one]->ended()) << readers[one] << "\n" << log();
  }
  EXPECT_FALSE(daemon->endedWith());
}

} // namespace
} // namespace qm
