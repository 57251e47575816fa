#pragma once

#include "platform/ProcessTable.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::AppKillEnforcer {

// What counts as a run of an interpreter is decided here, and only here:
// the port shows what a process names and what its descriptors are
// (platform::InterpreterFacts, FileInProcess); which words are operands,
// modules or startup files, when standard input is the program, whose links
// count and whose account's arguments name files it runs are this room's.

// How an interpreter's run is read, as decided from what its program is
// and whose process it is (scriptsAskedOf): `interpreter` is the installed
// interpreter whose syntax reads its arguments (a renamed copy of one reads
// as that one; empty: the program's own name), and `arguments` also counts
// every regular file any of its own arguments names (argumentWords),
// after the scripts it runs.
struct ScriptsAsked {
  std::string interpreter;
  bool arguments = false;

  bool operator==(const ScriptsAsked &) const = default;
};

// How an interpreter process's run is read, where its program is one: the
// interpreter whose syntax reads its arguments (the installed one it loads,
// or else its own name), and whether the files its own arguments name count
// as run, for a person's account only: root's and the system's accounts'
// interpreters (a package tool that compiles or checks a listed file) are
// judged only by the program they run. nullopt: no interpreter.
std::optional<ScriptsAsked> scriptsAskedOf(std::string_view programName,
                                           const std::optional<std::string> &installedAs,
                                           const std::optional<std::uint32_t> &user);

// The words of an interpreter's own arguments that may name a file it is
// given: each word, and an option's value after "=" ("--file=x"), at most
// `maxArgumentWords` of them. Whatever else it runs, a person's interpreter
// that names a listed script among them (a profiler, a tracer, a debugger
// of the person's own) is taken as running it.
inline constexpr std::size_t maxArgumentWords = 64;
std::vector<std::string_view> argumentWords(const std::vector<std::string_view> &arguments);

// One file an interpreter runs as its own program, named as the process
// names it (relative to its working folder, or through its own /proc/self):
// the first of `tried` that leads to a regular file is the one it runs.
// Where what it ran depends on a folder only its parent's word names (PWD),
// each such search is a ProgramName of its own.
struct ProgramName {
  // `argument`: a file one of its own arguments names (argumentWords), not
  // its program.
  enum class Source { script, standardInput, module, startupFile, argument };
  Source source = Source::script;
  std::vector<std::string> tried;

  bool operator==(const ProgramName &) const = default;
};
// How a process names its own standard input, and the descriptor bash
// keeps the script it runs open on.
inline constexpr std::string_view standardInputName = "/proc/self/fd/0";
inline constexpr std::string_view bashScriptDescriptor = "/proc/self/fd/255";
// The folders of PYTHONPATH a module is looked for in.
inline constexpr std::size_t maxModuleFolders = 64;
// A variable of the process's environment, nullopt when unset.
using EnvironmentValue = std::function<std::optional<std::string_view>(std::string_view)>;

// Every file an interpreter runs as its program: its script operand, its
// standard input when it reads its program there, the module "-m" names as
// Python looks it up before its own library (its working folder, the one its
// shell started it in, PYTHONPATH), and the startup files its environment or
// options name (Python's sitecustomize and usercustomize in PYTHONPATH or
// the user's site folder, PYTHONSTARTUP for an interactive Python, BASH_ENV
// for a non-interactive bash, ENV for an interactive POSIX shell, bash's
// "--rcfile"). `invokedAs` is the name it was invoked under, its first
// argument (bash run as "sh" or "-sh" is a POSIX shell; zsh run as "sh" or
// "ksh" reads ENV, as "zsh" not). None for a program that is no
// interpreter; program text given in the arguments names no file.
std::vector<ProgramName> programsNamed(std::string_view programName, std::string_view invokedAs,
                                       const std::vector<std::string_view> &arguments,
                                       const EnvironmentValue &environment,
                                       bool standardInputIsTerminal);

// The scripts an interpreter process runs as its own program, in the order
// it runs them (programsNamed), judged from what the port shows of
// it (ProcessTable::interpreterFacts, fileInProcess): its script operand,
// its standard input when it reads its program there and that is a regular
// file (whoever opened it), the module "-m" names, the startup files its
// environment or options name, and where `asked.arguments`, each regular
// file its own arguments name that the kernel does not load (no ELF). Each
// is looked up as the process looks it up, links resolved: the first name
// that leads to a regular file is the one it runs, and it is what the
// process names only where every link on the way is root's or the
// process's own user's. Empty for a process that is no interpreter or runs
// no file (program text given in its arguments). What a process only opens
// or reads is never among them: an open is no run.
std::vector<std::string> scriptsRun(const platform::ProcessTable &processes, std::int32_t pid,
                                    const ScriptsAsked &asked = {});

} // namespace qm::AppKillEnforcer
