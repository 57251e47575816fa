#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::LockInEndpoint {

inline constexpr const char *observationsPath = "/tasks/lock-in/observations/";
inline constexpr const char *strictModePath = "/tasks/strict-mode/";

// Whether a request to this URL may carry the lock-in token: https, or plain
// http to this machine's loopback (tests and local backends). Whatever base
// the daemon reports, the token never travels in the clear.
bool mayCarryToken(std::string_view url);

// The base followed by the path, when the result may carry the token.
std::optional<std::string> url(std::string_view base, std::string_view path);

} // namespace qm::LockInEndpoint
