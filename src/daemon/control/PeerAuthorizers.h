#pragma once

#include "base/log/LogLine.h"
#include "base/log/RefusalLog.h"
#include "platform/CodeIdentity.h"
#include "platform/PeerCredentials.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm {

using PeerToken = std::optional<platform::PeerCredentials::Peer>;

// The group the native host is installed set-group-ID to: the loader then
// ignores its user's preloads, and that user cannot trace it.
inline constexpr const char *nativeHostGroupName = "quillmarch-nativehost";

// What the platform tells about the person behind a peer.
struct PeerPersons {
  // The native host's group; none refuses the native-host tier to everyone.
  std::optional<std::uint32_t> nativeHostGroup;
  // Whether `uid` has an active local session: a person at the machine.
  std::function<bool(std::uint32_t uid)> hasActiveLocalSession;
};

// The three peer checks of the control socket, one per verified tier, and the
// person check that each of them includes.
struct PeerAuthorizers {
  using Check = std::function<bool(const PeerToken &peer)>;
  Check peer;       // any program of the system's own team
  Check nativeHost; // the native-messaging host
  Check macApp;     // the menu-bar app of this run mode
  // Root, or a user with an active local session: the program alone does not
  // prove who steers it when its own user can load code into it.
  Check person;

  // The checks against the code identity of the peer's program (the file it
  // runs); each also confirms that the peer is still the process that
  // connected, runs as installed, and connected as root or as the person.
  // The native host must also hold its group. The person is checked first:
  // a peer of no standing costs no look at its program. Refusals are written
  // through `refusals` (one over `log` and the steady clock when absent).
  static PeerAuthorizers defaults(bool devMode,
                                  std::shared_ptr<const platform::CodeIdentity> codeIdentity,
                                  std::shared_ptr<const platform::PeerCredentials> credentials,
                                  log::Sink log, PeerPersons persons,
                                  std::shared_ptr<log::RefusalLog> refusals = nullptr);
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
              const std::function<void()> &onMismatch, log::RefusalLog &refusals);

// The app tier's mismatch line, written once per process.
void logMacAppMismatchOnce(const log::Sink &log);

} // namespace PeerAuthenticator

} // namespace qm
