#pragma once

#include "base/dispatch/SerialQueue.h"
#include "platform/AdminRunner.h"

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qm {

// Why an install could not even be asked for.
struct InstallerError {
  enum class Kind { scriptFailed, daemonNotBundled, bundleNotFound };
  Kind kind = Kind::scriptFailed;
  std::string detail; // the failure text, or the missing path

  std::string description() const;
  bool operator==(const InstallerError &) const = default;
};

// What the app knows before the administrator prompt: the removal guard's
// flags for the helper, read from the disk when the install is asked for.
struct DaemonInstallRequest {
  struct Paths {
    std::string helperProgram = platform::kAdminHelperPath;
    std::string daemonPayload = "/usr/libexec/quillmarch/quillmarch-daemon";
    std::string removalMarker = "/Library/Application Support/Quillmarch.removing";
    std::string installedProgram = "/Library/PrivilegedHelperTools/com.corvanta.daemon";
  };

  std::vector<platform::AdminFlag> flags;

  // `exists` answers without following a final link (a dangling link exists).
  static std::variant<DaemonInstallRequest, InstallerError>
  make(const Paths &paths, const std::function<bool(const std::string &)> &exists);
  bool operator==(const DaemonInstallRequest &) const = default;
};

// One administrator install at a time, and work that waits for it to end
// (a held quit, a postponed relaunch). Main thread only.
class DaemonInstallFlight : public std::enable_shared_from_this<DaemonInstallFlight> {
public:
  using Completion = std::function<void(platform::AdminRunOutcome)>;
  // Starts the run for the request's flags and calls the completion once, on
  // any thread.
  using Runner = std::function<void(const DaemonInstallRequest &, Completion)>;
  // Runs the closure on the main thread.
  using Deliver = std::function<void(std::function<void()>)>;
  using Handler = std::function<void(const platform::AdminRunOutcome &)>;
  // Leaves a notice that outlives the app (a desktop notification).
  using LeaveNotice = std::function<void(const std::string &text)>;

  // Long enough for the user to type a password and for a removal's lock to
  // be waited for; a hung run still ends, so the flight never sticks.
  static constexpr double kRunDeadlineSeconds = 600;
  static constexpr const char *kCancelledNotice =
      "The blocking service was not installed: the password window was closed.";

  static std::shared_ptr<DaemonInstallFlight> create(Runner runner, Deliver deliver,
                                                     LeaveNotice leaveNotice);

  // Runs the install on `queue` through `admin`, bounded by kRunDeadlineSeconds.
  static Runner productionRunner(platform::AdminRunner &admin,
                                 std::shared_ptr<dispatch::SerialQueue> queue);

  // False, starting nothing, while a run is in flight.
  bool start(const DaemonInstallRequest &request, Handler handler);
  // The run of `generation` ended: ignored unless it is the current run.
  void finish(int generation, const platform::AdminRunOutcome &outcome);
  // False (keeping nothing) when no run is in flight; else keeps `work` for
  // the end of the run.
  bool holdUntilIdle(std::function<void()> work);

  bool isInFlight() const { return inFlight_; }
  int generation() const { return generation_; }

private:
  DaemonInstallFlight(Runner runner, Deliver deliver, LeaveNotice leaveNotice)
      : runner_(std::move(runner)), deliver_(std::move(deliver)),
        leaveNotice_(std::move(leaveNotice)) {}

  Runner runner_;
  Deliver deliver_;
  LeaveNotice leaveNotice_;
  bool inFlight_ = false;
  int generation_ = 0;
  Handler handler_;
  std::vector<std::function<void()>> heldUntilIdle_;
};

} // namespace qm
