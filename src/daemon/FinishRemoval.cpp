#include "daemon/FinishRemoval.h"

#include "daemon/apps/AppPresenceScan.h"
#include "daemon/core/CrashReportingConfig.h"
#include "daemon/removal/RemovalHelper.h"
#include "platform/linux/IptablesRules.h"
#include "platform/linux/LinuxBundleInfo.h"
#include "platform/linux/LinuxUsers.h"
#include "platform/linux/LocalCrashReporter.h"
#include "platform/linux/PosixCommandRunner.h"
#include "platform/linux/SystemdServiceControl.h"
#include "platform/linux/UserFileRemoval.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace qm {

namespace {

// The finisher's standard streams are /dev/null: the system log (the
// journal) is where its lines last.
void durableLog(std::string_view line) {
  const std::string text(line);
  ::syslog(LOG_NOTICE, "[finish-removal] %s", text.c_str());
  log::writeStderrLine("finish-removal: " + text);
}

std::string runningProgramPath() {
  std::string buffer(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    return "?";
  }
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

} // namespace

int finishRemovalMain(DaemonMode mode) {
  ::openlog("com.corvanta.daemon", LOG_PID, LOG_DAEMON);
  // Its lines are the system's own, not the person's who ran the finisher:
  // they go to the system log only, never to the terminal.
  platform::LocalCrashReporter crashReporter([](std::string_view line) {
    const std::string text(line);
    ::syslog(LOG_NOTICE, "[finish-removal] %s", text.c_str());
  });
  CrashReportingConfig::start(crashReporter);

  platform::PosixCommandRunner commands;
  platform::SystemdServiceControl services(commands);
  platform::LinuxUsers users;
  platform::LinuxBundleInfo bundles;

  RemovalHelper::Context context;
  context.mode = mode;
  context.services = &services;
  context.commands = &commands;
  context.users = [&] { return RemovalUser::all(users); };
  context.consoleUser = [&] { return RemovalNotifier::consoleUser(users); };
  context.appPresence = [&](const RemovalMarker &marker) {
    return AppPresenceScan::scan(mode, "", RemovalUser::all(users), marker.lastKnownBundlePath,
                                 bundles);
  };
  context.now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  context.log = durableLog;
  context.report = [&](std::string_view line) {
    crashReporter.captureMessage("finish-removal: " + std::string(line));
  };
  context.removeAsUser = [&](const RemovalUser &user, const std::string &path, bool tree) {
    return platform::UserFileRemoval::removeAsUser(user.uid, path, tree, context.commandTimeout);
  };
  context.removeFilterRules = [] {
    platform::IptablesRules::remove(platform::IptablesRules::Settings{},
                                    platform::IptablesRules::runIptables);
  };
  context.monotonicNow = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  context.sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  context.executablePath = runningProgramPath;
  // Sandbox tests stop the finisher as a step begins and kill it there; the
  // coordinator's spawn and the resume unit pass a fixed environment without it.
  if (const char *stopAt = std::getenv("QM_FINISHER_STOP_AT")) {
    context.stepReached = [step = std::string(stopAt)](std::string_view reached) {
      if (reached == step) {
        ::raise(SIGSTOP);
      }
    };
  }
  context.requiredExecutable = RemovalManifest{mode}.programPath();

  const int status = RemovalHelper::run(context);
  ::closelog();
  return status;
}

} // namespace qm
