#pragma once

#include "app/device-setup/DaemonError.h"
#include "base/json/Json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qm {

// One request and its reply over a new connection to the daemon's control
// socket: one JSON object and a newline each way, then the connection is
// closed. Every wait is bounded: the connect and the send by `ioTimeout`,
// each receive by the smaller of `ioTimeout` and what is left of `deadline`.
class DaemonSocketExchange {
public:
  static constexpr const char *kSocketPath = "/var/run/com.corvanta.daemon.sock";

  struct Options {
    std::string socketPath = kSocketPath;
    double ioTimeoutSeconds = 5;
    double deadlineSeconds = 10;
    std::size_t maxReplyBytes = 1 << 20;
    // Monotonic nanoseconds; the deadline is measured on it.
    std::function<std::uint64_t()> nowNs;
  };

  explicit DaemonSocketExchange(Options options);

  DaemonResult<json::Json> operator()(const json::Json &request) const;

private:
  Options options_;
};

} // namespace qm
