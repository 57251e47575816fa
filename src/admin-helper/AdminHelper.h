#pragma once

#include "admin-helper/AdminHelperPaths.h"
#include "platform/AdminRunner.h"
#include "platform/ServiceControl.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The root side of device setup: the verbs the app runs through pkexec. Each
// verb returns the helper's exit status and writes what went wrong to `say`
// (standard error, which the app shows). Never 126 or 127: those are
// pkexec's own answers for a dismissed prompt and refused rights.
class AdminHelper {
public:
  struct Env {
    platform::ServiceControl &services;
    AdminHelperPaths paths;
    std::function<void(std::string_view line)> say;
    std::function<double()> now;            // seconds, monotonic
    std::function<void(double)> sleep;      // seconds
    std::function<long long()> wallSeconds; // names a second hand-over file
    int pid = 0;
    double lockTimeoutSeconds = 120;
  };

  // Exit statuses the app and its messages rely on.
  static constexpr int kOk = 0;
  static constexpr int kDidNotStop = 1;
  static constexpr int kUsage = 64;
  static constexpr int kPayloadRefused = 65;
  static constexpr int kServiceManagerFailed = 69;
  static constexpr int kCannotWrite = 73;
  static constexpr int kLockBusy = 75;
  static constexpr int kRemovalBegan = 77;
  static constexpr int kFilterStaysWithDaemon = 78;

  static constexpr const char *kStillRemoving =
      "Corvanta is still removing its blocking service from this computer. Try again in a minute.";
  static constexpr const char *kRemovalBeganText =
      "Corvanta began removing its blocking service from this computer while the password window "
      "was "
      "open, so nothing was reinstalled.";
  static constexpr const char *kDidNotStopText =
      "The blocking service did not stop in time. Try again in a minute.";
  static constexpr const char *kFilterStaysText =
      "The content filter stays while the blocking service is installed.";

  static constexpr int kStopChecks = 100;
  static constexpr double kStopCheckSeconds = 0.1;
  static constexpr double kServiceTimeoutSeconds = 60;

  explicit AdminHelper(Env env) : env_(std::move(env)) {}

  int installDaemon(const std::vector<platform::AdminFlag> &flags);
  int activateFilter();
  int removeFilter();

private:
  void clearLegacyServices();
  int guardAgainstRemoval(const std::vector<platform::AdminFlag> &flags);
  int handOverCommittedRemoval();
  int placeAndStartDaemon();
  void withdrawFreshDaemon();
  bool waitUntilStopped(const std::string &unit);
  int writeUnit(const std::string &unit, const std::string &text);
  int startFresh(const std::string &unit);
  int fail(int status, const std::string &text);

  Env env_;
};

} // namespace qm
