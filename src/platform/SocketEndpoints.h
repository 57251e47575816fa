#pragma once

#include <cstdint>
#include <string>

namespace qm::platform {

// A socket's two ends, as a flow's packet shows them.
struct SocketEndpoints {
  int protocol = 0; // 6 TCP, 17 UDP
  bool isV6 = false;
  std::string localAddress;
  std::uint16_t localPort = 0;
  std::string remoteAddress;
  std::uint16_t remotePort = 0;
};

} // namespace qm::platform
