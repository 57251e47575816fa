#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::process {

// Whether a program of this name runs scripts: such a process is known by
// the script it runs, not by the interpreter.
bool isScriptInterpreter(std::string_view programName);

// The script file among an interpreter's arguments (those after its own
// name), read as that interpreter reads its options: options that take an
// argument (attached, "-Wignore", or as the next word, "-W ignore"), letters
// combined after one dash, "--" ending the options, a shell's "+O name".
// nullopt when it runs no script file: it is given program text ("-c",
// "-e"), a module ("-m") or standard input ("-s", "-"), or the arguments end
// first. A name that is no interpreter runs none.
std::optional<std::string_view> scriptArgument(std::string_view programName,
                                               const std::vector<std::string_view> &arguments);

// How an interpreter was asked to run, read from its arguments as
// scriptArgument reads them.
struct Invocation {
  // The script file it was given.
  std::optional<std::string_view> script;
  // Program text given in the arguments ("-c", "-e").
  bool text = false;
  // Reads its program from standard input: "-", a shell's "-s", or no
  // program given at all.
  bool standardInput = false;
  // Python's "-m" module (for "-m runpy", the module runpy is given).
  std::optional<std::string_view> module;
  // A shell's "--rcfile" or "--init-file".
  std::optional<std::string_view> rcfile;
  // zsh's "--emulate" mode.
  std::optional<std::string_view> emulation;
  // The one-letter flags given before its program ("i", "E", "I", "P").
  std::string flags;
  // A shell told to be a POSIX shell ("--posix", "-o posix").
  bool posix = false;
};
Invocation readInvocation(std::string_view programName,
                          const std::vector<std::string_view> &arguments);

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

} // namespace qm::process
