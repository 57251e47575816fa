// Names resolved per second by the daemon's own client, 16 names at a time,
// against the fake DNS server on 127.0.0.1 (no packet leaves the machine).
#include "daemon/dns/DomainResolution.h"
#include "support/FakeDnsServer.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int kNames = 1000;

void BM_ResolveThousandNames(benchmark::State &state) {
  qm::fakes::FakeDnsServer server;
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "host" + std::to_string(i) + ".bench.test";
    server.addAddress(name, qm::fakes::FakeDnsServer::kTypeA,
                      "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1");
    server.addAddress(name, qm::fakes::FakeDnsServer::kTypeAAAA,
                      "2001:db8::" + std::to_string(i + 1));
    names.push_back(name);
  }
  qm::ResolverSelection selection;
  selection.defaultServers = {{server.address(), server.port(), std::nullopt}};
  const qm::log::Sink quiet = [](std::string_view) {};

  for (auto _ : state) {
    // An absolute time, so it is taken anew for each iteration; one set before the loop would run
    // out as iterations add up.
    const auto deadline = qm::DNSResolver::Clock::now() + std::chrono::seconds(60);
    // Generous budgets: the figure is throughput, not the time-out path.
    const auto resolve = qm::DomainResolution::resolver(selection, qm::DNSResolver::realExchange,
                                                        30.0, deadline, 1.5, {});
    const auto answers = qm::DomainResolution::resolveDomains(names, resolve, 60.0, quiet);
    std::size_t complete = 0;
    for (const auto &[name, answer] : answers) {
      // Counts a name only when both its addresses came back, so a lost A or AAAA answer cannot
      // pass as throughput.
      complete += answer.complete && answer.ips.size() == 2 ? 1 : 0;
    }
    if (complete != names.size()) {
      state.SkipWithError("not every name resolved");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(answers);
  }
  state.counters["names_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kNames), benchmark::Counter::kIsRate);
}

// With real time the rate divides by wall time, waits for the server included: 5 iterations in 2 s
// give 2,500 names per second.
BENCHMARK(BM_ResolveThousandNames)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
