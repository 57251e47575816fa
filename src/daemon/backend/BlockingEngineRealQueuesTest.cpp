// The engine on its real queues and threads, against the fake backend and the
// fake DNS server on 127.0.0.1. The other engine tests fold every queue into
// one manual executor; here the hops between the engine, sync, I/O, resolver
// and publisher queues really cross threads, so ThreadSanitizer sees them.
#include "base/dispatch/RefusedThreadStarts.h"
#include "base/dispatch/Semaphore.h"
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/BlockingEngineTestHarness.h"
#include "platform/linux/CurlHttpClient.h"
#include "support/FakeBackend.h"
#include "support/FakeDnsServer.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qm {
namespace {

using fakes::FakeBackend;
using fakes::FakeDnsServer;
using fakes::FakeReply;
using List = std::vector<std::string>;

// Waiting is bounded: the work is done long before, unless it never happens.
constexpr auto kBound = std::chrono::seconds(20);

class StaticDnsConfig final : public platform::DnsConfig {
public:
  StaticDnsConfig(const std::string &address, std::uint16_t port) {
    read_.kind = platform::SystemDNSRead::Kind::ok;
    read_.snapshot.globalServerAddresses = {address};
    read_.snapshot.globalPort = port;
  }
  platform::SystemDNSRead readSystemDNS() const override { return read_; }

private:
  platform::SystemDNSRead read_;
};

nlohmann::json blockingFrame(const List &domains) {
  nlohmann::json frame = FakeBackend::defaultBlockingState();
  frame["should_block"] = true;
  frame["blocked_domains"] = domains;
  return frame;
}

// What the engine's threads report. Shared with them, so a task still
// finishing after the engine is released never reaches a freed fixture.
struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<List> publishedIPs;
  std::vector<std::string> lines;
};

class BlockingEngineRealQueuesTest : public ::testing::Test {
protected:
  void SetUp() override {
    dns.addAddress("a.test", FakeDnsServer::kTypeA, "192.0.2.1");
    dns.addAddress("b.test", FakeDnsServer::kTypeA, "192.0.2.2");
    dns.addAddress("c.test", FakeDnsServer::kTypeA, "192.0.2.3");
    harness.seedState([this](BlockingState &state) {
      state.shouldBlock = false;
      state.apiBaseUrl = backend.baseURL();
    });
  }

  std::shared_ptr<BlockingEngine> build() {
    auto environment = BlockingEngine::Environment::production(
        DaemonMode::dev, harness.clocks, std::make_shared<platform::CurlHttpClient>(), config);
    environment.statePath = harness.statePath;
    environment.log = logTo(observed);

    // The filter state really goes to disk, through the publisher's own queue.
    auto publishing = FilterStatePublisher::productionEnvironment(harness.clocks, logTo(observed));
    publishing.writer = [observed = observed, write = publishing.writer](
                            const files::Producer &produce, const std::string &directory) {
      const std::string text = files::producedBytes(produce);
      const bool written = write([&text](const files::WriteRun &run) { run(text); }, directory);
      {
        std::lock_guard lock(observed->mutex);
        observed->publishedIPs.push_back(FilterState::decode(text).value().blockedIPs);
      }
      observed->changed.notify_all();
      return written;
    };
    environment.publisher = FilterStatePublisher::create(std::move(publishing));

    // Names go only to the fake server; there is no public fallback.
    auto resolving = std::make_shared<DomainResolution::Environment>();
    resolving->dnsConfig = config.get();
    resolving->publicFallback = {};
    resolving->log = logTo(observed);
    resolving->answerCache = std::make_shared<DNSAnswerCache>(
        [clocks = harness.clocks] { return clocks->continuousSeconds(); });
    environment.resolution = BlockingEngine::Resolution::through(resolving);

    // Deadlines on the registry's own real queue; no descriptor is ever touched.
    auto tunnels = std::make_shared<TunnelRegistry>(TunnelRegistry::SocketOps::inert(),
                                                    std::nullopt, logTo(observed));
    return BlockingEngine::create(std::make_shared<testing::FakeSystemClock>(harness.clocks),
                                  std::move(tunnels), std::move(environment));
  }

  static log::Sink logTo(const std::shared_ptr<Observed> &observed) {
    return [observed](std::string_view line) {
      std::lock_guard lock(observed->mutex);
      observed->lines.emplace_back(line);
    };
  }

  // Until a published filter state blocks exactly `ips`.
  bool waitForPublished(const List &ips) {
    std::unique_lock lock(observed->mutex);
    const auto &published = observed->publishedIPs;
    return observed->changed.wait_for(lock, kBound, [&] {
      return std::find(published.begin(), published.end(), ips) != published.end();
    });
  }

  FakeBackend backend;
  FakeDnsServer dns;
  fakes::ScopedEnv apiURL{DaemonMode::apiURLVariable, backend.baseURL().c_str()};
  std::shared_ptr<StaticDnsConfig> config =
      std::make_shared<StaticDnsConfig>(dns.address(), dns.port());
  testing::EngineHarness harness;
  std::shared_ptr<Observed> observed = std::make_shared<Observed>();
};

TEST_F(BlockingEngineRealQueuesTest, StartPollApplyPublishAndRelease) {
  backend.enqueue("GET", "/tasks/blocking-state/",
                  FakeReply::json(blockingFrame({"a.test", "b.test"})));
  backend.on("GET", "/tasks/blocking-state/", FakeReply::json(blockingFrame({"b.test", "c.test"})));
  auto engine = build();

  // The start-up poll runs inside start(); the apply resolves on the I/O
  // queue and publishes from the engine queue.
  engine->start();
  EXPECT_TRUE(waitForPublished({"192.0.2.1", "192.0.2.2"}));

  // A poll from the sync queue brings a changed list.
  engine->forceSync();
  EXPECT_TRUE(waitForPublished({"192.0.2.2", "192.0.2.3"}));
  const auto onDisk = harness.stateOnDisk();
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->blockedDomains, (List{"b.test", "c.test"}));
  EXPECT_GE(backend.requestsTo("/tasks/blocking-state/").size(), 2u);

  // Released while its timers and the event stream are live: nothing may
  // run on a freed engine.
  engine.reset();
}

// The queues that decide and enforce (the engine's, the kill scan's, the
// lease heartbeat's) hold their threads from the start: work posted to them
// still runs once the machine refuses every new thread.
TEST_F(BlockingEngineRealQueuesTest, TheEnforcingQueuesRunWhileTheMachineRefusesThreads) {
  auto environment = BlockingEngine::Environment::production(
      DaemonMode::dev, harness.clocks, std::make_shared<platform::CurlHttpClient>(), config);
  auto publishing = FilterStatePublisher::productionEnvironment(harness.clocks, logTo(observed));
  const std::shared_ptr<dispatch::SerialQueue> queues[] = {
      environment.makeSerialQueue(BlockingEngine::queueName),
      environment.makeSerialQueue(BlockingEngine::processQueueName),
      publishing.makeQueue(FilterStatePublisher::kQueueName),
  };
  dispatch::testing::RefusedThreadStarts machine;
  for (const auto &queue : queues) {
    SCOPED_TRACE(queue->name());
    // Shared: work that never ran must not outlive what it signals.
    auto ran = std::make_shared<dispatch::Semaphore>();
    queue->async([ran] { ran->signal(); });
    EXPECT_TRUE(ran->waitFor(10));
  }
}

} // namespace
} // namespace qm
