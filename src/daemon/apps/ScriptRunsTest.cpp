/*
 * Table-driven checks of how an interpreter's command line, environment and standard input are
 * turned into the names of programs it runs, and of how those names are then resolved to files.
 * The earlier tables go through expectNamed, which calls programsNamed with a lookup over the
 * row's own variables, so they touch no real process or file. Two more tests check the word
 * splitter argumentWords and the decision scriptsAskedOf makes about reading a process at all. The
 * last test joins the steps: it fills a fake process table and compares the paths scriptsRun
 * returns. Results are compared in order, so reordering entries or the names inside one breaks a
 * row.
 */
#include "daemon/apps/ScriptRuns.h"

#include "platform/fakes/FakeProcessTable.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::AppKillEnforcer {
namespace {

using platform::FileInProcess;
using platform::InterpreterFacts;
using Input = InterpreterFacts::Input;

// What an interpreter runs as its own program: each case is the program's
// name, its first argument, the rest, its environment, whether its standard
// input is a terminal, and the names it runs, in order (each with the names
// tried before it, where it is looked up).
struct NamedCase {
  // Picks the rules that apply, and can differ from invokedAs: bash started as "sh" is still read
  // as bash, in its POSIX manner. A version suffix counts too, since "python3.11" leads to a user
  // site folder and plain "python3" does not.
  std::string_view interpreter;
  std::string_view invokedAs;
  // The words after the program's own name, which is given separately in invokedAs.
  std::vector<std::string_view> arguments;
  std::map<std::string_view, std::string_view> environment;
  // Rows spell this out even when false, because the fields are filled by position and runs comes
  // after it.
  bool terminal = false;
  // Entries are separate runs that do not hide one another, while the names inside one entry are
  // alternatives for a single search. An empty list means that no file and no standard input is
  // run as a program, as with "-c".
  std::vector<ProgramName> runs;
};

using Source = ProgramName::Source;
const ProgramName input{Source::standardInput, {std::string(standardInputName)}};
// Bash keeps the script it is reading open on a high descriptor, so rows expect this name before
// the script's path: it still leads to the script when the path no longer does.
const std::string fd255(bashScriptDescriptor);

// Makes a result readable in a failure message: a script entry tried as "a" and then "b" prints as
// "[N a b]", where N is the number of its source. An empty result prints as nothing.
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

// Uses a non-fatal expectation, so one wrong row is reported and the rest of the table still runs.
void expectNamed(const std::vector<NamedCase> &cases) {
  for (const auto &item : cases) {
    // Rows carry no title, so the command line itself identifies a failure, for example "bash as
    // [sh] [-c] [:] ENV=/home/u/s". The brackets keep empty words and words with spaces visible.
    std::string shown(item.interpreter);
    shown += " as [" + std::string(item.invokedAs) + "]";
    for (const auto word : item.arguments) {
      shown += " [" + std::string(word) + "]";
    }
    for (const auto &[name, value] : item.environment) {
      shown += " " + std::string(name) + "=" + std::string(value);
    }
    // Answers from the row's map instead of the test's own environment, so results do not depend
    // on the machine. A variable set to "" comes back as an empty value and an unset one as
    // nullopt, which lets the code under test tell the two apart. It holds a reference to the row,
    // so it must not outlive this pass of the loop.
    const auto environment = [&](std::string_view name) -> std::optional<std::string_view> {
      const auto found = item.environment.find(name);
      // The found value is wrapped in an optional because nullopt and a plain string view have no
      // common type for the two arms.
      return found == item.environment.end() ? std::nullopt : std::optional(found->second);
    };
    const auto named =
        programsNamed(item.interpreter, item.invokedAs, item.arguments, environment, item.terminal);
    EXPECT_EQ(named, item.runs) << shown << (item.terminal ? " (terminal)" : "") << "\n  got "
                                << shownNames(named) << "\n  not " << shownNames(item.runs);
  }
}

// Standard input is expected where the words leave no script, module or program text: no words at
// all, options alone, "-", or a shell's "-s", after which "arg" is a mere operand. A program that
// is no interpreter, such as sleep, yields nothing even with no arguments.
TEST(ScriptRunsTest, StandardInputIsTheProgramOnlyWhereNothingElseIs) {
  // Options that take a value must swallow it: in "-u -X dev", reading "dev" as an operand would
  // name a script instead of standard input. A Python operand is tried as a folder's "__main__.py"
  // first, because Python can run a folder, so "game.py" gives "game.py/__main__.py" and then
  // "game.py".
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
TEST(ScriptRunsTest, EveryArgumentWordMayNameAFile) {
  using Words = std::vector<std::string_view>;
  struct Case {
    Words arguments;
    // The expected words in order: a split option stays whole and its value follows directly after
    // it.
    Words words;
  };
  // "--file=GAME.py" gives itself and then "GAME.py", while "x=y" has no leading dash and stays
  // one word. Empty words are dropped, and "--flag=" adds no empty value after itself.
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
  // The count must exceed maxArgumentWords for the cut to show; if that limit is raised past 200,
  // this number has to grow with it.
  const Words many(200, "GAME.py");
  EXPECT_EQ(argumentWords(many).size(), maxArgumentWords);
}

// The customize files Python's site looks for in one folder.
std::vector<ProgramName> customized(const std::string &folder) {
  // Two entries instead of one, because Python imports both modules: in a single entry, finding
  // sitecustomize.py would end the search and hide usercustomize.py. This serves one folder; rows
  // with several folders write out the alternatives themselves.
  return {{Source::startupFile, {folder + "/sitecustomize.py"}},
          {Source::startupFile, {folder + "/usercustomize.py"}}};
}

// Takes the first list by value, so shared expectations such as inFolder and inP can be extended
// in one row and used unchanged in another.
std::vector<ProgramName> andThen(std::vector<ProgramName> first,
                                 const std::vector<ProgramName> &then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// The two searches for a module, in `folders` ("" the working folder): a
// package's main script, and a module's file.
std::vector<ProgramName> searched(const std::vector<std::string> &folders,
                                  const std::string &relative) {
  // For folders "" and "/p" and the name "g", the result is one entry trying "g/__main__.py" then
  // "/p/g/__main__.py", and a second trying "g.py" then "/p/g.py". Repeated folders are kept, as a
  // repeated search path would be.
  std::vector<ProgramName> both;
  for (const std::string ending : {"/__main__.py", ".py"}) {
    ProgramName one{Source::module, {}};
    for (const auto &folder : folders) {
      // The working folder gets no slash: "" joined with "/" would turn "g.py" into "/g.py", a
      // file in the root folder.
      one.tried.push_back((folder.empty() ? "" : folder + "/") + relative + ending);
    }
    both.push_back(std::move(one));
  }
  return both;
}

// The module name may be a separate word, attached as in "-mg", or end a cluster as in "-um g".
// Running runpy is seen through to the module it is given, whereas http.server keeps its operand
// as plain data. Dots become slashes, so "a.b" is sought as "a/b".
TEST(ScriptRunsTest, AModuleIsLookedUpAsPythonLooksItUp) {
  const auto inFolder = searched({""}, "g");
  // The expectation where the working folder is left out and PYTHONPATH is the one place to look.
  const auto inP = searched({"/p"}, "g");
  // PYTHONPATH "/lib/x::rel" splits into "/lib/x", "" and "rel", the empty part being the working
  // folder. The module search puts the working folder in front of these, but the customize search
  // does not, hence four folders in one and three in the other. PWD adds a second search with "/d"
  // in place of the leading "", and adds none for an absolute script such as "/g.sh". "-E" drops
  // PYTHONPATH, and "-I" drops the working folder as well, which leaves nothing to search.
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

TEST(ScriptRunsTest, PythonsSiteRunsTheCustomizeFilesOfPythonPathAndTheUsersSite) {
  // Built from HOME and the version in the interpreter's name. PYTHONUSERBASE stands in for the
  // "/home/u/.local" part, so "/b" gives "/b/lib/python3.11/site-packages".
  const std::string site = "/home/u/.local/lib/python3.11/site-packages";
  const std::map<std::string_view, std::string_view> home = {{"HOME", "/home/u"}};
  // Listed ahead of the customize files although Python imports those before it starts the script:
  // the order of entries is not the order of execution.
  const ProgramName script{Source::script, {"game.py/__main__.py", "game.py"}};
  // Folders of PYTHONPATH and the user site share one entry per file name, so a sitecustomize.py
  // in "/p" hides the one in the user site. "-s" and PYTHONNOUSERSITE take away the user site,
  // while "-S" and "-I" leave no customize file even with PYTHONPATH set.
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

// What matters here is the mode: whether a shell or Python is interactive, through "-i" or a
// terminal, and whether a shell is in POSIX mode, through its name, an option or POSIXLY_CORRECT.
TEST(ScriptRunsTest, StartupFilesAreThoseTheInterpreterReads) {
  const ProgramName startup{Source::startupFile, {"/home/u/s"}};
  // The variables share one path, so a row shows whether a startup file is read at all; the
  // interpreter and mode of the row tell which variable is meant.
  const std::map<std::string_view, std::string_view> all = {
      {"PYTHONSTARTUP", "/home/u/s"}, {"BASH_ENV", "/home/u/s"}, {"ENV", "/home/u/s"}};
  // With a script or "-c", Python's "-i" brings no PYTHONSTARTUP, since the prompt then comes
  // after a program. For bash, "--rcfile" must take the next word as its value even when the file
  // goes unread: in "--rcfile /home/u/r -c :" the shell is not interactive, so BASH_ENV is
  // expected and the rcfile is not. A set but empty PYTHONSTARTUP names no file.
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
TEST(ScriptRunsTest, TheNameAShellIsInvokedUnderDecidesItsStartupFiles) {
  const ProgramName startup{Source::startupFile, {"/home/u/s"}};
  const std::map<std::string_view, std::string_view> all = {{"BASH_ENV", "/home/u/s"},
                                                            {"ENV", "/home/u/s"}};
  // Works on a copy, so the shared map stays as it is. emplace does not replace a name already
  // present, so this can add SHELL but could not change ENV.
  const auto with = [&](std::string_view name, std::string_view value) {
    auto environment = all;
    environment.emplace(name, value);
    return environment;
  };
  // The non-interactive form; paired with the interactive one below, it lets rows vary the name
  // while the mode stays fixed.
  const std::vector<std::string_view> command = {"-c", ":"};
  const std::vector<std::string_view> interactive = {"-i"};
  // For bash a leading "-" counts at the very start of the name: "-/bin/sh" becomes "sh", but
  // "/x/-sh" ends in "-sh", which is not "sh", so BASH_ENV is read. For zsh that same "/x/-sh"
  // does count as sh. By first letter, "bash" emulates sh, "rsh" is judged by its "s" and "rzsh"
  // by its "z". As "su", SHELL "/bin/ksh" gives ENV and "/usr/bin/zsh" does not; with SHELL unset
  // or empty, the "s" of "su" decides.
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

// How a process's run is read: the interpreter it loads reads its arguments,
// whatever its name; its own name only where it loads none installed; the
// files its arguments name count for a person's account alone.
TEST(ScriptRunsTest, HowARunIsReadFollowsWhatItLoadsAndWhoseItIs) {
  struct Case {
    const char *name;
    // Empty when the process loads no installed interpreter, in which case its own name has to be
    // recognised.
    std::optional<std::string> installedAs;
    // Empty when no single account is known for the process; its arguments' files are then not
    // asked for.
    std::optional<std::uint32_t> user;
    // Empty means the process is not read as an interpreter's run, which differs from a value
    // whose flag is false: that one is read, but without its arguments' files.
    std::optional<ScriptsAsked> asked;
  };
  // "snake" loading python3.11 is read as python3.11, while "snake" loading nothing installed is
  // not read. "python3" loading nothing installed gives an empty interpreter name, which leaves
  // the reading to the process's own name. Accounts 1001 and 1002 count as a person's; 0, 33 and
  // 65534 do not.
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
  // The owners are the accounts that made the links on the way to the file; a single one that is
  // neither root nor the process's user stops the search.
  const auto linked = [](std::string path, std::vector<std::uint32_t> owners) {
    return FileInProcess{std::move(path), true, std::move(owners)};
  };
  // The last flag marks a program the kernel loads itself. It matters for files found through
  // arguments, not for the interpreter's own operand.
  const auto elf = [](std::string path) { return FileInProcess{std::move(path), true, {}, true}; };
  // The fields are filled by position, so those with defaults come last and a row stops at the
  // last one it needs to change.
  struct Case {
    const char *what;
    std::string program;
    std::vector<std::string> words;
    // Keyed by the name exactly as the process would look it up, relative or absolute. A name not
    // listed leads nowhere, which is how a search moves from "g.py/__main__.py" on to "g.py".
    std::map<std::string, FileInProcess> files;
    // The resolved paths, not the names looked up, in the order they are reported.
    std::vector<std::string> scripts;
    Input input = Input::other;
    platform::ProcessTable::Variables environment = {};
    // When empty, no user is set for the process, and root's links are then the ones followed.
    std::optional<std::uint32_t> user = 1001;
    // By default the interpreter is recognised from the program's own path, and files named among
    // its arguments are left out.
    ScriptsAsked asked = {};
    // Folders that lead nowhere, so a customize file in one is not reported even though the row
    // lists that file.
    std::vector<std::string> missingFolders = {};
  };
  const std::string python = "/usr/bin/python3";
  const std::string bash = "/usr/bin/bash";
  // In the row with another account's link, "t/__main__.py" is found first through a link of 4242
  // while the process runs as 1001: the search stops there, and "/w/t" is not taken instead. A
  // match without a path ends its search the same way, but a name that is no regular file is
  // passed over. With PWD, "t.py" and "/start/t.py" belong to separate searches, so both are
  // reported. Descriptor 0 is followed when the input is a regular file, not when it is a pipe,
  // unknown or a terminal.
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
      {"a renamed copy, read by its own name",
       "/w/snake",
       {"g.py"},
       {{"g.py", regular("/w/g.py")}},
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
  // One table serves the whole run, so each case gets a process id of its own and facts set for
  // one case cannot leak into another.
  platform::FakeProcessTable processes;
  std::int32_t pid = 100;
  for (const auto &c : cases) {
    ++pid;
    processes.add(pid, c.program, static_cast<std::uint64_t>(pid));
    // The program's path serves both as the interpreter and as the name it was invoked under, so
    // these cases do not vary the two apart; the asked value is what overrides the reading, as for
    // the renamed copy "/w/snake".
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
