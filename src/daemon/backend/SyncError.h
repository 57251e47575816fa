#pragma once

#include "daemon/backend/AutoTrackOpenRefusal.h"

#include <optional>
#include <string>

namespace qm {

// The backend client's own failures (BackendSync::SyncError).
struct SyncError {
  enum class Case {
    badResponse, // the answer was not accepted: `statusCode`
    openRefused, // an app auto-track open got no session: `refusal`
    invalidURL,  // nothing was sent
    timeout,     // no answer within the wait
  };

  // HTTP status of a bad response; -1 when the answer was not an HTTP
  // response, -2 for a 2xx answer of the wrong shape.
  static constexpr int notHTTP = -1;
  static constexpr int wrongShape = -2;

  Case kind = Case::badResponse;
  int statusCode = 0;
  std::optional<AutoTrackOpenRefusal> refusal;

  static SyncError badResponse(int statusCode) {
    return {Case::badResponse, statusCode, std::nullopt};
  }
  static SyncError openRefused(AutoTrackOpenRefusal refusal) {
    return {Case::openRefused, 0, std::move(refusal)};
  }
  static SyncError invalidURL() { return {Case::invalidURL, 0, std::nullopt}; }
  static SyncError timeout() { return {Case::timeout, 0, std::nullopt}; }

  bool operator==(const SyncError &) const = default;
  std::string description() const;
};

} // namespace qm
