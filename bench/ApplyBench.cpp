// The resolution step of one apply: a 5,000-domain block list of which 10
// names are new, the rest answered before and still within their TTL. The
// process CPU time per apply is the figure (goal: at most 50 ms). Names go to
// the fake DNS server on 127.0.0.1; no packet leaves the machine.
#include "daemon/dns/DNSAnswerCache.h"
#include "daemon/dns/DomainResolution.h"
#include "support/FakeDnsServer.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using qm::fakes::FakeDnsServer;

constexpr int kDomains = 5000;
constexpr int kNewPerApply = 10;
constexpr int kApplies = 40;

class StaticDnsConfig final : public qm::platform::DnsConfig {
public:
  StaticDnsConfig(const std::string &address, std::uint16_t port) {
    read_.kind = qm::platform::SystemDNSRead::Kind::ok;
    read_.snapshot.globalServerAddresses = {address};
    read_.snapshot.globalPort = port;
  }
  qm::platform::SystemDNSRead readSystemDNS() const override { return read_; }

private:
  qm::platform::SystemDNSRead read_;
};

std::string nameOf(int i) { return "host" + std::to_string(i) + ".bench.test"; }

void BM_ApplyWithTenNewDomains(benchmark::State &state) {
  FakeDnsServer server;
  const int total = kDomains + kNewPerApply * kApplies;
  for (int i = 0; i < total; ++i) {
    server.addAddress(nameOf(i), FakeDnsServer::kTypeA,
                      "10." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ".1");
    server.addAddress(nameOf(i), FakeDnsServer::kTypeAAAA, "2001:db8::" + std::to_string(i + 1));
  }
  const StaticDnsConfig config(server.address(), server.port());
  qm::DomainResolution::Environment environment;
  environment.dnsConfig = &config;
  environment.publicFallback = {};
  environment.log = [](std::string_view) {};
  environment.answerCache = std::make_shared<qm::DNSAnswerCache>([] { return 0.0; });

  // The list as the previous apply left it: every name answered and kept.
  std::vector<std::string> domains;
  for (int i = 0; i < kDomains - kNewPerApply; ++i) {
    domains.push_back(nameOf(i));
  }
  auto byDomain = qm::DomainResolution::mergeResolved(
      {}, qm::DomainResolution::resolveDomains(domains, environment), domains);
  if (environment.answerCache->size() != 2 * domains.size()) {
    state.SkipWithError("the warm-up did not answer every name");
    return;
  }

  int next = kDomains - kNewPerApply;
  for (auto _ : state) {
    state.PauseTiming();
    domains.resize(kDomains - kNewPerApply);
    for (int k = 0; k < kNewPerApply; ++k) {
      domains.push_back(nameOf(next++));
    }
    state.ResumeTiming();

    const auto fresh = qm::DomainResolution::resolveDomains(domains, environment);
    byDomain = qm::DomainResolution::mergeResolved(byDomain, fresh, domains);
    const auto flat = qm::DomainResolution::flatten(byDomain);
    if (flat.size() != 2 * domains.size()) {
      state.SkipWithError("not every name resolved");
      break;
    }
    benchmark::DoNotOptimize(flat);
  }
}

BENCHMARK(BM_ApplyWithTenNewDomains)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(kApplies);

} // namespace
