#include "lock-in/LockInSendPolicy.h"

namespace qm::LockInSendPolicy {

Outcome classify(std::optional<int> status) {
  if (!status) {
    return Outcome::retry;
  }
  const int code = *status;
  if (code >= 200 && code <= 299) {
    return Outcome::sent;
  }
  // Not found, time-out and rate limit are passing states of the backend.
  if (code == 404 || code == 408 || code == 429) {
    return Outcome::retry;
  }
  if (code == 401 || code == 403) {
    return Outcome::credentialRefused;
  }
  if (code >= 400 && code <= 499) {
    return Outcome::rejected;
  }
  return Outcome::retry;
}

} // namespace qm::LockInSendPolicy
