// The cost of the metered proxy's challenge and capability operations with
// every store at its cap: 1,024 live challenges, 256 remembered expired ones
// and 32 capabilities. Each connection thread and each mint pays one of these
// under the store's lock, so none may grow with the number of entries.
#include "daemon/proxy/MeteredProxyCore.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using qm::MeteredProxyCore;

// A store on a clock the benchmark moves, filled to its caps.
struct FullStore {
  FullStore()
      : core(
            30, 86400, [this] { return now; }, &MeteredProxyCore::randomBytes,
            [](std::string_view) {}) {
    // Challenges that expire into the remembered set, past its cap.
    for (std::size_t i = 0; i < 2 * MeteredProxyCore::expiredMemoryCap; ++i) {
      record("expired-" + std::to_string(i));
    }
    now += 31;
    for (std::size_t i = 0; i < MeteredProxyCore::capabilityCap; ++i) {
      capabilities.push_back(
          *core.mint(record("minted-" + std::to_string(i)), "a.example", "account", "session"));
    }
    while (liveNonces.size() < MeteredProxyCore::maxLiveChallenges) {
      liveNonces.push_back(record("live-" + std::to_string(liveNonces.size())));
    }
  }

  std::string record(const std::string &connection) {
    MeteredProxyCore::Challenge challenge;
    challenge.nonce = *core.makeHexId();
    challenge.connectionId = connection;
    challenge.canonicalDest = "a.example:443";
    core.recordChallenge(challenge);
    return challenge.nonce;
  }

  double now = 1000;
  MeteredProxyCore core;
  std::vector<std::string> liveNonces;
  std::vector<std::string> capabilities;
};

// A new challenge at the live cap: the oldest is dropped to make room.
void BM_RecordChallengeAtCap(benchmark::State &state) {
  FullStore store;
  std::size_t i = 0;
  for (auto _ : state) {
    store.now += 1e-6;
    store.record("conn-" + std::to_string(i++ % 4096));
  }
}

void BM_ChallengeStateAtCap(benchmark::State &state) {
  FullStore store;
  const auto &nonce = store.liveNonces[store.liveNonces.size() / 2];
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.core.challengeState(nonce, "a.example:443"));
  }
}

// A challenge and its mint, with 32 capabilities stored: each mint trims one.
void BM_RecordAndMintAtCap(benchmark::State &state) {
  FullStore store;
  std::size_t i = 0;
  for (auto _ : state) {
    store.now += 1e-6;
    const auto nonce = store.record("conn-" + std::to_string(i++ % 4096));
    benchmark::DoNotOptimize(store.core.mint(nonce, "a.example", "account", "session"));
  }
}

void BM_LookupCapabilityAtCap(benchmark::State &state) {
  FullStore store;
  std::size_t i = 0;
  for (auto _ : state) {
    store.now += 1e-6;
    benchmark::DoNotOptimize(
        store.core.lookupCapability(store.capabilities[i++ % store.capabilities.size()]));
  }
}

// Time moves 0.1 s per operation, so challenges keep expiring into the
// remembered set, which stays at its cap.
void BM_PruneWhileChallengesExpire(benchmark::State &state) {
  FullStore store;
  std::size_t i = 0;
  for (auto _ : state) {
    store.now += 0.1;
    store.record("conn-" + std::to_string(i++ % 4096));
  }
}

} // namespace

BENCHMARK(BM_RecordChallengeAtCap);
BENCHMARK(BM_ChallengeStateAtCap);
BENCHMARK(BM_RecordAndMintAtCap);
BENCHMARK(BM_LookupCapabilityAtCap);
BENCHMARK(BM_PruneWhileChallengesExpire);
