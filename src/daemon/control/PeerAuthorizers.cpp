#include "daemon/control/PeerAuthorizers.h"

#include <mutex>
#include <set>
#include <utility>

namespace qm {

namespace {

// The status reported for a program that does not satisfy a requirement.
constexpr int requirementFailedStatus = -67050;
// Peers whose refusal as a person was logged; forgotten wholesale past this.
constexpr std::size_t maxLoggedPersons = 1024;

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

// Logs a refused person once per peer process.
class PersonRefusals {
public:
  explicit PersonRefusals(log::Sink log) : log_(std::move(log)) {}

  void note(const platform::PeerCredentials::Peer &peer) {
    const auto key = std::make_pair(peer.pid, peer.startTimeMicros);
    {
      std::lock_guard lock(lock_);
      if (logged_.size() >= maxLoggedPersons) {
        logged_.clear();
      }
      if (!logged_.insert(key).second) {
        return;
      }
    }
    log_("PeerAuth: uid " + std::to_string(peer.uid) +
         " has no active local session — its programs get the open verbs only (logged once per "
         "peer)");
  }

private:
  log::Sink log_;
  std::mutex lock_;
  std::set<std::pair<int, std::uint64_t>> logged_;
};

// Root, or the person at the console, as the uid the kernel took at connect
// says; a refusal is logged once per peer.
PeerAuthorizers::Check standingCheck(std::function<bool(std::uint32_t)> hasActiveLocalSession,
                                     log::Sink log) {
  auto refusals = std::make_shared<PersonRefusals>(log);
  return [=](const PeerToken &peer) {
    if (!peer) {
      return false;
    }
    if (peer->uid == 0 || (hasActiveLocalSession && hasActiveLocalSession(peer->uid))) {
      return true;
    }
    refusals->note(*peer);
    return false;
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
    log("PeerAuth: the program identity requirement could not be read — denying");
    return false;
  }
  const bool satisfied = codeIdentity.satisfies(peer.pid, requirement);
  // Read after the identity: the pid must still be the process that connected.
  if (!credentials.stillSame(peer)) {
    log("PeerAuth: the peer ended or changed during its program identity check — denying");
    return false;
  }
  if (satisfied && !credentials.runsAsInstalled(peer)) {
    log("PeerAuth: peer runs in another namespace or under a tracer — denying");
    return false;
  }
  if (satisfied) {
    return true;
  }
  if (onMismatch) {
    onMismatch(requirementFailedStatus);
  } else {
    log("PeerAuth: peer failed the program identity check — denying mutating verb");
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
                          log::Sink log, PeerPersons persons) {
  PeerAuthorizers authorizers;
  const Check standing = standingCheck(std::move(persons.hasActiveLocalSession), log);
  authorizers.person = [standing, credentials](const PeerToken &peer) {
    return peer && credentials->stillSame(*peer) && standing(peer);
  };
  // A program its user runs proves nothing about who steers it: every tier
  // is held only by the installed program run by root or by the person. The
  // program's check has made sure the peer is still the one that connected.
  const auto held = [standing](Check program) -> Check {
    return [program = std::move(program), standing](const PeerToken &peer) {
      return program(peer) && standing(peer);
    };
  };
  authorizers.peer =
      held(checkFor(PeerAuthenticator::teamRequirement, nullptr, codeIdentity, credentials, log));
  authorizers.nativeHost = held([program = checkFor(PeerAuthenticator::nativeHostRequirement,
                                                    nullptr, codeIdentity, credentials, log),
                                 group = persons.nativeHostGroup, log](const PeerToken &peer) {
    if (!program(peer)) {
      return false;
    }
    // Without its group the loader honoured the user's preloads and the user
    // may trace it: not the installed host's own behaviour.
    if (!group || peer->gid != *group) {
      log("PeerAuth: native host runs without its group — denying");
      return false;
    }
    return true;
  });
  authorizers.macApp = held(checkFor(
      PeerAuthenticator::macAppRequirementString(devMode),
      [log](int status) { PeerAuthenticator::logMacAppMismatchOnce(status, log); }, codeIdentity,
      credentials, log));
  return authorizers;
}

} // namespace qm
