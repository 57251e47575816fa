#include "admin-helper/AdminHelperArguments.h"

#include <algorithm>

namespace qm {

std::optional<AdminHelperArguments>
AdminHelperArguments::parse(const std::vector<std::string> &arguments) {
  using platform::AdminFlag;
  using platform::AdminVerb;
  if (arguments.empty()) {
    return std::nullopt;
  }
  AdminHelperArguments parsed;
  bool known = false;
  for (const AdminVerb verb :
       {AdminVerb::installDaemon, AdminVerb::activateFilter, AdminVerb::removeFilter}) {
    if (arguments[0] == platform::adminVerbArgument(verb)) {
      parsed.verb = verb;
      known = true;
    }
  }
  if (!known) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::optional<AdminFlag> flag;
    for (const AdminFlag candidate : {AdminFlag::markerWasAbsent, AdminFlag::programWasPresent}) {
      if (arguments[i] == platform::adminFlagArgument(candidate)) {
        flag = candidate;
      }
    }
    const bool repeated =
        flag && std::find(parsed.flags.begin(), parsed.flags.end(), *flag) != parsed.flags.end();
    if (!flag || repeated || parsed.verb != AdminVerb::installDaemon) {
      return std::nullopt;
    }
    parsed.flags.push_back(*flag);
  }
  return parsed;
}

} // namespace qm
