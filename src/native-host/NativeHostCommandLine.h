#pragma once

#include "base/cli/StandardOptions.h"

#include <optional>
#include <string>
#include <vector>

namespace qm::NativeHostCommandLine {

extern const cli::Program program;

// nullopt: serve the browser. The arguments a Chromium-family browser passes
// (the extension's origin, and on some platforms its window) are taken; any
// other is a usage error. Started from a terminal it says what it is and
// serves nothing.
std::optional<cli::Answer> parse(const std::vector<std::string> &arguments, cli::Streams streams);

} // namespace qm::NativeHostCommandLine
