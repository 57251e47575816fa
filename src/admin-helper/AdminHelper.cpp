/*
 * Installs the blocking service and activates or removes the content filter, ending each run in a
 * status code and, on failure, a message through env_. An install holds the removal lock while it
 * clears legacy services, checks that no removal began, hands over a committed removal marker and
 * only then places and starts the program. Both services are started by the same steps: write the
 * unit, stop any running copy, reload the manager, enable. The filter can be removed only once the
 * blocking service's unit and program are both gone.
 */
#include "admin-helper/AdminHelper.h"

#include "admin-helper/ServiceUnitText.h"
#include "admin-helper/TrustedPayload.h"
#include "base/files/AtomicFile.h"
#include "daemon/removal/RemovalLock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace qm {

namespace {

bool entryExists(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0; // a dangling link counts
}

// Because lstat does not follow links, a link to a regular file gives false here, while
// entryExists gives true for it.
bool isRegularNotLink(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// mkdir -p with mode 0755 for the folders it creates; an existing link or
// file in the way is an error.
bool makeDirectories(const std::string &path) {
  std::size_t slash = 0;
  // Each turn checks one more level: "/a/b/c" gives "/a", "/a/b" and, once find returns npos, the
  // whole path. Searching from slash + 1 skips the leading slash, so an absolute path never yields
  // an empty prefix.
  while (slash != std::string::npos) {
    slash = path.find('/', slash + 1);
    const std::string prefix = path.substr(0, slash);
    // EEXIST says only that something has the name, so the lstat below decides whether it is a
    // real folder.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return false;
    }
  }
  return true;
}

// A file that is already absent counts as removed, so cleanup can be repeated. On false, errno
// still holds the reason, which removeFilter reports.
bool removeIfPresent(const std::string &path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool hasFlag(const std::vector<platform::AdminFlag> &flags, platform::AdminFlag flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

} // namespace

// Reports and hands back the status, so a caller can end with a single return.
int AdminHelper::fail(int status, const std::string &text) {
  env_.say(text);
  return status;
}

int AdminHelper::installDaemon(const std::vector<platform::AdminFlag> &flags) {
  const AdminHelperPaths &paths = env_.paths;
  // Only the parent of the state directory is made here; the directory itself is created later, by
  // the hand-over or just before the service starts.
  const std::string supportDirectory =
      paths.stateDirectory.substr(0, paths.stateDirectory.find_last_of('/'));
  if (!makeDirectories(supportDirectory)) {
    return fail(kCannotWrite, "Cannot create " + supportDirectory + ".");
  }
  RemovalLock::Env lockEnv = RemovalLock::Env::real();
  lockEnv.now = env_.now;
  lockEnv.sleep = env_.sleep;
  // The lock stays in scope until this method returns, so it also covers taking back a failed
  // first install.
  const auto lock = RemovalLock::take(paths.lockPath(), env_.lockTimeoutSeconds, lockEnv);
  if (!lock) {
    // Only a lock another holder kept is a removal still running.
    if (errno != EWOULDBLOCK) {
      return fail(kCannotWrite, "Cannot lock " + paths.lockPath() + ": " +
                                    std::string(std::strerror(errno)) + ".");
    }
    return fail(kLockBusy, kStillRemoving);
  }
  ::chmod(paths.lockPath().c_str(), 0600);

  // This comes before the guard, so legacy services are cleared even when the guard then refuses
  // the install.
  clearLegacyServices();
  if (const int guard = guardAgainstRemoval(flags); guard != kOk) {
    return guard;
  }
  if (const int handedOver = handOverCommittedRemoval(); handedOver != kOk) {
    return handedOver;
  }
  // Read under the removal lock from folders only root writes: no one else
  // can make a service look absent.
  const bool fresh =
      !entryExists(paths.installedProgram) && !entryExists(paths.unitPath(paths.daemonUnit));
  const int installed = placeAndStartDaemon();
  // The value of fresh had to be read before placing anything, since afterwards the program and
  // unit may exist either way. The status returned stays that of the failed install, whatever the
  // withdrawal does.
  if (installed != kOk && fresh) {
    withdrawFreshDaemon();
  }
  return installed;
}

int AdminHelper::placeAndStartDaemon() {
  const AdminHelperPaths &paths = env_.paths;
  if (!makeDirectories(paths.programDirectory)) {
    return fail(kCannotWrite, "Cannot create " + paths.programDirectory + ".");
  }
  if (const auto failure =
          TrustedPayload::copy(paths.daemonPayload, paths.installedProgram, 0755)) {
    return fail(failure->refused ? kPayloadRefused : kCannotWrite,
                "The blocking service was not installed: " + failure->message);
  }
  // The unit is written only after the program is in place, so a refused payload never leaves a
  // new unit naming a missing program.
  if (const int written =
          writeUnit(paths.daemonUnit, ServiceUnitText::daemon(paths.installedProgram));
      written != kOk) {
    return written;
  }
  if (!makeDirectories(paths.stateDirectory)) {
    return fail(kCannotWrite, "Cannot create " + paths.stateDirectory + ".");
  }
  return startFresh(paths.daemonUnit);
}

// A first install that did not complete takes back its program and unit: a
// service that was never installed before has nothing to protect, and what
// is left would only keep the machine from being cleaned up. A service that
// was there before this install stays, whatever failed.
void AdminHelper::withdrawFreshDaemon() {
  const AdminHelperPaths &paths = env_.paths;
  const bool unitPlaced = entryExists(paths.unitPath(paths.daemonUnit));
  if (!unitPlaced && !entryExists(paths.installedProgram)) {
    return;
  }
  // The unit is disabled while its file still exists, then deleted, and the reload makes the
  // manager notice. The program goes last, after the service has been told to stop.
  if (unitPlaced) {
    env_.services.disableNow(paths.daemonUnit, kServiceTimeoutSeconds);
    removeIfPresent(paths.unitPath(paths.daemonUnit));
    env_.services.reloadUnitFiles(kServiceTimeoutSeconds);
  }
  removeIfPresent(paths.installedProgram);
  env_.say("Nothing of the blocking service was left in place.");
}

void AdminHelper::clearLegacyServices() {
  for (const std::string &name : env_.paths.legacyNames) {
    const std::string unit = name + ".service";
    if (entryExists(env_.paths.unitPath(unit))) {
      // A service that will not stop is still removed from disk below.
      env_.services.disableNow(unit, kServiceTimeoutSeconds);
      removeIfPresent(env_.paths.unitPath(unit));
    }
    // This sits outside the check above, so a legacy program left without its unit file is removed
    // too.
    removeIfPresent(env_.paths.programDirectory + "/" + name);
  }
}

// The flags carry what the caller saw earlier. A marker that was absent and now exists, or a
// program that was present and is now gone, means a removal began in between. Without either flag
// nothing is refused here.
int AdminHelper::guardAgainstRemoval(const std::vector<platform::AdminFlag> &flags) {
  const bool markerAppeared =
      hasFlag(flags, platform::AdminFlag::markerWasAbsent) && entryExists(env_.paths.markerPath());
  const bool programVanished = hasFlag(flags, platform::AdminFlag::programWasPresent) &&
                               !entryExists(env_.paths.installedProgram);
  return markerAppeared || programVanished ? fail(kRemovalBegan, kRemovalBeganText) : kOk;
}

int AdminHelper::handOverCommittedRemoval() {
  const AdminHelperPaths &paths = env_.paths;
  const std::string flag = paths.stateDirectory + "/removal-requested";
  if (isRegularNotLink(paths.markerPath())) {
    // The service must be stopped before its marker is moved. If it does not stop in time, the
    // install ends with the marker still in place.
    env_.services.disableNow(paths.daemonUnit, kServiceTimeoutSeconds);
    if (!waitUntilStopped(paths.daemonUnit)) {
      return fail(kDidNotStop, kDidNotStopText);
    }
    if (!makeDirectories(paths.stateDirectory)) {
      return fail(kCannotWrite, "Cannot create " + paths.stateDirectory + ".");
    }
    std::string destination = paths.stateDirectory + "/removal-handover.json";
    if (entryExists(destination)) {
      destination = paths.stateDirectory + "/removal-handover." +
                    std::to_string(env_.wallSeconds()) + "." + std::to_string(env_.pid) + ".json";
    }
    // Never over an existing file: a hand-over already there is kept.
    if (::renameat2(AT_FDCWD, paths.markerPath().c_str(), AT_FDCWD, destination.c_str(),
                    RENAME_NOREPLACE) != 0) {
      return fail(kCannotWrite, "Cannot hand over the removal marker: " +
                                    std::string(std::strerror(errno)) + ".");
    }
  }
  // Reached with or without a marker, but not after a failed hand-over, which leaves the request
  // flag where it was.
  removeIfPresent(flag);
  return kOk;
}

// Polls up to kStopChecks times. A failed query counts as not yet stopped and is tried again; a
// unit the manager does not know counts as stopped. The hand-over treats false as an error, while
// startFresh goes on regardless.
bool AdminHelper::waitUntilStopped(const std::string &unit) {
  for (int check = 0; check < kStopChecks; ++check) {
    const auto shown = env_.services.show(unit, kServiceTimeoutSeconds);
    if (const auto *state = std::get_if<platform::ServiceControl::UnitState>(&shown)) {
      if (state->loadState == "not-found" || state->activeState == "inactive" ||
          state->activeState == "failed") {
        return true;
      }
    }
    env_.sleep(kStopCheckSeconds);
  }
  return false;
}

int AdminHelper::writeUnit(const std::string &unit, const std::string &text) {
  if (!makeDirectories(env_.paths.unitDirectory)) {
    return fail(kCannotWrite, "Cannot create " + env_.paths.unitDirectory + ".");
  }
  if (Status written = files::atomicWriteDurable(env_.paths.unitPath(unit), text, 0644); !written) {
    return fail(kCannotWrite, "Cannot write the service file: " + written.message());
  }
  return kOk;
}

int AdminHelper::startFresh(const std::string &unit) {
  // A running copy keeps the old program until it is stopped; a service
  // that does not stop in time is started over regardless.
  env_.services.disableNow(unit, kServiceTimeoutSeconds);
  waitUntilStopped(unit);
  // The reload must come before enabling, or the manager could start the service from the unit
  // text it had loaded earlier.
  if (const auto failure = env_.services.reloadUnitFiles(kServiceTimeoutSeconds)) {
    return fail(kServiceManagerFailed,
                "The service manager did not read the new service file: " + failure->reason);
  }
  if (const auto failure = env_.services.enableNow(unit, kServiceTimeoutSeconds)) {
    return fail(kServiceManagerFailed,
                "The service manager did not start " + unit + ": " + failure->reason);
  }
  return kOk;
}

int AdminHelper::activateFilter() {
  const AdminHelperPaths &paths = env_.paths;
  // Unlike the daemon's payload, the filter program is not copied but run from where it lies. It
  // is checked first, so a refusal leaves the existing unit and any running filter untouched.
  if (Status trusted = TrustedPayload::check(paths.filterProgram); !trusted) {
    return fail(kPayloadRefused, "The content filter was not activated: " + trusted.message());
  }
  if (const int written =
          writeUnit(paths.filterUnit, ServiceUnitText::contentFilter(paths.filterProgram));
      written != kOk) {
    return written;
  }
  return startFresh(paths.filterUnit);
}

int AdminHelper::removeFilter() {
  const AdminHelperPaths &paths = env_.paths;
  // The filter is part of the blocking service; it goes with the service's
  // protected removal, never on its own.
  if (entryExists(paths.unitPath(paths.daemonUnit)) || entryExists(paths.installedProgram)) {
    return fail(kFilterStaysWithDaemon, kFilterStaysText);
  }
  // The result is not looked at here; the query at the end decides whether the removal worked.
  env_.services.disableNow(paths.filterUnit, kServiceTimeoutSeconds);
  if (!removeIfPresent(paths.unitPath(paths.filterUnit))) {
    return fail(kCannotWrite, "Cannot remove the content filter's service file: " +
                                  std::string(std::strerror(errno)) + ".");
  }
  if (const auto failure = env_.services.reloadUnitFiles(kServiceTimeoutSeconds)) {
    return fail(kServiceManagerFailed,
                "The service manager did not forget the content filter: " + failure->reason);
  }
  // Removed means the manager no longer knows the unit.
  const auto shown = env_.services.show(paths.filterUnit, kServiceTimeoutSeconds);
  const auto *state = std::get_if<platform::ServiceControl::UnitState>(&shown);
  // A failed query leaves state null and counts as not removed, so success needs an explicit
  // "not-found" from the manager.
  if (state == nullptr || state->loadState != "not-found") {
    return fail(kServiceManagerFailed, "The content filter is still known to the service manager.");
  }
  return kOk;
}

} // namespace qm
