/*
 * Sorts a failed acknowledgement by its HTTP status, falling back to transient when the error
 * carries no such status.
 */
#include "daemon/removal/RemovalAckFailure.h"

namespace qm {

RemovalAckFailure RemovalAckFailure::classify(const BackendError &error) {
  const auto *sync = std::get_if<SyncError>(&error);
  // HTTP statuses start at 100, so a lower number is dropped and reported as 0.
  if (sync == nullptr || sync->kind != SyncError::Case::badResponse || sync->statusCode < 100) {
    return {Kind::transient, 0};
  }
  const int status = sync->statusCode;
  switch (status) {
  case 400:
  case 409:
  case 410:
    return {Kind::rejected, status};
  case 401:
  case 403:
    return {Kind::unauthorized, status};
  case 404:
    return {Kind::notFound, status};
  default:
    return {Kind::transient, status};
  }
}

} // namespace qm
