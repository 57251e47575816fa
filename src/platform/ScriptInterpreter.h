#pragma once

#include <string_view>

namespace qm::platform {

// Whether a program of this name runs scripts: such a process is known by
// the script it runs, not by the interpreter.
bool isScriptInterpreter(std::string_view programName);

} // namespace qm::platform
