#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qm {

// A capability mint the proxy deferred until the session it names becomes
// eligible. `reply` is answered exactly once: nullopt grants it, a text
// refuses it with that reason.
struct PendingMint {
  std::string sessionId;
  std::function<void(const std::optional<std::string> &refusal)> reply;
};

} // namespace qm
