#include "platform/linux/ContentFilterObservation.h"

#include "platform/ContentFilterUnit.h"

#include <variant>

namespace qm::platform {

bool contentFilterSeenOn(ServiceControl &services, const IptablesRules::Runner &run,
                         double timeoutSeconds) {
  const auto shown = services.show(kContentFilterUnit, timeoutSeconds);
  const auto *unit = std::get_if<ServiceControl::UnitState>(&shown);
  return unit != nullptr && unit->activeState == "active" && IptablesRules::inPlace(run);
}

} // namespace qm::platform
