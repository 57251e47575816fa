#pragma once

#include "app/removal/RemovalShell.h"
#include "base/json/Json.h"

#include <optional>
#include <string>

namespace qm {

// What the page is told of the removal: a state word ("unavailable", the
// snapshot's state, or "removed" once a committed removal took the daemon
// away) and the shown snapshot's members, as one JSON object. While the
// daemon refuses an app moved away or deleted while it runs, "appMissing"
// says so, and the snapshot is the status the refusal told, or the last one
// with "lastKnown" when it told none.
namespace RemovalPageState {

std::string stateWord(const RemovalShell &shell);
json::Json make(const RemovalShell &shell, bool filterRemovable);

// The page event carrying the state, its keys sorted.
std::optional<std::string> script(const json::Json &pageState);

} // namespace RemovalPageState

} // namespace qm
