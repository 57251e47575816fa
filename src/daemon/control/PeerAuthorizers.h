#pragma once

#include "base/log/LogLine.h"
#include "platform/CodeIdentity.h"
#include "platform/PeerCredentials.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm {

using PeerToken = std::optional<platform::PeerCredentials::Peer>;

// The three peer checks of the control socket, one per verified tier.
struct PeerAuthorizers {
  using Check = std::function<bool(const PeerToken &peer)>;
  Check peer;       // any program of the system's own team
  Check nativeHost; // the native-messaging host
  Check macApp;     // the menu-bar app of this run mode

  // The checks against the code identity of the peer's program; each also
  // confirms that the peer is still the process that connected.
  static PeerAuthorizers defaults(bool devMode,
                                  std::shared_ptr<const platform::CodeIdentity> codeIdentity,
                                  std::shared_ptr<const platform::PeerCredentials> credentials,
                                  log::Sink log);
};

namespace PeerAuthenticator {

inline constexpr const char *teamRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"CRVNTAT3AM\"";
inline constexpr const char *nativeHostRequirement =
    "identifier \"com.corvanta.nativehost\" and anchor apple generic and certificate "
    "leaf[subject.OU] = \"CRVNTAT3AM\"";

std::string macAppRequirementString(bool devMode);

// Whether the peer's program satisfies `requirement`. A failed check is
// handed to `onMismatch` when given, else logged as a signature failure.
bool evaluate(const platform::PeerCredentials::Peer &peer, const std::string &requirement,
              const platform::CodeIdentity &codeIdentity,
              const platform::PeerCredentials &credentials,
              const std::function<void(int status)> &onMismatch, const log::Sink &log);

// The app tier's mismatch line, written once per process.
void logMacAppMismatchOnce(int status, const log::Sink &log);

} // namespace PeerAuthenticator

} // namespace qm
