#pragma once

#include "base/log/LogLine.h"
#include "base/net/FlowEnds.h"
#include "base/share/AccountedTable.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qm {

// The metered proxy's short-lived secrets: the 407 challenges it issued (by
// nonce) and the capabilities minted for them (by value), plus the canonical
// form of a CONNECT destination that proxy, minting and admission share. A
// capability can only be minted for a live, unconsumed challenge of the same
// destination. Proxy connection threads and the engine queue call in
// concurrently; one lock guards every table, and every operation prunes first,
// so no timer is needed. Pruning and the caps work from the oldest end of
// ordered indexes, so no operation walks a whole table.
class MeteredProxyCore {
public:
  struct Challenge {
    std::string nonce;        // 32 lower-case hex characters
    std::string connectionId; // 32 lower-case hex characters
    FlowEnds tuple;
    std::string canonicalDest;
    double issuedMonotonic = 0;
    bool consumed = false;
    // The credential sent with the request that drew this challenge, kept only
    // when it has the capability form.
    std::optional<std::string> presentedCredential;
    // The local account whose connection drew it.
    AccountShares::Account account = 0;
  };

  struct Capability {
    std::string value;
    std::string account;
    std::string mintedSessionId;
    std::string mintedDest;
    double issuedMonotonic = 0;
    double lastUsedMonotonic = 0;
    // The connection whose challenge it answered, and the local account that
    // made that connection: the only one it opens a tunnel on.
    std::string connectionId;
    AccountShares::Account localAccount = 0;

    bool operator==(const Capability &) const = default;
  };

  struct ChallengeState {
    enum class Kind { live, consumed, destMismatch, unknown, expired };
    Kind kind = Kind::unknown;
    // Whole seconds since issue; meaningful for `expired` only.
    std::int64_t ageSeconds = 0;

    static ChallengeState expired(std::int64_t age) { return {Kind::expired, age}; }
    // "live", "consumed", "dest-mismatch", "unknown", "expired(age=31s)".
    std::string text() const;
    bool operator==(const ChallengeState &) const = default;
  };

  // Cryptographic random bytes; nullopt when the generator fails.
  using RandomSource = std::function<std::optional<std::string>(std::size_t count)>;

  static constexpr double expiredMemory = 300;
  static constexpr std::size_t expiredMemoryCap = 256;
  static constexpr std::size_t capabilityCap = 32;
  // A keep-alive connection may loop unauthorised CONNECTs: each draws a
  // challenge and a log line, so both are bounded per connection (over the
  // challenge lifetime) and overall.
  static constexpr std::size_t maxChallengesPerConnection = 8;
  static constexpr std::size_t maxLiveChallenges = 1024;

  MeteredProxyCore(double challengeTTL, double capabilityIdleTTL,
                   std::function<double()> monotonicNow);
  MeteredProxyCore(double challengeTTL, double capabilityIdleTTL,
                   std::function<double()> monotonicNow, RandomSource random, log::Sink log);
  MeteredProxyCore(const MeteredProxyCore &) = delete;
  MeteredProxyCore &operator=(const MeteredProxyCore &) = delete;

  // "<lower-case multi-label DNS name>:443", or nullopt for anything else: IP
  // literals, names the C library would read as an address, other ports,
  // bracketed or user-qualified targets, single labels, underscores.
  static std::optional<std::string> canonicalizeDestination(std::string_view rawTarget);
  static bool isIPLiteral(std::string_view text);
  static std::optional<std::string> randomBytes(std::size_t count);
  // 32 characters of the URL-safe base64 alphabet.
  static bool hasCapabilityForm(std::string_view credential);

  // 16 random bytes as 32 lower-case hex characters (nonces, connection ids).
  std::optional<std::string> makeHexId() const;

  // Stores a challenge issued now; its issue time is the store's clock and a
  // presented credential without the capability form is dropped. False when
  // the connection already holds maxChallengesPerConnection live challenges:
  // the caller closes it. The maxLiveChallenges places are shared out by
  // account: at the bound an account below its share takes back the oldest
  // challenge of the account holding the most, and any other forgets its own
  // oldest, so a flood from one account never pushes out another's. Each
  // record touches one or two challenges and the list of accounts, never the
  // whole table.
  bool recordChallenge(Challenge challenge);

  ChallengeState challengeState(const std::string &nonce, std::string_view rawDest);
  // A new capability value for a live challenge of the same destination,
  // marking the challenge consumed; nullopt otherwise or when the random
  // generator fails (the challenge then stays live).
  std::optional<std::string> mint(const std::string &nonce, std::string_view rawDest,
                                  const std::string &account, const std::string &sessionId);
  // The capability stored under `value`, its last use renewed to now.
  std::optional<Capability> lookupCapability(const std::string &value);
  // Forgets every capability minted so far (the identity they were minted
  // for is gone); challenges stay.
  void revokeAllCapabilities();

  const double challengeTTL;
  const double capabilityIdleTTL;
  const std::function<double()> monotonicNow;

private:
  struct ExpiredIssue {
    double issued;
    bool consumed;
  };
  // (time, key) pairs, oldest first.
  using AgeIndex = std::set<std::pair<double, std::string>>;

  void pruneExpiredLocked();
  void trimCapabilitiesLocked();
  void forgetChallengeLocked(const std::string &nonce);
  // What a challenge out of the table leaves in the other indexes.
  void unindexChallengeLocked(const std::string &nonce, const Challenge &challenge);
  void storeCapabilityLocked(Capability capability);

  RandomSource random_;
  log::Sink log_;

  std::mutex lock_;
  // By nonce, in the share of the account whose connection drew it.
  AccountedTable<std::string, Challenge> challengesByNonce_{maxLiveChallenges};
  AgeIndex challengesByIssue_;
  std::unordered_map<std::string, std::size_t> liveChallengesByConnection_;
  std::unordered_map<std::string, Capability> capabilitiesByValue_;
  AgeIndex capabilitiesByLastUse_;
  std::unordered_map<std::string, ExpiredIssue> expiredIssueByNonce_;
  AgeIndex expiredByIssue_;
};

} // namespace qm
