/*
 * Derives the daemon's shown state from the last accepted poll, a launch check, a background item
 * reading and a grace period. The record methods store what was learned, and `state` computes the
 * result afresh from those fields and the time it is given. Events are ordered by when their
 * request started, not by when the reply came, so a slow old answer cannot replace a newer one.
 */
#include "app/health/DaemonHealth.h"

#include <algorithm>

namespace qm {

namespace {

using Kind = DaemonHealth::State::Kind;

double requestStart(const DaemonHealth::LastEvent &event) {
  return std::visit([](const auto &e) { return e.requestStartedAt; }, event);
}

} // namespace

DaemonHealth::PollFailure DaemonHealth::classify(const DaemonError &error) {
  return error.isNotListening() ? PollFailure::notListening : PollFailure::badReply;
}

DaemonHealth::State DaemonHealth::state(double now) const {
  const bool inGrace = graceStartedAt && now < *graceStartedAt + kGraceSeconds;
  if (!lastEvent) {
    if (inGrace) {
      return {Kind::starting, {}, {}};
    }
    // Without any poll result, a check that is missing or says "loaded" proves nothing yet, so the
    // state stays open.
    if (!launchCheck || *launchCheck == LaunchCheck::loaded) {
      return {Kind::checking, {}, {}};
    }
    if (*launchCheck == LaunchCheck::notInstalled) {
      return {Kind::notInstalled, {}, {}};
    }
    return {backgroundItemRequiresApproval ? Kind::turnedOffInSettings : Kind::notRunning, {}, {}};
  }
  if (const auto *failure = std::get_if<Failure>(&*lastEvent)) {
    // During the grace every failure reads as starting, even a bad reply or a missing binary.
    if (inGrace) {
      return {Kind::starting, {}, {}};
    }
    if (failure->kind == PollFailure::badReply) {
      return {Kind::unreachable, {}, {}};
    }
    if (!failure->binaryInstalled) {
      return {Kind::notInstalled, {}, {}};
    }
    return {backgroundItemRequiresApproval ? Kind::turnedOffInSettings : Kind::notRunning, {}, {}};
  }
  const auto &success = std::get<Success>(*lastEvent);
  // A success requested before the grace began does not end it. With a grace from 100, a poll
  // started at 99 still shows starting, while one started at 100 shows running at once.
  if (inGrace && success.requestStartedAt < *graceStartedAt) {
    return {Kind::starting, {}, {}};
  }
  // Age counts from the start of the request. A success past the limit falls back to checking and
  // is not reported as a failure.
  if (now - success.requestStartedAt <= kSuccessFreshSeconds) {
    return {Kind::running, success.version,
            DaemonUpgradePolicy::decide(bundledVersion, success.version)};
  }
  return {Kind::checking, {}, {}};
}

// Equal start times are accepted, so of two such events the one recorded later wins.
bool DaemonHealth::acceptsPollStartedAt(double requestStartedAt) const {
  return !lastEvent || requestStartedAt >= requestStart(*lastEvent);
}

// A success too old to become the last event still counts as evidence below: it can raise the
// latest success time and clear an approval flag read no later than its request.
void DaemonHealth::recordPollSuccess(std::optional<std::string> version, double requestStartedAt) {
  if (acceptsPollStartedAt(requestStartedAt)) {
    lastEvent = Success{requestStartedAt, std::move(version)};
  }
  latestSuccessRequestStartedAt = std::max(latestSuccessRequestStartedAt, requestStartedAt);
  if (requestStartedAt >= backgroundItemReadStartedAt) {
    backgroundItemRequiresApproval = false;
  }
}

bool DaemonHealth::recordPollFailure(PollFailure kind, bool binaryInstalled,
                                     double requestStartedAt) {
  if (!acceptsPollStartedAt(requestStartedAt)) {
    return false;
  }
  lastEvent = Failure{kind, binaryInstalled, requestStartedAt};
  // True only for an accepted failure where nothing listens although the binary is installed; a
  // refused, outdated one has already returned false.
  return kind == PollFailure::notListening && binaryInstalled;
}

bool DaemonHealth::recordLaunchCheck(LaunchCheck result) {
  launchCheck = result;
  return result == LaunchCheck::notRunning;
}

void DaemonHealth::recordBackgroundItemReading(double startedAt, bool requiresApproval) {
  // Both comparisons are strict, so a success wins a tie. After a success requested at 10, a
  // reading started at 10 is ignored and one started at 11 is taken.
  if (startedAt > backgroundItemReadStartedAt && startedAt > latestSuccessRequestStartedAt) {
    backgroundItemReadStartedAt = startedAt;
    backgroundItemRequiresApproval = requiresApproval;
  }
}

const char *stateName(DaemonHealth::State::Kind kind) {
  switch (kind) {
  case Kind::running:
    return "running";
  case Kind::checking:
    return "checking";
  case Kind::notInstalled:
    return "notInstalled";
  case Kind::notRunning:
    return "notRunning";
  case Kind::turnedOffInSettings:
    return "turnedOffInSettings";
  case Kind::starting:
    return "starting";
  case Kind::unreachable:
    return "unreachable";
  }
  // Reached only by a value outside the listed kinds.
  return "checking";
}

} // namespace qm
