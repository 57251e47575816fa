#pragma once

#include "platform/CommandRunner.h"
#include "platform/ServiceControl.h"

#include <functional>

namespace qm::platform {

// Whether the content filter is on as root can see it: its service is active
// in the service manager and the rules that hand flows to its queue are in
// place. Anything that cannot be read in time counts as off: the whole look,
// systemctl and every iptables check, ends within `timeoutSeconds` of
// `monotonicSeconds` (the steady clock when unset). Each look runs those
// programs: for a look now and then, not a tight poll.
bool contentFilterSeenOn(ServiceControl &services, CommandRunner &commands, double timeoutSeconds,
                         const std::function<double()> &monotonicSeconds = nullptr);

} // namespace qm::platform
