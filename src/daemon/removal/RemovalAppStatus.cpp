/*
 * Turns the removal files and credentials already read by the caller into the one status the app
 * sees, and that status into JSON. The computation touches no disk: it picks the most advanced
 * stage found, then decides separately whether the account may be shown. The emitter holds what is
 * fixed for the process, the launch id and order, and adds them with a sequence number to each
 * status it sends.
 */
#include "daemon/removal/RemovalAppStatus.h"

#include "base/crypto/Random.h"
#include "base/json/PutIfPresent.h"
#include "daemon/core/RemovalOwner.h"

#include <algorithm>

namespace qm {

namespace {

// Keeps the key in the object with an explicit null when there is no value.
template <typename T> json::Json orNull(const std::optional<T> &value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

} // namespace

const char *RemovalAppStatus::rawValue(State state) {
  switch (state) {
  case State::none:
    return "none";
  case State::pending:
    return "pending";
  case State::committed:
    return "committed";
  case State::finishing:
    return "finishing";
  }
  // Reached only for a number outside the enum.
  return "none";
}

RemovalAppStatus RemovalAppStatus::compute(const Readings &readings) {
  RemovalAppStatus status;
  // The order is the rule: a marker outranks a pending state, which outranks an awaited commit.
  if (readings.marker) {
    const RemovalMarkerDoc &doc = *readings.marker;
    const bool acksDone = doc.acksDone();
    status.state = doc.phaseRemoving() || acksDone ? State::finishing : State::committed;
    status.origin = readings.pending ? readings.pending->origin : std::nullopt;
    const auto ids = doc.actionIds();
    if (!ids.empty()) {
      // One id is shown even when the marker lists several: 7 and 3 give 3.
      status.actionId = *std::min_element(ids.begin(), ids.end());
    }
    // Without a commit time there is no honest deadline to show.
    const auto commitAt = doc.commitAt();
    // A finish time is given only in the stretch after the acknowledgements and before the
    // removing phase. A commit at 1000 gives 1010.
    if (!doc.phaseRemoving() && acksDone && doc.checkpoint("teardownVerified") &&
        doc.checkpoint("quarantineSettled") && !doc.checkpoint("lenientServed") && commitAt) {
      status.finishingBy = *commitAt + 10;
    }
    status.blockingOff = doc.checkpoint("teardownPositivelyVerified");
  } else if (readings.pending) {
    status.state = State::pending;
    status.origin = readings.pending->origin;
    status.expiresAt = readings.pending->expiresAt;
    status.actionId = readings.pending->actionId;
  } else if (readings.awaiting) {
    status.state = State::pending;
    status.actionId = readings.awaiting->id;
  }
  status.queueError = readings.requestError;

  std::optional<std::string> owner;
  // The owner is looked up apart from the stage above, so it also applies under a marker. A
  // pending state without an owner falls through to the awaited commit.
  if (readings.pending && readings.pending->owner) {
    owner = readings.pending->owner;
  } else if (readings.awaiting) {
    owner = readings.awaiting->owner;
  }
  // With no owner on record the account is shown. With one, the current credential must match its
  // fingerprint; having no credential hides the account.
  if (!owner || (readings.credentialToken &&
                 RemovalOwner::fingerprint(*readings.credentialToken) == *owner)) {
    status.account = readings.account;
  }
  return status;
}

json::Json RemovalAppStatus::dictionary(const std::string &launch, std::uint64_t launchOrder,
                                        std::uint64_t seq) const {
  // Member by member: a braced list builds and copies a pair per member, and
  // this runs under the emitter's lock on every poll.
  json::Json object = json::Json::object();
  object["state"] = rawValue(state);
  object["origin"] = orNull(origin);
  object["expires_at"] = orNull(expiresAt);
  object["action_id"] = orNull(actionId);
  object["requesting"] = requesting;
  object["account"] = orNull(account);
  object["launch"] = launch;
  object["launch_order"] = launchOrder;
  object["seq"] = seq;
  json::putIfPresent(object, "queue_error", queueError);
  json::putIfPresent(object, "finishing_by", finishingBy);
  // The key is left out rather than sent as false.
  if (blockingOff) {
    object["blocking_off"] = true;
  }
  return object;
}

RemovalStatusEmitter::RemovalStatusEmitter(std::string launch, std::uint64_t launchOrder)
    : launch_(std::move(launch)), launchOrder_(launchOrder) {}

std::shared_ptr<RemovalStatusEmitter>
RemovalStatusEmitter::makeForThisLaunch(const platform::Clocks &clocks) {
  // Nanoseconds become microseconds: 5000000 gives 5000.
  return std::make_shared<RemovalStatusEmitter>(crypto::uuidV4(), clocks.uptimeNs() / 1000);
}

} // namespace qm
