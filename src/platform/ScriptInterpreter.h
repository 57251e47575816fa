#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace qm::platform {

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

} // namespace qm::platform
