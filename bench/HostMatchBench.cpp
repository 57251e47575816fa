// The cost of one host-list match, as the content filter pays it for every new
// flow and the proxy for every admission: the prepared set against a plain scan
// of the same list, for lists of 1,000 and 100,000 domains.
#include "extension-support/DomainSet.h"
#include "extension-support/FilterHostnamePolicy.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> domains(std::int64_t count) {
  std::vector<std::string> list;
  list.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    list.push_back("site" + std::to_string(i) + ".zone" + std::to_string(i % 97) + ".test");
  }
  return list;
}

// A host under the last listed domain (the scan's worst hit) and a host under
// none of them (every entry is looked at).
std::string hitHost(std::int64_t count) {
  const auto last = count - 1;
  return "cdn.www.site" + std::to_string(last) + ".zone" + std::to_string(last % 97) + ".test";
}
const std::string missHost = "images.cdn.www.unlisted-example.org";

void setMatchHit(benchmark::State &state) {
  const auto list = domains(state.range(0));
  const qm::DomainSet set(list);
  const auto host = hitHost(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qm::FilterHostnamePolicy::isEqualOrUnder(host, set));
  }
}

void setMatchMiss(benchmark::State &state) {
  const auto list = domains(state.range(0));
  const qm::DomainSet set(list);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qm::FilterHostnamePolicy::isEqualOrUnder(missHost, set));
  }
}

void scanMatchHit(benchmark::State &state) {
  const auto list = domains(state.range(0));
  const std::span<const std::string> entries(list);
  const auto host = hitHost(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(qm::FilterHostnamePolicy::isEqualOrUnder(host, entries));
  }
}

void scanMatchMiss(benchmark::State &state) {
  const auto list = domains(state.range(0));
  const std::span<const std::string> entries(list);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qm::FilterHostnamePolicy::isEqualOrUnder(missHost, entries));
  }
}

void lists(benchmark::internal::Benchmark *bench) {
  bench->ArgName("domains")->Arg(1'000)->Arg(100'000);
  bench->Repetitions(5)->ReportAggregatesOnly(true);
  bench->Unit(benchmark::kNanosecond);
}

} // namespace

BENCHMARK(setMatchHit)->Apply(lists);
BENCHMARK(setMatchMiss)->Apply(lists);
BENCHMARK(scanMatchHit)->Apply(lists);
BENCHMARK(scanMatchMiss)->Apply(lists);
