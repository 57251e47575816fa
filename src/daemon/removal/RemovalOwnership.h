#pragma once

#include "daemon/core/RemovalPendingState.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace qm {

// Who owns the local record of a pending removal, decided from what the
// backend's feeds list. Pure: the coordinator acts on the decisions.
namespace RemovalOwnership {

// One pending "delete_daemon" row of this device.
struct Listed {
  std::int64_t id = 0;
  std::optional<double> expiresAt;
  std::optional<std::string> origin;
  bool operator==(const Listed &) const = default;
};

struct Adopt {
  Listed row;
  bool operator==(const Adopt &) const = default;
};
struct Bind {
  Listed row;
  bool operator==(const Bind &) const = default;
};
enum class Keep { nothing, keepApplied };
enum class Clear { handedOver, cancelled, foreign };

using FeedDecision = std::variant<Adopt, Bind, Keep, Clear>;

enum class QueueGate { send, alreadyHeld };

FeedDecision afterPendingRead(const std::optional<RemovalPendingState> &local,
                              const std::vector<Listed> &listed,
                              const std::set<std::int64_t> &appliedIds,
                              const std::set<std::int64_t> &excluded, const std::string &current);

// A request is sent only when this device holds no pending record and no
// removal this credential already saw applied.
QueueGate queueGate(const std::optional<RemovalPendingState> &pending,
                    const std::optional<std::string> &awaitingOwner, const std::string &current);

} // namespace RemovalOwnership
} // namespace qm
