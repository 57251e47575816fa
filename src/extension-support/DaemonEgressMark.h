#pragma once

#include <cstdint>

namespace qm {

// The socket mark (SO_MARK) the daemon sets on the metered proxy's upstream
// sockets, so the content filter can tell the proxy's own egress (which may
// reach metered destinations) from a browser's.
//
// The value stays clear of the bits the content filter keeps its verdicts in
// (0x30000000): the filter restores those bits from the connection on every
// packet and would otherwise rewrite this mark before reading it.
//
// The mark alone proves too little: setting it takes CAP_NET_ADMIN or, on
// newer kernels, CAP_NET_RAW, which small helper programs may hold as a file
// capability any user can run. The filter's program check alone proves too
// little as well: it goes by the program's installed path, so a user's own
// run of the daemon program passes it but cannot set the mark. The filter
// therefore takes a flow as the proxy's egress only when it carries this mark
// and its process is the installed daemon.
inline constexpr std::uint32_t kDaemonEgressMark = 0x41a6c0de;

} // namespace qm
