/*
 * Gives the text of a BackendError by testing two alternatives and taking the third as the one
 * left.
 */
#include "daemon/backend/BackendError.h"

namespace qm {

std::string describe(const BackendError &error) {
  if (const auto *sync = std::get_if<SyncError>(&error)) {
    return sync->description();
  }
  if (const auto *transport = std::get_if<platform::HttpError>(&error)) {
    return transport->message;
  }
  return std::get<DecodeFailure>(error).message;
}

} // namespace qm
