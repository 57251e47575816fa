#pragma once

// The proxy harness program (tests/support/metered-proxy-harness) as a child
// process of a system test.

#include "support/ChildProcess.h"
#include "support/ProxyClient.h"
#include "support/SandboxedTest.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qm::testing {

// The port on the harness's line "LABEL PORT", when it printed one.
inline std::optional<std::uint16_t> portAfter(const std::string &text, const std::string &label) {
  const auto at = text.find("\n" + label + " ");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(std::stoul(text.substr(at + label.size() + 2)));
}

// The harness program running as `program` with `arguments`, its lines in
// `outputPath`.
class ProxyHarness {
public:
  ProxyHarness(const std::string &program, std::vector<std::string> arguments,
               std::string outputPath)
      : outputPath_(std::move(outputPath)) {
    arguments.insert(arguments.begin(), program);
    process_ = std::make_unique<ChildProcess>(
        std::move(arguments), std::vector<std::pair<std::string, std::string>>{}, outputPath_);
    if (waitFor(20, [this] { return output().find("\nready\n") != std::string::npos; })) {
      proxyPort = portAfter(output(), "proxy").value_or(0);
      mintPort = portAfter(output(), "mint").value_or(0);
    }
  }

  std::string output() const { return "\n" + readText(outputPath_).value_or(""); }
  bool logged(const std::string &part) const { return output().find(part) != std::string::npos; }

  // A connection that drew a challenge for `target`, and the capability
  // minted for that challenge: it opens a tunnel on this connection only.
  std::pair<int, std::string> challengedConnection(const std::string &target) const {
    const int challenged = connectLoopbackPort(proxyPort);
    const auto nonce = nonceOf(sendForHead(challenged, connectRequest(target)));
    std::string capability;
    {
      const files::Descriptor minting(connectLoopbackPort(mintPort));
      const std::string request = nonce + " " + target + "\n";
      (void)::send(minting.get(), request.data(), request.size(), MSG_NOSIGNAL);
      capability = readBytes(minting.get(), 64);
    }
    if (!capability.empty() && capability.back() == '\n') {
      capability.pop_back();
    }
    return {challenged, capability};
  }

  // A capability for `target`, minted against a challenge of its own.
  std::string capabilityFor(const std::string &target) const {
    auto [challenged, capability] = challengedConnection(target);
    const files::Descriptor spent(challenged);
    return capability;
  }

  std::uint16_t proxyPort = 0;
  std::uint16_t mintPort = 0;

private:
  std::string outputPath_;
  std::unique_ptr<ChildProcess> process_;
};

} // namespace qm::testing
