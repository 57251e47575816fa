#pragma once

#include <cstddef>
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

// Whether a program of this name is one of the family of POSIX shells (sh,
// bash, dash, zsh, ksh, mksh), or a Python (python, python3, python3.11).
bool isShell(std::string_view programName);
bool isPython(std::string_view programName);

} // namespace qm::process
