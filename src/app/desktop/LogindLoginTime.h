#pragma once

#include <functional>
#include <optional>
#include <sys/types.h>

namespace qm {

// Seconds since the user's latest console login, from logind: the
// creation time of this process's login session, else of the user's
// graphical session. Asked asynchronously on the system bus with short
// time-outs; the answer (none when logind cannot tell) arrives on the
// calling thread's default main context, once.
namespace LogindLoginTime {
inline constexpr int kCallTimeoutMs = 2000;
void secondsSinceLogin(pid_t pid, uid_t uid, std::function<double()> wallNow,
                       std::function<void(std::optional<double>)> answer);
} // namespace LogindLoginTime

} // namespace qm
