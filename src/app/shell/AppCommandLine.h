#pragma once

#include "base/cli/StandardOptions.h"

#include <optional>
#include <string>
#include <vector>

namespace qm::AppCommandLine {

extern const cli::Program program;

// Read before the toolkit sees the command line. nullopt: start (or hand the
// arguments to the running instance): the app's own links such as
// corvanta://open/device-setup, anything after "--", and the toolkit's own
// options (GTK's, GApplication's) go on to it. "--help" or "--version"
// alone, any other option, and a file or another scheme's link are answered
// here.
std::optional<cli::Answer> parse(const std::vector<std::string> &arguments);

} // namespace qm::AppCommandLine
