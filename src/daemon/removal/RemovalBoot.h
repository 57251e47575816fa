#pragma once

#include "daemon/core/DaemonMode.h"
#include "daemon/removal/RemovalMarker.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The daemon's posture at boot, decided from what is on disk before the
// engine exists: a committed removal marker makes it inert; anything that is
// not a valid, protected marker is never evidence, and the daemon enforces.
namespace RemovalBoot {

struct Posture {
  // Set when inert: the phase of the committed marker.
  std::optional<RemovalMarker::Phase> inertPhase;

  static Posture normal() { return {}; }
  static Posture inert(RemovalMarker::Phase phase) { return {phase}; }
  bool isInert() const { return inertPhase.has_value(); }
  bool operator==(const Posture &) const = default;
};

struct MarkerOnDisk {
  // unprotected: a marker that someone other than root could have written.
  enum Kind { marker, absent, invalid, unreadable, unprotected };
  Kind kind = absent;
  RemovalMarker::Phase phase = RemovalMarker::Phase::committed; // marker only

  bool operator==(const MarkerOnDisk &) const = default;
};

struct RenameAside {
  std::optional<std::string> movedTo;
  int error = 0; // when not moved
};

enum class StaleFlagKind { absent, kept, cleared, failed };
struct StaleFlagOutcome {
  StaleFlagKind kind = StaleFlagKind::absent;
  int error = 0; // failed only

  bool operator==(const StaleFlagOutcome &) const = default;
};

struct Env {
  std::function<void(std::string_view line)> log;
  std::function<double()> now; // wall seconds since 1970
  // Whether only root can have written the file at the path and the folders
  // above it.
  std::function<bool(const std::string &path)> isProtected;

  // Lines to standard error; "ENFORCEMENT-HEALTH" lines also to `report`.
  static Env production(std::function<void(std::string_view)> report);
};

std::string flagPath(const std::string &stateDir);

// The posture for the run mode, from its real paths.
Posture run(DaemonMode mode, const Env &env);

Posture evaluate(DaemonMode mode, const std::string &stateDir, const std::string &statePath,
                 const std::string &markerPath, const Env &env);

MarkerOnDisk inspectMarker(const std::string &path, DaemonMode mode,
                           const std::function<bool(const std::string &)> &isProtected);

// To "<path>.invalid.<seconds>.<pid>" (with a further number when taken);
// never deletes and never replaces a file.
RenameAside renameInvalidMarkerAside(const std::string &path, double now);

StaleFlagOutcome clearStaleFlag(const std::string &stateDir, const MarkerOnDisk &marker);

} // namespace RemovalBoot
} // namespace qm
