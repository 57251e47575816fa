// Capability minting in the engine: a request for an open, leased web session
// is granted at once; one whose metered domain may still be opened waits
// (parked) while the engine drives the session open, for at most
// `pendingMintDeadline` seconds.
#include "daemon/core/BlockingEngine.h"

#include "base/crypto/Random.h"
#include "extension-support/FilterHostnamePolicy.h"

#include <algorithm>
#include <span>

namespace qm {

namespace {

using log::escapeOutside;

// The canonical destination up to its last ":".
std::optional<std::string> canonicalHost(const std::string &dest) {
  // For a destination canonicalized to "example.com:443" this returns "example.com". Cutting at
  // the last ":" keeps any earlier colons with the host. A destination that cannot be
  // canonicalized gives null.
  const auto canonical = MeteredProxyCore::canonicalizeDestination(dest);
  if (!canonical) {
    return std::nullopt;
  }
  return canonical->substr(0, canonical->rfind(':'));
}

// Turns an authorization reason into log text. A reason not listed here comes back unchanged, and
// a missing host is shown as "?".
std::string denyMessage(const std::string &reason, const std::optional<std::string> &host) {
  const std::string shown = host.value_or("?");
  if (reason == "accountDeleted") {
    return "account confirmed deleted";
  }
  if (reason == "destination") {
    return "inadmissible destination";
  }
  if (reason == "owner") {
    return "web_metering_owner != daemon";
  }
  if (reason == "identity") {
    return "no current synced account id";
  }
  if (reason == "canRemainOpen") {
    return "a known hard block is active";
  }
  if (reason == "notHard") {
    return "host " + shown + " is under a hard-blocked domain";
  }
  if (reason == "session") {
    return "no open+leased web session for host " + shown;
  }
  if (reason == "shouldServe") {
    return "domain for host " + shown + " no longer in metered_should_serve";
  }
  return reason;
}

} // namespace

// Holds at most the first eight characters of the nonce, escaped, so the lines of one request can
// be matched up without writing a longer nonce whole. A shorter nonce is used as it is.
std::string BlockingEngine::mintLogTag(const std::string &nonce) {
  return "mint_capability mint[" + escapeOutside(nonce.substr(0, 8)) + "]";
}

void BlockingEngine::mintCapability(const std::string &nonce, const std::string &dest,
                                    MintCompletion::Function function) {
  // Whatever happens to the engine or its queue, the request is answered.
  auto completion = MintCompletion::make(std::move(function));
  // The weak pointer keeps a queued request from prolonging the engine's life. The strings are
  // copied because the caller's references may be gone when the block runs.
  queue->async([weak = weakSelf(), nonce, dest, completion] {
    const auto engine = weak.lock();
    if (!engine) {
      (*completion)(std::nullopt);
      return;
    }
    engine->mintOrParkLocked(nonce, dest, completion);
  });
}

// Runs on the engine queue and ends in one of three ways: granted at once, denied at once, or
// parked under a metered domain. The checks before parking sort out requests that opening a
// session could not help.
void BlockingEngine::mintOrParkLocked(const std::string &nonce, const std::string &dest,
                                      const std::shared_ptr<MintCompletion> &completion) {
  if (const auto value = mintImmediatelyLocked(nonce, dest)) {
    (*completion)(value);
    return;
  }
  const std::string tag = mintLogTag(nonce);
  const auto host = canonicalHost(dest);
  if (!host) {
    (*completion)(std::nullopt);
    return;
  }
  // These denials follow the line mintImmediatelyLocked already wrote.
  const std::vector<std::string> hard = currentState.effectiveHardDomains();
  // Energy counts only while coins are enabled: with coins off, a balance of 0 does not deny here.
  if (lastWebMeteringOwner != "daemon" || !syncedUserId ||
      (currentState.coinsEnabled && liveEnergy() <= 0) || currentState.shouldBlock ||
      FilterHostnamePolicy::isEqualOrUnder(*host, std::span<const std::string>(hard))) {
    (*completion)(std::nullopt);
    return;
  }
  // Checked before anything is parked, so a nonce that is not live for this destination never
  // drives a session open.
  const auto state = meteredProxyCore->challengeState(nonce, dest);
  if (state.kind != MeteredProxyCore::ChallengeState::Kind::live) {
    log(tag + ": nonce not live for dest " + escapeOutside(dest) +
        " — deny (no open) state=" + state.text());
    (*completion)(std::nullopt);
    return;
  }
  const auto &tracked = currentState.autoTrackDomains;
  const auto domain = std::find_if(tracked.begin(), tracked.end(), [&](const std::string &d) {
    return FilterHostnamePolicy::isEqualOrUnder(*host, std::span<const std::string>(&d, 1));
  });
  if (domain == tracked.end()) {
    log(tag + ": host " + *host + " maps to no configured metered domain — deny");
    (*completion)(std::nullopt);
    return;
  }
  const std::string parked = *domain;
  if (heldWebDomainsLocked().contains(parked)) {
    log(tag + ": domain " + escapeOutside(parked) + " is under a stop hold — deny");
    (*completion)(std::nullopt);
    return;
  }
  // The deadline finds its mint by this fresh id, because the same nonce and destination could be
  // parked more than once.
  const std::string id = crypto::uuidV4();
  // Parked before the kick below, since a failed OPEN is counted on the mints already in the
  // table. The new mint starts with no attempt and no retry granted.
  pendingMintsByDomain[parked].push_back(PendingMint{id, nonce, dest, *host, completion, 0, false});
  log(tag + ": deferring host " + *host + " → awaiting open+lease for domain " +
      escapeOutside(parked));
  kickWebOpenForMint(parked, tag);
  // The timer is not cancelled when the mint is answered earlier; it then finds no such id and
  // does nothing. It holds the completion itself so that it can still deny if the engine is gone
  // by then.
  queue->asyncAfter(pendingMintDeadline, [weak = weakSelf(), parked, id, completion] {
    if (const auto engine = weak.lock()) {
      engine->timeoutPendingMint(parked, id);
    } else {
      (*completion)(std::nullopt);
    }
  });
}

// Serves both the first try and each later try of a parked mint, so null means "not now" and
// leaves the caller to deny or keep waiting. It answers no completion itself.
std::optional<std::string> BlockingEngine::mintImmediatelyLocked(const std::string &nonce,
                                                                 const std::string &dest) {
  const std::string tag = mintLogTag(nonce);
  const auto host = canonicalHost(dest);
  const auto authorization = webTunnelAuthorizationLocked(host, autoTrackNow(), std::nullopt);
  if (!authorization.isAuthorized()) {
    // A mint for a site whose session is not open yet waits for one (or for
    // its deadline, which is the deny): it is not refused here.
    log(tag + ": " + denyMessage(authorization.reason, host) +
        (authorization.reason == "session" ? " yet — waiting" : " — deny"));
    return std::nullopt;
  }
  // Both optionals are dereferenced below, so neither may be empty past this point.
  if (!syncedUserId || !host) {
    return std::nullopt;
  }
  const std::string &sessionId = authorization.session->sessionId;
  const auto value = meteredProxyCore->mint(nonce, dest, *syncedUserId, sessionId);
  if (!value) {
    log(tag + ": proxy core rejected nonce/dest — deny");
    return std::nullopt;
  }
  log(tag + ": granted host " + *host + " session=" + escapeOutside(sessionId));
  // Reached only after the proxy core has issued a value; the session is fenced with the three
  // generations as they stand at this grant.
  fenceWebTunnelSessionLocked(sessionId,
                              {policyGeneration, identityGeneration, webHardDenyGeneration});
  return value;
}

// Moves a domain towards an open, leased session, depending on its rows. An open row needs only a
// sync for its lease, a closing row has to finish first, and with no row an OPEN may be sent. No
// mint is answered here; the parked ones stay in the table.
void BlockingEngine::kickWebOpenForMint(const std::string &domain, const std::string &tag) {
  const std::string shownDomain = escapeOutside(domain);
  std::vector<WebAutoTrackSessionState> rows;
  // A missing session list counts as empty. The matching rows are copies, so they do not point
  // into the engine's state.
  for (const auto &row :
       currentState.webSessions.value_or(std::vector<WebAutoTrackSessionState>{})) {
    if (row.domain == domain) {
      rows.push_back(row);
    }
  }
  if (!rows.empty()) {
    // A row without a reblockEpoch is open. If one row is closing and another is open, the open
    // one decides.
    const auto open =
        std::find_if(rows.begin(), rows.end(), [](const auto &row) { return !row.reblockEpoch; });
    if (open != rows.end()) {
      log(tag + ": session=" + escapeOutside(open->sessionId) + " open but unleased for " +
          shownDomain + " → force-sync for the lease");
      forceSync();
    } else {
      log(tag + ": session=" + escapeOutside(rows.front().sessionId) + " still closing for " +
          shownDomain + " → waiting for the close before re-opening");
    }
    return;
  }
  // The decision is computed afresh and must list this domain, so a waiting mint cannot open a
  // session that the web loop itself would not open now.
  const auto decision = webAutoTrackDecisionLocked(autoTrackNow(), std::nullopt);
  if (std::find(decision.opens.begin(), decision.opens.end(), domain) == decision.opens.end()) {
    log(tag + ": the web loop would not open " + shownDomain +
        " now (sensor union lacks it, or opening is not permitted) → holding the OPEN");
    return;
  }
  log(tag + ": dispatching web OPEN for " + shownDomain);
  if (!performWebOpen(domain)) {
    // No OPEN went out: the waiting mints still count it as their one try.
    if (const auto found = pendingMintsByDomain.find(domain); found != pendingMintsByDomain.end()) {
      for (auto &mint : found->second) {
        // Only a count of 0 is raised, so mints at 0 and 1 both end at 1. From then on
        // kickPendingMintsPresentInSensorLocked picks such a mint only if a sensor retry has been
        // granted to it.
        if (mint.openAttempts == 0) {
          mint.openAttempts = 1;
        }
      }
    }
  }
}

// A missing domain or id is the normal case of a mint that was answered before its deadline.
void BlockingEngine::timeoutPendingMint(const std::string &domain, const std::string &id) {
  const auto found = pendingMintsByDomain.find(domain);
  if (found == pendingMintsByDomain.end()) {
    return;
  }
  auto &mints = found->second;
  const auto mint =
      std::find_if(mints.begin(), mints.end(), [&](const auto &m) { return m.id == id; });
  if (mint == mints.end()) {
    return;
  }
  // Moved out first because the erase below destroys the element, while its nonce, host and
  // completion are still needed for the denial.
  const PendingMint ended = std::move(*mint);
  mints.erase(mint);
  // Domains with no waiting mints are removed, so an empty table means that nothing is parked.
  if (mints.empty()) {
    pendingMintsByDomain.erase(found);
  }
  log(mintLogTag(ended.nonce) + ": deferred deadline hit for host " + ended.host + " — deny");
  (*ended.completion)(std::nullopt);
}

// Tries each parked mint again. Those still refused stay in their old order with their ids, so
// their first deadline keeps running and is not extended by a retry.
void BlockingEngine::tryResolvePendingMints() {
  // Granted mints leave the table before their completions run.
  std::vector<std::pair<PendingMint, std::string>> granted;
  for (auto entry = pendingMintsByDomain.begin(); entry != pendingMintsByDomain.end();) {
    std::vector<PendingMint> remaining;
    for (auto &mint : entry->second) {
      if (auto value = mintImmediatelyLocked(mint.nonce, mint.dest)) {
        granted.emplace_back(std::move(mint), std::move(*value));
      } else {
        remaining.push_back(std::move(mint));
      }
    }
    if (remaining.empty()) {
      // The erase returns the next entry, which is why the loop header does not advance the
      // iterator.
      entry = pendingMintsByDomain.erase(entry);
    } else {
      entry->second = std::move(remaining);
      ++entry;
    }
  }
  for (auto &[mint, value] : granted) {
    log(mintLogTag(mint.nonce) + ": resolved deferred grant for host " + mint.host);
    (*mint.completion)(value);
  }
}

namespace {

// Expects mints already taken out of the table, as both callers do. The log function is passed in
// because this is not a member of the engine.
void denyEach(const std::vector<PendingMint> &mints, const std::string &reason,
              const std::function<void(std::string_view)> &log) {
  for (const auto &mint : mints) {
    log(BlockingEngine::mintLogTag(mint.nonce) + ": pending denied (" + reason + ") for host " +
        mint.host);
    (*mint.completion)(std::nullopt);
  }
}

} // namespace

void BlockingEngine::failPendingMintsLocked(const std::string &domain, const std::string &reason) {
  const auto found = pendingMintsByDomain.find(domain);
  if (found == pendingMintsByDomain.end()) {
    return;
  }
  // Taken out of the table before the completions run, so a timer that fires later finds nothing
  // left to deny.
  const auto mints = std::move(found->second);
  pendingMintsByDomain.erase(found);
  denyEach(mints, reason, [this](std::string_view line) { log(line); });
}

void BlockingEngine::failAllPendingMintsLocked(const std::string &reason) {
  if (pendingMintsByDomain.empty()) {
    return;
  }
  // Leaves an empty table behind before the first completion runs, and the loop walks a map that
  // nobody else can change.
  const auto pending = std::exchange(pendingMintsByDomain, {});
  for (const auto &[domain, mints] : pending) {
    denyEach(mints, reason, [this](std::string_view line) { log(line); });
  }
}

// Marks only mints that have used their first attempt. One still at 0 may be kicked without a
// grant and is left unmarked.
void BlockingEngine::grantSensorRetryToPendingMintsLocked(const std::string &domain) {
  const auto found = pendingMintsByDomain.find(domain);
  if (found == pendingMintsByDomain.end()) {
    return;
  }
  for (auto &mint : found->second) {
    if (mint.openAttempts > 0) {
      mint.sensorRetryGranted = true;
    }
  }
}

// Without a set of domains, each parked domain is considered; in both cases the domain must also
// be among the effective open metered parents.
void BlockingEngine::kickPendingMintsPresentInSensorLocked(
    const std::optional<std::set<std::string>> &domains) {
  if (pendingMintsByDomain.empty()) {
    return;
  }
  const std::set<std::string> open = effectiveOpenMeteredParents();
  std::vector<std::pair<std::string, std::string>> kicks;
  for (const auto &[domain, mints] : pendingMintsByDomain) {
    if ((domains && !domains->contains(domain)) || !open.contains(domain)) {
      continue;
    }
    const auto mint = std::find_if(mints.begin(), mints.end(), [](const PendingMint &m) {
      // A mint at 0 attempts qualifies, one at 1 only with a granted retry, and one at 2 or more
      // does not.
      return m.openAttempts == 0 || (m.openAttempts == 1 && m.sensorRetryGranted);
    });
    // One qualifying mint is enough, since the kick works on the whole domain; its nonce only
    // supplies the log tag.
    if (mint != mints.end()) {
      kicks.emplace_back(domain, mintLogTag(mint->nonce));
    }
  }
  // Kicking may dispatch an OPEN, which counts attempts in the table.
  for (const auto &[domain, tag] : kicks) {
    kickWebOpenForMint(domain, tag);
  }
}

} // namespace qm
