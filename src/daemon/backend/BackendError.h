#pragma once

#include "daemon/backend/SyncError.h"
#include "platform/HttpClient.h"

#include <string>
#include <variant>

namespace qm {

// An answer that had to be JSON (or a record) and was not: the parser's or
// the decoder's error, with its reason.
struct DecodeFailure {
  std::string message;
  bool operator==(const DecodeFailure &) const = default;
};

// Every way a backend request can fail: the client's own errors, the
// transport's errors passed through unchanged, and decoding errors.
using BackendError = std::variant<SyncError, platform::HttpError, DecodeFailure>;

template <class T> using BackendResult = std::variant<T, BackendError>;

// Text for a log line or a test message.
std::string describe(const BackendError &error);

} // namespace qm
