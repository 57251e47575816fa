#pragma once

#include "base/cli/StandardOptions.h"

#include <optional>
#include <string>
#include <vector>

namespace qm::SafariHandlerCommandLine {

extern const cli::Program program;

// nullopt: answer frames. It takes no arguments; started from a terminal it
// says what it is and answers nothing.
std::optional<cli::Answer> parse(const std::vector<std::string> &arguments, cli::Streams streams);

} // namespace qm::SafariHandlerCommandLine
