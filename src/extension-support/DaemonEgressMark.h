#pragma once

#include <cstdint>

namespace qm {

// The socket mark (SO_MARK) the daemon sets on the metered proxy's upstream
// sockets. Only a process with CAP_NET_ADMIN can set a mark, so the content
// filter may take a flow carrying it as the daemon's own egress (which may
// reach metered destinations) rather than as a browser's.
inline constexpr std::uint32_t kDaemonEgressMark = 0x51a6c0de;

} // namespace qm
