#pragma once

#include <optional>

namespace qm {

// The verdict on one observation post, shared by both senders.
namespace LockInSendPolicy {

enum class Outcome {
  sent,              // the backend took the batch
  rejected,          // refused for good: drop the batch
  credentialRefused, // the token was refused: hold posts with it
  retry,             // says nothing about the batch: back off and post again
};

// `status` is absent when no HTTP answer arrived (no connection, time-out,
// transport error).
Outcome classify(std::optional<int> status);

} // namespace LockInSendPolicy
} // namespace qm
