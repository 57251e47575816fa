#pragma once

#include "base/cli/StandardOptions.h"
#include "platform/AdminRunner.h"

#include <optional>
#include <string>
#include <vector>

namespace qm {

// The helper's command line: one verb and, for the install, the removal
// guard's flags. Nothing else is accepted: no paths, no text.
struct AdminHelperArguments {
  platform::AdminVerb verb = platform::AdminVerb::installDaemon;
  std::vector<platform::AdminFlag> flags;

  static std::optional<AdminHelperArguments> parse(const std::vector<std::string> &arguments);

  static const cli::Program program;
  // "--help" or "--version" among the arguments, or arguments that do not
  // parse (the usage, exit 64): what to answer instead of running a verb.
  static std::optional<cli::Answer> answerFor(const std::vector<std::string> &arguments);

  bool operator==(const AdminHelperArguments &) const = default;
};

} // namespace qm
