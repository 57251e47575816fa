#pragma once

#include "platform/Clocks.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// The DNS servers this machine is set up to ask: the nameservers of
// /etc/resolv.conf and, where a local resolver service forwards for it
// (systemd-resolved on 127.0.0.53), the upstream servers that service lists
// in its own resolv.conf. The files are small: they are read again when
// asked a second or more after the last reading. Asked from any thread,
// never waiting for a reading.
class ConfiguredDnsServers {
public:
  static std::vector<std::string> defaultPaths() {
    return {"/etc/resolv.conf", "/run/systemd/resolve/resolv.conf"};
  }

  // Without clocks the files are read on every call.
  ConfiguredDnsServers(std::vector<std::string> paths, std::shared_ptr<const Clocks> clocks);

  // Whether the address (as a packet's text gives it) is one of them.
  bool contains(std::string_view address);

  // The addresses in the files' texts, as packets write them, each once.
  static std::vector<std::string> fromTexts(const std::vector<std::string> &texts);

private:
  using Servers = std::vector<std::string>;

  // Reads the files again once a second has passed.
  void refresh();

  std::vector<std::string> paths_;
  std::shared_ptr<const Clocks> clocks_;
  std::mutex refreshLock_;
  std::uint64_t nextLookNs_ = 0;
  std::atomic<std::shared_ptr<const Servers>> servers_;
};

} // namespace qm::platform
