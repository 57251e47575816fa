// The browser sensors in the engine: reports and goodbyes posted from the
// control socket, the live open set the web decision and the holds read.
#include "daemon/core/BlockingEngine.h"

#include "extension-support/FilterHostnamePolicy.h"

#include <algorithm>
#include <optional>
#include <span>

namespace qm {

std::optional<std::string> BlockingEngine::applyMeteredOpenSet(MeteredSensorReport report) {
  if (auto problem = MeteredSensors::reportProblem(report)) {
    return problem;
  }
  queue->async([weak = weakSelf(), report = std::move(report)] {
    if (auto engine = weak.lock()) {
      engine->ingestSensorFrame(report);
    }
  });
  return std::nullopt;
}

std::optional<std::string> BlockingEngine::applyMeteredSensorGone(const std::string &instance,
                                                                  std::int64_t maxSeq) {
  if (auto problem = MeteredSensors::goneProblem(instance)) {
    return problem;
  }
  queue->async([weak = weakSelf(), instance, maxSeq] {
    if (auto engine = weak.lock()) {
      engine->ingestSensorGone(instance, maxSeq);
    }
  });
  return std::nullopt;
}

void BlockingEngine::ingestSensorFrame(const MeteredSensorReport &report) {
  const auto ingest = MeteredSensors::ingestFrame(
      openMeteredByInstance, report, clock->monotonicSeconds(), heldWebDomainsLocked());
  for (const auto &line : ingest.lines) {
    log(line);
  }
  if (ingest.accepted) {
    scheduleSensorReconcileLocked();
  }
}

void BlockingEngine::ingestSensorGone(const std::string &instance, std::int64_t maxSeq) {
  const auto ingest = MeteredSensors::ingestGone(openMeteredByInstance, instance, maxSeq,
                                                 clock->monotonicSeconds());
  for (const auto &line : ingest.lines) {
    log(line);
  }
  if (ingest.accepted) {
    scheduleSensorReconcileLocked();
  }
}

void BlockingEngine::scheduleSensorReconcileLocked() {
  if (sensorReconcileScheduled) {
    return;
  }
  sensorReconcileScheduled = true;
  const double now = clock->monotonicSeconds();
  const double wait = lastSensorReconcileAt
                          ? std::max(0.0, *lastSensorReconcileAt + sensorReconcileMinInterval - now)
                          : 0.0;
  auto run = [weak = weakSelf()] {
    auto engine = weak.lock();
    if (!engine) {
      return;
    }
    engine->sensorReconcileScheduled = false;
    engine->lastSensorReconcileAt = engine->clock->monotonicSeconds();
    engine->webAutoTrackReconcile(std::nullopt);
  };
  // Reports already queued behind this one fold into the same step.
  if (wait > 0) {
    queue->asyncAfter(wait, std::move(run));
  } else {
    queue->async(std::move(run));
  }
}

std::set<std::string> BlockingEngine::effectiveOpenMeteredParents() {
  MeteredSensors::prune(openMeteredByInstance, clock->monotonicSeconds());
  // Merged only once an open host is judged: with no metered page open, as at
  // rest, the thousands of hard names are not merged on every check.
  std::optional<std::vector<std::string>> hard;
  return MeteredSensors::openParents(openMeteredByInstance, [&](const std::string &host) {
    if (!hard) {
      hard = currentState.effectiveHardDomains();
    }
    return !FilterHostnamePolicy::isEqualOrUnder(host, std::span<const std::string>(*hard));
  });
}

std::vector<WebAutoTrackManager::HoldSensorView> BlockingEngine::liveHoldSensorViewsLocked() {
  MeteredSensors::prune(openMeteredByInstance, clock->monotonicSeconds());
  return MeteredSensors::holdViews(openMeteredByInstance);
}

} // namespace qm
