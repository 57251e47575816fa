#pragma once

#include "base/json/Json.h"

#include <functional>
#include <optional>
#include <string>

namespace qm::nativehost {

// Why a connection to the daemon failed, where that says something.
enum class SocketAbsence { none, noSocket, refused };

struct DaemonExchange {
  std::optional<json::Json> reply; // the first line of the answer, when an object
  SocketAbsence absence = SocketAbsence::none;
};

// One request on its own connection to the control socket: one JSON line out,
// one line back, all within `timeoutSec` (never blocking past it).
// `onWritten` runs once the whole request was written, before the reply is
// read.
DaemonExchange daemonExchange(const std::string &socketPath, const json::Json &request,
                              double timeoutSec, const std::function<void()> &onWritten = nullptr);

} // namespace qm::nativehost
