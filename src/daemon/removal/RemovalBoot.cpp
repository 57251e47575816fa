/*
 * Decides at boot whether the daemon enforces or stays inert, and tidies the files that go with
 * that choice. The marker is inspected once, and that single reading drives the posture, the fate
 * of a bad marker and whether the request flag is written or cleared. Failures to write, rename or
 * delete are logged but do not change the posture. At the end, an installation whose state file
 * shows enrollment gets its enrollment marker if it lacks one. Log, clock and ownership check come
 * in through Env, so they can be replaced.
 */
#include "daemon/removal/RemovalBoot.h"

#include "base/files/MoveAside.h"
#include "base/files/PathInfo.h"
#include "base/log/LogLine.h"
#include "daemon/removal/EnrollmentMarker.h"
#include "daemon/removal/RemovalFiles.h"
#include "daemon/removal/RemovalManifest.h"
#include "daemon/removal/RemovalNotifier.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::RemovalBoot {

namespace {

constexpr std::string_view kHealth = "ENFORCEMENT-HEALTH";

// Any failure, not just a missing file, gives nothing, and errno is not passed on.
std::optional<struct stat> lstatOf(const std::string &path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return info;
}

bool isRegular(const std::optional<struct stat> &info) { return info && S_ISREG(info->st_mode); }

std::optional<std::string> readMarker(const std::string &path) {
  return RemovalNotifier::readBoundedRegularFile(path, RemovalNotifier::kRemovalFileMaxBytes, {});
}

std::string_view phaseText(RemovalMarker::Phase phase) { return RemovalMarker::rawValue(phase); }

} // namespace

Env Env::production(std::function<void(std::string_view)> report) {
  return {[report = std::move(report)](std::string_view line) {
            log::writeStderrLine(line);
            // An empty report function is allowed; the line then goes to standard error only.
            if (line.starts_with(kHealth) && report) {
              report(line);
            }
          },
          [] {
            return std::chrono::duration<double>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
          },
          [](const std::string &path) { return files::onlyOwnerCanChange(path, 0); }};
}

std::string flagPath(const std::string &stateDir) { return stateDir + "/removal-requested"; }

Posture run(DaemonMode mode, const Env &env) {
  const RemovalManifest manifest{mode};
  return evaluate(mode, manifest.stateDirectory(), mode.statePath(), manifest.markerPath(), env);
}

MarkerOnDisk inspectMarker(const std::string &path, DaemonMode mode,
                           const std::function<bool(const std::string &)> &isProtected) {
  // lstat does not follow links, so a link or a folder at this path counts as absent, even a link
  // to a valid marker.
  if (!isRegular(lstatOf(path))) {
    return {MarkerOnDisk::absent};
  }
  auto bytes = readMarker(path);
  // A second try, so that one passing read error does not discard a committed removal.
  if (!bytes) {
    bytes = readMarker(path);
  }
  if (!bytes) {
    const auto info = lstatOf(path);
    // A file over the limit will not read on a later boot either, so it is called invalid, which
    // gets it moved aside, and not unreadable, which leaves it in place.
    if (isRegular(info) &&
        info->st_size > static_cast<off_t>(RemovalNotifier::kRemovalFileMaxBytes)) {
      return {MarkerOnDisk::invalid};
    }
    // Looked up once more, because the file may have gone since the first check.
    return {isRegular(lstatOf(path)) ? MarkerOnDisk::unreadable : MarkerOnDisk::absent};
  }
  // The mode's name goes into decoding, so a dev marker found by a prod daemon is invalid.
  const auto marker = RemovalMarker::decode(*bytes, mode.rawValue());
  if (!marker) {
    return {MarkerOnDisk::invalid};
  }
  // The marker switches enforcement off: it counts only when nobody but root
  // can have put it there.
  if (!isProtected(path)) {
    // This comes after decoding, so a damaged file is reported as invalid, and moved aside,
    // whoever owns it.
    return {MarkerOnDisk::unprotected};
  }
  return {MarkerOnDisk::marker, marker->phase};
}

RenameAside renameInvalidMarkerAside(const std::string &path, double now) {
  // The name takes whole seconds: 1700000000.75 gives 1700000000.
  const auto seconds = static_cast<std::int64_t>(std::trunc(now));
  if (auto moved = files::moveAside(path, "invalid", seconds)) {
    return {std::move(moved), 0};
  }
  // errno still belongs to the failed move here; a call put in between could overwrite it.
  return {std::nullopt, errno};
}

StaleFlagOutcome clearStaleFlag(const std::string &stateDir, const MarkerOnDisk &marker) {
  const std::string flag = flagPath(stateDir);
  // A link or folder at the flag path is treated as absent and left alone.
  if (!isRegular(lstatOf(flag))) {
    return {StaleFlagKind::absent};
  }
  // Only a valid, protected marker keeps the flag. Under any other kind, a leftover flag has
  // nothing behind it and is deleted.
  if (marker.kind == MarkerOnDisk::marker) {
    return {StaleFlagKind::kept};
  }
  if (::unlink(flag.c_str()) != 0) {
    return {StaleFlagKind::failed, errno};
  }
  return {StaleFlagKind::cleared};
}

Posture evaluate(DaemonMode mode, const std::string &stateDir, const std::string &statePath,
                 const std::string &markerPath, const Env &env) {
  const MarkerOnDisk marker = inspectMarker(markerPath, mode, env.isProtected);
  const std::string health(kHealth);
  // Enforcing is the default; the marker case below is the only one that changes it.
  Posture posture = Posture::normal();
  switch (marker.kind) {
  case MarkerOnDisk::absent:
    break;
  case MarkerOnDisk::invalid: {
    const RenameAside aside = renameInvalidMarkerAside(markerPath, env.now());
    const std::string outcome = aside.movedTo
                                    ? "renamed aside to " + *aside.movedTo
                                    : "rename aside FAILED errno=" + std::to_string(aside.error) +
                                          " (left in place; not evidence)";
    env.log(health + " removal boot: " + markerPath + " is not a v5 " +
            std::string(mode.rawValue()) + " marker; " + outcome + "; booting ENFORCING");
    break;
  }
  case MarkerOnDisk::unreadable:
    env.log(health + " removal boot: " + markerPath +
            " could not be read (twice); left in place, not evidence; booting ENFORCING");
    break;
  case MarkerOnDisk::unprotected:
    env.log(health + " removal boot: " + markerPath +
            " is not protected (it must be a regular file owned by root, in folders only root "
            "can change); left in place, not evidence; booting ENFORCING");
    break;
  case MarkerOnDisk::marker: {
    const std::string phase(phaseText(marker.phase));
    // The flag is written again on every inert boot, which restores one that was lost. A failure
    // changes only the log line, since the marker alone decides the posture.
    const std::int32_t error = RemovalFiles::writeEmptyConfirmedReportingErrno(flagPath(stateDir));
    if (error == 0) {
      env.log("removal boot: committed marker (phase " + phase +
              "); removal-requested re-asserted; the engine boots INERT");
    } else {
      env.log(health + " removal boot: committed marker (phase " + phase +
              ") but removal-requested could NOT be re-asserted errno=" + std::to_string(error) +
              "; the engine boots INERT");
    }
    posture = Posture::inert(marker.phase);
    break;
  }
  }

  // Uses the reading from the top, not the disk as it is now. An invalid marker that was just
  // renamed still has kind invalid, so its flag is cleared; a flag written above is kept.
  const StaleFlagOutcome stale = clearStaleFlag(stateDir, marker);
  if (stale.kind == StaleFlagKind::failed) {
    env.log(health + " removal-contract stale flag could NOT be cleared errno=" +
            std::to_string(stale.error) + ": the daemon boots with an EMPTY resolver plan (row 3)");
  } else if (stale.kind == StaleFlagKind::cleared) {
    env.log(
        health +
        " removal-contract stale flag cleared at boot (no committed marker): enforcing normally");
  }

  // Runs for both postures. Testing the marker first spares reading and decoding the whole state
  // file on later boots.
  if (!EnrollmentMarker::markerPresent(stateDir) &&
      EnrollmentMarker::stateFileImpliesEnrollment(statePath).value_or(false)) {
    EnrollmentMarker::record(stateDir, "boot: state.json carries enrollment evidence", env.log);
  }
  return posture;
}

} // namespace qm::RemovalBoot
