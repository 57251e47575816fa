#include "base/process/ScriptInterpreter.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::process {
namespace {

struct Case {
  std::string_view interpreter;
  std::vector<std::string_view> arguments;
  // nullopt: no script file runs.
  std::optional<std::string_view> script;
};

void expectScripts(const std::vector<Case> &cases) {
  for (const auto &item : cases) {
    std::string shown(item.interpreter);
    for (const auto word : item.arguments) {
      shown += " [" + std::string(word) + "]";
    }
    EXPECT_EQ(scriptArgument(item.interpreter, item.arguments), item.script) << shown;
  }
}

TEST(ScriptInterpreterTest, PythonOptionsWithArgumentsNeverHideTheScript) {
  expectScripts({
      {"python3", {"-X", "dev", "app.py"}, "app.py"},
      {"python3", {"-W", "ignore", "app.py"}, "app.py"},
      {"python3", {"-Xdev", "-Wignore", "app.py"}, "app.py"},
      {"python3.11", {"-BW", "ignore", "app.py"}, "app.py"},
      {"python3", {"-BWignore", "app.py"}, "app.py"},
      {"python3", {"-OO", "-u", "app.py", "-X", "dev"}, "app.py"},
      {"python", {"--check-hash-based-pycs", "default", "app.py"}, "app.py"},
      {"python3", {"--", "-app.py"}, "-app.py"},
      {"python3", {"-X", "dev", "-c", "print(1)", "app.py"}, std::nullopt},
      {"python3", {"-Esc", "print(1)", "app.py"}, std::nullopt},
      {"python3", {"-m", "http.server"}, std::nullopt},
      {"python3", {"-mhttp.server"}, std::nullopt},
      {"python3", {"-", "app.py"}, std::nullopt},
      {"python3", {"-X", "dev"}, std::nullopt},
  });
}

TEST(ScriptInterpreterTest, ShellOptionsWithArgumentsNeverHideTheScript) {
  expectScripts({
      {"bash", {"-O", "extglob", "app.sh"}, "app.sh"},
      {"bash", {"-o", "posix", "app.sh"}, "app.sh"},
      {"bash", {"+O", "extglob", "app.sh"}, "app.sh"},
      {"bash", {"+o", "posix", "app.sh"}, "app.sh"},
      {"bash", {"-euo", "pipefail", "app.sh"}, "app.sh"},
      {"bash", {"-oO", "posix", "extglob", "app.sh"}, "app.sh"},
      {"bash", {"--rcfile", "/dev/null", "app.sh"}, "app.sh"},
      {"bash", {"--norc", "-x", "app.sh", "-o"}, "app.sh"},
      {"sh", {"-e", "app.sh"}, "app.sh"},
      {"dash", {"-eo", "noglob", "app.sh"}, "app.sh"},
      {"zsh", {"-o", "extendedglob", "app.sh"}, "app.sh"},
      {"zsh", {"--emulate", "sh", "app.sh"}, "app.sh"},
      {"bash", {"--", "app.sh"}, "app.sh"},
      {"bash", {"-", "app.sh"}, "app.sh"},
      {"bash", {"-c", "exec app.sh"}, std::nullopt},
      {"bash", {"-xc", "exec app.sh"}, std::nullopt},
      {"bash", {"-s", "app.sh"}, std::nullopt},
      {"bash", {"-o", "posix"}, std::nullopt},
      {"fish", {"-C", "set x 1", "app.fish"}, "app.fish"},
      {"fish", {"--init-command=set x 1", "app.fish"}, "app.fish"},
      {"fish", {"-c", "app.fish"}, std::nullopt},
  });
}

TEST(ScriptInterpreterTest, OtherInterpretersReadTheirOwnOptions) {
  expectScripts({
      {"perl", {"-I", "lib", "app.pl"}, "app.pl"},
      {"perl", {"-Ilib", "-Mstrict", "-w", "app.pl"}, "app.pl"},
      {"perl5.36", {"-l", "-0777", "app.pl"}, "app.pl"},
      {"perl", {"-e", "print 1", "app.pl"}, std::nullopt},
      {"ruby", {"-r", "json", "-I", "lib", "app.rb"}, "app.rb"},
      {"ruby", {"--enable", "frozen-string-literal", "app.rb"}, "app.rb"},
      {"ruby", {"-W0", "app.rb"}, "app.rb"},
      {"ruby", {"-e", "puts 1"}, std::nullopt},
      {"node", {"-r", "ts-node/register", "app.js"}, "app.js"},
      {"node", {"--require", "x", "--title=t", "app.js"}, "app.js"},
      {"node", {"--inspect", "app.js"}, "app.js"},
      {"node", {"-pe", "1"}, std::nullopt},
      {"nodejs", {"--eval", "1", "app.js"}, std::nullopt},
      {"lua5.4", {"-e", "x=1", "-l", "mod", "app.lua"}, "app.lua"},
      {"lua", {"-", "app.lua"}, std::nullopt},
      {"php", {"-d", "memory_limit=1G", "app.php"}, "app.php"},
      {"php8.2", {"-c", "php.ini", "-f", "app.php"}, "app.php"},
      {"php", {"-fapp.php"}, "app.php"},
      {"php", {"-r", "echo 1;"}, std::nullopt},
      {"tclsh", {"-encoding", "utf-8", "app.tcl"}, "app.tcl"},
      {"wish", {"-name", "x", "-sync", "app.tcl"}, "app.tcl"},
  });
}

TEST(ScriptInterpreterTest, OnlyInterpretersRunScripts) {
  expectScripts({
      {"sleep", {"600"}, std::nullopt},
      {"pythonista", {"app.py"}, std::nullopt},
      {"python3x", {"app.py"}, std::nullopt},
  });
}

// What an interpreter runs as its own program: each case is the program's
// name, its first argument, the rest, its environment, whether its standard
// input is a terminal, and the names it runs, in order (each with the names
// tried before it, where it is looked up).
struct NamedCase {
  std::string_view interpreter;
  std::string_view invokedAs;
  std::vector<std::string_view> arguments;
  std::map<std::string_view, std::string_view> environment;
  bool terminal = false;
  std::vector<ProgramName> runs;
};

using Source = ProgramName::Source;
const ProgramName input{Source::standardInput, {std::string(standardInputName)}};
const std::string fd255(bashScriptDescriptor);

std::string shownNames(const std::vector<ProgramName> &names) {
  std::string shown;
  for (const auto &name : names) {
    shown += "[" + std::to_string(static_cast<int>(name.source));
    for (const auto &tried : name.tried) {
      shown += " " + tried;
    }
    shown += "]";
  }
  return shown;
}

void expectNamed(const std::vector<NamedCase> &cases) {
  for (const auto &item : cases) {
    std::string shown(item.interpreter);
    shown += " as [" + std::string(item.invokedAs) + "]";
    for (const auto word : item.arguments) {
      shown += " [" + std::string(word) + "]";
    }
    for (const auto &[name, value] : item.environment) {
      shown += " " + std::string(name) + "=" + std::string(value);
    }
    const auto environment = [&](std::string_view name) -> std::optional<std::string_view> {
      const auto found = item.environment.find(name);
      return found == item.environment.end() ? std::nullopt : std::optional(found->second);
    };
    const auto named =
        programsNamed(item.interpreter, item.invokedAs, item.arguments, environment, item.terminal);
    EXPECT_EQ(named, item.runs) << shown << (item.terminal ? " (terminal)" : "") << "\n  got "
                                << shownNames(named) << "\n  not " << shownNames(item.runs);
  }
}

TEST(ScriptInterpreterTest, StandardInputIsTheProgramOnlyWhereNothingElseIs) {
  expectNamed({
      {"python3", "python3", {"-"}, {}, false, {input}},
      {"python3", "python3", {}, {}, false, {input}},
      {"python3", "python3", {"-u", "-X", "dev"}, {}, false, {input}},
      {"python3", "python3", {"-", "arg"}, {}, false, {input}},
      {"bash", "bash", {}, {}, false, {input}},
      {"bash", "bash", {"-s", "arg"}, {}, false, {input}},
      {"bash", "bash", {"-ex"}, {}, false, {input}},
      {"dash", "sh", {"-s"}, {}, false, {input}},
      {"bash", "bash", {"--"}, {}, false, {input}},
      {"perl", "perl", {"-"}, {}, false, {input}},
      {"perl", "perl", {"-w"}, {}, false, {input}},
      {"node", "node", {}, {}, false, {input}},
      {"ruby", "ruby", {"-"}, {}, false, {input}},
      // Given a script or text, standard input is only data.
      {"python3",
       "python3",
       {"game.py"},
       {},
       false,
       {{Source::script, {"game.py/__main__.py", "game.py"}}}},
      {"bash", "bash", {"game.sh"}, {}, false, {{Source::script, {fd255, "game.sh"}}}},
      {"python3", "python3", {"-c", "import sys; sys.stdin.read()"}, {}, false, {}},
      {"bash", "bash", {"-c", "cat"}, {}, false, {}},
      {"perl", "perl", {"-e", "print <STDIN>"}, {}, false, {}},
      {"sleep", "sleep", {}, {}, false, {}},
  });
}

// The words of an interpreter's arguments that may name a file it is given:
// every word, an option's value after "=", at most maxArgumentWords.
TEST(ScriptInterpreterTest, EveryArgumentWordMayNameAFile) {
  using Words = std::vector<std::string_view>;
  struct Case {
    Words arguments;
    Words words;
  };
  const Case cases[] = {
      {{"-m", "cProfile", "GAME.py"}, {"-m", "cProfile", "GAME.py"}},
      {{"-m", "trace", "--count", "GAME.py"}, {"-m", "trace", "--count", "GAME.py"}},
      {{"--file=GAME.py", "x=y"}, {"--file=GAME.py", "GAME.py", "x=y"}},
      {{"", "-c", "pass", "--flag="}, {"-c", "pass", "--flag="}},
      {{}, {}},
  };
  for (const auto &one : cases) {
    EXPECT_EQ(argumentWords(one.arguments), one.words) << ::testing::PrintToString(one.arguments);
  }
  const Words many(200, "GAME.py");
  EXPECT_EQ(argumentWords(many).size(), maxArgumentWords);
}

// The customize files Python's site looks for in one folder.
std::vector<ProgramName> customized(const std::string &folder) {
  return {{Source::startupFile, {folder + "/sitecustomize.py"}},
          {Source::startupFile, {folder + "/usercustomize.py"}}};
}

std::vector<ProgramName> andThen(std::vector<ProgramName> first,
                                 const std::vector<ProgramName> &then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// The two searches for a module, in `folders` ("" the working folder): a
// package's main script, and a module's file.
std::vector<ProgramName> searched(const std::vector<std::string> &folders,
                                  const std::string &relative) {
  std::vector<ProgramName> both;
  for (const std::string ending : {"/__main__.py", ".py"}) {
    ProgramName one{Source::module, {}};
    for (const auto &folder : folders) {
      one.tried.push_back((folder.empty() ? "" : folder + "/") + relative + ending);
    }
    both.push_back(std::move(one));
  }
  return both;
}

TEST(ScriptInterpreterTest, AModuleIsLookedUpAsPythonLooksItUp) {
  const auto inFolder = searched({""}, "g");
  const auto inP = searched({"/p"}, "g");
  expectNamed({
      {"python3", "python3", {"-m", "g"}, {}, false, inFolder},
      {"python3", "python3", {"-mg"}, {}, false, inFolder},
      {"python3", "python3", {"-um", "g", "arg"}, {}, false, inFolder},
      {"python3", "python3", {"-m", "runpy", "g"}, {}, false, inFolder},
      {"python3",
       "python3",
       {"-m", "a.b"},
       {{"PYTHONPATH", "/lib/x::rel"}},
       false,
       andThen(searched({"", "/lib/x", "", "rel"}, "a/b"),
               {{Source::startupFile,
                 {"/lib/x/sitecustomize.py", "sitecustomize.py", "rel/sitecustomize.py"}},
                {Source::startupFile,
                 {"/lib/x/usercustomize.py", "usercustomize.py", "rel/usercustomize.py"}}})},
      // Moved since its shell started it: where it started too.
      {"bash",
       "bash",
       {"g.sh"},
       {{"PWD", "/home/u"}},
       false,
       {{Source::script, {fd255, "g.sh"}}, {Source::script, {fd255, "/home/u/g.sh"}}}},
      {"bash",
       "bash",
       {"/g.sh"},
       {{"PWD", "/home/u"}},
       false,
       {{Source::script, {fd255, "/g.sh"}}}},
      {"python3",
       "python3",
       {"-m", "g"},
       {{"PWD", "/home/u"}},
       false,
       andThen(inFolder, searched({"/home/u"}, "g"))},
      // PWD is its parent's word: a module found in it hides none found
      // past the working folder.
      {"python3",
       "python3",
       {"-m", "g"},
       {{"PWD", "/d"}, {"PYTHONPATH", "/p"}},
       false,
       andThen(andThen(searched({"", "/p"}, "g"), searched({"/d", "/p"}, "g")), customized("/p"))},
      // Told to leave out its working folder, or its environment.
      {"python3",
       "python3",
       {"-P", "-m", "g"},
       {{"PYTHONPATH", "/p"}},
       false,
       andThen(inP, customized("/p"))},
      {"python3",
       "python3",
       {"-m", "g"},
       {{"PYTHONPATH", "/p"}, {"PYTHONSAFEPATH", "1"}},
       false,
       andThen(inP, customized("/p"))},
      {"python3", "python3", {"-E", "-m", "g"}, {{"PYTHONPATH", "/p"}}, false, inFolder},
      {"python3", "python3", {"-I", "-m", "g"}, {{"PYTHONPATH", "/p"}}, false, {}},
      // Its own operands are no module of its.
      {"python3", "python3", {"-m", "http.server", "g"}, {}, false, searched({""}, "http/server")},
  });
}

TEST(ScriptInterpreterTest, PythonsSiteRunsTheCustomizeFilesOfPythonPathAndTheUsersSite) {
  const std::string site = "/home/u/.local/lib/python3.11/site-packages";
  const std::map<std::string_view, std::string_view> home = {{"HOME", "/home/u"}};
  const ProgramName script{Source::script, {"game.py/__main__.py", "game.py"}};
  expectNamed({
      {"python3.11", "python3", {"game.py"}, home, false, andThen({script}, customized(site))},
      {"python3.11",
       "python3",
       {"-c", "1"},
       {{"HOME", "/home/u"}, {"PYTHONPATH", "/p"}},
       false,
       {{Source::startupFile, {"/p/sitecustomize.py", site + "/sitecustomize.py"}},
        {Source::startupFile, {"/p/usercustomize.py", site + "/usercustomize.py"}}}},
      {"python3.11",
       "python3",
       {"-c", "1"},
       {{"HOME", "/home/u"}, {"PYTHONUSERBASE", "/b"}},
       false,
       customized("/b/lib/python3.11/site-packages")},
      // No user site, no site at all, or no version to find it by.
      {"python3.11", "python3", {"-s", "-c", "1"}, home, false, {}},
      {"python3.11",
       "python3",
       {"-c", "1"},
       {{"HOME", "/h"}, {"PYTHONNOUSERSITE", "1"}},
       false,
       {}},
      {"python3.11",
       "python3",
       {"-S", "-c", "1"},
       {{"HOME", "/h"}, {"PYTHONPATH", "/p"}},
       false,
       {}},
      {"python3.11",
       "python3",
       {"-I", "-c", "1"},
       {{"HOME", "/h"}, {"PYTHONPATH", "/p"}},
       false,
       {}},
      {"python3", "python3", {"-c", "1"}, home, false, {}},
  });
}

TEST(ScriptInterpreterTest, StartupFilesAreThoseTheInterpreterReads) {
  const ProgramName startup{Source::startupFile, {"/home/u/s"}};
  const std::map<std::string_view, std::string_view> all = {
      {"PYTHONSTARTUP", "/home/u/s"}, {"BASH_ENV", "/home/u/s"}, {"ENV", "/home/u/s"}};
  expectNamed({
      // Python reads its startup file before the first prompt only.
      {"python3", "python3", {"-i"}, all, false, {input, startup}},
      {"python3", "python3", {}, all, true, {input, startup}},
      {"python3", "python3", {}, all, false, {input}},
      {"python3",
       "python3",
       {"-i", "game.py"},
       all,
       false,
       {{Source::script, {"game.py/__main__.py", "game.py"}}}},
      {"python3", "python3", {"-i", "-c", "1"}, all, false, {}},
      {"python3", "python3", {"-E", "-i"}, all, false, {input}},
      {"python3", "python3", {"-i"}, {{"PYTHONSTARTUP", ""}}, false, {input}},
      // bash reads BASH_ENV when not interactive, its rcfile when it is.
      {"bash", "bash", {"-c", ":"}, all, false, {startup}},
      {"bash", "bash", {"game.sh"}, all, false, {{Source::script, {fd255, "game.sh"}}, startup}},
      {"bash", "bash", {}, all, false, {input, startup}},
      {"bash", "bash", {"-i"}, all, false, {input}},
      {"bash",
       "bash",
       {"--rcfile", "/home/u/r", "-i"},
       all,
       false,
       {input, {Source::startupFile, {"/home/u/r"}}}},
      {"bash",
       "bash",
       {"--init-file=/home/u/r"},
       all,
       true,
       {input, {Source::startupFile, {"/home/u/r"}}}},
      {"bash", "bash", {"--rcfile", "/home/u/r", "-c", ":"}, all, false, {startup}},
      // A POSIX shell reads ENV when interactive, and nothing else.
      {"bash", "sh", {"-c", ":"}, all, false, {}},
      {"bash", "/bin/sh", {"-i"}, all, false, {input, startup}},
      {"bash", "bash", {"--posix", "-c", ":"}, all, false, {}},
      {"bash",
       "bash",
       {"-i"},
       {{"ENV", "/home/u/s"}, {"POSIXLY_CORRECT", "y"}},
       false,
       {input, startup}},
      {"bash", "bash", {"-o", "posix", "-i"}, all, false, {input, startup}},
      {"dash", "sh", {"-i"}, all, false, {input, startup}},
      {"dash", "sh", {}, all, true, {input, startup}},
      {"dash", "sh", {"-c", ":"}, all, false, {}},
      {"perl", "perl", {"game.pl"}, all, false, {{Source::script, {"game.pl"}}}},
  });
}

// The name a shell was invoked under decides which startup files it reads:
// bash goes by the name after its last "/" and a login shell's "-"; zsh
// emulates sh or ksh, and only then reads ENV, by the first letter of its
// name (past a restricted shell's "r"), of "--emulate"'s mode, or of SHELL
// when su named it.
TEST(ScriptInterpreterTest, TheNameAShellIsInvokedUnderDecidesItsStartupFiles) {
  const ProgramName startup{Source::startupFile, {"/home/u/s"}};
  const std::map<std::string_view, std::string_view> all = {{"BASH_ENV", "/home/u/s"},
                                                            {"ENV", "/home/u/s"}};
  const auto with = [&](std::string_view name, std::string_view value) {
    auto environment = all;
    environment.emplace(name, value);
    return environment;
  };
  const std::vector<std::string_view> command = {"-c", ":"};
  const std::vector<std::string_view> interactive = {"-i"};
  expectNamed({
      // bash run as sh reads ENV when interactive, nothing otherwise; run
      // under any other name, BASH_ENV when not interactive.
      {"bash", "sh", command, all, false, {}},
      {"bash", "/bin/sh", command, all, false, {}},
      {"bash", "-sh", command, all, false, {}},
      {"bash", "-/bin/sh", command, all, false, {}},
      {"bash", "sh", interactive, all, false, {input, startup}},
      {"bash", "-sh", interactive, all, false, {input, startup}},
      {"bash", "bash", command, all, false, {startup}},
      {"bash", "/usr/bin/bash", command, all, false, {startup}},
      {"bash", "-bash", command, all, false, {startup}},
      {"bash", "rbash", command, all, false, {startup}},
      {"bash", "/x/-sh", command, all, false, {startup}},
      {"bash", "shell", command, all, false, {startup}},
      {"bash", "", command, all, false, {startup}},
      {"bash", "bash", interactive, all, false, {input}},
      {"bash", "-bash", interactive, all, false, {input}},
      // zsh as itself reads no ENV; as sh or ksh, an interactive one does.
      {"zsh", "zsh", interactive, all, false, {input}},
      {"zsh", "-zsh", interactive, all, false, {input}},
      {"zsh", "/usr/bin/zsh", {}, all, true, {input}},
      {"zsh", "sh", interactive, all, false, {input, startup}},
      {"zsh", "/x/-sh", interactive, all, false, {input, startup}},
      {"zsh", "ksh", {}, all, true, {input, startup}},
      {"zsh", "rsh", interactive, all, false, {input, startup}},
      {"zsh", "bash", interactive, all, false, {input, startup}},
      {"zsh", "rzsh", interactive, all, false, {input}},
      {"zsh", "sh", command, all, false, {}},
      {"zsh", "zsh", {"--emulate", "sh", "-i"}, all, false, {input, startup}},
      {"zsh", "sh", {"--emulate", "zsh", "-i"}, all, false, {input}},
      {"zsh", "-su", interactive, with("SHELL", "/usr/bin/zsh"), false, {input}},
      {"zsh", "-su", interactive, with("SHELL", "/bin/ksh"), false, {input, startup}},
      {"zsh", "su", interactive, all, false, {input, startup}},
      {"zsh", "su", interactive, with("SHELL", ""), false, {input, startup}},
      // dash reads ENV when interactive whatever its name.
      {"dash", "dash", interactive, all, false, {input, startup}},
      {"dash", "-sh", interactive, all, false, {input, startup}},
      {"dash", "-sh", command, all, false, {}},
  });
}

} // namespace
} // namespace qm::process
