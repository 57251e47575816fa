#pragma once

#include "platform/ServiceControl.h"
#include "platform/linux/IptablesRules.h"

namespace qm::platform {

// Whether the content filter is on as root can see it: its service is active
// in the service manager and the rules that hand flows to its queue are in
// place. Anything that cannot be read counts as off. Each look runs
// systemctl and iptables: for a look now and then, not a tight poll.
bool contentFilterSeenOn(ServiceControl &services, const IptablesRules::Runner &run,
                         double timeoutSeconds);

} // namespace qm::platform
