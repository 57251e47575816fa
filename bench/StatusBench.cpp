// "get_status" over the real control socket: a daemon engine holding a
// 5,000-domain policy (10,000 resolved addresses) and the real control
// server, polled by 50 clients at once, either back to back or every 2 s as
// the app and the native host poll. The figures are the latency percentiles
// of one request, connect to last byte (goals: p99 at most 2 ms paced, 10 ms back
// to back). With checks 0 the peer checks pass everyone; with checks 1 each
// request takes the daemon's own peer checks (the running file against the
// install paths, the process still the one that connected, its namespaces
// and tracer, its uid), with this program as the installed app, so the two
// rows show what the checks add. A lenient-serve ledger is set, as in the
// daemon. Nothing leaves the machine: the engine is never started, so it
// polls no backend.
#include "daemon/control/DaemonServer.h"
#include "daemon/control/LenientServeLedger.h"
#include "daemon/control/StatusReply.h"
#include "daemon/core/BlockingEngine.h"
#include "daemon/core/RealSystemClock.h"
#include "daemon/dns/FilterStatePublisher.h"
#include "platform/fakes/FakeHttpClient.h"
#include "platform/linux/LinuxClocks.h"
#include "platform/linux/LinuxCodeIdentity.h"
#include "platform/linux/LinuxPeerCredentials.h"

#include "BenchSupport.h"
#include "base/files/Descriptor.h"
#include "base/files/PathInfo.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace qm;

constexpr int kDomains = 5000;
constexpr int kPollsPerClient = 40;
// The app's and the native host's cadence; paced clients start spread over it.
constexpr double kPollIntervalSeconds = 2;
constexpr int kPacedPollsPerClient = 10;

class NoDnsConfig final : public platform::DnsConfig {
public:
  platform::SystemDNSRead readSystemDNS() const override { return {}; }
};

BlockingState policy() {
  BlockingState state;
  state.authToken = "bench-token";
  state.shouldBlock = true;
  state.resolvedIPsByDomain = BlockingState::ListMap{};
  for (int i = 0; i < kDomains; ++i) {
    const std::string domain = "host" + std::to_string(i) + ".bench.test";
    const std::string v4 =
        "10." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ".1";
    const std::string v6 = "2001:db8::" + std::to_string(i + 1);
    state.blockedDomains.push_back(domain);
    state.resolvedIPs.push_back(v4);
    state.resolvedIPs.push_back(v6);
    (*state.resolvedIPsByDomain)[domain] = {v4, v6};
  }
  return state;
}

using qm::bench::processCpuSeconds;
using qm::bench::threadCpuSeconds;

// A client's own side: the reply read into a buffer kept between polls, as
// a polling client keeps one, and read as a client would.
struct Poller {
  std::vector<char> buffer;
  std::string_view reply;
  // Replies kept to be read in full once the measuring is over.
  std::vector<std::string> kept;
};

// A reply's text parsed as JSON: a status object with its boot id.
bool replyParses(std::string_view reply) {
  const auto parsed = json::parse(reply.substr(0, reply.size() - 1));
  return parsed && parsed->is_object() && parsed->contains("daemon_boot_id");
}

// One request on a fresh connection; the seconds it took, or a negative
// number when no full reply came.
double poll(Poller &poller, const std::string &path, const std::string &request) {
  const auto start = std::chrono::steady_clock::now();
  qm::files::Descriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = connection.get();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    return -1;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Read straight into the client's buffer, grown (never cleared) as
  // replies need.
  std::vector<char> &buffer = poller.buffer;
  std::size_t length = 0;
  for (ssize_t n;;) {
    if (buffer.size() - length < 65536) {
      buffer.resize(buffer.size() * 2 + 65536);
    }
    n = ::recv(fd, buffer.data() + length, buffer.size() - length, 0);
    if (n <= 0) {
      break;
    }
    length += static_cast<std::size_t>(n);
  }
  poller.reply = std::string_view(buffer.data(), length);
  connection.reset();
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return !poller.reply.empty() && poller.reply.back() == '\n' ? seconds : -1;
}

PeerAuthorizers everyone() {
  const PeerAuthorizers::Check pass = [](const PeerToken &) { return true; };
  return PeerAuthorizers{pass, pass, pass, pass};
}

// Why the daemon's checks cannot take this program as an installed one, or
// nothing when they can: it counts only as root's own file, in folders
// nobody else can change, run by root.
std::optional<std::string> whyChecksRefuseThisProgram() {
  if (::geteuid() != 0) {
    return "the checks row needs root: the daemon's clients are root here";
  }
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return "cannot read /proc/self/exe";
  }
  if (files::onlyOwnerCanChange(self.string(), 0)) {
    return std::nullopt;
  }
  return "the daemon's checks take a program only from root's own folders that nobody else can "
         "change, and " +
         self.string() + " is not in one: copy it there, for example `install -D -m 755 " +
         self.string() + " /run/qm-bench/StatusBench` and run that copy";
}

// The daemon's own checks, with this program installed as the app beside the
// system's other programs; the clients are this process, run by root.
PeerAuthorizers daemonChecks(std::shared_ptr<const platform::PeerCredentials> credentials) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  platform::LinuxCodeIdentity::Options options{platform::LinuxCodeIdentity::defaultInstallPaths()};
  options.installPaths["com.corvanta.QuillmarchMac.dev"].push_back(self.string());
  return PeerAuthorizers::defaults(true, std::make_shared<platform::LinuxCodeIdentity>(options),
                                   std::move(credentials), [](std::string_view) {},
                                   {std::nullopt, [](std::uint32_t) { return false; }});
}

void BM_Status(benchmark::State &state) {
  const int kClients = static_cast<int>(state.range(0));
  const bool paced = state.range(1) != 0;
  const auto clocks = platform::LinuxClocks::shared();
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("qm-status-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::string statePath = (directory / "state.json").string();
  const std::string socketPath = (directory / "daemon.sock").string();
  if (!BlockingState::writeChecked(policy(), statePath)) {
    state.SkipWithError("cannot write state.json");
    return;
  }

  auto environment = BlockingEngine::Environment::production(
      DaemonMode::dev, clocks, std::make_shared<platform::FakeHttpClient>(),
      std::make_shared<NoDnsConfig>());
  environment.statePath = statePath;
  environment.log = [](std::string_view) {};
  auto engine = qm::bench::engineWithoutTunnels(clocks, std::move(environment));
  if (engine->currentState.blockedDomains.size() != kDomains) {
    state.SkipWithError("the engine did not load the policy");
    return;
  }

  StatusReply::Sources sources;
  sources.snapshot = [engine](const std::function<void()> &begun) {
    return engine->statusSnapshot(begun);
  };
  sources.snapshotMayBeShared = [engine] { return engine->statusReadMayBeShared(); };
  sources.lastLease = [] { return FilterLease{"bench-boot", 1, std::nullopt, std::nullopt}; };
  sources.wallNow = [clocks] { return clocks->wallSeconds(); };
  sources.elapsedNow = [clocks] { return clocks->continuousSeconds(); };
  auto status = std::make_shared<StatusReply>(
      std::move(sources),
      std::make_shared<FilterHealthStore>([clocks] { return clocks->continuousNs(); }),
      RemovalStatusEmitter::makeForThisLaunch(*clocks), [](std::string_view) {});
  // As in the daemon, where the removal coordinator reads what was served.
  status->setLenientServes(std::make_shared<LenientServeLedger>());
  const auto credentials = std::make_shared<platform::LinuxPeerCredentials>();
  auto server = DaemonServer::create(
      DaemonServer::Engine{}, socketPath,
      state.range(2) != 0 ? daemonChecks(credentials) : everyone(), credentials,
      [](std::string_view) {}, DaemonServer::Options{}, status);
  if (!server->start()) {
    state.SkipWithError("the control socket did not start");
    return;
  }

  if (state.range(2) != 0) {
    if (const auto why = whyChecksRefuseThisProgram()) {
      state.SkipWithError(why->c_str());
      return;
    }
    // The checks must pass, or the figures measure refusals.
    Poller probe;
    if (poll(probe, socketPath, "{\"type\":\"get_status\"}\n") < 0 || !replyParses(probe.reply)) {
      state.SkipWithError("the daemon's checks refused this program");
      return;
    }
  }
  if (state.range(0) == 0) {
    // No socket: one reply built and written to text, and the snapshot alone.
    for (auto _ : state) {
      benchmark::DoNotOptimize(status->serve(json::Json::object(), {}).pieces);
    }
    // A poll's whole work short of the socket, warm: the snapshot's trip
    // through the engine queue, the reply and what is noted once it is
    // written.
    const json::Json request = {{"type", "get_status"}, {"host_boot_id", "bench-0"}};
    constexpr int kServes = 5000;
    const auto servesStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kServes; ++i) {
      auto served = status->serve(request, {}, true, 1000u);
      status->noteWritten(request, served.status, std::nullopt);
    }
    state.counters["serve_us"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - servesStart).count() *
        1e6 / kServes;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
      benchmark::DoNotOptimize(engine->statusSnapshot());
    }
    state.counters["snapshot_ms"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 10;
    server.reset();
    std::filesystem::remove_all(directory);
    return;
  }
  std::vector<double> latencies;
  std::size_t replyBytes = 0;
  // The process's CPU time, clients and daemon together: on a busy machine
  // the latencies also measure other programs, this does not.
  double cpuSeconds = 0;
  // The clients' own share of it, each thread's counted by itself: what is
  // left is the daemon's.
  double clientCpuSeconds = 0;
  double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    std::vector<std::vector<double>> perClient(kClients);
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    std::vector<Poller> pollers(kClients);
    std::vector<double> clientCpu(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        const double cpuStart = threadCpuSeconds();
        const std::string request =
            R"({"type":"get_status","host_boot_id":"bench-)" + std::to_string(c) + "\"}\n";
        const auto start = std::chrono::steady_clock::now();
        const double phase = kPollIntervalSeconds * c / kClients;
        Poller &poller = pollers[c];
        const int polls = paced ? kPacedPollsPerClient : kPollsPerClient;
        for (int i = 0; i < polls; ++i) {
          if (paced) {
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(phase + i * kPollIntervalSeconds)));
          }
          const double seconds = poll(poller, socketPath, request);
          // Each client's first and last reply are read in full once the
          // measuring is over: a real client parses every reply, but 50 of
          // them parsing 260 kB at once would measure the clients' CPU, not
          // the daemon.
          if (seconds >= 0 && (i == 0 || i == polls - 1)) {
            poller.kept.emplace_back(poller.reply);
          }
          if (seconds < 0) {
            ++failures;
          } else {
            perClient[c].push_back(seconds);
          }
        }
        clientCpu[c] = threadCpuSeconds() - cpuStart;
      });
    }
    for (auto &client : clients) {
      client.join();
    }
    state.PauseTiming();
    cpuSeconds += processCpuSeconds() - cpuBefore;
    for (const double seconds : clientCpu) {
      clientCpuSeconds += seconds;
    }
    for (const auto &poller : pollers) {
      for (const auto &reply : poller.kept) {
        failures += replyParses(reply) ? 0 : 1;
      }
    }
    cpuBefore = processCpuSeconds();
    state.ResumeTiming();
    if (failures > 0) {
      state.SkipWithError("a poll got no full reply, or one that does not parse");
      break;
    }
    for (const auto &times : perClient) {
      latencies.insert(latencies.end(), times.begin(), times.end());
    }
  }
  cpuSeconds += processCpuSeconds() - cpuBefore;
  replyBytes = json::compact(status->statusResponse()).size();
  server.reset();
  std::filesystem::remove_all(directory);
  if (latencies.empty()) {
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double fraction) {
    return latencies[std::min(
               latencies.size() - 1,
               static_cast<std::size_t>(fraction * static_cast<double>(latencies.size())))] *
           1000;
  };
  state.counters["polls"] = static_cast<double>(latencies.size());
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies.back() * 1000;
  state.counters["reply_kB"] = static_cast<double>(replyBytes) / 1000;
  state.counters["cpu_us_per_poll"] = cpuSeconds * 1e6 / static_cast<double>(latencies.size());
  state.counters["daemon_cpu_us_per_poll"] =
      (cpuSeconds - clientCpuSeconds) * 1e6 / static_cast<double>(latencies.size());
}

// clients 0: the reply built without a socket. paced 0: each client polls
// again as soon as its reply ended; paced 1: every 2 s, as the app does.
// checks 0: everyone passes; checks 1: the daemon's peer checks.
BENCHMARK(BM_Status)
    ->ArgNames({"clients", "paced", "checks"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({50, 0, 0})
    ->Args({50, 0, 1})
    ->Args({50, 1, 0})
    ->Args({50, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace
