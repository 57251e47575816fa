#pragma once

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
  static constexpr const char *kUsage =
      "usage: quillmarch-admin-helper --install-daemon [--marker-was-absent] "
      "[--program-was-present] | --activate-filter | --remove-filter";

  bool operator==(const AdminHelperArguments &) const = default;
};

} // namespace qm
