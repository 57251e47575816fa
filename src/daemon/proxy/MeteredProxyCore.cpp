/*
 * Keeps the challenges a proxy has issued and the capabilities minted from them, all under one
 * lock. A challenge is recorded for a nonce and a canonical destination, mint spends it once for a
 * capability, and lookupCapability finds that capability and renews its idle time. Each store has
 * a second index ordered by time, so expiry and trimming take entries from the front; the two must
 * change together. Recording, state queries, minting and lookups prune first, so they do not see
 * entries past their lifetime. Expired challenges leave a short memory behind, used to report
 * their age.
 */
#include "daemon/proxy/MeteredProxyCore.h"

#include "base/crypto/Base64.h"
#include "base/crypto/Random.h"
#include "base/text/Utf8.h"
#include "daemon/proxy/ProxyRequest.h"
#include "extension-support/HostName.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <netinet/in.h>

namespace qm {

namespace {

constexpr std::uint16_t kMeteredPort = 443;
constexpr std::size_t kCapabilityBytes = 24;
// Base64 turns 3 bytes into 4 characters, so 24 bytes give 32 with no padding. Changing one of the
// two constants requires changing the other, or minted values fail hasCapabilityForm.
constexpr std::size_t kCapabilityLength = 32;
constexpr std::size_t kHexIdBytes = 16;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Lower case is enough, because canonicalizeDestination has already refused upper-case letters
// when the numeric check runs.
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

bool isHostCharacter(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
}

bool isCapabilityCharacter(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// The C library reads "127.1", "0x7f.1", "2130706433" and "010.0.0.1" as
// addresses; a name whose last label is a number (decimal, or hex after
// "0x") is one of those or no real host, so it is never dialled by name.
bool endsInNumericLabel(std::string_view host) {
  const auto dot = host.rfind('.');
  const auto last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), isDigit)) {
    return true;
  }
  // A bare "0x" counts too, since all_of holds for no characters. "host.0x7f" is caught here,
  // while "host.1a" is not numeric.
  return last.starts_with("0x") && std::all_of(last.begin() + 2, last.end(), isHexDigit);
}

// Wants two or more labels, none empty and none with a hyphen at either end: "localhost",
// "a..example", "-a.example" and a name with a trailing dot fail.
bool hasValidLabels(std::string_view host) {
  std::size_t labels = 0;
  for (;;) {
    const auto dot = host.find('.');
    const auto label = host.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-') {
      return false;
    }
    ++labels;
    if (dot == std::string_view::npos) {
      return labels >= 2;
    }
    host.remove_prefix(dot + 1);
  }
}

// Swaps the two base64 characters that have a special meaning in URLs, which leaves exactly the
// set isCapabilityCharacter accepts.
std::string capabilityText(const std::string &bytes) {
  std::string text = crypto::base64Encode(bytes);
  std::erase(text, '=');
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

} // namespace

std::string MeteredProxyCore::ChallengeState::text() const {
  switch (kind) {
  case Kind::live:
    return "live";
  case Kind::consumed:
    return "consumed";
  case Kind::destMismatch:
    return "dest-mismatch";
  case Kind::unknown:
    return "unknown";
  case Kind::expired:
    return "expired(age=" + std::to_string(ageSeconds) + "s)";
  }
  return "unknown";
}

MeteredProxyCore::MeteredProxyCore(double challengeTTL, double capabilityIdleTTL,
                                   std::function<double()> monotonicNow)
    : MeteredProxyCore(challengeTTL, capabilityIdleTTL, std::move(monotonicNow),
                       &MeteredProxyCore::randomBytes, log::stderrSink()) {}

MeteredProxyCore::MeteredProxyCore(double challengeTTL, double capabilityIdleTTL,
                                   std::function<double()> monotonicNow, RandomSource random,
                                   log::Sink log)
    : challengeTTL(challengeTTL), capabilityIdleTTL(capabilityIdleTTL),
      monotonicNow(std::move(monotonicNow)), random_(std::move(random)), log_(std::move(log)) {}

// The port may be left out but not differ: "video.example" and "video.example:443" both become
// "video.example:443", and "video.example:80" is refused. Challenges and capabilities keep this
// form, so destinations can be compared as plain strings.
std::optional<std::string> MeteredProxyCore::canonicalizeDestination(std::string_view rawTarget) {
  const auto target = utf8::trimBlanks(rawTarget);
  if (target.empty() || target.front() == '[') {
    return std::nullopt;
  }
  auto host = target;
  if (const auto colon = target.find(':'); colon != std::string_view::npos) {
    // A second colon rules out an IPv6 address written without brackets.
    if (target.find(':', colon + 1) != std::string_view::npos ||
        ProxyRequest::parsePort(target.substr(colon + 1)) != kMeteredPort) {
      return std::nullopt;
    }
    host = target.substr(0, colon);
  }
  auto normalized = HostName::normalize(host);
  if (!normalized || isIPLiteral(*normalized) ||
      !std::all_of(normalized->begin(), normalized->end(), isHostCharacter) ||
      !hasValidLabels(*normalized) || endsInNumericLabel(*normalized)) {
    return std::nullopt;
  }
  return *normalized + ":" + std::to_string(kMeteredPort);
}

bool MeteredProxyCore::isIPLiteral(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise. The in6_addr buffer has
  // room for either family.
  const std::string terminated(text);
  in6_addr address{};
  return ::inet_pton(AF_INET, terminated.c_str(), &address) == 1 ||
         ::inet_pton(AF_INET6, terminated.c_str(), &address) == 1;
}

std::optional<std::string> MeteredProxyCore::randomBytes(std::size_t count) {
  return crypto::randomBytes(count);
}

// Judges the shape alone, not whether such a capability exists.
bool MeteredProxyCore::hasCapabilityForm(std::string_view credential) {
  return credential.size() == kCapabilityLength &&
         std::all_of(credential.begin(), credential.end(), isCapabilityCharacter);
}

std::optional<std::string> MeteredProxyCore::makeHexId() const {
  const auto bytes = random_(kHexIdBytes);
  // A short result is refused, so an id is either 32 digits long or absent.
  if (!bytes || bytes->size() != kHexIdBytes) {
    return std::nullopt;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * kHexIdBytes);
  for (const char c : *bytes) {
    // A plain char may be negative, and shifting it would then index outside the digits. Byte 0x3f
    // becomes "3f".
    const auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

bool MeteredProxyCore::recordChallenge(Challenge challenge) {
  // A credential of the wrong shape is dropped while the challenge itself is still recorded.
  if (challenge.presentedCredential && !hasCapabilityForm(*challenge.presentedCredential)) {
    challenge.presentedCredential.reset();
  }
  std::lock_guard guard(lock_);
  pruneExpiredLocked();
  // Counted before an older challenge with the same nonce is forgotten, so a connection at its
  // limit is refused even when it repeats a nonce.
  if (const auto held = liveChallengesByConnection_.find(challenge.connectionId);
      held != liveChallengesByConnection_.end() && held->second >= maxChallengesPerConnection) {
    return false;
  }
  forgetChallengeLocked(challenge.nonce);
  // Copied out first, because the challenge is moved in the same call that needs its nonce and
  // account.
  std::string nonce = challenge.nonce;
  const AccountShares::Account account = challenge.account;
  const auto place =
      challengesByNonce_.takeReplacingOwnOldest(account, std::move(nonce), std::move(challenge));
  if (!place) {
    return false;
  }
  // Making room may have pushed out an older challenge. Its index entries have to go as well, or
  // pruning would later look up a nonce that is no longer stored.
  if (place->reclaimed) {
    unindexChallengeLocked(place->reclaimed->key, place->reclaimed->value);
  }
  Challenge &stored = *place->value;
  ++liveChallengesByConnection_[stored.connectionId];
  // The issue time is taken here, whatever the caller filled in, and must be set before the index
  // entry that uses it as key.
  stored.issuedMonotonic = monotonicNow();
  challengesByIssue_.emplace(stored.issuedMonotonic, stored.nonce);
  return true;
}

MeteredProxyCore::ChallengeState MeteredProxyCore::challengeState(const std::string &nonce,
                                                                  std::string_view rawDest) {
  const auto canonical = canonicalizeDestination(rawDest);
  if (!canonical) {
    return {};
  }
  std::lock_guard guard(lock_);
  pruneExpiredLocked();
  if (const Challenge *found = challengesByNonce_.find(nonce)) {
    // Spent wins over a wrong destination, so a consumed nonce reports that for any valid
    // destination.
    if (found->consumed) {
      return {ChallengeState::Kind::consumed};
    }
    return {found->canonicalDest == *canonical ? ChallengeState::Kind::live
                                               : ChallengeState::Kind::destMismatch};
  }
  if (const auto found = expiredIssueByNonce_.find(nonce); found != expiredIssueByNonce_.end()) {
    if (found->second.consumed) {
      return {ChallengeState::Kind::consumed};
    }
    // Whole seconds, rounded towards zero: an age of 90.7 is reported as 90.
    return ChallengeState::expired(
        static_cast<std::int64_t>(std::trunc(monotonicNow() - found->second.issued)));
  }
  return {};
}

// Spends a live challenge for a new capability. An unknown or spent nonce, or another destination,
// yields nothing and leaves the stores as pruning left them.
std::optional<std::string> MeteredProxyCore::mint(const std::string &nonce,
                                                  std::string_view rawDest,
                                                  const std::string &account,
                                                  const std::string &sessionId) {
  const auto canonical = canonicalizeDestination(rawDest);
  if (!canonical) {
    return std::nullopt;
  }
  std::string value;
  bool readopted = false;
  {
    std::lock_guard guard(lock_);
    pruneExpiredLocked();
    Challenge *found = challengesByNonce_.find(nonce);
    if (found == nullptr || found->consumed || found->canonicalDest != *canonical) {
      return std::nullopt;
    }
    // Drawn before anything is stored, so a failing random source leaves the challenge live for
    // another attempt.
    const auto bytes = random_(kCapabilityBytes);
    if (!bytes || bytes->size() != kCapabilityBytes) {
      return std::nullopt;
    }
    value = capabilityText(*bytes);
    const double now = monotonicNow();
    Challenge &challenge = *found;
    storeCapabilityLocked({value, account, sessionId, *canonical, now, now, challenge.connectionId,
                           challenge.account});
    // A browser that still holds a credential from an earlier mint keeps using
    // it, on the connection that drew this challenge; another account's
    // capability, presented here, is not taken over.
    const auto held = challenge.presentedCredential
                          ? capabilitiesByValue_.find(*challenge.presentedCredential)
                          : capabilitiesByValue_.end();
    // A presented value that the store no longer holds, after expiry or revocation for instance,
    // is adopted too. One that is held must belong to the challenge's local account.
    if (challenge.presentedCredential && *challenge.presentedCredential != value &&
        (held == capabilitiesByValue_.end() || held->second.localAccount == challenge.account)) {
      storeCapabilityLocked({*challenge.presentedCredential, account, sessionId, *canonical, now,
                             now, challenge.connectionId, challenge.account});
      readopted = true;
    }
    challenge.consumed = true;
    // Waits until both values are in, so one pass restores the cap. The least recently used go
    // first.
    trimCapabilitiesLocked();
  }
  // Logged after the lock is released, so a slow sink does not hold up other callers; the
  // credential itself stays out of the message.
  if (readopted) {
    log_("mint_capability mint[" + nonce.substr(0, 8) +
         "]: re-adopted the presented credential under account " + log::escapeOutside(account));
  }
  return value;
}

std::optional<MeteredProxyCore::Capability>
MeteredProxyCore::lookupCapability(const std::string &value) {
  std::lock_guard guard(lock_);
  pruneExpiredLocked();
  const auto found = capabilitiesByValue_.find(value);
  if (found == capabilitiesByValue_.end()) {
    return std::nullopt;
  }
  Capability &capability = found->second;
  // The index entry is found by its old time, so it is removed before the time changes. A stale
  // entry would later expire a capability still in use.
  capabilitiesByLastUse_.erase({capability.lastUsedMonotonic, value});
  capability.lastUsedMonotonic = monotonicNow();
  capabilitiesByLastUse_.emplace(capability.lastUsedMonotonic, value);
  return capability;
}

// Challenges are left alone, so one still live can mint a new capability afterwards.
void MeteredProxyCore::revokeAllCapabilities() {
  std::lock_guard guard(lock_);
  capabilitiesByValue_.clear();
  capabilitiesByLastUse_.clear();
}

void MeteredProxyCore::pruneExpiredLocked() {
  const double now = monotonicNow();
  // An entry whose age equals the lifetime has already expired. The index is ordered by issue
  // time, so the loop can stop at the first one young enough.
  while (!challengesByIssue_.empty() && now - challengesByIssue_.begin()->first >= challengeTTL) {
    // Copied, because forgetting the challenge erases the index entry this text lives in.
    const std::string nonce = challengesByIssue_.begin()->second;
    // Dereferenced without a check: each entry in the issue index must have its challenge in the
    // store.
    const Challenge &challenge = *challengesByNonce_.find(nonce);
    // Built before the challenge is forgotten, since the reference does not outlive that.
    const ExpiredIssue remembered{challenge.issuedMonotonic, challenge.consumed};
    forgetChallengeLocked(nonce);
    // A nonce remembered from an earlier expiry loses its old index entry, which would otherwise
    // remove the newer memory too soon.
    if (const auto old = expiredIssueByNonce_.find(nonce); old != expiredIssueByNonce_.end()) {
      expiredByIssue_.erase({old->second.issued, nonce});
    }
    expiredIssueByNonce_.insert_or_assign(nonce, remembered);
    expiredByIssue_.emplace(remembered.issued, nonce);
  }
  while (!capabilitiesByLastUse_.empty() &&
         now - capabilitiesByLastUse_.begin()->first >= capabilityIdleTTL) {
    // The value goes first, because its key is read from the index entry erased next.
    capabilitiesByValue_.erase(capabilitiesByLastUse_.begin()->second);
    capabilitiesByLastUse_.erase(capabilitiesByLastUse_.begin());
  }
  // Runs last so that challenges expired above count towards the cap. Whichever limit is passed,
  // the oldest issue goes first.
  while (!expiredByIssue_.empty() && (now - expiredByIssue_.begin()->first >= expiredMemory ||
                                      expiredByIssue_.size() > expiredMemoryCap)) {
    expiredIssueByNonce_.erase(expiredByIssue_.begin()->second);
    expiredByIssue_.erase(expiredByIssue_.begin());
  }
}

void MeteredProxyCore::trimCapabilitiesLocked() {
  while (capabilitiesByLastUse_.size() > capabilityCap) {
    capabilitiesByValue_.erase(capabilitiesByLastUse_.begin()->second);
    capabilitiesByLastUse_.erase(capabilitiesByLastUse_.begin());
  }
}

void MeteredProxyCore::forgetChallengeLocked(const std::string &nonce) {
  // The erased record is handed back because its connection and issue time are needed to find its
  // index entries.
  if (const auto forgotten = challengesByNonce_.erase(nonce)) {
    unindexChallengeLocked(nonce, *forgotten);
  }
}

void MeteredProxyCore::unindexChallengeLocked(const std::string &nonce,
                                              const Challenge &challenge) {
  const auto held = liveChallengesByConnection_.find(challenge.connectionId);
  // A connection leaves the map with its last challenge, so closed connections do not pile up
  // there.
  if (held != liveChallengesByConnection_.end() && --held->second == 0) {
    liveChallengesByConnection_.erase(held);
  }
  challengesByIssue_.erase({challenge.issuedMonotonic, nonce});
}

void MeteredProxyCore::storeCapabilityLocked(Capability capability) {
  // Storing a known value again, as re-adoption does, first drops its old last-use entry, so each
  // value has one place in the index.
  if (const auto old = capabilitiesByValue_.find(capability.value);
      old != capabilitiesByValue_.end()) {
    capabilitiesByLastUse_.erase({old->second.lastUsedMonotonic, old->first});
  }
  capabilitiesByLastUse_.emplace(capability.lastUsedMonotonic, capability.value);
  // Copied before the capability that holds it is moved into the map.
  const std::string key = capability.value;
  capabilitiesByValue_.insert_or_assign(key, std::move(capability));
}

} // namespace qm
