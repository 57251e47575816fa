#pragma once

#include "base/json/Json.h"
#include "daemon/core/RemovalPendingState.h"
#include "daemon/removal/RemovalMarker.h"
#include "platform/Clocks.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

// The removal status served to the app under "removal".
struct RemovalAppStatus {
  enum class State { none, pending, committed, finishing };

  State state = State::none;
  std::optional<std::string> origin;
  std::optional<double> expiresAt;
  std::optional<std::int64_t> actionId;
  std::optional<std::string> queueError;
  bool requesting = false;
  std::optional<std::string> account;
  std::optional<double> finishingBy;
  bool blockingOff = false;

  bool operator==(const RemovalAppStatus &) const = default;

  // No removal: what is served while nothing coordinates one.
  static RemovalAppStatus none() { return {}; }
  static const char *rawValue(State state);

  // What the status is computed from.
  struct Readings {
    std::optional<RemovalMarkerDoc> marker;
    std::optional<RemovalPendingState> pending;
    std::optional<RemovalAwaitingCommit> awaiting;
    // The token of the engine's removal credential.
    std::optional<std::string> credentialToken;
    // The synced account id.
    std::optional<std::string> account;
    std::optional<std::string> requestError;
  };
  // The status while no app request is being sent.
  static RemovalAppStatus compute(const Readings &readings);

  // The "removal" object, stamped with the daemon launch and a sequence number.
  json::Json dictionary(const std::string &launch, std::uint64_t launchOrder,
                        std::uint64_t seq) const;
};

// Stamps every removal status one daemon process sends, so that the app can
// order them across daemon restarts: a launch id and order fixed for the
// process, and a sequence number that only grows (the first is 1).
class RemovalStatusEmitter {
public:
  RemovalStatusEmitter(std::string launch, std::uint64_t launchOrder);
  // A random launch id and the uptime clock in microseconds.
  static std::shared_ptr<RemovalStatusEmitter> makeForThisLaunch(const platform::Clocks &clocks);

  // `read` runs under the emitter's lock, before the number is taken.
  template <typename Read> json::Json stamp(const Read &read) {
    std::lock_guard guard(lock_);
    const RemovalAppStatus status = read();
    return status.dictionary(launch_, launchOrder_, ++seq_);
  }

private:
  const std::string launch_;
  const std::uint64_t launchOrder_;
  std::mutex lock_;
  std::uint64_t seq_ = 0;
};

} // namespace qm
