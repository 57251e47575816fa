#pragma once

#include "platform/Users.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// Seconds since the user's latest login at the machine's own screen (a
// person's session on seat0), measured from `nowSecondsSince1970`; none
// when the session manager knows no such login. Remote logins, greeters and
// other users' sessions do not count.
std::optional<double> consoleLoginTime(const std::vector<platform::LoginSession> &sessions,
                                       const std::string &user, double nowSecondsSince1970);

} // namespace qm
