/*
 * Asks the service manager first and runs the rule checks only when the unit is active, with one
 * deadline over both.
 */
#include "platform/linux/ContentFilterObservation.h"

#include "platform/ContentFilterUnit.h"
#include "platform/linux/IptablesRules.h"

#include <chrono>
#include <variant>

namespace qm::platform {

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

bool contentFilterSeenOn(ServiceControl &services, CommandRunner &commands, double timeoutSeconds,
                         const std::function<double()> &monotonicSeconds) {
  const auto now = monotonicSeconds ? monotonicSeconds : std::function<double()>(steadySeconds);
  // Taken before the first question, so the time show() uses is no longer there for the rule
  // checks.
  const double deadline = now() + timeoutSeconds;
  const auto shown = services.show(kContentFilterUnit, timeoutSeconds);
  const auto *unit = std::get_if<ServiceControl::UnitState>(&shown);
  if (unit == nullptr || unit->activeState != "active") {
    return false;
  }
  // A check the time left cannot cover fails, so the rules count as gone.
  return IptablesRules::inPlace([&](const IptablesRules::Command &command) {
    // With 5 seconds and checks of 2 seconds each, the first three may take 5, 3 and 1; the fourth
    // finds -1 left and is not run.
    const double left = deadline - now();
    if (left <= 0) {
      return CommandResult::kTimedOut;
    }
    return commands.run(IptablesRules::argvOf(command), left).status;
  });
}

} // namespace qm::platform
