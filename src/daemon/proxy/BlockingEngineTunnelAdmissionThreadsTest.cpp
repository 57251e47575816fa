// Tunnel admission on a proxy thread while the engine's own thread changes
// what admission reads: the engine on its real queues, so ThreadSanitizer
// sees the record's publication and its reads cross threads.
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"
#include "platform/fakes/FakeHttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm {
namespace {

// Returns an empty read, so the test does not depend on the resolver settings of the machine it
// runs on.
class NoDnsConfig final : public platform::DnsConfig {
public:
  platform::SystemDNSRead readSystemDNS() const override { return {}; }
};

TEST(BlockingEngineTunnelAdmissionThreadsTest, AProxyThreadAdmitsWhileTheEngineChangesState) {
  testing::EngineHarness harness;
  harness.seedState();
  auto environment = BlockingEngine::Environment::production(
      DaemonMode::dev, harness.clocks, std::make_shared<platform::FakeHttpClient>(),
      std::make_shared<NoDnsConfig>());
  environment.statePath = harness.statePath;
  environment.log = [](std::string_view) {};
  auto engine = BlockingEngine::create(
      std::make_shared<testing::FakeSystemClock>(harness.clocks),
      std::make_shared<TunnelRegistry>(TunnelRegistry::SocketOps::inert(), std::nullopt,
                                       [](std::string_view) {}),
      std::move(environment));
  // Set in one task, so no record published between tasks shows half of this state. The session,
  // its lease, the owner and the user id have to fit together, or the verdict would carry another
  // reason than the two expected below.
  engine->queue->sync([e = engine.get()] {
    WebAutoTrackSessionState row;
    row.domain = "video.example";
    row.sessionId = "w-1";
    row.openedAt = e->autoTrackNow();
    e->currentState.webSessions = std::vector<WebAutoTrackSessionState>{row};
    e->currentState.shouldBlock = false;
    e->currentState.coinsEnabled = false;
    e->syncedWebLeaseIds = {"w-1"};
    e->lastLeaseIngestAt = e->clock->monotonicSeconds();
    e->lastWebMeteringOwner = "daemon";
    e->syncedUserId = "42";
  });
  MeteredProxyCore::Capability capability;
  capability.account = "42";
  const auto authorize = engine->makeTunnelAuthorizer();
  const auto verdict = [&] {
    // Stays as it is if the authorizer returns without having answered, which the expectations
    // below then report.
    std::string seen = "unanswered";
    authorize(capability, "cdn.video.example", [&](auto admission) {
      seen = admission.kind == MeteredProxyServer::TunnelAdmission::Kind::authorized
                 ? "authorized"
                 : admission.reason;
    });
    return seen;
  };

  std::atomic<bool> done = false;
  std::vector<std::string> seen;
  // Until the join this thread alone touches the vector, so it needs no lock.
  std::thread proxy([&] {
    while (!done.load()) {
      seen.push_back(verdict());
    }
  });
  for (int i = 0; i < 200; ++i) {
    engine->queue->async([e = engine.get(), i] {
      // Even rounds serve the domain and odd ones do not; the last round, 199, is odd and leaves
      // the list empty.
      e->lastMeteredShouldServe =
          i % 2 == 0 ? std::vector<std::string>{"video.example"} : std::vector<std::string>{};
      ++e->webHardDenyGeneration;
      // With the fences gone, a later admission finds its session unfenced and posts a fence
      // again, so that path keeps running against the changes too.
      e->webTunnelFenceBySession.clear();
    });
  }
  // An empty task waits behind the 200 queued above, so the proxy thread is stopped only after all
  // of them have run.
  engine->queue->sync([] {});
  done = true;
  proxy.join();

  // Each verdict must fit one of the two states the rounds alternate between; a reason from a
  // mixed state fails.
  for (const auto &one : seen) {
    EXPECT_TRUE(one == "authorized" || one == "shouldServe") << one;
  }
  // The last task left the domain unserved; after it the record says so.
  EXPECT_EQ(verdict(), "shouldServe");
  engine->queue->sync([e = engine.get()] { e->lastMeteredShouldServe = {"video.example"}; });
  EXPECT_EQ(verdict(), "authorized");
}

} // namespace
} // namespace qm
