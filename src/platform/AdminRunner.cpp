/*
 * Maps the administrator verbs and flags to the command-line words that the helper is given.
 */
#include "platform/AdminRunner.h"

namespace qm::platform {

const char *adminVerbArgument(AdminVerb verb) {
  switch (verb) {
  case AdminVerb::installDaemon:
    return "--install-daemon";
  case AdminVerb::activateFilter:
    return "--activate-filter";
  case AdminVerb::removeFilter:
    return "--remove-filter";
  }
  // Reached only by a value outside the enum, since each verb returns above.
  return "";
}

const char *adminFlagArgument(AdminFlag flag) {
  switch (flag) {
  case AdminFlag::markerWasAbsent:
    return "--marker-was-absent";
  case AdminFlag::programWasPresent:
    return "--program-was-present";
  }
  return "";
}

} // namespace qm::platform
