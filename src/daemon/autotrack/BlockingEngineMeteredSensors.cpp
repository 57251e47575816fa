// The browser sensors in the engine: reports and goodbyes posted from the
// control socket, the live open set the web decision and the holds read.
#include "daemon/core/BlockingEngine.h"

#include "extension-support/FilterHostnamePolicy.h"

#include <algorithm>
#include <optional>
#include <span>

namespace qm {

SensorAnswer BlockingEngine::applyMeteredOpenSet(MeteredSensorReport report) {
  if (auto problem = MeteredSensors::reportProblem(report)) {
    return {SensorAnswer::Kind::refused, std::move(*problem)};
  }
  MeteredSensors::Ingest ingest;
  {
    std::lock_guard guard(sensorsLock);
    // The pin line needs the engine's holds: it is written on the queue.
    ingest =
        MeteredSensors::ingestFrame(openMeteredByInstance, report, clock->monotonicSeconds(), {});
  }
  return answerIngest(std::move(ingest), std::move(report.instance));
}

SensorAnswer BlockingEngine::applyMeteredSensorGone(std::uint32_t account,
                                                    const std::string &instance,
                                                    std::int64_t maxSeq) {
  if (auto problem = MeteredSensors::goneProblem(instance)) {
    return {SensorAnswer::Kind::refused, std::move(*problem)};
  }
  MeteredSensors::Ingest ingest;
  {
    std::lock_guard guard(sensorsLock);
    ingest = MeteredSensors::ingestGone(openMeteredByInstance, account, instance, maxSeq,
                                        clock->monotonicSeconds());
  }
  return answerIngest(std::move(ingest), std::nullopt);
}

SensorAnswer BlockingEngine::answerIngest(MeteredSensors::Ingest ingest,
                                          std::optional<std::string> pinFor) {
  SensorAnswer answer{ingest.accepted ? SensorAnswer::Kind::taken : SensorAnswer::Kind::ignored,
                      ingest.ignored};
  const bool accepted = ingest.accepted;
  const int streak = ingest.failedQueryStreak;
  queue->async([weak = weakSelf(), lines = std::move(ingest.lines), accepted, streak,
                pinFor = std::move(pinFor)] {
    auto engine = weak.lock();
    if (!engine) {
      return;
    }
    for (const auto &line : lines) {
      engine->log(line);
    }
    if (!accepted) {
      return;
    }
    if (pinFor) {
      if (auto line =
              MeteredSensors::stopHoldPinLogLine(*pinFor, streak, engine->heldWebDomainsLocked())) {
        engine->log(*line);
      }
    }
    engine->scheduleSensorReconcileLocked();
  });
  return answer;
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
  std::lock_guard guard(sensorsLock);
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
  std::lock_guard guard(sensorsLock);
  MeteredSensors::prune(openMeteredByInstance, clock->monotonicSeconds());
  return MeteredSensors::holdViews(openMeteredByInstance);
}

} // namespace qm
