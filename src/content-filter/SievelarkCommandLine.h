#pragma once

#include "base/cli/StandardOptions.h"

#include <optional>
#include <string>
#include <vector>

namespace qm::SievelarkCommandLine {

extern const cli::Program program;

// nullopt: start the filter (it takes no arguments); else what to answer
// instead.
std::optional<cli::Answer> parse(const std::vector<std::string> &arguments);

} // namespace qm::SievelarkCommandLine
