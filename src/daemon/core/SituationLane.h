#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::SituationLane {

using List = std::vector<std::string>;

// The effective hard-block list: the baseline list (while shouldBlock is false,
// without the entries also on the baseline-metered list), then the
// situation-blocked list, then, only while the metered lane is frozen, the
// situation-metered list. Entries are trimmed of spaces and tabs (not line
// breaks), empty ones dropped, and duplicates dropped case-insensitively with
// the first occurrence kept in its own letter case.
List effectiveHard(bool shouldBlock, const List &baseline, const List &baselineMetered,
                   const std::optional<List> &situationBlocked,
                   std::optional<bool> meteredLaneFrozen,
                   const std::optional<List> &situationMetered);

// Whether effectiveHard would give any entry, found without building it: the
// engine asks this before and after resolving a list of thousands of names.
bool anyEffectiveHard(bool shouldBlock, const List &baseline, const List &baselineMetered,
                      const std::optional<List> &situationBlocked,
                      std::optional<bool> meteredLaneFrozen,
                      const std::optional<List> &situationMetered);

// The entries the situation lists alone make hard (the last two steps above).
std::set<std::string> situationHard(const std::optional<List> &situationBlocked,
                                    std::optional<bool> meteredLaneFrozen,
                                    const std::optional<List> &situationMetered);

} // namespace qm::SituationLane
