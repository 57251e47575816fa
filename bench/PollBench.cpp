// The device poll that brings back the policy the daemon already holds, as it
// does every 30 s at rest: a 5,000-domain frame decoded from the backend's text
// (the sync thread's part) and ingested by the engine (its part: the frame into
// the state, state.json and filter_state.json written, the re-apply decision).
// The filter state is published with a running heartbeat, as in the daemon, so
// an unchanged one is not written again. Nothing leaves the machine: names
// resolve through a table, and the engine is never started.
#include "daemon/backend/BlockingStateData.h"
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/RealSystemClock.h"
#include "daemon/dns/FilterStatePublisher.h"
#include "platform/fakes/FakeHttpClient.h"
#include "platform/linux/Heap.h"
#include "platform/linux/LinuxClocks.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace qm;

constexpr int kDomains = 5000;

std::string domainName(int index) { return "host" + std::to_string(index) + ".poll.example"; }

BlockingStateData policyFrame() {
  BlockingStateData frame;
  frame.shouldBlock = true;
  frame.energy = 3.0;
  for (int i = 0; i < kDomains; ++i) {
    frame.blockedDomains.push_back(domainName(i));
  }
  frame.blockedApps = {"com.example.distraction", "com.example.game"};
  return frame;
}

using qm::bench::processCpuSeconds;

std::filesystem::path scratchDirectory(const char *name) {
  const auto directory = std::filesystem::temp_directory_path() /
                         (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  return directory;
}

// The sync thread's part: the response body decoded into a frame.
void BM_UnchangedPollDecode(benchmark::State &state) {
  const std::string body = json::compact(policyFrame().toJson());
  for (auto _ : state) {
    auto decoded = BlockingStateData::decode(body);
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["body_kB"] = static_cast<double>(body.size()) / 1024.0;
}
BENCHMARK(BM_UnchangedPollDecode)->Unit(benchmark::kMicrosecond);

// The engine's part: the same frame ingested again, with the daemon's heap
// trim after the save when range(0) is 1.
void BM_UnchangedPollIngest(benchmark::State &state) {
  const auto clocks = platform::LinuxClocks::shared();
  const auto directory = scratchDirectory("qm-poll-bench");
  auto publishing = FilterStatePublisher::productionEnvironment(clocks, [](std::string_view) {});
  auto publisher = FilterStatePublisher::create(std::move(publishing));
  publisher->startHeartbeat(3600);

  auto environment = BlockingEngine::Environment::production(
      DaemonMode::dev, clocks, std::make_shared<platform::FakeHttpClient>(), nullptr);
  environment.statePath = (directory / "state.json").string();
  environment.publisher = publisher;
  environment.log = [](std::string_view) {};
  environment.resolution.resolveDomains = [](const std::vector<std::string> &domains) {
    DomainResolution::Answers answers;
    int index = 0;
    for (const auto &domain : domains) {
      const std::string v4 =
          "10." + std::to_string(index / 250 % 250) + "." + std::to_string(index % 250) + ".1";
      answers[domain] = DNSResolver::Answer{{v4}, true, true, 300, true};
      ++index;
    }
    return answers;
  };
  environment.resolution.resolveFloorIPs = [](const ControlPlaneFloor::Inputs &,
                                              const std::vector<std::string> &prior) {
    return DomainResolution::FloorAnswer{prior, {}};
  };
  if (state.range(0) != 0) {
    environment.trimHeap = platform::trimHeap;
  }
  BlockingState seeded;
  seeded.authToken = "bench-token";
  if (!BlockingState::writeChecked(seeded, environment.statePath)) {
    state.SkipWithError("cannot write state.json");
    return;
  }
  auto engine = qm::bench::engineWithoutTunnels(clocks, std::move(environment));
  const BlockingStateData frame = policyFrame();
  // On the engine's queue, which runs its own epilogue after each task.
  const auto ingest = [&engine, &frame] {
    engine->queue->sync([&engine, &frame] {
      engine->updateState(frame, BlockingEngine::StateSource::deviceSync, false, std::nullopt);
    });
  };
  // The first frame activates blocking and resolves the names; the ones the
  // loop ingests change nothing.
  ingest();
  for (int wait = 0; wait < 1000; ++wait) {
    if (engine->queue->syncValue([&engine] { return engine->currentState.resolvedIPs.size(); }) ==
        kDomains) {
      break;
    }
    ::usleep(10000);
  }
  if (engine->queue->syncValue([&engine] { return engine->currentState.resolvedIPs.size(); }) !=
      kDomains) {
    state.SkipWithError("the policy was not applied");
    return;
  }
  // The work runs on the engine's thread, and the save waits for the disk:
  // the process's CPU time per poll is the figure.
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    ingest();
  }
  state.counters["process_cpu_us"] = benchmark::Counter((processCpuSeconds() - cpuBefore) * 1e6 /
                                                        static_cast<double>(state.iterations()));
  engine.reset();
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_UnchangedPollIngest)->ArgName("trim")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
