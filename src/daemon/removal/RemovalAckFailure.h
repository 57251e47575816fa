#pragma once

#include "daemon/backend/BackendError.h"

namespace qm {

// How a failed teardown acknowledgement is treated.
struct RemovalAckFailure {
  enum class Kind {
    rejected,     // 400, 409, 410: the request itself is wrong, or the action is gone
    unauthorized, // 401, 403
    notFound,     // 404
    transient,    // anything else, and every failure that is not an HTTP answer
  };
  Kind kind = Kind::transient;
  int status = 0; // the HTTP status, when there was one

  static constexpr int kGone = 410;

  static RemovalAckFailure classify(const BackendError &error);
  bool operator==(const RemovalAckFailure &) const = default;
};

} // namespace qm
