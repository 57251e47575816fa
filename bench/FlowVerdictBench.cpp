// The cost of one new-flow verdict as the content filter pays it: with the
// state file unchanged since the last flow (checked, not decoded), against
// decoding the same file for every flow. Lists of 1,000 to 100,000 blocked
// domains and 10,000 blocked addresses; the flow matches no rule, so every
// step of the decision runs.
#include "content-filter/FilterDataProvider.h"
#include "platform/linux/LinuxClocks.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// A trusted state file with a lease live for the benchmark's run.
class StateFile {
public:
  explicit StateFile(std::int64_t domains) {
    std::string pattern = (std::filesystem::temp_directory_path() / "flowverdict-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    qm::FilterEnforcementState state;
    state.schemaVersion = 1;
    state.shouldBlock = true;
    for (std::int64_t i = 0; i < domains; ++i) {
      state.blockedDomains.push_back("site" + std::to_string(i) + ".zone" + std::to_string(i % 97) +
                                     ".test");
    }
    for (int i = 0; i < 10'000; ++i) {
      state.blockedIPs.push_back("10." + std::to_string(i / 65536) + "." +
                                 std::to_string((i / 256) % 256) + "." + std::to_string(i % 256));
    }
    state.meteredIPPrefixes = {"203.0.113.0/24"};
    state.meteredDomains = {"metered.test"};
    const auto clocks = qm::platform::LinuxClocks::shared();
    state.leaseBootSessionUUID = clocks->bootSessionId();
    state.leaseUntilUptimeNs = clocks->uptimeNs() + 110'000'000'000ULL;
    std::ofstream(path()) << qm::json::compact(state.toJson());
  }
  ~StateFile() { std::filesystem::remove_all(dir_); }

  std::string path() const { return dir_ + "/filter_state.json"; }
  qm::FilterEnforcementReader::Options options() const {
    qm::FilterEnforcementReader::Options options;
    options.expectedOwnerUid = ::geteuid();
    return options;
  }

private:
  std::string dir_;
};

qm::platform::FlowInfo unlistedFlow() {
  qm::platform::FlowInfo flow;
  flow.identifier = 1;
  flow.socketProtocol = 6;
  flow.remoteHostname = "images.cdn.www.unlisted-example.org";
  flow.endpointHost = "192.0.2.77";
  flow.endpointPort = "443";
  return flow;
}

void verdictUnchangedFile(benchmark::State &state) {
  const StateFile file(state.range(0));
  qm::FilterDataProvider::Env env;
  env.statePath = file.path();
  env.readerOptions = file.options();
  env.clocks = qm::platform::LinuxClocks::shared();
  qm::FilterDataProvider provider(std::move(env));
  const auto flow = unlistedFlow();
  provider.newFlowVerdict(flow);
  for (auto _ : state) {
    benchmark::DoNotOptimize(provider.newFlowVerdict(flow));
  }
}

// What a provider that decodes the file for every flow pays before it can
// decide: the read, the decode and the preparation of the lists.
void verdictDecodedPerFlow(benchmark::State &state) {
  const StateFile file(state.range(0));
  for (auto _ : state) {
    auto read = qm::FilterEnforcementReader::read(file.path(), file.options());
    benchmark::DoNotOptimize(qm::FilterRules::prepare(std::move(*read.state)));
  }
}

} // namespace

BENCHMARK(verdictUnchangedFile)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(verdictDecodedPerFlow)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
