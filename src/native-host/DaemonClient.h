#pragma once

#include "base/json/Json.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace qm::nativehost {

// Why a connection to the daemon failed, where that says something.
enum class SocketAbsence { none, noSocket, refused };

// The longest request line the control socket reads, its newline included.
inline constexpr std::size_t maxRequestBytes = 4096;

struct DaemonExchange {
  std::optional<json::Json> reply; // the first line of the answer, when an object
  SocketAbsence absence = SocketAbsence::none;
  // The size of a request line too long to send (then nothing was sent), else 0.
  std::size_t tooLargeBytes = 0;
};

// One request on its own connection to the control socket: one JSON line out,
// one line back, all within `timeoutSec` (never blocking past it).
// `onWritten` runs once the whole request was written, before the reply is
// read. A line over `maxRequestBytes` is not sent: the daemon would refuse it.
DaemonExchange daemonExchange(const std::string &socketPath, const json::Json &request,
                              double timeoutSec, const std::function<void()> &onWritten = nullptr);

} // namespace qm::nativehost
