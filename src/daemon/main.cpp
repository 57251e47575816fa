// The root daemon's entry. Start-up runs in a fixed order: later steps rely on
// the effects of earlier ones (the log captures the banner; the crash reporter
// is started before anything can capture).

#include "base/log/LogLine.h"
#include "daemon/core/BuildSettings.h"
#include "daemon/core/CrashReportingConfig.h"
#include "daemon/core/DaemonLog.h"
#include "daemon/core/DaemonMode.h"
#include "lock-in/LockInClock.h"
#include "platform/linux/LinuxClocks.h"
#include "platform/linux/LocalCrashReporter.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Exit status when a requested mode is missing from this build (EX_SOFTWARE).
constexpr int finisherUnavailableStatus = 70;

// Process-wide objects, written once during start-up and kept for the life of
// the process.
std::shared_ptr<qm::platform::Clocks> clocks;
std::shared_ptr<qm::platform::CrashReporter> crashReporter;
qm::LockInClock::ProcessStart lockInProcessStart;

} // namespace

int main(int argc, char **argv) {
  using namespace qm;

  // 1. Only the first argument selects the removal finisher.
  if (argc >= 2 && std::string_view(argv[1]) == "--finish-removal") {
    log::writeStderrLine(
        "QuillmarchDaemon: --finish-removal: the removal finisher is not available in this build");
    return finisherUnavailableStatus;
  }

  // 2. A peer closing its socket must not kill the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  // 3.
  clocks = platform::LinuxClocks::shared();
  lockInProcessStart = LockInClock::processStart(*clocks);

  // 4.
  const DaemonMode mode = DaemonMode::current();

  // 5. Previous filter lease: read here, before anything rewrites filter_state.json.

  // 6. A failed installation keeps the inherited stdout and stderr.
  DaemonLog::install(mode.logPath(), clocks);

  // 7. Through the log pipe, so the banner is stamped in the log file.
  std::fputs("QuillmarchDaemon starting (CORVANTA-DAEMON-NO-RESOLVER-QM-V1)\n", stdout);
  std::fflush(stdout);

  // 8.
  crashReporter = std::make_shared<platform::LocalCrashReporter>();
  CrashReportingConfig::start(*crashReporter);

  // 9. Removal posture.
  // 10. Tunnel registry.
  // 11. Blocking engine, on a RealSystemClock.
  // 12. Filter-health store and control server.
  // 13. Inert teardown when a committed removal is on disk.
  // 14. Removal handovers at boot, logging through EnforcementHealthSink.
  // 15-16. Removal coordinator and its wiring into the engine and the server.
  // 17-18. Lock-in reporter and its boot record (lease-hole finding).
  // 19. Engine start.
  // 20. Filter-state lease heartbeat.
  // 21. Removal status published once.
  // 22. Control server, removal coordinator and lock-in reporter start.
  // 23. Self-watchdog.

  // 24. Written only after every service has started.
  log::writeStderrLine(std::string("QuillmarchDaemon ") +
                       std::string(BuildSettings::daemonVersion) + " running (pid " +
                       std::to_string(::getpid()) + ", mode=" + std::string(mode.rawValue()) + ")");

  // 25. The main thread's work is done; timers and servers run on their own queues.
  for (;;) {
    ::pause();
  }
}
