#pragma once

#include "base/dispatch/SerialQueue.h"
#include "platform/FileWatch.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm {

// Calls `onChange` on its own serial queue whenever the DNS configuration may
// have changed: an entry of the resolv.conf folder (the file is often
// replaced by rename, or is a link into /run whose target folder is then
// watched too) or of the resolver-file folder.
class DNSConfigWatcher {
public:
  static constexpr const char *queueName = "com.corvanta.daemon.dns-config-watch";

  DNSConfigWatcher(std::shared_ptr<platform::FileWatch> watch, std::vector<std::string> directories,
                   std::function<void()> onChange);

  // True when the watch is armed; a failed start keeps nothing.
  bool start();

  // The folder of `resolvConfPath`, the folder its link resolves into when
  // that differs, and `resolverDir`.
  static std::vector<std::string> directoriesFor(const std::string &resolvConfPath,
                                                 const std::string &resolverDir);

private:
  std::shared_ptr<platform::FileWatch> watch_;
  std::vector<std::string> directories_;
  std::function<void()> onChange_;
  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::unique_ptr<platform::FileWatch::Subscription> subscription_;
};

} // namespace qm
