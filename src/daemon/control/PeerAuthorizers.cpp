#include "daemon/control/PeerAuthorizers.h"

#include <mutex>

namespace qm {

namespace {

// The status reported for a program that does not satisfy a requirement, and
// for a requirement text that cannot be read.
constexpr int requirementFailedStatus = -67050;
constexpr int requirementUnreadableStatus = -67052;
// The peer exited (or its pid now names another process) before the check.
constexpr int peerGoneStatus = -67065;

std::mutex macAppMismatchLock;
bool loggedMacAppMismatch = false;

PeerAuthorizers::Check checkFor(std::string requirement, std::function<void(int)> onMismatch,
                                std::shared_ptr<const platform::CodeIdentity> codeIdentity,
                                std::shared_ptr<const platform::PeerCredentials> credentials,
                                log::Sink log) {
  return [=](const PeerToken &peer) {
    if (!peer) {
      log("PeerAuth: could not read peer audit token — denying");
      return false;
    }
    return PeerAuthenticator::evaluate(*peer, requirement, *codeIdentity, *credentials, onMismatch,
                                       log);
  };
}

} // namespace

namespace PeerAuthenticator {

std::string macAppRequirementString(bool devMode) {
  return std::string("identifier \"com.corvanta.QuillmarchMac") + (devMode ? ".dev" : "") +
         "\" and " + teamRequirement;
}

bool evaluate(const platform::PeerCredentials::Peer &peer, const std::string &requirement,
              const platform::CodeIdentity &codeIdentity,
              const platform::PeerCredentials &credentials,
              const std::function<void(int status)> &onMismatch, const log::Sink &log) {
  if (!platform::CodeRequirement::parse(requirement)) {
    log("PeerAuth: SecRequirementCreateWithString failed (" +
        std::to_string(requirementUnreadableStatus) + ") — denying");
    return false;
  }
  const bool satisfied = codeIdentity.satisfies(peer.pid, requirement);
  // Read after the identity: the pid must still be the process that connected.
  if (!credentials.stillSame(peer)) {
    log("PeerAuth: SecCodeCopyGuestWithAttributes failed (" + std::to_string(peerGoneStatus) +
        ") — denying");
    return false;
  }
  if (satisfied) {
    return true;
  }
  if (onMismatch) {
    onMismatch(requirementFailedStatus);
  } else {
    log("PeerAuth: peer failed code-signature check (" + std::to_string(requirementFailedStatus) +
        ") — denying mutating verb");
  }
  return false;
}

void logMacAppMismatchOnce(int status, const log::Sink &log) {
  bool alreadyLogged = false;
  {
    std::lock_guard lock(macAppMismatchLock);
    alreadyLogged = loggedMacAppMismatch;
    loggedMacAppMismatch = true;
  }
  if (!alreadyLogged) {
    log("PeerAuth: peer failed the app's pin (" + std::to_string(status) +
        "); its filter_health is dropped, status still served (logged once)");
  }
}

} // namespace PeerAuthenticator

PeerAuthorizers
PeerAuthorizers::defaults(bool devMode, std::shared_ptr<const platform::CodeIdentity> codeIdentity,
                          std::shared_ptr<const platform::PeerCredentials> credentials,
                          log::Sink log) {
  PeerAuthorizers authorizers;
  authorizers.peer =
      checkFor(PeerAuthenticator::teamRequirement, nullptr, codeIdentity, credentials, log);
  authorizers.nativeHost =
      checkFor(PeerAuthenticator::nativeHostRequirement, nullptr, codeIdentity, credentials, log);
  authorizers.macApp = checkFor(
      PeerAuthenticator::macAppRequirementString(devMode),
      [log](int status) { PeerAuthenticator::logMacAppMismatchOnce(status, log); }, codeIdentity,
      credentials, log);
  return authorizers;
}

} // namespace qm
