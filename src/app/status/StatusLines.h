#pragma once

#include "app/removal/RemovalShell.h"

#include <optional>
#include <string>

namespace qm {

// The menu's texts built from one status reply.
namespace StatusLines {

// " (+1.5 Coins/hr)"; empty without a rate.
std::string earnRateSuffix(std::optional<double> rate);
// The label of a block-reason code; for any other code or none, "Out of
// Coins" at a balance shown as 0.00 or below, else "Blocked".
std::string reasonLabel(const std::optional<std::string> &reason, double energy);
// "Blocking: Active (12.50 Coins)" or "Blocking: Inactive (...)".
std::string blockingLine(bool blocking, double energy);
// The blocking line after a failed poll: "starting" during the grace period
// that follows an install, "unreachable" otherwise.
std::string failedPollLine(std::optional<double> graceStartedAt, double now);
// The blocking line while the daemon refuses this app, no longer where it
// was installed (moved away or deleted): the last blocking line it knew, marked as such; `energy`
// none when it never had a status.
std::string programGoneLine(bool lastBlocking, std::optional<double> lastEnergy);
// "Active: <title><suffix>", or none when there is no task title.
std::optional<std::string> activeTaskLine(const std::optional<std::string> &title,
                                          std::optional<double> rate);
// The removal line while the daemon holds a removal asked for or carries it
// out; none otherwise.
std::optional<std::string> removalLine(const RemovalShell &shell);

} // namespace StatusLines

} // namespace qm
