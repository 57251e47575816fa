#pragma once

#include "base/cli/StandardOptions.h"

#include <string>
#include <variant>
#include <vector>

namespace qm {

// The daemon's command line: nothing for the daemon, "--finish-removal"
// first for the removal finisher (whatever follows it), "--help" and
// "--version"; any other argument is a usage error and starts nothing.
namespace DaemonCommandLine {

enum class Run { daemon, finishRemoval };

extern const cli::Program program;

std::variant<Run, cli::Answer> parse(const std::vector<std::string> &arguments);

} // namespace DaemonCommandLine
} // namespace qm
