/*
 * Builds the flags for an administrator install, then carries one run at a time from start to
 * finish. The runner may complete on any thread; its completion leaves the flight's state alone
 * and passes the outcome through the deliver closure to the main thread, which is why there is no
 * lock. When a run ends, the handler comes first, then a notice if one is needed, then the held
 * work.
 */
#include "app/device-setup/DaemonInstallFlight.h"

namespace qm {

std::string InstallerError::description() const {
  switch (kind) {
  case Kind::scriptFailed:
    return "Daemon installation failed: " + detail;
  case Kind::daemonNotBundled:
    return "Daemon file missing from bundle: " + detail;
  case Kind::bundleNotFound:
    return "Could not locate the app bundle.";
  }
  return {};
}

std::variant<DaemonInstallRequest, InstallerError>
DaemonInstallRequest::make(const Paths &paths,
                           const std::function<bool(const std::string &)> &exists) {
  for (const std::string *needed : {&paths.helperProgram, &paths.daemonPayload}) {
    if (!exists(*needed)) {
      return InstallerError{InstallerError::Kind::daemonNotBundled, *needed};
    }
  }
  DaemonInstallRequest request;
  // With a marker already there, the install hands the removal over instead
  // of guarding against it.
  if (!exists(paths.removalMarker)) {
    request.flags.push_back(platform::AdminFlag::markerWasAbsent);
    if (exists(paths.installedProgram)) {
      request.flags.push_back(platform::AdminFlag::programWasPresent);
    }
  }
  return request;
}

std::shared_ptr<DaemonInstallFlight> DaemonInstallFlight::create(Runner runner, Deliver deliver,
                                                                 LeaveNotice leaveNotice) {
  return std::shared_ptr<DaemonInstallFlight>(
      new DaemonInstallFlight(std::move(runner), std::move(deliver), std::move(leaveNotice)));
}

DaemonInstallFlight::Runner
DaemonInstallFlight::productionRunner(platform::AdminRunner &admin,
                                      std::shared_ptr<dispatch::SerialQueue> queue) {
  return [&admin, queue](const DaemonInstallRequest &request, Completion completion) {
    // The flags are copied because the request is a reference that may be gone when the queue gets
    // here; `admin` is captured by reference and must outlive the queued run.
    queue->async([&admin, flags = request.flags, completion = std::move(completion)] {
      completion(admin.run(platform::AdminVerb::installDaemon, flags, kRunDeadlineSeconds));
    });
  };
}

bool DaemonInstallFlight::start(const DaemonInstallRequest &request, Handler handler) {
  if (inFlight_) {
    return false;
  }
  // Everything the end of the run reads is set before the runner is called, so a runner that
  // completes at once still finds a current run.
  inFlight_ = true;
  const int generation = ++generation_;
  handler_ = std::move(handler);
  // A weak pointer keeps a pending run from holding the flight alive; `deliver` is copied so the
  // completion need not touch a flight that may be gone.
  std::weak_ptr<DaemonInstallFlight> weak = weak_from_this();
  Deliver deliver = deliver_;
  runner_(request, [weak, generation, deliver](platform::AdminRunOutcome outcome) {
    deliver([weak, generation, outcome = std::move(outcome)] {
      if (auto flight = weak.lock()) {
        flight->finish(generation, outcome);
      }
    });
  });
  return true;
}

void DaemonInstallFlight::finish(int generation, const platform::AdminRunOutcome &outcome) {
  if (!inFlight_ || generation != generation_) {
    return;
  }
  // Cleared, with the handler moved out, before the handler is called, so that it can start the
  // next run without its new handler being overwritten.
  inFlight_ = false;
  Handler handler = std::move(handler_);
  handler_ = nullptr;
  if (handler) {
    handler(outcome);
  }
  std::vector<std::function<void()>> held;
  // Taken out of the member first, so work that holds more work cannot change the list being
  // walked.
  held.swap(heldUntilIdle_);
  // A held quit would take the handler's alert with it: a failed or
  // dismissed install is left as a notice that outlives the app first.
  if (!held.empty() && outcome.kind != platform::AdminRunOutcome::Kind::succeeded && leaveNotice_) {
    leaveNotice_(outcome.kind == platform::AdminRunOutcome::Kind::cancelled
                     ? std::string(kCancelledNotice)
                     : InstallerError{InstallerError::Kind::scriptFailed, outcome.failureText}
                           .description());
  }
  for (auto &work : held) {
    work();
  }
}

bool DaemonInstallFlight::holdUntilIdle(std::function<void()> work) {
  if (!inFlight_) {
    return false;
  }
  heldUntilIdle_.push_back(std::move(work));
  return true;
}

} // namespace qm
