// One renewal of the content filter's lease: the publisher re-stamps the
// last filter_state.json it wrote (5,000 blocked domains, 10,000 addresses)
// and writes it in place through the real writer, every 10 s in the daemon.
// The figure is the CPU time of one renewal. The file goes to a directory on
// /dev/shm (tmpfs, as the daemon's folder in the sandbox), so the time is the
// process's and the kernel's work, not a disk's.
#include "daemon/dns/FilterStatePublisher.h"
#include "platform/linux/LinuxClocks.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace qm;

constexpr int kDomains = 5000;

FilterState policy() {
  FilterState state;
  state.shouldBlock = true;
  state.enforce = true;
  for (int i = 0; i < kDomains; ++i) {
    state.blockedDomains.push_back("host" + std::to_string(i) + ".bench.test");
    state.blockedIPs.push_back("10." + std::to_string(i / 250 % 250) + "." +
                               std::to_string(i % 250) + ".1");
    state.blockedIPs.push_back("2001:db8::" + std::to_string(i + 1));
  }
  state.controlPlaneFloorHosts = {"api.bench.test"};
  state.controlPlaneFloorIPs = {"192.0.2.10"};
  return state;
}

void BM_LeaseRenewal(benchmark::State &bench) {
  const std::string directory = "/dev/shm/qm-lease-bench." + std::to_string(::getpid());
  auto publisher = FilterStatePublisher::create(FilterStatePublisher::productionEnvironment(
      platform::LinuxClocks::shared(), [](std::string_view) {}));
  if (!publisher->publish(policy(), directory)) {
    bench.SkipWithError("the first write failed");
    return;
  }
  for (auto _ : bench) {
    benchmark::DoNotOptimize(publisher->heartbeat());
  }
  bench.counters["file_bytes"] =
      static_cast<double>(std::filesystem::file_size(directory + "/filter_state.json"));
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_LeaseRenewal)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

} // namespace
