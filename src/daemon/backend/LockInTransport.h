#pragma once

#include "base/json/Json.h"
#include "daemon/backend/BackendError.h"

#include <optional>
#include <string>

namespace qm {

// How the daemon's lock-in reporter sends its posts: every HTTP answer comes
// back with its status, whatever it is.
class LockInTransport {
public:
  struct Answer {
    std::string body;
    int status = 0;
  };

  virtual ~LockInTransport() = default;

  virtual BackendResult<Answer> removalRequest(const std::string &method, const std::string &path,
                                               const std::optional<json::Json> &body,
                                               const std::string &token) = 0;
};

} // namespace qm
