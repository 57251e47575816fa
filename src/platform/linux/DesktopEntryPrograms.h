#pragma once

#include "base/process/ScriptInterpreter.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// The programs a desktop entry of the "[Desktop Entry]" group runs, as
// written (a bare name is looked up in the search path later): the program of
// its Exec line, or, when that is an interpreter, the script it is given; then
// its TryExec. A leading "env" and its settings are skipped. Each once.
std::vector<std::string> desktopEntryPrograms(std::string_view entry);

// The programs a launcher script hands over to with `exec`, in order: a
// leading "$VAR/" or "${VAR}/" stands for the script's own folder, as the
// launchers packages install compute it; anything else with a "$" is skipped.
// Reading stops once `maxTargets` are found.
std::vector<std::string> launcherScriptTargets(std::string_view script,
                                               std::string_view scriptFolder,
                                               std::size_t maxTargets = SIZE_MAX);

} // namespace qm::platform
