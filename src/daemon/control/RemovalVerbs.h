#pragma once

#include "base/json/Json.h"
#include "daemon/control/DaemonVerb.h"
#include "daemon/removal/RemovalAppControl.h"

#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace qm {

// "queue_removal" and "cancel_removal": the app's requests to start or
// withdraw the removal of the blocking service, checked here and handed to
// the removal coordinator, which does the work on its own queue.
namespace RemovalVerbs {

// The request the verb's arguments ask for, or the error to answer.
// `owner` is the fingerprint of the engine's credential, read only for a
// cancel.
std::variant<RemovalAppRequest, std::string>
read(DaemonVerb verb, const json::Json &arguments,
     const std::function<std::optional<std::string>()> &owner);

// {"ok": true, "removal": status} once the request was handed over, or
// {"error": ...}. Without a coordinator or an emitter: "removal unavailable".
json::Json respond(DaemonVerb verb, const json::Json &arguments, RemovalAppControl *control,
                   RemovalStatusEmitter *emitter,
                   const std::function<std::optional<std::string>()> &owner);

} // namespace RemovalVerbs
} // namespace qm
