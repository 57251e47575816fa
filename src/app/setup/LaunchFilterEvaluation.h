#pragma once

#include "app/health/FilterHealth.h"
#include "app/health/FilterManagerReducer.h"
#include "app/health/LaunchFilterActivationPolicy.h"
#include "app/shell/LaunchActivationOutcome.h"
#include "base/log/LogLine.h"

#include <functional>
#include <optional>
#include <string>

namespace qm {

// The launch's one automatic activation of the content filter. Each time the
// filter's properties have been read it decides again: a running copy is
// replaced by the app's own (submitted once per launch), no running copy
// settles the launch's wait at once, and without fresh records it waits for
// the next read. Main thread only.
class LaunchFilterEvaluation {
public:
  using Decision = LaunchFilterActivationPolicy::Decision;

  struct Env {
    std::function<FilterHealth::FreshProperties()> freshProperties;
    // The filter manager already submitted an activation in this launch.
    std::function<bool()> submittedThisLaunch;
    std::function<void(const LaunchActivationOutcome &, const std::string &detail)> settle;
    // An activation with the launch-upgrade origin.
    std::function<void(std::function<void(const FilterActivationOutcome &)>)> activate;
    log::Sink log;
  };

  static constexpr const char *kSkippedDetail =
      "launch policy submitted nothing (no activated extension)";

  explicit LaunchFilterEvaluation(Env env) : env_(std::move(env)) {}

  Decision evaluate();

private:
  void log(const std::string &line) const;

  Env env_;
  bool attempted_ = false;
  std::optional<Decision> lastDecision_;
};

// "submit", "skip", "retryLater", "alreadySubmitted".
const char *decisionName(LaunchFilterActivationPolicy::Decision decision);
// "finished", "needsApproval", or "failed: <error>".
std::string outcomeText(const FilterActivationOutcome &outcome);

} // namespace qm
