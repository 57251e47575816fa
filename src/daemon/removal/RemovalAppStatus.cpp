#include "daemon/removal/RemovalAppStatus.h"

#include "base/crypto/Random.h"

namespace qm {

namespace {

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
  return "none";
}

json::Json RemovalAppStatus::dictionary(const std::string &launch, std::uint64_t launchOrder,
                                        std::uint64_t seq) const {
  json::Json object{{"state", rawValue(state)},
                    {"origin", orNull(origin)},
                    {"expires_at", orNull(expiresAt)},
                    {"action_id", orNull(actionId)},
                    {"requesting", requesting},
                    {"account", orNull(account)},
                    {"launch", launch},
                    {"launch_order", launchOrder},
                    {"seq", seq}};
  if (queueError) {
    object["queue_error"] = *queueError;
  }
  if (finishingBy) {
    object["finishing_by"] = *finishingBy;
  }
  if (blockingOff) {
    object["blocking_off"] = true;
  }
  return object;
}

RemovalStatusEmitter::RemovalStatusEmitter(std::string launch, std::uint64_t launchOrder)
    : launch_(std::move(launch)), launchOrder_(launchOrder) {}

std::shared_ptr<RemovalStatusEmitter>
RemovalStatusEmitter::makeForThisLaunch(const platform::Clocks &clocks) {
  return std::make_shared<RemovalStatusEmitter>(crypto::uuidV4(), clocks.uptimeNs() / 1000);
}

} // namespace qm
