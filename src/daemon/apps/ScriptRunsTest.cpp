#include "daemon/apps/ScriptRuns.h"

#include "platform/fakes/FakeProcessTable.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::AppKillEnforcer {
namespace {

using platform::FileInProcess;
using platform::InterpreterFacts;
using Input = InterpreterFacts::Input;

// How a process's run is read: the interpreter it loads reads its arguments,
// whatever its name; its own name only where it loads none installed; the
// files its arguments name count for a person's account alone.
TEST(ScriptRunsTest, HowARunIsReadFollowsWhatItLoadsAndWhoseItIs) {
  struct Case {
    const char *name;
    std::optional<std::string> installedAs;
    std::optional<std::uint32_t> user;
    std::optional<ScriptsAsked> asked;
  };
  const Case cases[] = {
      {"snake", "python3.11", 1001, ScriptsAsked{"python3.11", true}},
      {"python3", "python3.11", 1002, ScriptsAsked{"python3.11", true}},
      {"python3", std::nullopt, 1001, ScriptsAsked{"", true}},
      {"bash", "bash", 0, ScriptsAsked{"bash", false}},
      {"python3", "python3.11", 33, ScriptsAsked{"python3.11", false}},
      {"python3", "python3.11", 65534, ScriptsAsked{"python3.11", false}},
      {"python3", "python3.11", std::nullopt, ScriptsAsked{"python3.11", false}},
      {"snake", std::nullopt, 1001, std::nullopt},
      {"sleep", std::nullopt, 0, std::nullopt},
  };
  for (const auto &one : cases) {
    EXPECT_EQ(scriptsAskedOf(one.name, one.installedAs, one.user), one.asked) << one.name;
  }
}

// What a process runs is judged here from what the port shows of it alone:
// the names its words, environment and standard input give, each looked up
// as the process looks it up. The first name of a search that leads to a
// regular file is the one it runs; a link another account made ends the
// search with nothing; a program the kernel loads, handed as an argument,
// is none; an open or program text is no run.
TEST(ScriptRunsTest, ARunIsJudgedFromWhatTheProcessShows) {
  const auto regular = [](std::string path) { return FileInProcess{std::move(path), true}; };
  const auto linked = [](std::string path, std::vector<std::uint32_t> owners) {
    return FileInProcess{std::move(path), true, std::move(owners)};
  };
  const auto elf = [](std::string path) { return FileInProcess{std::move(path), true, {}, true}; };
  struct Case {
    const char *what;
    std::string program;
    std::vector<std::string> words;
    std::map<std::string, FileInProcess> files;
    std::vector<std::string> scripts;
    Input input = Input::other;
    platform::ProcessTable::Variables environment = {};
    std::optional<std::uint32_t> user = 1001;
    ScriptsAsked asked = {};
    std::vector<std::string> missingFolders = {};
  };
  const std::string python = "/usr/bin/python3";
  const std::string bash = "/usr/bin/bash";
  const Case cases[] = {
      {"its script operand", python, {"g.py"}, {{"g.py", regular("/w/g.py")}}, {"/w/g.py"}},
      {"a folder's main script",
       python,
       {"app"},
       {{"app/__main__.py", regular("/w/app/__main__.py")}, {"app", {"/w/app", false}}},
       {"/w/app/__main__.py"}},
      {"past a name that is no regular file",
       python,
       {"app"},
       {{"app/__main__.py", {"/w/app/__main__.py", false}}, {"app", regular("/w/app")}},
       {"/w/app"}},
      {"bash's descriptor of its script before its path",
       bash,
       {"s.sh"},
       {{"/proc/self/fd/255", regular("/w/held.sh")}, {"s.sh", regular("/w/s.sh")}},
       {"/w/held.sh"}},
      {"named from where it started too",
       python,
       {"t.py"},
       {{"t.py", regular("/w/sub/t.py")}, {"/start/t.py", regular("/start/t.py")}},
       {"/w/sub/t.py", "/start/t.py"},
       Input::other,
       {{"PWD", "/start"}}},
      {"standard input, a regular file it reads its program from",
       python,
       {"-"},
       {{"/proc/self/fd/0", regular("/w/g.py")}},
       {"/w/g.py"},
       Input::regularFile},
      {"no program given: standard input",
       bash,
       {},
       {{"/proc/self/fd/0", regular("/w/s.sh")}},
       {"/w/s.sh"},
       Input::regularFile},
      {"standard input a pipe or a socket",
       python,
       {"-"},
       {{"/proc/self/fd/0", regular("/w/g.py")}},
       {},
       Input::other},
      {"standard input unknown",
       python,
       {"-"},
       {{"/proc/self/fd/0", regular("/w/g.py")}},
       {},
       Input::unknown},
      {"a terminal makes it interactive: PYTHONSTARTUP, not the terminal",
       python,
       {},
       {{"/proc/self/fd/0", regular("/dev/pts/0")}, {"/w/start.py", regular("/w/start.py")}},
       {"/w/start.py"},
       Input::characterDevice,
       {{"PYTHONSTARTUP", "/w/start.py"}}},
      {"no terminal, no PYTHONSTARTUP",
       python,
       {},
       {{"/w/start.py", regular("/w/start.py")}},
       {},
       Input::other,
       {{"PYTHONSTARTUP", "/w/start.py"}}},
      {"the module -m names", python, {"-m", "g"}, {{"g.py", regular("/w/g.py")}}, {"/w/g.py"}},
      {"program text runs no file it names",
       python,
       {"-c", "import g", "g.py"},
       {{"g.py", regular("/w/g.py")}},
       {}},
      {"a non-interactive bash's BASH_ENV",
       bash,
       {"-c", "sleep 1"},
       {{"/w/s.sh", regular("/w/s.sh")}},
       {"/w/s.sh"},
       Input::other,
       {{"BASH_ENV", "/w/s.sh"}}},
      {"another account's link leads nowhere, and ends the search",
       python,
       {"t"},
       {{"t/__main__.py", linked("/l/listed.py", {4242})}, {"t", regular("/w/t")}},
       {}},
      {"root's and its own user's links lead on",
       python,
       {"t.py"},
       {{"t.py", linked("/l/listed.py", {0, 1001})}},
       {"/l/listed.py"}},
      {"ids that differ: root's links alone",
       python,
       {"t.py"},
       {{"t.py", linked("/l/listed.py", {1001})}},
       {},
       Input::other,
       {},
       std::nullopt},
      {"the link's own account follows it",
       python,
       {"t.py"},
       {{"t.py", linked("/l/listed.py", {4242})}},
       {"/l/listed.py"},
       Input::other,
       {},
       4242},
      {"its arguments' files, asked",
       python,
       {"-m", "cProfile", "g.py"},
       {{"g.py", regular("/w/g.py")}},
       {"/w/g.py"},
       Input::other,
       {},
       1001,
       {"", true}},
      {"its arguments' files, unasked",
       python,
       {"-m", "cProfile", "g.py"},
       {{"g.py", regular("/w/g.py")}},
       {}},
      {"an option's value after '='",
       python,
       {"-m", "trace", "--file=t.py", "g.py"},
       {{"t.py", regular("/w/t.py")}, {"g.py", regular("/w/g.py")}},
       {"/w/t.py", "/w/g.py"},
       Input::other,
       {},
       1001,
       {"", true}},
      {"a program handed as an argument is none",
       python,
       {"t.py", "/w/snake"},
       {{"t.py", regular("/w/t.py")}, {"/w/snake", elf("/w/snake")}},
       {"/w/t.py"},
       Input::other,
       {},
       1001,
       {"", true}},
      {"its operand is what it runs, whatever its header",
       python,
       {"/w/snake"},
       {{"/w/snake", elf("/w/snake")}},
       {"/w/snake"}},
      {"once, however often named",
       python,
       {"t.py", "t.py"},
       {{"t.py", regular("/w/t.py")}},
       {"/w/t.py"},
       Input::other,
       {},
       1001,
       {"", true}},
      {"a renamed copy, read as the interpreter it loads",
       "/w/snake",
       {"g.py"},
       {{"g.py", regular("/w/g.py")}},
       {"/w/g.py"},
       Input::other,
       {},
       1001,
       {"python3", false}},
      {"a renamed copy, read by its own name", "/w/snake", {"g.py"}, {{"g.py", regular("/w/g.py")}},
       {}},
      {"no interpreter", "/usr/bin/sleep", {"g.py"}, {{"g.py", regular("/w/g.py")}}, {}},
      {"a folder that leads nowhere is not looked in",
       python,
       {"h.py"},
       {{"h.py", regular("/w/h.py")}, {"/nowhere/sitecustomize.py", regular("/x/site.py")}},
       {"/w/h.py"},
       Input::other,
       {{"PYTHONPATH", "/nowhere"}},
       1001,
       {},
       {"/nowhere"}},
      {"a folder that leads somewhere is",
       python,
       {"h.py"},
       {{"h.py", regular("/w/h.py")}, {"/lib/sitecustomize.py", regular("/lib/sitecustomize.py")}},
       {"/w/h.py", "/lib/sitecustomize.py"},
       Input::other,
       {{"PYTHONPATH", "/lib"}}},
      {"a file of no path names nothing, and ends the search",
       python,
       {"app"},
       {{"app/__main__.py", {std::nullopt, true}}, {"app", regular("/w/app")}},
       {}},
  };
  platform::FakeProcessTable processes;
  std::int32_t pid = 100;
  for (const auto &c : cases) {
    ++pid;
    processes.add(pid, c.program, static_cast<std::uint64_t>(pid));
    processes.setInterpreterFacts(pid, {c.program, c.program, c.words, c.input});
    processes.setFileNamingVariables(pid, c.environment);
    for (const auto &[name, file] : c.files) {
      processes.setFileInProcess(pid, name, file);
    }
    for (const auto &folder : c.missingFolders) {
      processes.setFolderMissing(pid, folder);
    }
    if (c.user) {
      processes.setUser(pid, *c.user);
    }
    EXPECT_EQ(scriptsRun(processes, pid, c.asked), c.scripts) << c.what;
  }
  // A process the port shows nothing of runs nothing.
  EXPECT_EQ(scriptsRun(processes, 999), std::vector<std::string>{});
}

} // namespace
} // namespace qm::AppKillEnforcer
