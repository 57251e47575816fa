// The cost of one new-flow verdict as the content filter pays it: with the
// state file unchanged since the last flow (checked, not decoded), against
// decoding the same file for every flow; and the time of each verdict while
// the daemon rewrites the file every 10 s, with a renewed lease only or with
// a changed list, the decode running off the flows' thread as in the
// program; the first verdict after two rewrites that no flow saw; what that
// decode costs; and how long after the file's replacement its rules are in
// force, with no flow asking for them; the verdicts while the daemon lives
// with its lease lapsed on disk; the memory held lease renewals pin. Lists of
// 1,000 to 100,000 blocked domains and 10,000 blocked addresses; the flow
// matches no rule, so every step of the decision runs.
#include "base/dispatch/SerialQueue.h"
#include "content-filter/FilterDataProvider.h"
#include "platform/linux/InotifyFileWatch.h"
#include "platform/linux/LinuxClocks.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A trusted state file with a lease live for the benchmark's run.
class StateFile {
public:
  explicit StateFile(std::int64_t domains) {
    std::string pattern = (std::filesystem::temp_directory_path() / "flowverdict-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    write(domains, 0, false);
  }
  ~StateFile() { std::filesystem::remove_all(dir_); }

  // Written as the daemon writes it: a new file renamed into place. `renewal`
  // moves the lease on; `changed` alters one listed domain.
  void write(std::int64_t domains, int renewal, bool changed) const {
    writeTemporary(domains, renewal, changed);
    replace();
  }
  void writeTemporary(std::int64_t domains, int renewal, bool changed) const {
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
    state.leaseUntilUptimeNs = (clocks->uptimeNs() + 110'000'000'000ULL) / 10 * 10 + renewal;
    if (changed) {
      state.blockedDomains.front() = "changed" + std::to_string(renewal) + ".test";
    }
    std::ofstream(temporary()) << qm::json::compact(state.toJson());
  }
  void replace() const { std::filesystem::rename(temporary(), path()); }

  std::string path() const { return dir_ + "/filter_state.json"; }
  std::string temporary() const { return path() + ".new"; }
  qm::FilterEnforcementReader::Options options() const {
    qm::FilterEnforcementReader::Options options;
    options.expectedOwnerUid = ::geteuid();
    return options;
  }

private:
  std::string dir_;
};

// The provider's settings for `file`, on `clocks`; with a decode queue, the
// file is decoded there as its folder's events come, as in the program.
qm::FilterDataProvider::Env providerEnv(
    const StateFile &file,
    std::shared_ptr<const qm::platform::Clocks> clocks = qm::platform::LinuxClocks::shared(),
    std::shared_ptr<qm::dispatch::SerialQueue> decodeQueue = nullptr) {
  qm::FilterDataProvider::Env env;
  env.statePath = file.path();
  env.readerOptions = file.options();
  env.clocks = std::move(clocks);
  if (decodeQueue) {
    env.decodeElsewhere = [decodeQueue](std::function<void()> decode) {
      decodeQueue->async(std::move(decode));
    };
    env.fileWatch = std::make_shared<qm::platform::InotifyFileWatch>();
  }
  return env;
}

// As the program starts the filter: the folder's watch set, the file decoded.
void start(qm::FilterDataProvider &provider) {
  struct NoFlows : qm::FlowSource {
    std::optional<std::string> startFilter(qm::FlowHandler &) override { return {}; }
    std::optional<std::string> run() override { return {}; }
    void stopFilter() override {}
  } source;
  provider.startFilter(source);
}

qm::FlowInfo unlistedFlow() {
  qm::FlowInfo flow;
  flow.identifier = 1;
  flow.socketProtocol = 6;
  flow.remoteHostname = "images.cdn.www.unlisted-example.org";
  flow.endpointHost = "192.0.2.77";
  flow.endpointPort = "443";
  return flow;
}

void verdictUnchangedFile(benchmark::State &state) {
  const StateFile file(state.range(0));
  qm::FilterDataProvider provider(providerEnv(file));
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

// Every verdict timed on its own over 35 s while the file is rewritten every
// 10 s; the decode runs on a queue of its own, as in the program.
void verdictWhileRewritten(benchmark::State &state) {
  constexpr std::int64_t domains = 100'000;
  // 0: no rewrite (the control), 1: a renewed lease, 2: a changed list.
  const std::int64_t rewrites = state.range(0);
  // 0 decodes on the flows' thread, as the filter did before.
  const bool offThread = state.range(1) != 0;
  const StateFile file(domains);
  // Kept, as the program keeps its decode queue's thread.
  const auto decodeQueue = qm::dispatch::SerialQueue::createKept("bench.state");
  qm::FilterDataProvider provider(
      providerEnv(file, qm::platform::LinuxClocks::shared(), offThread ? decodeQueue : nullptr));
  start(provider);
  const auto flow = unlistedFlow();
  using Clock = std::chrono::steady_clock;
  std::vector<double> micros;
  // Verdicts over 1 ms: when (seconds from the start) and how long.
  std::vector<std::pair<double, double>> slow;
  for (auto _ : state) {
    // The first decode is over before the clock starts.
    while (provider.loadEnforcementState()->lists->state.blockedDomains.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    micros.clear();
    micros.reserve(40'000'000);
    const auto start = Clock::now();
    // The daemon's rewrites, on a thread of their own.
    std::thread daemon([&] {
      for (int rewrite = 1; rewrites > 0 && rewrite <= 3; ++rewrite) {
        std::this_thread::sleep_until(start + std::chrono::seconds(10) * rewrite);
        file.write(domains, rewrite, rewrites == 2);
      }
    });
    while (Clock::now() - start < std::chrono::seconds(35)) {
      const auto before = Clock::now();
      benchmark::DoNotOptimize(provider.newFlowVerdict(flow));
      const double took = std::chrono::duration<double, std::micro>(Clock::now() - before).count();
      micros.push_back(took);
      if (took > 1000) {
        slow.push_back({std::chrono::duration<double>(before - start).count(), took});
      }
    }
    daemon.join();
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double fraction) {
    return micros[static_cast<std::size_t>(fraction * static_cast<double>(micros.size() - 1))];
  };
  state.counters["verdicts"] = static_cast<double>(micros.size());
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["p99.99_us"] = at(0.9999);
  state.counters["max_us"] = micros.back();
  state.counters["over_1ms"] =
      static_cast<double>(micros.end() - std::upper_bound(micros.begin(), micros.end(), 1000.0));
  // A slow verdict within 2 s of a rewrite may have waited on it; any other
  // was the machine's doing (preemption), as the run without rewrites shows.
  double nearRewrite = 0;
  double elsewhere = 0;
  for (const auto &[when, took] : slow) {
    const double sinceRewrite = when - 10.0 * std::floor(when / 10.0);
    const bool near = rewrites > 0 && when >= 10.0 && when < 32.0 && sinceRewrite < 2.0;
    (near ? nearRewrite : elsewhere) = std::max(near ? nearRewrite : elsewhere, took);
  }
  state.counters["max_us_near_rewrite"] = nearRewrite;
  state.counters["max_us_elsewhere"] = elsewhere;
  // The last rewrite's rules are in force by the end.
  const auto lastLease = provider.loadEnforcementState()->leaseUntilUptimeNs.value_or(0);
  state.counters["last_rewrite_in_force"] = lastLease % 10 == (rewrites > 0 ? 3 : 0) ? 1 : 0;
}

// The first verdict after the daemon rewrote the file twice while no flow
// asked (its renewals on an idle machine): by then the rules the flows last
// took have been replaced twice, and letting go of them must not fall on
// this flow. Each rewrite is decoded before the next (the folder's event,
// then the decode queue drained); `settled` counts the verdicts that were
// judged by the newest file, as every one should be.
void verdictAfterQuietRewrites(benchmark::State &state) {
  constexpr std::int64_t domains = 100'000;
  const bool listChanges = state.range(0) != 0;
  const StateFile file(domains);
  const auto decodeQueue = qm::dispatch::SerialQueue::createKept("bench.state");
  qm::FilterDataProvider provider(
      providerEnv(file, qm::platform::LinuxClocks::shared(), decodeQueue));
  start(provider);
  const auto flow = unlistedFlow();
  provider.newFlowVerdict(flow);
  std::vector<double> micros;
  int rewrite = 0;
  int settled = 0;
  for (auto _ : state) {
    for (int quiet = 0; quiet < 2; ++quiet) {
      file.write(domains, ++rewrite % 10, listChanges);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      decodeQueue->sync([] {});
    }
    const auto before = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(provider.newFlowVerdict(flow));
    const auto took = std::chrono::steady_clock::now() - before;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    const auto lease = provider.loadEnforcementState()->leaseUntilUptimeNs.value_or(0);
    settled += static_cast<int>(lease % 10) == rewrite % 10 ? 1 : 0;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["max_us"] = micros.back();
  state.counters["over_1ms"] =
      static_cast<double>(micros.end() - std::upper_bound(micros.begin(), micros.end(), 1000.0));
  state.counters["settled"] = settled;
}

// The machine's clocks a fixed time ahead, moved on by the benchmark.
class AheadClocks : public qm::platform::Clocks {
public:
  std::uint64_t continuousNs() const override { return real_->continuousNs() + aheadNs; }
  std::uint64_t uptimeNs() const override { return real_->uptimeNs() + aheadNs; }
  std::int64_t wallNs() const override {
    return real_->wallNs() + static_cast<std::int64_t>(aheadNs.load());
  }
  std::optional<std::string> bootSessionId() const override { return real_->bootSessionId(); }

  std::atomic<std::uint64_t> aheadNs{0};

private:
  std::shared_ptr<const qm::platform::Clocks> real_ = qm::platform::LinuxClocks::shared();
};

// The verdicts while the daemon lives but its lease lapsed on disk (it
// could not renew it there): the filter stretches the lease itself every
// few seconds. Each iteration moves the clock 8.5 s on, so the verdict timed
// is one that stretches it.
void verdictWhileTheDaemonLivesUnrenewed(benchmark::State &state) {
  constexpr std::int64_t domains = 100'000;
  const StateFile file(domains);
  const auto clocks = std::make_shared<AheadClocks>();
  // Past the file's lease from the start.
  clocks->aheadNs = 200'000'000'000ULL;
  const auto decodeQueue = qm::dispatch::SerialQueue::createKept("bench.state");
  auto env = providerEnv(file, clocks, decodeQueue);
  env.daemonAlive = [] { return true; };
  qm::FilterDataProvider provider(std::move(env));
  start(provider);
  const auto flow = unlistedFlow();
  provider.newFlowVerdict(flow);
  std::vector<double> micros;
  for (auto _ : state) {
    clocks->aheadNs += 8'500'000'000ULL;
    const auto before = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(provider.newFlowVerdict(flow));
    const auto took = std::chrono::steady_clock::now() - before;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["max_us"] = micros.back();
  state.counters["over_1ms"] =
      static_cast<double>(micros.end() - std::upper_bound(micros.begin(), micros.end(), 1000.0));
}

// What the decode of one rewritten file costs off the flows' thread: a
// renewed lease (scan and compare, the lists kept) against a changed list
// (the full decode), at 100,000 domains.
void decodeOfARewrite(benchmark::State &state) {
  constexpr std::int64_t domains = 100'000;
  const bool listChanges = state.range(0) != 0;
  const StateFile file(domains);
  const auto loader = qm::FilterStateLoader::create(file.path(), file.options(), {});
  loader->current();
  int rewrite = 0;
  for (auto _ : state) {
    state.PauseTiming();
    file.write(domains, ++rewrite, listChanges);
    state.ResumeTiming();
    benchmark::DoNotOptimize(loader->current());
  }
  state.counters["full_decodes"] = static_cast<double>(loader->fullDecodes());
  state.counters["lease_renewals"] = static_cast<double>(loader->leaseRenewals());
}

// The memory that lease renewals pin when something holds each of them, as
// a peeked flow that sends nothing holds the rules it opened under: 32
// renewals of a file of 100,000 domains, each held, in heap bytes per held
// renewal.
void memoryOfHeldRenewals(benchmark::State &state) {
  constexpr std::int64_t domains = 100'000;
  constexpr int renewals = 32;
  const StateFile file(domains);
  const auto loader = qm::FilterStateLoader::create(file.path(), file.options(), {});
  std::vector<std::shared_ptr<const qm::FilterRules>> held{loader->current().trusted};
  int rewrite = 0;
  double perRenewal = 0;
  for (auto _ : state) {
    const auto before = ::mallinfo2().uordblks;
    for (int i = 0; i < renewals; ++i) {
      state.PauseTiming();
      file.write(domains, ++rewrite % 10, false);
      state.ResumeTiming();
      held.push_back(loader->current().trusted);
    }
    const auto after = ::mallinfo2().uordblks;
    perRenewal = (static_cast<double>(after) - static_cast<double>(before)) / renewals;
  }
  state.counters["bytes_per_held_renewal"] = perRenewal;
  state.counters["lease_renewals"] = static_cast<double>(loader->leaseRenewals());
}

// From the rename of a changed file into place until its rules are the ones
// a flow is judged by, with no flow asking for them: the folder's event, the
// read and decode on the decode queue and the switch, as the program runs
// them. The file is written before the clock starts; only its rename is timed.
void replacementToRulesInForce(benchmark::State &state) {
  const std::int64_t domains = state.range(0);
  const StateFile file(domains);
  const auto decodeQueue = qm::dispatch::SerialQueue::createKept("bench.state");
  const auto loader = qm::FilterStateLoader::create(
      file.path(), file.options(),
      [decodeQueue](std::function<void()> decode) { decodeQueue->async(std::move(decode)); },
      std::make_shared<qm::platform::InotifyFileWatch>(), qm::platform::LinuxClocks::shared());
  loader->prime();
  using Clock = std::chrono::steady_clock;
  std::vector<double> millis;
  int rewrite = 0;
  bool allInForce = loader->watching();
  for (auto _ : state) {
    const std::size_t decodedBefore = loader->fullDecodes();
    file.writeTemporary(domains, ++rewrite, true);
    const auto start = Clock::now();
    file.replace();
    while (loader->fullDecodes() == decodedBefore) {
      std::this_thread::yield();
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    millis.push_back(took * 1000);
    allInForce = allInForce && loader->current().trusted->lists->state.blockedDomains.front() ==
                                   "changed" + std::to_string(rewrite) + ".test";
  }
  std::sort(millis.begin(), millis.end());
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["max_ms"] = millis.back();
  // Every change was in force without a flow, through the folder's watch.
  state.counters["in_force"] = allInForce ? 1 : 0;
}

} // namespace

BENCHMARK(replacementToRulesInForce)
    ->ArgName("domains")
    ->Arg(1'000)
    ->Arg(100'000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(decodeOfARewrite)
    ->ArgName("listChanges")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(verdictWhileRewritten)
    ->ArgNames({"rewrite", "offThread"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(verdictAfterQuietRewrites)
    ->ArgName("listChanges")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(verdictWhileTheDaemonLivesUnrenewed)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(memoryOfHeldRenewals)->Iterations(1)->Unit(benchmark::kMillisecond);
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
