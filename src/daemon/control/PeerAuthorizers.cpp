#include "daemon/control/PeerAuthorizers.h"

#include <mutex>
#include <utility>

namespace qm {

namespace {

std::mutex macAppMismatchLock;
bool loggedMacAppMismatch = false;

void refuseUnreadPeer(log::RefusalLog &refusals) {
  refusals.refused(std::nullopt, "no token", "PeerAuth: could not read peer audit token — denying");
}

PeerAuthorizers::Check checkFor(std::string requirement, std::function<void()> onMismatch,
                                std::shared_ptr<const platform::CodeIdentity> codeIdentity,
                                std::shared_ptr<const platform::PeerCredentials> credentials,
                                std::shared_ptr<log::RefusalLog> refusals) {
  return [=](const PeerToken &peer) {
    if (!peer) {
      refuseUnreadPeer(*refusals);
      return false;
    }
    return PeerAuthenticator::evaluate(*peer, requirement, *codeIdentity, *credentials, onMismatch,
                                       *refusals);
  };
}

// Root, or the person at the console, as the uid the kernel took at connect
// says; a refusal is logged once per account, then counted.
PeerAuthorizers::Check standingCheck(std::function<bool(std::uint32_t)> hasActiveLocalSession,
                                     std::shared_ptr<log::RefusalLog> refusals) {
  return [=](const PeerToken &peer) {
    if (!peer) {
      refuseUnreadPeer(*refusals);
      return false;
    }
    if (peer->uid == 0 || (hasActiveLocalSession && hasActiveLocalSession(peer->uid))) {
      return true;
    }
    refusals->refused(peer->uid, "no session",
                      "PeerAuth: uid " + std::to_string(peer->uid) +
                          " has no active local session — its programs get the open verbs only "
                          "(logged once per account, then counted)");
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
              const platform::PeerCredentials &credentials, const std::function<void()> &onMismatch,
              log::RefusalLog &refusals) {
  if (!platform::CodeRequirement::parse(requirement)) {
    refusals.refused(peer.uid, "requirement",
                     "PeerAuth: the program identity requirement could not be read — denying");
    return false;
  }
  const bool satisfied = codeIdentity.satisfies(peer.pid, requirement);
  // Read after the identity: the pid must still be the process that connected.
  if (!credentials.stillSame(peer)) {
    refusals.refused(
        peer.uid, "changed",
        "PeerAuth: the peer ended or changed during its program identity check — denying");
    return false;
  }
  if (satisfied && !credentials.runsAsInstalled(peer)) {
    refusals.refused(peer.uid, "steered",
                     "PeerAuth: peer runs in another namespace or under a tracer — denying");
    return false;
  }
  if (satisfied) {
    return true;
  }
  if (onMismatch) {
    onMismatch();
  } else {
    refusals.refused(peer.uid, "identity",
                     "PeerAuth: uid " + std::to_string(peer.uid) +
                         " connected with a program that is not the installed one (moved, "
                         "copied or another program) — the verbs of its tier are refused "
                         "(logged once per account, then counted)");
  }
  return false;
}

void logMacAppMismatchOnce(const log::Sink &log) {
  bool alreadyLogged = false;
  {
    std::lock_guard lock(macAppMismatchLock);
    alreadyLogged = loggedMacAppMismatch;
    loggedMacAppMismatch = true;
  }
  if (!alreadyLogged) {
    log("PeerAuth: a program that is not the installed app asked for what only the app may "
        "ask: its filter health report is not trusted and its removal requests are refused "
        "(logged once)");
  }
}

} // namespace PeerAuthenticator

PeerAuthorizers
PeerAuthorizers::defaults(bool devMode, std::shared_ptr<const platform::CodeIdentity> codeIdentity,
                          std::shared_ptr<const platform::PeerCredentials> credentials,
                          log::Sink log, PeerPersons persons,
                          std::shared_ptr<log::RefusalLog> refusals) {
  if (!refusals) {
    refusals = std::make_shared<log::RefusalLog>(log, nullptr);
  }
  PeerAuthorizers authorizers;
  const Check standing = standingCheck(std::move(persons.hasActiveLocalSession), refusals);
  authorizers.person = [standing, credentials](const PeerToken &peer) {
    return peer && credentials->stillSame(*peer) && standing(peer);
  };
  // A program its user runs proves nothing about who steers it: every tier
  // is held only by the installed program run by root or by the person. The
  // program's check makes sure the peer is still the one that connected.
  // The person comes first: it is the cheap check, and an account of no
  // standing must not make the daemon look at its programs at will.
  const auto held = [standing](Check program) -> Check {
    return [program = std::move(program), standing](const PeerToken &peer) {
      return standing(peer) && program(peer);
    };
  };
  authorizers.peer = held(
      checkFor(PeerAuthenticator::teamRequirement, nullptr, codeIdentity, credentials, refusals));
  authorizers.nativeHost = held([program = checkFor(PeerAuthenticator::nativeHostRequirement,
                                                    nullptr, codeIdentity, credentials, refusals),
                                 group = persons.nativeHostGroup, refusals](const PeerToken &peer) {
    if (!program(peer)) {
      return false;
    }
    // Without its group the loader honoured the user's preloads and the user
    // may trace it: not the installed host's own behaviour.
    if (!group || peer->gid != *group) {
      refusals->refused(peer->uid, "host group",
                        "PeerAuth: native host runs without its group — denying");
      return false;
    }
    return true;
  });
  authorizers.macApp = held(checkFor(
      PeerAuthenticator::macAppRequirementString(devMode),
      [log] { PeerAuthenticator::logMacAppMismatchOnce(log); }, codeIdentity, credentials,
      refusals));
  return authorizers;
}

} // namespace qm
