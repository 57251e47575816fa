// CPU time of one blacklist kill scan over 1,000 processes, none of them
// listed (the steady state of the 2 s tick): over an in-memory process table,
// and over the real /proc with 1,000 sleeping children. The goal is a flat
// cost per process: at most 2 ms of CPU per scan at 5,000 processes and
// 6 ms at 20,000, so the tick costs at most 0.1 % of a core at 5,000. The
// fingerprint cases list an installed app whose program has the size of 10
// running programs of a user's: with the cache warm (the steady state) and
// cold (every program of that size hashed again in each scan). The
// flooded-entries cases run each scan with its share of reading the desktop
// entries while a user's entries exec 2,000 launcher scripts (63 MB): once
// they were read through (warm), and as a daemon's first scan (cold). The
// tick case adds auto-track's running apps with a metered app after each
// warm fingerprint scan, as a tick with both lists runs them.
//
// The cold /proc case reads every process afresh, as a daemon's first scan
// does: its program, its maps and each file it maps executable.
//
// The decoy cases add one user's process that maps 3,000 files of the listed
// program's size executable (holes all through, the program's first and last
// pages around a hole, or around other bytes): while they are being judged,
// each scan samples its bounded share of them; once judged, a scan reads
// none.
//
// The large-environment case runs 150 sleeping Python interpreters, each
// started with an environment of 6 MiB (46 variables of 130,000 bytes, about
// the most the kernel lets a process start with) beside the other
// processes: warm (lost_opens:0), and with opens of listed files lost before
// every scan (lost_opens:1), which has every interpreter read afresh.
//
// The warm /proc cases run with the kernel's exec events, as the daemon does
// (exec_watch:1: a settled process is looked at again only in a slow sweep)
// and without (exec_watch:0: in quick turns, as where the kernel refuses).
//
// Every warm case runs a few scans before it is timed, so that no first,
// cold scan is counted into it. QM_BENCH_PROCESSES sets how many processes
// the table holds (1,000 when unset), to see how the cost grows.
//
// The /proc case runs only as pid 1 of a private PID namespace, where the
// table holds nothing but this program and its children:
//   scripts/sandbox build/.../bench/KillScanBench
//   QM_BENCH_PROCESSES=5000 scripts/sandbox build/.../bench/KillScanBench
#include "base/files/Descriptor.h"
#include "daemon/apps/AppKillEnforcer.h"
#include "platform/fakes/FakeBundleInfo.h"
#include "platform/fakes/FakeFileOpenWatch.h"
#include "platform/fakes/FakeProcessTable.h"
#include "platform/linux/FanotifyExecWatch.h"
#include "platform/linux/LinuxBundleInfo.h"
#include "platform/linux/LinuxClocks.h"
#include "platform/linux/LinuxProcessTable.h"
#include "support/LauncherFlood.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// How many processes the table holds: QM_BENCH_PROCESSES, else 1,000.
int processCount() {
  static const int count = [] {
    const char *given = std::getenv("QM_BENCH_PROCESSES");
    const int parsed = given ? std::atoi(given) : 0;
    return parsed > 0 ? parsed : 1000;
  }();
  return count;
}

// Scans run before a warm case is timed: past a new process's first scans,
// when its maps are read whole, and past the first fresh listing.
constexpr int warmUpScans =
    static_cast<int>(qm::AppKillEnforcer::ProcessSightingCache::newProcessScans +
                     qm::AppKillEnforcer::ProcessSightingCache::listingRefreshScans);

void warmUp(const qm::KillMode &mode, const qm::AppKillEnforcer::Env &env) {
  for (int scan = 0; scan < warmUpScans; ++scan) {
    benchmark::DoNotOptimize(qm::AppKillEnforcer::enumerate(mode, env));
  }
}

// Listed identifiers that no process carries.
qm::KillMode blacklist() {
  std::vector<std::string> apps;
  for (int i = 0; i < 20; ++i) {
    apps.push_back("com.example.blocked" + std::to_string(i));
    apps.push_back("blocked-tool-" + std::to_string(i));
  }
  return qm::KillMode::blacklist(std::move(apps));
}

qm::AppKillEnforcer::Env quietEnv(std::shared_ptr<const qm::platform::ProcessTable> processes,
                                  std::shared_ptr<const qm::platform::BundleInfo> bundles) {
  qm::AppKillEnforcer::Env env;
  env.processes = std::move(processes);
  env.bundles = std::move(bundles);
  env.cache = std::make_shared<qm::AppKillEnforcer::BundleIdentityCache>();
  env.desktopIds = std::make_shared<qm::AppKillEnforcer::DesktopIdCache>();
  env.sightings = std::make_shared<qm::AppKillEnforcer::ProcessSightingCache>();
  env.birthDropLog = std::make_shared<qm::AppKillEnforcer::BirthDropLog>();
  env.clocks = qm::platform::LinuxClocks::shared();
  env.log = [](std::string_view) {};
  return env;
}

// Times one scan an iteration. `untimedBeforeEach`, when given, runs with
// the timer paused before every scan: a cold case's fresh cache. No process
// carries a listed identifier, so a match ends the run with an error.
void timeScans(benchmark::State &state, const qm::KillMode &mode,
               const qm::AppKillEnforcer::Env &env,
               const std::function<void()> &untimedBeforeEach = {}) {
  for (auto _ : state) {
    if (untimedBeforeEach) {
      state.PauseTiming();
      untimedBeforeEach();
      state.ResumeTiming();
    }
    auto candidates = qm::AppKillEnforcer::enumerate(mode, env);
    if (!candidates.empty()) {
      state.SkipWithError("a process matched the benchmark's list");
      return;
    }
    benchmark::DoNotOptimize(candidates);
  }
}

void runScans(benchmark::State &state, const qm::AppKillEnforcer::Env &env) {
  const qm::KillMode mode = blacklist();
  warmUp(mode, env);
  timeScans(state, mode, env);
  state.counters["processes"] = static_cast<double>(env.processes->pids().size());
}

// A desktop-like mix: a quarter of the processes inside 50 app folders (some
// nested), the rest plain executables, some with a desktop app id.
void BM_BlacklistScanFakeTable(benchmark::State &state) {
  auto processes = std::make_shared<qm::platform::FakeProcessTable>();
  auto bundles = std::make_shared<qm::platform::FakeBundleInfo>();
  for (int app = 0; app < 50; ++app) {
    const std::string folder = "/Applications/App" + std::to_string(app) + ".app";
    bundles->addApp(folder, "com.example.app" + std::to_string(app));
    bundles->addApp(folder + "/Contents/Helper.app",
                    "com.example.app" + std::to_string(app) + ".helper");
  }
  for (int pid = 2; pid < processCount() + 2; ++pid) {
    std::string exe;
    if (pid % 4 == 0) {
      const std::string folder = "/Applications/App" + std::to_string(pid % 50) + ".app";
      exe = pid % 8 == 0 ? folder + "/Contents/Helper.app/Contents/MacOS/helper"
                         : folder + "/Contents/MacOS/app";
    } else {
      exe = "/usr/bin/tool" + std::to_string(pid % 200);
    }
    processes->add(pid, exe, 1'000'000 + static_cast<std::uint64_t>(pid));
    if (pid % 10 == 0) {
      bundles->setDesktopAppId(pid, "org.example.Desktop" + std::to_string(pid % 30));
    }
  }
  runScans(state, quietEnv(processes, bundles));
}
BENCHMARK(BM_BlacklistScanFakeTable)->Unit(benchmark::kMicrosecond);

// App folders as on disk, but no desktop ids: the scan's floor, one read of
// /proc/<pid>/exe per process.
class WithoutDesktopIds final : public qm::platform::BundleInfo {
public:
  bool isDirectory(const std::string &path) const override { return disk_.isDirectory(path); }
  std::optional<qm::platform::PlistStamp> regularFileStamp(const std::string &path) const override {
    return disk_.regularFileStamp(path);
  }
  qm::platform::PlistRead readBundleIdentifier(const std::string &path) const override {
    return disk_.readBundleIdentifier(path);
  }
  std::optional<qm::platform::BundleKeys> bundleKeysIn(std::string_view bytes) const override {
    return disk_.bundleKeysIn(bytes);
  }
  std::optional<std::string> desktopAppId(std::int32_t) const override { return std::nullopt; }

private:
  qm::platform::LinuxBundleInfo disk_;
};

// An app folder in the sandbox's /Applications listed by the benchmark, and
// 10 programs of its program's size but other content, each run by one child.
std::vector<std::string> sameSizePrograms() {
  namespace fs = std::filesystem;
  const fs::path app = "/Applications/QmBench.app/Contents";
  fs::create_directories(app / "MacOS");
  std::ofstream(app / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      << "<key>CFBundleIdentifier</key><string>com.example.blocked0</string></dict></plist>\n";
  const auto write = [](const fs::path &path, char trailer) {
    std::ofstream out(path, std::ios::binary);
    out << std::ifstream("/bin/sleep", std::ios::binary).rdbuf() << "qm-bench-" << trailer;
    out.close();
    fs::permissions(path, fs::perms(0755));
  };
  write(app / "MacOS/bench-app", 'A');
  fs::create_directories("/run/qm-bench");
  std::vector<std::string> programs;
  for (int i = 0; i < 10; ++i) {
    const fs::path program = "/run/qm-bench/same-size-" + std::to_string(i);
    write(program, static_cast<char>('a' + i));
    // A user's own files: only those are compared by content.
    if (::chown(program.c_str(), 1001, 1001) != 0) {
      return {};
    }
    programs.push_back(program.string());
  }
  return programs;
}

// A user's flood of launcher scripts, as an attack on the scan would lay it:
// two entries whose launchers each exec 1,000 scripts of 900 lines (63 MB).
std::string floodedEntries() {
  namespace fs = std::filesystem;
  const fs::path share = "/run/qm-bench-share";
  fs::create_directories(share / "applications");
  for (int entry = 0; entry < 2; ++entry) {
    const fs::path folder = share / ("flood" + std::to_string(entry));
    fs::create_directories(folder);
    for (const auto &[path, text] : qm::testing::launcherFlood(folder)) {
      std::ofstream(path) << text;
    }
    std::ofstream(share / "applications" /
                  ("com.example.flood" + std::to_string(entry) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Flood\nExec=" << (folder / "launch").string()
        << "\n";
  }
  return share.string();
}

enum class Fingerprints {
  none,
  warm,
  cold,
  floodWarm,
  floodCold,
  sightingsCold,
  tickWarm,
  decoysJudging,
  decoysWarm
};

// A user's process (uid 1001) that maps 3,000 files of the listed program's
// size executable: its pid, once all are mapped; -1 when that failed.
pid_t mapDecoys() {
  namespace fs = std::filesystem;
  const fs::path program = "/Applications/QmBench.app/Contents/MacOS/bench-app";
  std::string bytes;
  {
    std::ifstream in(program, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const fs::path folder = "/run/qm-bench-decoys";
  fs::create_directories(folder);
  if (bytes.size() < 3 * 4096 || ::chown(folder.c_str(), 1001, 1001) != 0) {
    return -1;
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    return -1;
  }
  qm::files::Descriptor readyRead(ready[0]);
  qm::files::Descriptor readyWrite(ready[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(1001, 1001, 1001) != 0 || ::setresuid(1001, 1001, 1001) != 0) {
      ::_exit(70);
    }
    const std::size_t page = 4096;
    for (int i = 0; i < 3000; ++i) {
      const std::string path = (folder / ("d" + std::to_string(i))).string();
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
        ::_exit(71);
      }
      if (i % 3 == 1) {
        (void)!::pwrite(fd, bytes.data(), page, 0);
        (void)!::pwrite(fd, bytes.data() + bytes.size() - page, page,
                        static_cast<off_t>(bytes.size() - page));
      } else if (i % 3 == 2) {
        // Every page but the first and last its own: a copy changed in a
        // few bytes is the program, and would be killed.
        std::string changed = bytes;
        for (std::size_t at = page; at < changed.size() - page; ++at) {
          changed[at] = static_cast<char>(changed[at] ^ 1);
        }
        (void)!::pwrite(fd, changed.data(), changed.size(), 0);
      }
      if (::mmap(nullptr, bytes.size(), PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
        ::_exit(72);
      }
      ::close(fd); // mapped, the file needs no descriptor
    }
    readyRead.reset();
    (void)!::write(readyWrite.get(), "r", 1);
    ::pause();
    ::_exit(0);
  }
  readyWrite.reset();
  char byte = 0;
  const bool mapped = child > 0 && ::read(readyRead.get(), &byte, 1) == 1;
  readyRead.reset();
  if (!mapped && child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

// How many files besides their programs the processes map executable: what
// a scan that reads every process afresh reads through map_files.
double mappedFilesOf(const qm::platform::ProcessTable &processes) {
  std::size_t mapped = 0;
  for (const std::int32_t pid : processes.pids()) {
    if (const auto program = processes.runningProgram(pid)) {
      mapped += program->mapped.size();
    }
  }
  return static_cast<double>(mapped);
}

// `count` children, child i running what `exec(i)` execs; returned once every
// one has become its program (each holds the write end of one close-on-exec
// pipe until then), none when the pipe could not be made.
std::optional<std::vector<pid_t>> execedChildren(int count, const std::function<void(int)> &exec) {
  int execDone[2];
  if (::pipe2(execDone, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  qm::files::Descriptor execDoneRead(execDone[0]);
  qm::files::Descriptor execDoneWrite(execDone[1]);
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      exec(i);
      ::_exit(127);
    }
    if (child > 0) {
      children.push_back(child);
    }
  }
  execDoneWrite.reset();
  char byte;
  while (::read(execDoneRead.get(), &byte, 1) > 0) {
  }
  return children;
}

void killAll(const std::vector<pid_t> &children) {
  for (const pid_t child : children) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

// With `execWatch`, the scans learn from the kernel which processes ran
// another program, as the daemon does; without, they look at every process
// in quick turns, as where the kernel refuses.
void scanProc(benchmark::State &state, std::shared_ptr<const qm::platform::BundleInfo> bundles,
              Fingerprints fingerprints = Fingerprints::none, bool execWatch = true) {
  if (::getpid() != 1) {
    state.SkipWithError("run inside scripts/sandbox: the /proc case needs a private PID namespace");
    return;
  }
  const bool sameSize = fingerprints == Fingerprints::warm || fingerprints == Fingerprints::cold ||
                        fingerprints == Fingerprints::tickWarm ||
                        fingerprints == Fingerprints::decoysJudging ||
                        fingerprints == Fingerprints::decoysWarm;
  const auto programs = sameSize ? sameSizePrograms() : std::vector<std::string>{};
  auto started = execedChildren(processCount(), [&programs](int i) {
    const std::string program = static_cast<std::size_t>(i) < programs.size()
                                    ? programs[static_cast<std::size_t>(i)]
                                    : std::string("/bin/sleep");
    ::execl(program.c_str(), program.c_str(), "1000", static_cast<char *>(nullptr));
  });
  if (!started) {
    state.SkipWithError("pipe2 failed");
    return;
  }
  std::vector<pid_t> &children = *started;
  auto env = quietEnv(std::make_shared<qm::platform::LinuxProcessTable>(), bundles);
  if (execWatch) {
    env.execs = std::make_shared<qm::platform::FanotifyExecWatch>(nullptr);
  }
  const std::function<void()> noPreparation;
  const std::function<void()> freshFingerprints = [&] {
    env.fingerprints = std::make_shared<qm::AppKillEnforcer::ExecutableFingerprints>();
  };
  if (fingerprints == Fingerprints::none) {
    runScans(state, env);
    state.counters["mapped_files"] = mappedFilesOf(*env.processes);
  } else if (fingerprints == Fingerprints::sightingsCold) {
    // A daemon's first scan: every process's program, maps and mapped files
    // read afresh.
    timeScans(state, blacklist(), env, [&] {
      env.sightings = std::make_shared<qm::AppKillEnforcer::ProcessSightingCache>();
    });
    state.counters["mapped_files_read_per_scan"] = mappedFilesOf(*env.processes);
  } else if (fingerprints == Fingerprints::floodWarm || fingerprints == Fingerprints::floodCold) {
    // Each scan as the engine runs it: the decisions, then a share of
    // reading the desktop entries. Warm: the entries were read through
    // before; cold: a daemon's first scan, nothing read yet.
    const std::string share = floodedEntries();
    const auto fresh = [&] {
      env.bundles =
          std::make_shared<qm::platform::LinuxBundleInfo>(std::vector<std::string>{share});
    };
    fresh();
    for (int i = 0; i < 200; ++i) {
      qm::AppKillEnforcer::refreshIdentitySources(env);
    }
    const qm::KillMode mode = blacklist();
    // Warm: past the processes' first looks too, or a short run times the
    // cold first scan.
    if (fingerprints == Fingerprints::floodWarm) {
      for (int scan = 0; scan < warmUpScans; ++scan) {
        benchmark::DoNotOptimize(qm::AppKillEnforcer::enumerate(mode, env));
        qm::AppKillEnforcer::refreshIdentitySources(env);
      }
    }
    for (auto _ : state) {
      if (fingerprints == Fingerprints::floodCold) {
        state.PauseTiming();
        fresh();
        state.ResumeTiming();
      }
      auto candidates = qm::AppKillEnforcer::enumerate(mode, env);
      qm::AppKillEnforcer::refreshIdentitySources(env);
      if (!candidates.empty()) {
        state.SkipWithError("a process matched the benchmark's list");
        break;
      }
    }
  } else if (fingerprints == Fingerprints::tickWarm) {
    // A tick with a metered app: the blacklist scan, then auto-track's
    // running apps, each list compared by content, over one set of caches.
    env.fingerprints = std::make_shared<qm::AppKillEnforcer::ExecutableFingerprints>();
    const qm::KillMode mode = blacklist();
    const std::set<std::string> metered = {"com.example.blocked0", "com.example.metered"};
    for (int scan = 0; scan < warmUpScans; ++scan) {
      benchmark::DoNotOptimize(qm::AppKillEnforcer::enumerate(mode, env));
      benchmark::DoNotOptimize(qm::AppKillEnforcer::runningAppChains(metered, env));
    }
    const int hashedBefore = env.fingerprints->hashedFiles();
    for (auto _ : state) {
      auto candidates = qm::AppKillEnforcer::enumerate(mode, env);
      auto running = qm::AppKillEnforcer::runningAppChains(metered, env);
      if (!candidates.empty() || running.witnesses.contains("com.example.blocked0")) {
        state.SkipWithError("a process matched the benchmark's list");
        break;
      }
    }
    state.counters["hashed_per_tick"] =
        static_cast<double>(env.fingerprints->hashedFiles() - hashedBefore) /
        static_cast<double>(state.iterations());
  } else if (fingerprints == Fingerprints::decoysJudging ||
             fingerprints == Fingerprints::decoysWarm) {
    const pid_t mapper = mapDecoys();
    if (mapper < 0) {
      state.SkipWithError("the decoys could not be mapped");
    } else {
      children.push_back(mapper);
    }
    env.fingerprints = std::make_shared<qm::AppKillEnforcer::ExecutableFingerprints>();
    const qm::KillMode mode = blacklist();
    if (fingerprints == Fingerprints::decoysWarm) {
      // Until every decoy is judged: a scan that reads nothing.
      for (int scan = 0, before = -1; scan < 200; ++scan) {
        const int read = env.fingerprints->sampledFiles() + env.fingerprints->hashedFiles();
        if (read == before && scan > warmUpScans) {
          break;
        }
        before = read;
        benchmark::DoNotOptimize(qm::AppKillEnforcer::enumerate(mode, env));
      }
    } else {
      warmUp(mode, env);
    }
    const int readBefore = env.fingerprints->sampledFiles() + env.fingerprints->hashedFiles();
    timeScans(state, mode, env,
              fingerprints == Fingerprints::decoysJudging ? freshFingerprints : noPreparation);
    const int read = env.fingerprints->sampledFiles() + env.fingerprints->hashedFiles();
    state.counters["files_read_per_scan"] =
        fingerprints == Fingerprints::decoysJudging
            ? static_cast<double>(read)
            : static_cast<double>(read - readBefore) / static_cast<double>(state.iterations());
  } else {
    env.fingerprints = std::make_shared<qm::AppKillEnforcer::ExecutableFingerprints>();
    const qm::KillMode mode = blacklist();
    if (fingerprints == Fingerprints::warm) {
      warmUp(mode, env);
    }
    const int hashedBefore = env.fingerprints->hashedFiles();
    timeScans(state, mode, env,
              fingerprints == Fingerprints::cold ? freshFingerprints : noPreparation);
    state.counters["hashed_per_scan"] =
        fingerprints == Fingerprints::cold
            ? static_cast<double>(env.fingerprints->hashedFiles())
            : static_cast<double>(env.fingerprints->hashedFiles() - hashedBefore) /
                  static_cast<double>(state.iterations());
  }
  killAll(children);
}

// A scan is timed in microseconds of the whole process's CPU.
void inProcessCpu(benchmark::internal::Benchmark *bench) {
  bench->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
}

// The same scan with the exec watch off (0) and on (1).
void withAndWithoutExecWatch(benchmark::internal::Benchmark *bench) {
  bench->ArgName("exec_watch")->Arg(0)->Arg(1);
  inProcessCpu(bench);
}

void BM_BlacklistScanProc(benchmark::State &state) {
  scanProc(state, std::make_shared<qm::platform::LinuxBundleInfo>(), Fingerprints::none,
           state.range(0) != 0);
}
BENCHMARK(BM_BlacklistScanProc)->Apply(withAndWithoutExecWatch);

void BM_BlacklistScanProcCold(benchmark::State &state) {
  scanProc(state, std::make_shared<qm::platform::LinuxBundleInfo>(), Fingerprints::sightingsCold);
}
BENCHMARK(BM_BlacklistScanProcCold)->Apply(inProcessCpu);

void BM_BlacklistScanProcWithoutDesktopIds(benchmark::State &state) {
  scanProc(state, std::make_shared<WithoutDesktopIds>(), Fingerprints::none, state.range(0) != 0);
}
BENCHMARK(BM_BlacklistScanProcWithoutDesktopIds)->Apply(withAndWithoutExecWatch);

void BM_BlacklistScanProcFingerprintsWarm(benchmark::State &state) {
  scanProc(state, std::make_shared<qm::platform::LinuxBundleInfo>(), Fingerprints::warm,
           state.range(0) != 0);
}
BENCHMARK(BM_BlacklistScanProcFingerprintsWarm)->Apply(withAndWithoutExecWatch);

void BM_TickScansProcFingerprintsWarm(benchmark::State &state) {
  scanProc(state, std::make_shared<qm::platform::LinuxBundleInfo>(), Fingerprints::tickWarm,
           state.range(0) != 0);
}
BENCHMARK(BM_TickScansProcFingerprintsWarm)->Apply(withAndWithoutExecWatch);

void BM_BlacklistScanProcFloodedEntriesWarm(benchmark::State &state) {
  scanProc(state, nullptr, Fingerprints::floodWarm);
}
BENCHMARK(BM_BlacklistScanProcFloodedEntriesWarm)->Apply(inProcessCpu);

void BM_BlacklistScanProcFloodedEntriesCold(benchmark::State &state) {
  scanProc(state, nullptr, Fingerprints::floodCold);
}
BENCHMARK(BM_BlacklistScanProcFloodedEntriesCold)->Apply(inProcessCpu);

void BM_BlacklistScanProcFingerprintsCold(benchmark::State &state) {
  scanProc(state, std::make_shared<qm::platform::LinuxBundleInfo>(), Fingerprints::cold);
}
BENCHMARK(BM_BlacklistScanProcFingerprintsCold)->Apply(inProcessCpu);

void BM_BlacklistScanProcDecoysJudging(benchmark::State &state) {
  scanProc(state, std::make_shared<qm::platform::LinuxBundleInfo>(), Fingerprints::decoysJudging);
}
BENCHMARK(BM_BlacklistScanProcDecoysJudging)->Apply(inProcessCpu);

void BM_BlacklistScanProcLargeEnvironments(benchmark::State &state) {
  if (::getpid() != 1) {
    state.SkipWithError("run inside scripts/sandbox: the /proc case needs a private PID namespace");
    return;
  }
  std::vector<std::string> variables;
  const std::string value(130'000, 'x');
  for (int i = 0; i < 46; ++i) {
    variables.push_back("QM_BENCH_BIG" + std::to_string(i) + "=" + value);
  }
  std::vector<char *> environment;
  for (auto &variable : variables) {
    environment.push_back(variable.data());
  }
  environment.push_back(nullptr);
  const auto children = execedChildren(processCount() + 150, [&environment](int i) {
    if (i < 150) {
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      ::setrlimit(RLIMIT_STACK, &unlimited);
      const char *argv[] = {"/usr/bin/python3", "-c", "import time; time.sleep(1000)", nullptr};
      ::execve(argv[0], const_cast<char **>(argv), environment.data());
    } else {
      ::execl("/bin/sleep", "/bin/sleep", "1000", static_cast<char *>(nullptr));
    }
  });
  if (!children) {
    state.SkipWithError("pipe2 failed");
    return;
  }
  auto env = quietEnv(std::make_shared<qm::platform::LinuxProcessTable>(),
                      std::make_shared<qm::platform::LinuxBundleInfo>());
  env.execs = std::make_shared<qm::platform::FanotifyExecWatch>(nullptr);
  env.fingerprints = std::make_shared<qm::AppKillEnforcer::ExecutableFingerprints>();
  env.openers = std::make_shared<qm::AppKillEnforcer::ListedFileOpeners>();
  const auto opens = std::make_shared<qm::platform::FakeFileOpenWatch>();
  env.opens = opens;
  const qm::KillMode mode = blacklist();
  warmUp(mode, env);
  const bool lost = state.range(0) != 0;
  const std::function<void()> loseOpens = [&] { opens->reportLost(); };
  timeScans(state, mode, env, lost ? loseOpens : std::function<void()>{});
  state.counters["processes"] = static_cast<double>(env.processes->pids().size());
  killAll(*children);
}
BENCHMARK(BM_BlacklistScanProcLargeEnvironments)
    ->ArgName("lost_opens")
    ->Arg(0)
    ->Arg(1)
    ->Apply(inProcessCpu);

void BM_BlacklistScanProcDecoysWarm(benchmark::State &state) {
  scanProc(state, std::make_shared<qm::platform::LinuxBundleInfo>(), Fingerprints::decoysWarm);
}
BENCHMARK(BM_BlacklistScanProcDecoysWarm)->Apply(inProcessCpu);

} // namespace
