#pragma once

#include "daemon/apps/AppPresence.h"
#include "daemon/core/DaemonMode.h"
#include "daemon/removal/RemovalLock.h"
#include "daemon/removal/RemovalManifest.h"
#include "daemon/removal/RemovalMarker.h"
#include "daemon/removal/RemovalNotifier.h"
#include "daemon/removal/RemovalUser.h"
#include "platform/CommandRunner.h"
#include "platform/ServiceControl.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The finisher: the daemon's own program started again with
// "--finish-removal" once a committed removal reached its "removing" phase.
// It stops the daemon's service, clears every user's app folders, removes
// the installed files, leaves the state directory holding only the EMPTY
// terminal filter state, verifies, tells the console user and deletes the
// marker. Every step tolerates having run before, so it may be started again
// any number of times, and a resume unit starts it at every boot from before
// the service stops until after the marker is gone: the program it runs goes
// last of all, with that unit (R11).
namespace RemovalHelper {

enum ExitStatus : int {
  kDoneOrNothingToDo = 0,
  kVerifyFailed = 1,
  kNotInstalledProgram = 2,
  kBootoutRefused = 3,
  kUnitFileSurvived = 4,
  kLockBusy = 75,
};

struct Context {
  DaemonMode mode = DaemonMode::prod;
  // Prepended to every system path; empty in production.
  std::string root;
  platform::ServiceControl *services = nullptr;
  // Posts the completion notice.
  platform::CommandRunner *commands = nullptr;
  std::function<std::vector<RemovalUser>()> users;
  std::function<std::optional<RemovalNotifier::ConsoleUser>()> consoleUser;
  std::function<AppPresence(const RemovalMarker &)> appPresence;
  std::function<double()> now; // wall seconds
  std::function<void(std::string_view)> log;
  std::function<void(std::string_view)> report;
  // Removes one of a user's files (tree: a folder, never through a link)
  // acting as that user; its exit status, 3 for a folder that is a link.
  std::function<int(const RemovalUser &user, const std::string &path, bool tree)> removeAsUser;
  // Removes the content filter's kernel rules, so an uninstalled system can
  // never hold the machine's flows.
  std::function<void()> removeFilterRules;
  // Waiting between readings of the service.
  std::function<double()> monotonicNow;
  std::function<void(double seconds)> sleep;
  RemovalLock::Env lockEnv = RemovalLock::Env::real();
  // The running program's path; "?" when unknown.
  std::function<std::string()> executablePath;
  // Told as each step begins ("R1" … "R11"); tests stop the finisher there.
  std::function<void(std::string_view step)> stepReached;

  double lockTimeout = 60;
  double bootoutWait = 10;
  double pollInterval = 0.5;
  double commandTimeout = 15;
  std::optional<std::string> requiredExecutable;

  std::string path(const std::string &systemPath) const { return root + systemPath; }
};

struct Bootout {
  bool gone = false;
  std::string reason; // refused only

  static Bootout goneAway() { return {true, {}}; }
  static Bootout refused(std::string reason) { return {false, std::move(reason)}; }
};

struct StateOutcome {
  std::set<std::string> kept;
  bool emptyWritten = false;
  bool enrollmentSurvived = false;
};

// The content filter's service unit and its file.
std::string contentFilterUnitFilePath();

int run(const Context &context);

Bootout bootout(const RemovalManifest &manifest, const Context &context);
void stopContentFilter(const Context &context);
RemovalMarker captureNoticeLocale(const RemovalManifest &manifest, const Context &context,
                                  const RemovalMarker &marker);
void removePerUser(const RemovalManifest &manifest, const Context &context);
StateOutcome clearState(const RemovalManifest &manifest, const Context &context);
std::vector<std::string> verify(const RemovalManifest &manifest, const Context &context,
                                const StateOutcome &state);
void notifyCompletion(const RemovalManifest &manifest, const Context &context,
                      const RemovalMarker &marker);
// Writes and enables the resume unit; false when it could not (logged and
// reported: an interrupted removal then waits for the service's next start).
bool installResumeUnit(const RemovalManifest &manifest, const Context &context);
// R11: the resume unit, then the program and its folder when empty; the
// failures, "binary present" when the program survived.
std::vector<std::string> removeResumeUnitAndProgram(const RemovalManifest &manifest,
                                                    const Context &context);
void unlinkIfPresent(const std::string &path, const Context &context);
void removeTree(const std::string &path, const Context &context);

// The service's name for its unit file ("com.corvanta.daemon.service").
std::string serviceName(DaemonMode mode);

} // namespace RemovalHelper
} // namespace qm
