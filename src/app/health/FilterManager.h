#pragma once

#include "app/health/FilterManagerReducer.h"
#include "base/dispatch/SerialQueue.h"
#include "base/log/LogLine.h"
#include "platform/AdminRunner.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// Puts the content filter in place and takes it away through the
// administrator helper, and records the one launch-time activation outcome
// the launch waits for. Main thread only; helper runs happen on `worker`.
class FilterManager : public std::enable_shared_from_this<FilterManager> {
public:
  using ActivationCompletion = std::function<void(const FilterActivationOutcome &)>;
  using RemovalCompletion = std::function<void(bool removed)>;
  using Deliver = std::function<void(std::function<void()>)>;

  struct Env {
    platform::AdminRunner &admin;
    std::shared_ptr<dispatch::SerialQueue> worker;
    Deliver deliver;                             // onto the main thread
    std::function<double()> now;                 // app clock
    std::function<std::string()> newOperationId; // lower-case UUID
    std::optional<ExtensionVersionOrder::Version> bundledVersion;
    log::Sink log;
  };

  // Long enough for a password and the service manager's start.
  static constexpr double kRunDeadlineSeconds = 300;

  static std::shared_ptr<FilterManager> create(Env env);

  void activate(FilterActivationOrigin origin, ActivationCompletion completion);
  void settleLaunchActivation(const LaunchActivationOutcome &outcome, const std::string &detail);
  // Called at once when the outcome is settled, else when it settles.
  void whenLaunchSettled(std::function<void(const LaunchActivationOutcome &)> observer);
  void remove(RemovalCompletion completion);

  std::function<void(const FilterActivationLifecycleEvent &)> onActivationLifecycle;

  const FilterManagerReducer::State &state() const { return state_; }

private:
  explicit FilterManager(Env env) : env_(std::move(env)) {}

  void apply(const FilterManagerReducer::Event &event, ActivationCompletion newCompletion = {},
             RemovalCompletion newRemoval = {});
  void runHelper(platform::AdminVerb verb,
                 std::function<void(FilterManager &, platform::AdminRunOutcome)> ended);

  Env env_;
  FilterManagerReducer::State state_;
  ActivationCompletion waiting_;
  RemovalCompletion removal_;
  std::vector<std::function<void(const LaunchActivationOutcome &)>> launchObservers_;
};

} // namespace qm
