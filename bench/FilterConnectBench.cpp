// Connect latency through the real content filter against none, in the same
// run: 1, 8, 50 and 200 threads connect at once, 100 times each, to a server
// of the sandbox's stand-in internet, first with no filter (filter:0), then
// with sievelark deciding every flow from a state file of 1,000 blocked
// domains under a live lease (filter:1), and for 50 and 200 threads with only
// the filter's netfilter rules, every new flow allowed in the kernel
// (filter:2: what a verdict given without a trip to the filter costs at best).
// Reports the median, mean and 99th percentile connect time, the connects that
// timed out (5 s), the SYNs sent again (a stall of 1 s, or of about 10 ms
// where the server answered with a stale acknowledgement) and the SYNs the
// stand-in server dropped for want of room in its accept queue.
//
// With pace_ms 0 each thread connects again at once: the machine's
// processors are then the bound, and a connect that waits for the filter
// waits for them too (its time is about threads / connects per second);
// with pace_ms N each thread starts a connect every N ms, a steady rate
// below that bound. Runs inside the sandbox, as root:
//
//   scripts/sandbox build/rel/bench/FilterConnectBench
#include "base/files/Descriptor.h"
#include "extension-support/FilterEnforcementState.h"
#include "platform/linux/IptablesRules.h"
#include "platform/linux/LinuxClocks.h"
#include "support/ChildProcess.h"
#include "support/CommandRun.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <numeric>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
const fs::path stateDir = "/Library/Application Support/Quillmarch";
const std::string filterLog = "/run/sievelark-bench.log";
constexpr int connectsPerThread = 100;
constexpr int timeoutMs = 5000;

bool insideSandbox() {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    if (line.starts_with("qm-sandbox-run /run ")) {
      return true;
    }
  }
  return false;
}

bool fileHas(const std::string &path, const std::string &text) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

// The stand-in internet, once per run.
bool prepareOnce() {
  static const bool ready = [] {
    const auto started = qm::testing::runCommand(
        {QM_STAND_IN_SCRIPT, "--", QM_STAND_IN_SERVERS, "--accept", "198.51.100.10:80"});
    return started.exitStatus == 0;
  }();
  return ready;
}

// A state file of 1,000 blocked domains under a live lease, written before
// each filtered case as the daemon renews it: 60 s ahead, well within what
// the filter trusts (a lease further ahead is implausible, and the filter
// then enforces nothing, which is not what is to be measured).
void writeLeasedState() {
  fs::create_directories(stateDir);
  qm::FilterEnforcementState state;
  state.schemaVersion = 1;
  state.shouldBlock = true;
  for (int i = 0; i < 1'000; ++i) {
    state.blockedDomains.push_back("site" + std::to_string(i) + ".test");
  }
  state.blockedIPs = {"198.51.100.99"};
  const auto clocks = qm::platform::LinuxClocks::shared();
  state.leaseBootSessionUUID = clocks->bootSessionId();
  state.leaseUntilUptimeNs = clocks->uptimeNs() + 60'000'000'000ULL;
  std::ofstream(stateDir / "filter_state.json") << qm::json::compact(state.toJson());
  fs::permissions(stateDir / "filter_state.json", fs::perms(0644));
}

// The filter's netfilter rules and connection tracking with every new flow
// allowed in the kernel, never queued: what any verdict the kernel could give
// without a trip to the filter would cost at best (the bound of a kernel-side
// cache of verdicts).
class KernelOnlyRules {
public:
  KernelOnlyRules() {
    namespace rules = qm::platform::IptablesRules;
    if (rules::apply(settings_, rules::runIptables)) {
      return;
    }
    // Before the queue rule, the last of the chain: new flows take the allow
    // verdict at once and keep it, as an allowed flow's packets do, and
    // leave the chain (no queue is bypassed, and none is read here).
    int last = 0;
    for (const auto &command : rules::startCommands(settings_, false)) {
      last += command[4] == "-A" && command[5] == "sievelark-out" ? 1 : 0;
    }
    const auto insert = [&](std::vector<std::string> rule) {
      rule.insert(rule.begin(), {"iptables", "-w", "-t", "mangle", "-I", "sievelark-out",
                                 std::to_string(last), "-m", "conntrack", "--ctstate", "NEW"});
      return rules::runIptables(rule) == 0;
    };
    applied_ =
        insert({"-j", "RETURN"}) && insert({"-j", "MARK", "--set-xmark", "0x10000000/0x30000000"});
  }
  ~KernelOnlyRules() {
    qm::platform::IptablesRules::remove(settings_, qm::platform::IptablesRules::runIptables);
  }
  bool applied() const { return applied_; }

private:
  qm::platform::IptablesRules::Settings settings_;
  bool applied_ = false;
};

// A TcpExt counter of a network namespace's /proc/net/netstat (the
// sandbox's own, or the stand-in internet's through its server's pid).
std::uint64_t tcpExtCounter(const std::string &netstat, const std::string &name) {
  std::ifstream in(netstat);
  std::string names;
  std::string values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) {
      continue;
    }
    std::istringstream nameWords(names);
    std::istringstream valueWords(values);
    std::string word;
    std::string value;
    while (nameWords >> word && valueWords >> value) {
      if (word == name) {
        return std::stoull(value);
      }
    }
  }
  return 0;
}

std::string serverNetstat() {
  std::ifstream pid("/run/stand-in-internet.pid");
  std::string text;
  std::getline(pid, text);
  return "/proc/" + text + "/net/netstat";
}

// Milliseconds to an established connection, or nullopt past the time-out.
std::optional<double> timedConnect() {
  const qm::files::Descriptor connection(
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int fd = connection.get();
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(80);
  ::inet_pton(AF_INET, "198.51.100.10", &where.sin_addr);
  // Closed with a reset: no TIME_WAIT to run the ports out.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  const auto start = std::chrono::steady_clock::now();
  std::optional<double> took;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0 ||
      errno == EINPROGRESS) {
    pollfd writable{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&writable, 1, timeoutMs) > 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                 .count();
    }
  }
  return took;
}

void connectLatency(benchmark::State &state) {
  if (!insideSandbox()) {
    state.SkipWithError("run inside scripts/sandbox (root): it builds its own network");
    return;
  }
  if (!prepareOnce()) {
    state.SkipWithError("the stand-in internet did not start");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  // 0: no filter, 1: the filter, 2: its rules with every flow allowed in the
  // kernel.
  const bool filtered = state.range(1) == 1;
  std::unique_ptr<KernelOnlyRules> kernelOnly;
  if (state.range(1) == 2) {
    kernelOnly = std::make_unique<KernelOnlyRules>();
    if (!kernelOnly->applied()) {
      state.SkipWithError("the filter's rules could not be applied");
      return;
    }
  }
  const auto pace = std::chrono::milliseconds(state.range(2));
  std::unique_ptr<qm::testing::ChildProcess> filter;
  if (filtered) {
    writeLeasedState();
    fs::remove(filterLog);
    filter = std::make_unique<qm::testing::ChildProcess>(
        std::vector<std::string>{QM_SIEVELARK_PATH},
        std::vector<std::pair<std::string, std::string>>{}, filterLog);
    for (int i = 0; i < 400 && !fileHas(filterLog, "FilterDataProvider started"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!fileHas(filterLog, "FilterDataProvider started")) {
      state.SkipWithError("sievelark did not start");
      return;
    }
  }
  std::vector<double> all;
  std::size_t timedOut = 0;
  // A connect that waited for a SYN to be sent again (a stall of 1 s), and
  // where the stand-in server dropped one for want of room to queue it.
  const std::uint64_t synRetransBefore = tcpExtCounter("/proc/net/netstat", "TCPSynRetrans");
  const std::uint64_t listenDropsBefore = tcpExtCounter(serverNetstat(), "ListenDrops");
  for (auto _ : state) {
    std::vector<std::vector<double>> perThread(static_cast<std::size_t>(threads));
    std::vector<std::size_t> lost(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // Paced threads start at spread times, not all at once.
        auto next = std::chrono::steady_clock::now() + pace * t / threads;
        for (int i = 0; i < connectsPerThread; ++i) {
          if (pace.count() > 0) {
            std::this_thread::sleep_until(next);
            next += pace;
          }
          if (const auto took = timedConnect()) {
            perThread[static_cast<std::size_t>(t)].push_back(*took);
          } else {
            ++lost[static_cast<std::size_t>(t)];
          }
        }
      });
    }
    for (auto &worker : workers) {
      worker.join();
    }
    for (int t = 0; t < threads; ++t) {
      all.insert(all.end(), perThread[static_cast<std::size_t>(t)].begin(),
                 perThread[static_cast<std::size_t>(t)].end());
      timedOut += lost[static_cast<std::size_t>(t)];
    }
  }
  if (filtered &&
      (fileHas(filterLog, "failing OPEN") || !fileHas(filterLog, "daemon lease live, enforcing"))) {
    state.SkipWithError("the filter did not enforce its rules throughout (its log: "
                        "/run/sievelark-bench.log)");
    return;
  }
  std::sort(all.begin(), all.end());
  const auto at = [&](double fraction) {
    return all.empty() ? 0.0 : all[static_cast<std::size_t>(fraction * (all.size() - 1))];
  };
  state.counters["median_ms"] = at(0.5);
  // In the closed loop the mean is what the processors bound (about threads /
  // connects per second for a connect that waits); the median also shows how
  // evenly that wait falls on the connects.
  state.counters["mean_ms"] =
      all.empty() ? 0.0
                  : std::accumulate(all.begin(), all.end(), 0.0) / static_cast<double>(all.size());
  state.counters["p99_ms"] = at(0.99);
  state.counters["connects"] = static_cast<double>(all.size() + timedOut);
  state.counters["timed_out"] = static_cast<double>(timedOut);
  state.counters["syn_resent"] =
      static_cast<double>(tcpExtCounter("/proc/net/netstat", "TCPSynRetrans") - synRetransBefore);
  state.counters["server_drops"] =
      static_cast<double>(tcpExtCounter(serverNetstat(), "ListenDrops") - listenDropsBefore);
}

} // namespace

BENCHMARK(connectLatency)
    ->ArgNames({"threads", "filter", "pace_ms"})
    ->ArgsProduct({{1, 8, 50, 200}, {0, 1}, {0}})
    ->ArgsProduct({{50, 200}, {2}, {0}})
    ->ArgsProduct({{50, 200}, {0, 1}, {10}})
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
