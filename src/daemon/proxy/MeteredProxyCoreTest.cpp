/*
 * Exercises the challenge and capability store through its public calls, first its pure functions,
 * then its timed state. The fixture replaces clock, random source and log sink with its own
 * members, so a test moves time by adding to now and reads log lines back from a vector. Most
 * fixture tests follow one path: challenge() records a challenge and returns its nonce, mint()
 * trades the nonce for a capability value, and lookupCapability() finds that value again. The last
 * test leaves the fixture aside and runs four real threads against one store.
 */
#include "daemon/proxy/MeteredProxyCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace qm {
namespace {

using State = MeteredProxyCore::ChallengeState;
using Kind = State::Kind;

TEST(MeteredProxyCoreTest, CanonicalDestinations) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> canonical;
  };
  // The accepted rows show what is normalised: letter case, one trailing dot, surrounding blanks
  // including a UTF-8 no-break space, a missing port, and a port with a leading zero. A trailing
  // newline is not trimmed, so that row is refused.
  const Case cases[] = {
      {"WWW.Example.COM.:443", "www.example.com:443"},
      {"www.example.com", "www.example.com:443"},
      {" \twww.example.com:443\xC2\xA0", "www.example.com:443"},
      {"a-b.example:0443", "a-b.example:443"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example:443"},
      {"example.com:80", std::nullopt},
      {"example.com:", std::nullopt},
      {"example.com:+443", std::nullopt},
      {"example.com:443:443", std::nullopt},
      {"user@example.com:443", std::nullopt},
      {"192.0.2.1:443", std::nullopt},
      {"::1", std::nullopt},
      {"[::1]:443", std::nullopt},
      {"[example.com]", std::nullopt},
      {"localhost", std::nullopt},
      {"under_score.example", std::nullopt},
      {"a..example", std::nullopt},
      {".example.com", std::nullopt},
      {"-a.example", std::nullopt},
      {"a-.example", std::nullopt},
      {"caf\xC3\xA9.example", std::nullopt},
      {"a.example\n", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {".", std::nullopt},
      // Names the C library would read as addresses.
      {"127.1", std::nullopt},
      {"0x7f.1", std::nullopt},
      {"2130706433", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"example.0x1F", std::nullopt},
      {"example.0x", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      // A digit or hex letter elsewhere is still a name.
      {"0x7f.example", "0x7f.example:443"},
      {"1.example", "1.example:443"},
      {"cafe.beef", "cafe.beef:443"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(MeteredProxyCore::canonicalizeDestination(c.raw), c.canonical)
        << testing::PrintToString(std::string(c.raw));
  }
  // The literal check is narrower than the destination check: "127.1" is no literal here, yet the
  // table above expects it to be refused as a destination. Canonicalising therefore cannot rest on
  // isIPLiteral alone.
  EXPECT_TRUE(MeteredProxyCore::isIPLiteral("192.0.2.1"));
  EXPECT_TRUE(MeteredProxyCore::isIPLiteral("2001:db8::1"));
  EXPECT_FALSE(MeteredProxyCore::isIPLiteral("127.1"));
  EXPECT_FALSE(MeteredProxyCore::isIPLiteral("example.com"));
}

TEST(MeteredProxyCoreTest, StateTexts) {
  EXPECT_EQ(State{Kind::live}.text(), "live");
  EXPECT_EQ(State{Kind::consumed}.text(), "consumed");
  EXPECT_EQ(State{Kind::destMismatch}.text(), "dest-mismatch");
  EXPECT_EQ(State{Kind::unknown}.text(), "unknown");
  EXPECT_EQ(State::expired(31).text(), "expired(age=31s)");
}

// A store on virtual time with a counting random source that can be made to fail.
class MeteredProxyCoreStoreTest : public testing::Test {
protected:
  // The three lambdas capture this and read now, randomFails, generator and lines at call time, so
  // a test changes the store's behaviour by assigning to those members.
  MeteredProxyCoreStoreTest()
      : core([this] { return now; },
             [this](std::size_t count) -> std::optional<std::string> {
               if (randomFails) {
                 return std::nullopt;
               }
               std::string bytes(count, '\0');
               for (char &byte : bytes) {
                 byte = static_cast<char>(generator());
               }
               return bytes;
             },
             [this](std::string_view line) { lines.emplace_back(line); }) {}

  // Fixes the lifetimes that the numbers in the tests rest on: a challenge lives 30 seconds and a
  // capability survives 86400 seconds without use.
  struct Store : MeteredProxyCore {
    Store(std::function<double()> clock, RandomSource random, log::Sink log)
        : MeteredProxyCore(30, 86400, std::move(clock), std::move(random), std::move(log)) {}
  };

  // Issues a challenge for `dest` on `connection`; returns its nonce.
  std::string challenge(std::string_view dest = "a.example:443",
                        const std::string &connection = "conn-1",
                        std::optional<std::string> presented = std::nullopt,
                        AccountShares::Account account = 0) {
    // The nonce comes from the same random source as the minted values, so this helper must run
    // before a test sets randomFails.
    const auto nonce = core.makeHexId();
    EXPECT_TRUE(nonce);
    MeteredProxyCore::Challenge record;
    record.nonce = *nonce;
    record.connectionId = connection;
    record.canonicalDest = *MeteredProxyCore::canonicalizeDestination(dest);
    record.presentedCredential = std::move(presented);
    record.account = account;
    // A refused record fails the test here. A test that wants a refusal, such as a ninth challenge
    // on one connection, has to call recordChallenge itself.
    EXPECT_TRUE(core.recordChallenge(record));
    return *nonce;
  }

  std::optional<std::string> mint(const std::string &nonce, std::string_view dest = "a.example") {
    return core.mint(nonce, dest, "account-1", "session-1");
  }

  double now = 1000;
  bool randomFails = false;
  // The fixed seed makes the nonces and capability values the same on each run.
  std::mt19937 generator{21};
  std::vector<std::string> lines;
  // Declared last so that the members its lambdas refer to are built before it and destroyed after
  // it.
  Store core;
};

TEST_F(MeteredProxyCoreStoreTest, ChallengeLifecycleOnVirtualTime) {
  const std::string nonce = challenge();
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_TRUE(std::all_of(nonce.begin(), nonce.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  // The destination is canonicalised before the comparison, so "A.Example." matches the stored
  // "a.example:443".
  EXPECT_EQ(core.challengeState(nonce, "A.Example."), State{Kind::live});
  EXPECT_EQ(core.challengeState(nonce, "b.example"), State{Kind::destMismatch});
  // A target with no canonical form gives unknown, not destMismatch, although the nonce itself is
  // live.
  EXPECT_EQ(core.challengeState(nonce, "192.0.2.1"), State{Kind::unknown});
  EXPECT_EQ(core.challengeState("ffff", "a.example"), State{Kind::unknown});
  // A mint for the wrong destination must not use the challenge up: the mint with the right one
  // succeeds below.
  EXPECT_EQ(mint(nonce, "b.example"), std::nullopt);

  const std::string unconsumed = challenge();
  const auto value = mint(nonce);
  ASSERT_TRUE(value);
  EXPECT_TRUE(MeteredProxyCore::hasCapabilityForm(*value));
  EXPECT_EQ(mint(nonce), std::nullopt);
  EXPECT_EQ(core.challengeState(nonce, "a.example"), State{Kind::consumed});

  // Both challenges were issued at 1000. At 1029 the age is 29 and the unconsumed one is live; at
  // 1031 it is 31, past the 30 second lifetime, and reported as expired(31).
  now += 29;
  EXPECT_EQ(core.challengeState(unconsumed, "a.example"), State{Kind::live});
  now += 2;
  EXPECT_EQ(core.challengeState(unconsumed, "a.example"), State::expired(31));
  // A consumed challenge is still reported as consumed after its lifetime, so a late second use
  // can be told from a challenge that ran out unused.
  EXPECT_EQ(core.challengeState(nonce, "a.example"), State{Kind::consumed});
  EXPECT_EQ(mint(unconsumed), std::nullopt);
  // The clock is now 1301. An age of 301 exceeds the 300 seconds for which expired nonces are
  // remembered, so both are forgotten.
  now += 270;
  EXPECT_EQ(core.challengeState(unconsumed, "a.example"), State{Kind::unknown});
  EXPECT_EQ(core.challengeState(nonce, "a.example"), State{Kind::unknown});
}

TEST_F(MeteredProxyCoreStoreTest, RandomFailureLeavesTheChallengeLive) {
  const std::string nonce = challenge();
  randomFails = true;
  EXPECT_EQ(core.makeHexId(), std::nullopt);
  // The generator fails before the challenge is marked consumed, which is why the same nonce can
  // be minted once the source works again.
  EXPECT_EQ(mint(nonce), std::nullopt);
  EXPECT_EQ(core.challengeState(nonce, "a.example"), State{Kind::live});
  randomFails = false;
  EXPECT_TRUE(mint(nonce));
}

TEST_F(MeteredProxyCoreStoreTest, ExpiredMemoryKeepsTheNewest256) {
  std::vector<std::string> nonces;
  for (int i = 0; i < 257; ++i) {
    nonces.push_back(challenge("a.example", "conn-" + std::to_string(i)));
    now += 0.5;
  }
  // The last challenge was issued at 1128 and the clock now reads 1158.5, so all 257 have expired.
  // The first is 158.5 seconds old, well inside the 300 second memory: it is the cap of 256 that
  // drops it, not its age.
  now += 30;
  EXPECT_EQ(core.challengeState(nonces[0], "a.example"), State{Kind::unknown});
  EXPECT_EQ(core.challengeState(nonces[1], "a.example").kind, Kind::expired);
  EXPECT_EQ(core.challengeState(nonces[256], "a.example").kind, Kind::expired);
}

TEST_F(MeteredProxyCoreStoreTest, ChallengesAreCappedPerConnectionAndOverall) {
  for (std::size_t i = 0; i < MeteredProxyCore::maxChallengesPerConnection; ++i) {
    challenge("a.example", "looping");
  }
  MeteredProxyCore::Challenge extra;
  extra.nonce = "extra";
  extra.connectionId = "looping";
  extra.canonicalDest = "a.example:443";
  EXPECT_FALSE(core.recordChallenge(extra));
  EXPECT_EQ(core.challengeState("extra", "a.example"), State{Kind::unknown});
  // The cap counts live challenges only.
  now += 30;
  // At an age of exactly 30 the eight earlier challenges no longer count, so the connection that
  // was refused a moment ago is accepted.
  EXPECT_TRUE(core.recordChallenge(extra));
  now += 1;

  const std::string oldest = challenge("a.example", "conn-0");
  // With "extra" and "conn-0" already live, these 1022 bring the total to 1024, the overall bound.
  // Nothing has been pushed out yet, as the next check shows.
  for (std::size_t i = 1; i < MeteredProxyCore::maxLiveChallenges - 1; ++i) {
    challenge("a.example", "conn-" + std::to_string(i));
  }
  EXPECT_EQ(core.challengeState("extra", "a.example"), State{Kind::live});
  challenge("a.example", "one-more");
  // "extra" was issued one second before the rest, so it makes room for the newcomer. It reads as
  // unknown, not expired: a challenge pushed out by the cap leaves no expired record.
  EXPECT_EQ(core.challengeState("extra", "a.example"), State{Kind::unknown});
  EXPECT_EQ(core.challengeState(oldest, "a.example"), State{Kind::live});
}

TEST_F(MeteredProxyCoreStoreTest, AFloodFromOtherAccountsLeavesAnAccountsChallengesLive) {
  constexpr AccountShares::Account person = 1000;
  struct Case {
    const char *name;
    std::vector<AccountShares::Account> flooders;
    // The person's challenges issued before the flood.
    int personHolds;
  };
  const Case cases[] = {
      {"nobody alone", {65534}, 1},
      {"two accounts in turn", {1001, 65534}, 1},
      {"the person holds many", {65534}, 300},
  };
  for (const auto &c : cases) {
    // Sixty seconds outlast the 30 second lifetime, so the challenges of the previous case are
    // gone and its connection names can be used again.
    now += 60;
    std::vector<std::string> persons;
    for (int i = 0; i < c.personHolds; ++i) {
      persons.push_back(
          challenge("a.example", "person-" + std::to_string(i), std::nullopt, person));
    }
    // The flood is 3072 challenges at one instant, each on its own connection. Neither age nor the
    // per-connection cap can interfere, so what is tested is the sharing by account. Even the 300
    // held in the last case stay below an even half of 1024.
    for (std::size_t i = 0; i < 3 * MeteredProxyCore::maxLiveChallenges; ++i) {
      challenge("a.example", "flood-" + std::to_string(i), std::nullopt,
                c.flooders[i % c.flooders.size()]);
    }
    for (const auto &nonce : persons) {
      ASSERT_EQ(core.challengeState(nonce, "a.example"), State{Kind::live}) << c.name;
    }
    // A challenge of the flooders' own still makes room for itself.
    const std::string latest =
        challenge("a.example", "flood-latest", std::nullopt, c.flooders.front());
    EXPECT_EQ(core.challengeState(latest, "a.example"), State{Kind::live}) << c.name;
    EXPECT_TRUE(mint(persons.back())) << c.name;
  }
}

TEST_F(MeteredProxyCoreStoreTest, CapabilitiesAreKeptByRecentUse) {
  std::vector<std::string> values;
  for (int i = 0; i < 33; ++i) {
    values.push_back(*mint(challenge("a.example", "conn-" + std::to_string(i))));
    now += 1;
    // By now 32 capabilities were minted at 1000 to 1031. This lookup at 1032 renews the first,
    // leaving the second, last used at 1001, as the oldest when the 33rd mint exceeds the cap of
    // 32.
    if (i == 31) {
      // Renewing the first moves it ahead of the second.
      ASSERT_TRUE(core.lookupCapability(values[0]));
    }
  }
  EXPECT_TRUE(core.lookupCapability(values[0]));
  EXPECT_EQ(core.lookupCapability(values[1]), std::nullopt);
  EXPECT_TRUE(core.lookupCapability(values[32]));

  // This lookup at 1033 also renews the capability, and the idle checks below count from it.
  const auto found = core.lookupCapability(values[2]);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->account, "account-1");
  EXPECT_EQ(found->mintedSessionId, "session-1");
  EXPECT_EQ(found->mintedDest, "a.example:443");
  EXPECT_EQ(found->lastUsedMonotonic, now);

  // Idle for 86399 seconds, one short of the limit, the capability is still found and renewed
  // again. One second later values[3], last used at 1003, is long past the limit while values[2]
  // has been idle for a single second.
  now += 86399;
  EXPECT_TRUE(core.lookupCapability(values[2]));
  now += 1;
  EXPECT_EQ(core.lookupCapability(values[3]), std::nullopt);
  EXPECT_TRUE(core.lookupCapability(values[2]));
}

TEST_F(MeteredProxyCoreStoreTest, APresentedCredentialOfCapabilityFormIsReadopted) {
  // Exactly 32 characters of the URL-safe alphabet, the form that recordChallenge keeps.
  const std::string held = "abcdefghijklmnopqrstuvwxyz012-_A";
  const std::string nonce = challenge("a.example", "conn-1", held);
  const auto value = mint(nonce);
  ASSERT_TRUE(value);
  const auto fresh = core.lookupCapability(*value);
  // One mint stores two entries: the new value and the credential that was presented with the
  // challenge.
  const auto readopted = core.lookupCapability(held);
  ASSERT_TRUE(fresh && readopted);
  EXPECT_EQ(readopted->account, fresh->account);
  EXPECT_EQ(readopted->mintedSessionId, fresh->mintedSessionId);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "mint_capability mint[" + nonce.substr(0, 8) +
                          "]: re-adopted the presented credential under account account-1");

  // Bound to the connection that drew its challenge, and its account.
  EXPECT_EQ(readopted->connectionId, "conn-1");
  // Another account presenting it has it minted afresh, not taken over.
  lines.clear();
  ASSERT_TRUE(mint(challenge("a.example", "conn-other", held, 1002)));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(core.lookupCapability(held)->connectionId, "conn-1");

  // One character short, one too long, and the right length with a plus sign from the ordinary
  // base64 alphabet. Each still gets a fresh capability, but the presented text is not stored.
  const std::vector<std::string> notCapabilities = {held.substr(1), held + "x",
                                                    "abcdefghijklmnopqrstuvwxyz012+_A"};
  for (const auto &presented : notCapabilities) {
    lines.clear();
    ASSERT_TRUE(mint(challenge("a.example", "conn-2", presented)));
    EXPECT_TRUE(lines.empty()) << presented;
    EXPECT_EQ(core.lookupCapability(presented), std::nullopt);
  }
}

// Connection threads record and look up while the engine mints.
TEST(MeteredProxyCoreTest, ConcurrentCallersShareOneStore) {
  std::atomic<double> now{0};
  MeteredProxyCore core(30, 86400, [&] { return now.load(); });
  std::atomic<int> minted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        MeteredProxyCore::Challenge challenge;
        challenge.nonce = *core.makeHexId();
        // A connection name of its own for each challenge keeps the per-connection cap out of
        // play, and 200 challenges stay far below the overall bound.
        challenge.connectionId = std::to_string(t) + "-" + std::to_string(i);
        challenge.canonicalDest = "a.example:443";
        // Inside a thread a failed ASSERT just leaves this lambda, so the total of 200 checked at
        // the end also shows that no thread stopped early.
        ASSERT_TRUE(core.recordChallenge(challenge));
        const auto value = core.mint(challenge.nonce, "a.example", "account", "session");
        ASSERT_TRUE(value);
        ++minted;
        // The result is not checked: 200 capabilities compete for 32 places, so other threads may
        // already have pushed this one out.
        core.lookupCapability(*value);
        // Advances the clock by two seconds at the most over the whole run, so no challenge
        // expires between its record and its mint.
        now = now + 0.01;
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(minted.load(), 200);
}

} // namespace
} // namespace qm
