#pragma once

#include "daemon/core/DaemonMode.h"
#include "daemon/removal/RemovalHandoverObligation.h"
#include "daemon/removal/RemovalMarker.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Handover files: removal marker documents, one action id each, that this
// installation acknowledges but never commits (rows applied before it
// enrolled, or an earlier installation's marker left by the installer).
namespace RemovalHandovers {

using Log = std::function<void(std::string_view line)>;

struct Valid {
  std::string path;
  RemovalMarkerDoc doc;
};

struct Scan {
  std::vector<Valid> valid; // in path order
  // Some file could not be accounted for: the feed commits nothing.
  bool held = false;
};

// The coordinator's own handover for a row applied before enrollment.
std::string enrollmentPath(const std::string &stateDir, std::int64_t actionId);

// Decodes every handover file. A file that is no marker of this flavour has
// its recoverable ids put on the never-commit record and is moved aside;
// one without ids is moved aside only when stale; otherwise it stays and
// holds the feed.
Scan scan(const std::string &stateDir, DaemonMode mode, double now, const Log &log);

// What the unacknowledged, unabandoned row handovers (not excluded) settle.
std::vector<RemovalHandoverObligation> obligations(const std::vector<Valid> &valid,
                                                   const std::set<std::string> &excluding);

// At boot, before the coordinator exists: hands the engine the obligations
// and puts every handed-over id on the never-commit record. False when the
// record could not be written.
bool recordAtBoot(const std::string &stateDir, DaemonMode mode, double now,
                  const std::function<void(std::vector<RemovalHandoverObligation>)> &hold,
                  const Log &log);

// The "actionIds" a damaged document still names: numbers, and decimal
// strings with an optional sign.
std::set<std::int64_t> lenientActionIds(std::string_view bytes);

// Why a file without ids may be moved aside; nothing when it must stay.
std::optional<std::string> staleNoIdReason(const std::string &path, const std::string &stateDir,
                                           double now);

// "[7, 8]": ascending, comma and space.
std::string idList(const std::set<std::int64_t> &ids);

constexpr double kStaleSeconds = 604800;

} // namespace RemovalHandovers
} // namespace qm
