/*
 * Finishes the removal of an installed service in steps, R0 to R11, driven by run under the
 * removal lock. The marker file says that a removal is under way; a resume unit set up before the
 * service stops lets a cut-short run start again at boot, so the steps accept what an earlier run
 * already did. The outcome of clearState goes to verify, whose failures decide on the notice and
 * the exit status, and the marker returned by captureNoticeLocale feeds notifyCompletion. Service
 * control, time and commands are reached through Context.
 */
#include "daemon/removal/RemovalHelper.h"

#include "base/files/AtomicFile.h"
#include "base/log/LogLine.h"
#include "daemon/dns/FilterStateWriter.h"
#include "daemon/removal/EnrollmentMarker.h"
#include "daemon/removal/RemovalResumeUnit.h"
#include "platform/ContentFilterUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::RemovalHelper {

namespace {

// lstat does not follow links, so a dangling link counts as present and gets removed like any
// other entry.
bool entryExists(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A link to a folder is not a folder here, so clearState does not work through it into some other
// place.
bool isDirectory(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string join(const std::vector<std::string> &items, std::string_view separator) {
  std::string text;
  for (const auto &item : items) {
    if (!text.empty()) {
      text += separator;
    }
    text += item;
  }
  return text;
}

// Entry names of a folder; none when it cannot be listed.
std::vector<std::string> entriesOf(const std::string &directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error) {
    return {};
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Seconds as a decimal number: "10.0", "2.5".
std::string secondsText(double seconds) {
  std::ostringstream text;
  text << seconds;
  std::string result = text.str();
  // 10 prints as "10" and gets ".0"; 2.5 already has its point, and a value printed with an
  // exponent, such as 1e+06, is left as it is.
  if (result.find_first_of(".e") == std::string::npos) {
    result += ".0";
  }
  return result;
}

std::string_view flavourName(DaemonMode mode) { return mode.rawValue(); }

std::string appDomain(const RemovalManifest &manifest) { return manifest.appIdentifier(); }

DaemonStrings::Locale resolveLocale(const RemovalManifest &manifest,
                                    const RemovalNotifier::ConsoleUser &user) {
  return RemovalNotifier::locale(user.home, user.uid, appDomain(manifest));
}

// Status 0 or a "could not find service"-like answer mean the same here as
// on the manager this stands in for: the reading decides.
bool waitGone(const std::string &unit, const Context &context) {
  // The unit is read before the time is checked, so there is at least one reading even with a wait
  // of 0; an unknown reading counts as not gone yet. With a wait of 10 s, a pause of 1 s and
  // readings that take 3 s, the readings end at 3, 7 and 11 s, and after the third one the wait
  // gives up.
  const double start = context.monotonicNow();
  for (;;) {
    if (context.services->readJob(unit, context.commandTimeout).kind ==
        platform::ServiceControl::JobReading::gone) {
      return true;
    }
    // Bounded on elapsed time: the readings themselves may take seconds.
    if (context.monotonicNow() - start >= context.bootoutWait) {
      return false;
    }
    context.sleep(context.pollInterval);
  }
}

} // namespace

std::string serviceName(DaemonMode mode) {
  return std::filesystem::path(RemovalManifest{mode}.unitFilePath()).filename().string();
}

std::string contentFilterUnitFilePath() {
  return std::string("/etc/systemd/system/") + platform::kContentFilterUnit;
}

// A failure is only logged. Callers that depend on the file being gone, such as R4 and
// removeResumeUnit, look again with entryExists.
void unlinkIfPresent(const std::string &path, const Context &context) {
  if (!entryExists(path)) {
    return;
  }
  if (::unlink(path.c_str()) != 0) {
    context.log("could not remove " + path + " (errno " + std::to_string(errno) + ")");
  }
}

void removeTree(const std::string &path, const Context &context) {
  // remove_all never follows a link: a link is removed, not its target.
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) {
    context.log("could not remove " + path + ": " + error.message());
  }
}

// Stops the service only when the loaded unit runs the manifest's program. An unknown state, an
// unreadable program or a different one ends in a refusal before anything is stopped, and run then
// leaves with kBootoutRefused; a unit already gone counts as success. After a stop, waitGone
// decides instead of the command's status, and SIGKILL with a second stop follows when the first
// did not work.
Bootout bootout(const RemovalManifest &manifest, const Context &context) {
  using Reading = platform::ServiceControl::JobReading;
  const std::string unit = serviceName(manifest.mode);
  const Reading reading = context.services->readJob(unit, context.commandTimeout);
  if (reading.kind == Reading::unknown) {
    return Bootout::refused("systemctl show " + unit + " failed with status " +
                            std::to_string(reading.status) + "; job state unknown");
  }
  if (reading.kind == Reading::gone) {
    context.log("R1: " + unit + " not loaded");
    return Bootout::goneAway();
  }
  if (reading.program.empty()) {
    return Bootout::refused(unit + " is loaded but its program is unreadable");
  }
  // The unit name alone does not prove that the job is this service's to stop, so the full program
  // path has to match. The other path goes into the message escaped.
  if (reading.program != manifest.programPath()) {
    return Bootout::refused(unit + " runs " + log::escapeOutside(reading.program) + ", not " +
                            manifest.programPath() + " (P3)");
  }
  context.services->bootOut(unit, context.commandTimeout);
  if (waitGone(unit, context)) {
    context.log("R1: " + unit + " stopped and disabled");
    return Bootout::goneAway();
  }
  context.log("R1: " + unit + " still loaded after " + secondsText(context.bootoutWait) +
              "s; SIGKILL and stopping it again");
  context.services->killJob(unit, context.commandTimeout);
  context.services->bootOut(unit, context.commandTimeout);
  if (waitGone(unit, context)) {
    context.log("R1: " + unit + " stopped after SIGKILL");
    return Bootout::goneAway();
  }
  return Bootout::refused(unit + " is still loaded after a stop and SIGKILL");
}

void stopContentFilter(const Context &context) {
  // The filter's rules hand flows to its queue: they go with it, so nothing
  // of an uninstalled system can hold the machine's traffic.
  const int status =
      context.services->bootOut(platform::kContentFilterUnit, context.commandTimeout);
  if (status != 0) {
    context.log(std::string("R1: stopping ") + platform::kContentFilterUnit + " gave status " +
                std::to_string(status));
  }
  if (context.removeFilterRules) {
    context.removeFilterRules();
  }
  unlinkIfPresent(context.path(contentFilterUnitFilePath()), context);
}

// Settles the language of the completion notice while the user's settings still exist, since
// removePerUser deletes them at R3. The returned marker is the one for later steps to use:
// unchanged when no one is at the console, when the locale is already recorded for that uid or
// when the update cannot be built or decoded, and otherwise the updated one.
RemovalMarker captureNoticeLocale(const RemovalManifest &manifest, const Context &context,
                                  const RemovalMarker &marker) {
  const auto user = context.consoleUser();
  if (!user) {
    return marker;
  }
  if (marker.noticeLocale && marker.noticeLocaleUid == user->uid) {
    return marker;
  }
  const auto locale = resolveLocale(manifest, *user);
  const auto bytes = marker.recordingNoticeLocale(locale, user->uid);
  if (!bytes) {
    return marker;
  }
  auto updated = RemovalMarker::decode(*bytes, flavourName(manifest.mode));
  if (!updated) {
    return marker;
  }
  const std::string tag(DaemonStrings::rawValue(locale));
  // The file is replaced under the lock that run already holds. If that fails, this run still has
  // the locale in the returned marker, and only a later run would have to resolve it again.
  if (RemovalMarker::replaceHoldingLock(*bytes, context.path(manifest.markerPath()))) {
    context.log("R9 locale " + tag + " recorded before R3");
  } else {
    context.log("R9 locale " + tag + " resolved before R3; could not record it in the marker");
  }
  return *updated;
}

// Deletes each user's items through removeAsUser, whose last argument is true for folders. One
// failed item does not stop the others or the removal itself: the user name and paths go to the
// log, while the report carries just the uid and a count.
void removePerUser(const RemovalManifest &manifest, const Context &context) {
  // A finisher of one flavour keeps what both share while the other is installed.
  const bool sharedAllowed = !entryExists(context.path(manifest.otherUnitFilePath()));
  for (const auto &user : context.users()) {
    std::vector<std::string> failures;
    for (const auto &item : manifest.perUserFiles(user.home, sharedAllowed)) {
      if (entryExists(item.path)) {
        if (const int status = context.removeAsUser(user, item.path, false); status != 0) {
          failures.push_back(item.path + " (status " + std::to_string(status) + ")");
        }
      }
    }
    // The app's settings live in its settings folder, which goes here too.
    for (const auto &item : manifest.perUserDirs(user.home, sharedAllowed)) {
      if (entryExists(item.path)) {
        if (const int status = context.removeAsUser(user, item.path, true); status != 0) {
          failures.push_back(item.path + " (status " + std::to_string(status) + ")");
        }
      }
    }
    if (!failures.empty()) {
      context.log("R3: " + user.name + ": could not remove " + join(failures, ", "));
      context.report("R3 per-user cleanup failed for uid " + std::to_string(user.uid) + ": " +
                     std::to_string(failures.size()) + " item(s)");
    }
  }
}

// Empties the state folder but keeps the folder with one file, a filter state in its empty
// terminal form. The order matters: the enrollment marker goes first, and if it survives, the
// other entries are not deleted; the empty filter state is written next, before those entries go.
// The outcome tells verify what was left on purpose.
StateOutcome clearState(const RemovalManifest &manifest, const Context &context) {
  const std::string directory = context.path(manifest.stateDirectory());
  if (!isDirectory(directory)) {
    return {{}, true, false};
  }
  StateOutcome outcome;
  const std::string enrolled = EnrollmentMarker::path(directory);
  // A missing marker is fine. When unlink fails for another reason, for example because a folder
  // stands at that path, removeTree tries next, and a look at the path decides whether it
  // survived.
  if (::unlink(enrolled.c_str()) != 0 && errno != ENOENT) {
    removeTree(enrolled, context);
    if (entryExists(enrolled)) {
      context.log("R7: the enrollment marker could not be removed; the rest of the state dir is "
                  "kept");
      outcome.enrollmentSurvived = true;
    }
  }
  const bool written = FilterStateWriter::write(FilterStateWriter::emptyTerminal(), directory,
                                                [&](std::string_view line) { context.log(line); });
  outcome.emptyWritten =
      written && FilterStateWriter::isEmptyTerminal(directory + "/" + FilterStateWriter::kFileName);
  if (!outcome.emptyWritten) {
    context.log("R7: the EMPTY filter_state.json could not be written and read back");
  }
  outcome.kept = {FilterStateWriter::kFileName};
  if (!outcome.enrollmentSurvived) {
    for (const auto &name : entriesOf(directory)) {
      if (name != FilterStateWriter::kFileName) {
        removeTree(directory + "/" + name, context);
      }
    }
  }
  return outcome;
}

// Looks at the system afresh and returns one entry per remaining problem; an empty list is what
// lets run go on to the notice and report success. The state folder may be missing altogether, in
// which case its checks are skipped.
std::vector<std::string> verify(const RemovalManifest &manifest, const Context &context,
                                const StateOutcome &state) {
  using Reading = platform::ServiceControl::JobReading;
  std::vector<std::string> failures;
  if (entryExists(context.path(manifest.unitFilePath()))) {
    failures.push_back("unit file present");
  }
  // The program is the resume unit's until the marker is gone: R11 checks it.
  const Reading reading =
      context.services->readJob(serviceName(manifest.mode), context.commandTimeout);
  if (reading.kind == Reading::running) {
    failures.push_back("job still loaded");
  } else if (reading.kind == Reading::unknown) {
    failures.push_back("job state unknown (systemctl show status " +
                       std::to_string(reading.status) + ")");
  }
  const std::string directory = context.path(manifest.stateDirectory());
  if (entryExists(directory)) {
    if (state.enrollmentSurvived || entryExists(EnrollmentMarker::path(directory))) {
      failures.push_back("enrollment marker survived");
    }
    std::vector<std::string> remaining;
    for (const auto &name : entriesOf(directory)) {
      // Only the first component of a kept path is compared, as the listing has top-level names: a
      // kept "a/b" would excuse the entry "a".
      const bool kept = std::any_of(state.kept.begin(), state.kept.end(), [&](const auto &k) {
        return std::filesystem::path(k).begin()->string() == name;
      });
      if (!kept) {
        remaining.push_back("\"" + log::escapeOutside(name) + "\"");
      }
    }
    if (!remaining.empty()) {
      failures.push_back("state dir holds [" + join(remaining, ", ") + "]");
    }
    if (!state.emptyWritten ||
        !FilterStateWriter::isEmptyTerminal(directory + "/" + FilterStateWriter::kFileName)) {
      failures.push_back("filter_state.json is not the EMPTY terminal state");
    }
  }
  return failures;
}

// Posts the notice only when the app is observed to be absent, someone is at the console and the
// marker does not already record a notice. It is posted first and recorded afterwards, so a failed
// post is not recorded as done. Nothing here changes the run's exit status.
void notifyCompletion(const RemovalManifest &manifest, const Context &context,
                      const RemovalMarker &marker) {
  if (marker.completionNotified) {
    context.log("R9: already notified");
    return;
  }
  const auto user = context.consoleUser();
  std::optional<DaemonStrings::Locale> locale;
  if (user && marker.noticeLocaleUid == user->uid) {
    locale = marker.noticeLocale;
  }
  switch (context.appPresence(marker)) {
  case AppPresence::absent:
    break;
  case AppPresence::present:
    context.log("R9: the app is still installed; no notice");
    return;
  case AppPresence::observationFailed:
  case AppPresence::incomplete:
    context.log("R9: the app is not observable; no notice");
    return;
  }
  if (!user) {
    context.log("R9: no console user; no notice");
    return;
  }
  if (!locale) {
    locale = resolveLocale(manifest, *user);
  }
  const auto rendered =
      RemovalNotifier::render(RemovalNotifier::Kind{RemovalNotifier::Kind::completion}, *locale);
  const auto result = context.commands->run(
      RemovalNotifier::argv(rendered, *user, RemovalNotifier::hasSound(user->home)),
      context.commandTimeout);
  if (result.status != 0) {
    context.log("R9: completion notice FAILED (status " + std::to_string(result.status) +
                "); not recorded");
    return;
  }
  context.log("R9: completion notice posted (locale " +
              std::string(DaemonStrings::rawValue(*locale)) + ")");
  // The marker lives until R10: should the run be cut short before that, the next one finds the
  // record and does not post a second notice.
  const auto bytes = marker.recordingCompletion(context.now());
  if (bytes && RemovalMarker::replaceHoldingLock(*bytes, context.path(manifest.markerPath()))) {
    context.log("R9: recorded in the marker");
  } else {
    context.log("R9: posted but could not record it in the marker");
  }
}

// Arranges for a removal cut short to be picked up at the next boot, by a unit that runs the
// installed program. The unit file is rewritten only when it differs; enabling is repeated even
// when the file is already right, as an earlier run may have stopped between the two. run goes on
// even when this returns false, with the problem logged and reported.
bool installResumeUnit(const RemovalManifest &manifest, const Context &context) {
  const std::string unit = RemovalResumeUnit::name(manifest.mode);
  const std::string path = context.path(RemovalResumeUnit::filePath(manifest.mode));
  const std::string text = RemovalResumeUnit::text(manifest.mode, manifest.programPath());
  if (files::readFile(path, text.size() + 1, files::Links::refuse) != text) {
    if (const Status written = files::atomicWriteDurable(path, text, 0644); !written) {
      context.log("R1: the resume unit " + unit + " could not be written: " + written.message());
      context.report("R1: the resume unit could not be written; an interrupted removal waits for "
                     "the service's next start");
      return false;
    }
  }
  if (const int status = context.services->enableAtBoot(unit, context.commandTimeout);
      status != 0) {
    context.log("R1: enabling the resume unit " + unit + " gave status " + std::to_string(status));
    context.report("R1: the resume unit could not be enabled; an interrupted removal waits for "
                   "the service's next start");
    return false;
  }
  return true;
}

namespace {

// Disabled, not stopped: the finisher may be that unit's own run. True once
// its file is gone.
bool removeResumeUnit(const RemovalManifest &manifest, const Context &context) {
  const std::string unitFile = context.path(RemovalResumeUnit::filePath(manifest.mode));
  if (!entryExists(unitFile)) {
    return true;
  }
  // The unit is disabled while its file is still there, then the file goes, then the manager is
  // told to forget it. The command results are ignored: the file's absence alone decides the
  // return value.
  context.services->disableAtBoot(RemovalResumeUnit::name(manifest.mode), context.commandTimeout);
  unlinkIfPresent(unitFile, context);
  context.services->forgetRemovedUnits(context.commandTimeout);
  return !entryExists(unitFile);
}

} // namespace

std::vector<std::string> removeResumeUnitAndProgram(const RemovalManifest &manifest,
                                                    const Context &context) {
  std::vector<std::string> failures;
  if (!removeResumeUnit(manifest, context)) {
    failures.push_back("resume unit present");
  }
  // The running program goes on from its open file.
  const std::string program = context.path(manifest.programPath());
  unlinkIfPresent(program, context);
  if (entryExists(program)) {
    failures.push_back("binary present");
  }
  // The folder holds the service's programs only; the other flavour's keeps it.
  const std::string folder = std::filesystem::path(program).parent_path().string();
  // rmdir takes an empty folder only. Missing is fine, and ENOTEMPTY or EEXIST, both allowed by
  // POSIX for a folder with entries, means something else still lives there.
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    context.log("could not remove " + folder + " (errno " + std::to_string(errno) + ")");
  }
  return failures;
}

namespace {

// Once nothing of the service is left, the lock file goes too. Unlinked while
// held: a waiter finds its file gone and retries on a new one.
void removeLockFileWhenNothingLeft(const RemovalManifest &manifest, const Context &context) {
  for (const std::string &path :
       {manifest.programPath(), manifest.unitFilePath(), manifest.markerPath(),
        RemovalResumeUnit::filePath(manifest.mode)}) {
    if (entryExists(context.path(path))) {
      return;
    }
  }
  unlinkIfPresent(context.path(manifest.lockPath()), context);
}

// R11, logged and reported; true when nothing was left.
bool removeWhatResumedTheRemoval(const RemovalManifest &manifest, const Context &context) {
  const auto failures = removeResumeUnitAndProgram(manifest, context);
  for (const auto &failure : failures) {
    context.log("R11 FAILED: " + failure);
  }
  if (!failures.empty()) {
    context.report("R11 failed: " + join(failures, "; "));
    return false;
  }
  context.log("R11 resume unit and program removed");
  removeLockFileWhenNothingLeft(manifest, context);
  return true;
}

void reachStep(const Context &context, std::string_view step) {
  if (context.stepReached) {
    context.stepReached(step);
  }
}

// R0 found no removal under way: a resume unit left means one ended before
// its unit went (R11 was cut short). Without the service's unit the program
// is that removal's leftover too; with it, the service was installed again.
int finishEndedRemoval(const RemovalManifest &manifest, const Context &context) {
  // Taking the lock creates its file when there is none, so even a run with nothing to do has to
  // clear it away again.
  if (!entryExists(context.path(RemovalResumeUnit::filePath(manifest.mode)))) {
    removeLockFileWhenNothingLeft(manifest, context);
    return kDoneOrNothingToDo;
  }
  if (entryExists(context.path(manifest.unitFilePath()))) {
    context.log("R0: the resume unit of an ended removal is left and the service is installed; "
                "removing the resume unit only");
    removeResumeUnit(manifest, context);
    return kDoneOrNothingToDo;
  }
  context.log("R0: the removal ended before its resume unit went; R11 again");
  return removeWhatResumedTheRemoval(manifest, context) ? kDoneOrNothingToDo : kVerifyFailed;
}

} // namespace

// The lock is held by a local object until run returns, which covers R11 and the deletion of the
// lock file itself. Early exits after the marker is read leave that marker in place, so a later
// run starts over from R0.
int run(const Context &context) {
  const RemovalManifest manifest{context.mode};

  if (context.requiredExecutable) {
    const std::string running = context.executablePath();
    if (running != *context.requiredExecutable) {
      context.log("refusing: running from " + log::escapeOutside(running) + ", not " +
                  *context.requiredExecutable);
      return kNotInstalledProgram;
    }
  }

  const std::string lockPath = context.path(manifest.lockPath());
  const auto lock = RemovalLock::take(lockPath, context.lockTimeout, context.lockEnv);
  if (!lock) {
    context.log("lock busy (an installer holds " + lockPath + "); exiting for a later re-spawn");
    return kLockBusy;
  }

  const std::string markerPath = context.path(manifest.markerPath());
  std::optional<RemovalMarker> marker;
  if (const auto bytes = RemovalNotifier::readBoundedRegularFile(
          markerPath, RemovalNotifier::kRemovalFileMaxBytes, std::nullopt)) {
    marker = RemovalMarker::decode(*bytes, flavourName(context.mode));
  }
  // A missing, unreadable or undecodable marker and one in another phase are treated alike: the
  // service is not stopped, and at most the leftovers of an ended removal are cleared.
  if (!marker || marker->phase != RemovalMarker::Phase::removing) {
    context.log("R0: no removing marker of flavour " + std::string(flavourName(context.mode)) +
                "; nothing to do");
    return finishEndedRemoval(manifest, context);
  }

  // Before the service stops: from here on nothing else would start the
  // finisher again at boot.
  installResumeUnit(manifest, context);

  reachStep(context, "R1");
  // On refusal the marker stays, and nothing of the installation has been deleted yet, so the next
  // run can try again.
  if (const Bootout stopped = bootout(manifest, context); !stopped.gone) {
    context.log("R1 refused: " + stopped.reason);
    context.report("R1 refused: " + stopped.reason);
    return kBootoutRefused;
  }
  stopContentFilter(context);

  reachStep(context, "R2");
  const RemovalMarker current = captureNoticeLocale(manifest, context, *marker);

  reachStep(context, "R3");
  removePerUser(manifest, context);

  reachStep(context, "R4");
  // A service found stopped at R1 is still enabled: its boot link goes first,
  // so none is left pointing at a removed file.
  context.services->disableAtBoot(serviceName(manifest.mode), context.commandTimeout);
  const std::string unitFile = context.path(manifest.unitFilePath());
  unlinkIfPresent(unitFile, context);
  // unlinkIfPresent returns no result, so the path is examined again. With its unit file left the
  // service could start again, so its state is not touched: R5 to R11 do not run.
  if (entryExists(unitFile)) {
    context.log("R4: " + unitFile +
                " survived its unlink; stopping before R5, the marker is kept for a retry at the "
                "next boot");
    context.report("R4: the unit file could not be removed; removal resumes at the next "
                   "boot");
    return kUnitFileSurvived;
  }
  // The manager forgets the units whose files went.
  context.services->forgetRemovedUnits(context.commandTimeout);

  reachStep(context, "R5");
  context.log("R5: the program stays until the marker is gone; the resume unit runs it (R11)");

  reachStep(context, "R6");
  for (const auto &path : {manifest.socketPath(), manifest.logPath(), manifest.rotatedLogPath()}) {
    const std::string target = context.path(path);
    if (entryExists(target) && ::unlink(target.c_str()) != 0) {
      context.log("could not remove " + target + " (errno " + std::to_string(errno) + ")");
    }
  }

  reachStep(context, "R7");
  const StateOutcome state = clearState(manifest, context);

  reachStep(context, "R8");
  const auto failures = verify(manifest, context, state);
  if (failures.empty()) {
    context.log("R8 verified");
  } else {
    for (const auto &failure : failures) {
      context.log("R8 FAILED: " + failure);
    }
    context.report("R8 verify failed: " + join(failures, "; "));
  }

  reachStep(context, "R9");
  // Failures from R8 suppress the notice but do not stop the run: R10 and R11 follow, and the exit
  // status is kVerifyFailed.
  if (failures.empty()) {
    notifyCompletion(manifest, context, current);
  }

  reachStep(context, "R10");
  // The marker goes before the program and the resume unit. If the run ends between R10 and R11,
  // the next one finds no marker, sees the resume unit and repeats R11 through finishEndedRemoval.
  unlinkIfPresent(markerPath, context);
  context.log("R10 marker deleted; done");

  reachStep(context, "R11");
  // Held in a variable so that R11 runs even when R8 failed; as the right side of the && below it
  // would be skipped.
  const bool nothingLeft = removeWhatResumedTheRemoval(manifest, context);
  return failures.empty() && nothingLeft ? kDoneOrNothingToDo : kVerifyFailed;
}

} // namespace qm::RemovalHelper
