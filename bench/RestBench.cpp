// The daemon at rest: a signed-in device with a 5,000-domain policy from the
// fake backend, names answered by the fake DNS server, a thousand other
// processes on the machine. Measures the daemon's CPU, threads, RSS and
// private dirty memory over a rest period and after a series of changed
// policies, against the goals of an idle machine; then how soon the daemon
// kills a blocked app, started afresh and exec'd by a process that has run a
// while (KillLatencyProbe). Runs only inside scripts/sandbox (bench/rest-bench
// starts it there).
//
//   RestBench --daemon PATH [--rest SECONDS] [--changes N] [--domains N]
//             [--processes N] [--kill-starts N] [--kill-only]

#include "KillLatencyProbe.h"
#include "base/files/Descriptor.h"
#include "daemon/core/BlockingState.h"
#include "daemon/dns/FilterState.h"
#include "support/AppStandIn.h"
#include "support/FakeBackend.h"
#include "support/FakeDnsServer.h"
#include "support/SandboxApps.h"
#include "support/SandboxedTest.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qm::fakes::FakeBackend;
using qm::fakes::FakeDnsServer;
using qm::testing::readText;
using qm::testing::waitFor;

const fs::path stateDir = "/Library/Application Support/Quillmarch.dev";
const fs::path filterStatePath = stateDir / "filter_state.json";

constexpr long kThreadGoal = 16;
constexpr double kPrivateDirtyGoalMB = 8;

// The app the kill latency is timed with: one the policy blocks, run by an
// ordinary user.
constexpr const char *kBlockedAppId = "com.example.game";
constexpr const char *kKillUserName = "qmbench";
constexpr uid_t kKillUser = 1001;

// What the daemon may take at rest on a machine with this many other
// processes: the RSS goal holds up to 5,000 of them.
struct Goals {
  double cpuPercent = 0.2;
  std::optional<double> rssMB = 20;

  static Goals at(int processes) { return processes <= 5000 ? Goals{} : Goals{0.4, std::nullopt}; }
};
Goals goals;

struct Options {
  std::string daemon;
  double restSeconds = 120;
  int changes = 20;
  int domains = 5000;
  int processes = 1000;
  // Starts of each kind the kill latency is timed over; 0 skips it.
  int killStarts = 20;
  // Only the kill latency: no rest period and no changed policies.
  bool killOnly = false;
};

void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// user + system time of every thread of `pid`, in seconds.
double cpuSeconds(pid_t pid) {
  const auto text = readText("/proc/" + std::to_string(pid) + "/stat");
  if (!text) {
    return 0;
  }
  // Fields after the command name, which ends at the last ')'.
  std::istringstream fields(text->substr(text->rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) {
      utime = std::stoull(field);
    } else if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Name: value kB" (or plain count) line of a /proc status-like file.
long procValue(const fs::path &path, const std::string &name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

// Where the resident pages are, so a change of the total can be told apart:
// mapped files (the program and its libraries), the main heap, the other
// malloc arenas (glibc aligns each to 64 MiB), and every other anonymous
// mapping (thread stacks, blocks mapped on their own).
struct ResidentSplit {
  double fileMB = 0;
  double heapMB = 0;
  double arenasMB = 0;
  double otherAnonymousMB = 0;
};

ResidentSplit residentSplit(pid_t pid) {
  constexpr unsigned long long kArenaAlignment = 64ULL << 20;
  ResidentSplit split;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  double *bucket = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) {
      if (bucket != nullptr) {
        *bucket += static_cast<double>(std::atol(line.c_str() + 4)) / 1024.0;
      }
      continue;
    }
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash == std::string::npos || space == std::string::npos || dash > space ||
        line.find(':') < space) {
      continue; // a field line, not a mapping's header
    }
    std::istringstream header(line);
    std::string range, perms, offset, device, inode, name;
    header >> range >> perms >> offset >> device >> inode >> name;
    const unsigned long long start = std::stoull(range.substr(0, dash), nullptr, 16);
    if (name == "[heap]") {
      bucket = &split.heapMB;
    } else if (!name.empty() && name.front() == '/') {
      bucket = &split.fileMB;
    } else if (name.empty() && perms == "rw-p" && start % kArenaAlignment == 0) {
      bucket = &split.arenasMB;
    } else {
      bucket = &split.otherAnonymousMB;
    }
  }
  return split;
}

struct Sample {
  long threads = 0;
  double rssMB = 0;
  double privateDirtyMB = 0;
  // Filled only for a report: reading every mapping each second would cost more
  // than the rest it measures.
  ResidentSplit split;
};

Sample sample(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  Sample s;
  s.threads = procValue(proc / "status", "Threads");
  s.rssMB = static_cast<double>(procValue(proc / "status", "VmRSS")) / 1024.0;
  s.privateDirtyMB =
      static_cast<double>(procValue(proc / "smaps_rollup", "Private_Dirty")) / 1024.0;
  return s;
}

Sample reportSample(pid_t pid) {
  Sample s = sample(pid);
  s.split = residentSplit(pid);
  return s;
}

std::string domainName(const char *prefix, int index) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%04d.rest.example", prefix, index);
  return name;
}

std::string addressOf(int index) {
  return "198.51." + std::to_string(100 + index / 250 % 100) + "." +
         std::to_string(index % 250 + 1);
}

json frame(const std::vector<std::string> &domains) {
  json body = FakeBackend::defaultBlockingState();
  body["should_block"] = true;
  body["energy"] = 3.0;
  body["blocked_domains"] = domains;
  body["blocked_apps"] = json::array({"com.example.distraction", kBlockedAppId});
  return body;
}

bool filterStateHolds(const std::string &domain, std::size_t count) {
  const auto text = readText(filterStatePath);
  const auto state = text ? qm::FilterState::decode(*text) : std::nullopt;
  return state && state->blockedDomains.size() == count && !state->blockedIPs.empty() &&
         std::find(state->blockedDomains.begin(), state->blockedDomains.end(), domain) !=
             state->blockedDomains.end();
}

// Idle processes, so the daemon's process scans see a busy machine.
std::vector<pid_t> startIdleProcesses(int count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) {
        ::pause();
      }
    }
    if (pid > 0) {
      pids.push_back(pid);
    }
  }
  return pids;
}

void stopProcesses(const std::vector<pid_t> &pids) {
  for (const pid_t pid : pids) {
    ::kill(pid, SIGKILL);
  }
  for (const pid_t pid : pids) {
    ::waitpid(pid, nullptr, 0);
  }
}

void report(const char *phase, double cpuPercent, long maxThreads, const Sample &end) {
  const auto mark = [](bool met) { return met ? "ok" : "OVER"; };
  std::printf("%s\n", phase);
  std::printf("  cpu            %8.3f %% of a core   (goal <= %.1f %%)  %s\n", cpuPercent,
              goals.cpuPercent, mark(cpuPercent <= goals.cpuPercent));
  std::printf("  threads        %8ld (max %ld)        (goal <= %ld)     %s\n", end.threads,
              maxThreads, kThreadGoal, mark(maxThreads <= kThreadGoal));
  if (goals.rssMB) {
    std::printf("  rss            %8.1f MB              (goal <= %.0f MB)  %s\n", end.rssMB,
                *goals.rssMB, mark(end.rssMB <= *goals.rssMB));
  } else {
    std::printf("  rss            %8.1f MB              (no goal past 5,000 processes)\n",
                end.rssMB);
  }
  std::printf("  private dirty  %8.1f MB              (goal <= %.0f MB)   %s\n", end.privateDirtyMB,
              kPrivateDirtyGoalMB, mark(end.privateDirtyMB <= kPrivateDirtyGoalMB));
  std::printf("  rss by kind    files %.1f, heap %.1f, arenas %.1f, other anonymous %.1f MB\n",
              end.split.fileMB, end.split.heapMB, end.split.arenasMB, end.split.otherAnonymousMB);
  std::fflush(stdout);
}

// CPU percent of `pid` over `seconds`, sampling threads once a second.
double measure(pid_t pid, double seconds, long &maxThreads) {
  const double cpuBefore = cpuSeconds(pid);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    maxThreads = std::max(maxThreads, sample(pid).threads);
    sleepSeconds(1);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 100.0 * (cpuSeconds(pid) - cpuBefore) / wall;
}

// The blocked app, a copy of sleep with a trailer of its own, and the user who
// runs it. Empty, with the failure said, when a step failed.
std::optional<fs::path> installBlockedApp() {
  try {
    const fs::path program = qm::testing::makeApp("Game.app", kBlockedAppId, "game");
    std::ofstream(program, std::ios::binary | std::ios::app) << "rest-bench game\n";
    qm::testing::addLocalUser(kKillUserName, kKillUser);
    if (fs::is_regular_file(program) && ::access(program.c_str(), X_OK) == 0 &&
        fs::is_directory(fs::path("/home") / kKillUserName)) {
      return program;
    }
  } catch (const fs::filesystem_error &error) {
    std::fprintf(stderr, "RestBench: %s\n", error.what());
  }
  std::fprintf(stderr, "RestBench: cannot install the blocked app %s\n", kBlockedAppId);
  return std::nullopt;
}

// Start-up, over: the first looks at every process (each read whole on its
// first scans) take a while on a machine with many. Waits until a window of
// `window` seconds costs less than `settledPercent` of a core, at most
// `limit` seconds, and says what start-up cost; false if it never settled.
bool settle(pid_t daemon, double window = 10, double settledPercent = 1.0, double limit = 900) {
  const double cpuStart = cpuSeconds(daemon);
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (;;) {
    const double before = cpuSeconds(daemon);
    const double from = elapsed();
    sleepSeconds(window);
    const double percent = 100.0 * (cpuSeconds(daemon) - before) / (elapsed() - from);
    if (percent < settledPercent || elapsed() >= limit) {
      std::printf("start-up settled in %.0f s, %.1f s of cpu (last %.0f s: %.2f %% of a core)\n",
                  elapsed(), cpuSeconds(daemon) - cpuStart, window, percent);
      std::fflush(stdout);
      return percent < settledPercent;
    }
  }
}

void restPhase(pid_t daemon, double seconds) {
  long restThreads = 0;
  const double restCpu = measure(daemon, seconds, restThreads);
  char phase[96];
  std::snprintf(phase, sizeof phase, "at rest for %.0f s:", seconds);
  report(phase, restCpu, restThreads, reportSample(daemon));
}

// `changes` policies, each changing one domain, pushed one after another;
// false when one did not reach filter_state.json.
bool changesPhase(pid_t daemon, int changes, FakeBackend &backend, FakeDnsServer &dns,
                  std::vector<std::string> &domains) {
  const int count = static_cast<int>(domains.size());
  long changeThreads = 0;
  const double cpuBefore = cpuSeconds(daemon);
  const auto start = std::chrono::steady_clock::now();
  for (int change = 0; change < changes; ++change) {
    const auto slot = static_cast<std::size_t>(change % count);
    domains[slot] = domainName("c", change);
    dns.addAddress(domains[slot], FakeDnsServer::kTypeA, addressOf(count + change));
    backend.serveActiveAccount(frame(domains));
    backend.events().pushEnvelope("blocking_state_changed", frame(domains), change + 1);
    const bool followed = waitFor(30, [&] {
      changeThreads = std::max(changeThreads, sample(daemon).threads);
      return filterStateHolds(domains[slot], domains.size());
    });
    if (!followed) {
      std::fprintf(stderr, "RestBench: a changed policy did not reach filter_state.json\n");
      return false;
    }
    sleepSeconds(1);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d changed policies in %.0f s: cpu %.2f %% of a core, at most %ld threads "
              "meanwhile\n",
              changes, wall, 100.0 * (cpuSeconds(daemon) - cpuBefore) / wall, changeThreads);
  sleepSeconds(10);
  long settledThreads = 0;
  const double settledCpu = measure(daemon, 30, settledThreads);
  report("30 s after the last change:", settledCpu, settledThreads, reportSample(daemon));
  return true;
}

void reportKillLatencies(const char *series, const qm::bench::KillLatencies &latencies,
                         int starts) {
  std::printf("  %-26s median %6.2f s   max %6.2f s", series, latencies.median(), latencies.max());
  if (static_cast<int>(latencies.seconds.size()) < starts) {
    std::printf(" (of %zu killed)", latencies.seconds.size());
  }
  std::printf("   %d not killed within %.0f s", latencies.survived + latencies.failed,
              qm::bench::KillLatencyProbe::limitSeconds);
  if (latencies.failed > 0) {
    std::printf(", %d of them never ran it or ended on their own", latencies.failed);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// False when a start could not be made or ended otherwise than by a signal:
// the figures would not say what they claim.
bool killLatencyPhase(const fs::path &program, int starts) {
  using qm::bench::KillLatencyProbe;
  std::printf("kill latency of %s as %s (uid %u), exec to death, %d starts %.2f s apart:\n",
              kBlockedAppId, kKillUserName, kKillUser, starts, KillLatencyProbe::staggerSeconds);
  std::fflush(stdout);
  const KillLatencyProbe probe(program.string(), kKillUser);
  const auto fresh = probe.freshStarts(starts);
  reportKillLatencies("started afresh", fresh, starts);
  const auto settled = probe.execsInSettledProcesses(starts);
  char series[64];
  std::snprintf(series, sizeof series, "exec'd after %.0f s running",
                KillLatencyProbe::settleSeconds);
  reportKillLatencies(series, settled, starts);
  return fresh.failed == 0 && settled.failed == 0;
}

int run(const Options &options) {
  if (readText("/proc/self/mounts").value_or("").find("qm-sandbox-run /run ") ==
      std::string::npos) {
    std::fprintf(stderr, "RestBench: runs only inside scripts/sandbox (use bench/rest-bench)\n");
    return 2;
  }
  FakeDnsServer dns;
  std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\nport " << dns.port() << "\n";
  dns.setFallback(FakeDnsServer::Reply::of({}));
  std::vector<std::string> domains;
  for (int i = 0; i < options.domains; ++i) {
    domains.push_back(domainName("d", i));
    dns.addAddress(domains.back(), FakeDnsServer::kTypeA, addressOf(i));
  }

  FakeBackend backend;
  backend.serveActiveAccount(frame(domains));

  fs::create_directories(stateDir);
  qm::BlockingState state;
  state.authToken = "rest-bench-token";
  state.deviceId = "rest-bench-device";
  if (!qm::BlockingState::writeChecked(state, (stateDir / "state.json").string()) ||
      !qm::testing::installAppStandIn()) {
    std::fprintf(stderr, "RestBench: cannot seed the signed-in device\n");
    return 1;
  }
  std::optional<fs::path> blockedApp;
  if (options.killStarts > 0 && !(blockedApp = installBlockedApp())) {
    return 1;
  }
  goals = Goals::at(options.processes);
  const auto idle = startIdleProcesses(options.processes);
  // A program linked or copied moments ago sits in dirty page cache until it
  // is written back, and its mapped pages then count as the daemon's
  // Private_Dirty: written out first, they count as the clean file pages
  // they are.
  if (const qm::files::Descriptor program(::open(options.daemon.c_str(), O_RDONLY | O_CLOEXEC));
      program) {
    ::fsync(program.get());
  }

  const pid_t daemon = ::fork();
  if (daemon == 0) {
    ::setenv("QUILLMARCH_DAEMON_MODE", "dev", 1);
    ::setenv("QUILLMARCH_API_URL", backend.baseURL().c_str(), 1);
    ::execl(options.daemon.c_str(), options.daemon.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  int status = 1;
  std::printf("daemon %s, %d domains, %d other processes, %u cores, load %s\n",
              options.daemon.c_str(), options.domains, options.processes,
              std::thread::hardware_concurrency(),
              readText("/proc/loadavg").value_or("?").substr(0, 14).c_str());
  if (!waitFor(120, [&] { return filterStateHolds(domains.front(), domains.size()); }) ||
      !backend.events().waitForConnections(1, std::chrono::seconds(30))) {
    std::fprintf(stderr, "RestBench: the daemon did not publish the policy\n%s\n",
                 readText("/var/log/quillmarch-daemon.dev.log").value_or("(no log)").c_str());
  } else {
    // Start-up work done and idle threads gone before the rest is measured.
    if (!settle(daemon)) {
      std::fprintf(stderr, "RestBench: the daemon's start-up did not settle\n");
    }
    sleepSeconds(15);
    bool measured = true;
    if (!options.killOnly) {
      restPhase(daemon, options.restSeconds);
      measured = changesPhase(daemon, options.changes, backend, dns, domains);
    }
    if (measured && blockedApp) {
      measured = killLatencyPhase(*blockedApp, options.killStarts);
    }
    status = measured ? 0 : 1;
  }
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  stopProcesses(idle);
  return status;
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  bool understood = true;
  for (int i = 1; i < argc && understood; ++i) {
    const std::string flag = argv[i];
    if (flag == "--kill-only") {
      options.killOnly = true;
      continue;
    }
    if (i + 1 >= argc) {
      understood = false;
      break;
    }
    const char *value = argv[++i];
    if (flag == "--daemon") {
      options.daemon = value;
    } else if (flag == "--rest") {
      options.restSeconds = std::atof(value);
    } else if (flag == "--changes") {
      options.changes = std::atoi(value);
    } else if (flag == "--domains") {
      options.domains = std::max(1, std::atoi(value));
    } else if (flag == "--processes") {
      options.processes = std::max(0, std::atoi(value));
    } else if (flag == "--kill-starts") {
      options.killStarts = std::max(0, std::atoi(value));
    } else {
      understood = false;
    }
  }
  if (!understood || options.daemon.empty() || (options.killOnly && options.killStarts == 0)) {
    std::fprintf(stderr, "usage: RestBench --daemon PATH [--rest SECONDS] [--changes N] "
                         "[--domains N] [--processes N] [--kill-starts N] [--kill-only]\n");
    return 64;
  }
  return run(options);
}
