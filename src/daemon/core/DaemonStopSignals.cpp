/*
 * Turns SIGTERM and SIGINT into a logged exit with status 0. `block` must run first, so that the
 * signals stay pending until the channel from `handOff` reads them; its callback then writes the
 * stop line, drains the log and ends the process.
 */
#include "daemon/core/DaemonStopSignals.h"

#include "base/log/LogLine.h"
#include "base/process/StopChannel.h"
#include "daemon/core/DaemonLog.h"

#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace qm::DaemonStopSignals {

namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

std::string signalName(int signal) {
  switch (signal) {
  case SIGTERM:
    return "SIGTERM";
  case SIGINT:
    return "SIGINT";
  default:
    return "signal " + std::to_string(signal);
  }
}

// A stop that was asked for is a clean end: the service manager, a shell or
// a test reads status 0, not a death by the signal.
[[noreturn]] void endAsAsked() { std::_Exit(0); }

} // namespace

const char *const waiterName = "stop-signals";

std::string stopLine(int signal, std::string_view version, pid_t pid) {
  return "QuillmarchDaemon " + std::string(version) + " stopping (pid " + std::to_string(pid) +
         "): asked to stop by " + signalName(signal);
}

void block() { signals::StopChannel::block(stopSignals()); }

std::shared_ptr<PolledChannel> handOff(std::string_view version) {
  const sigset_t signals = stopSignals();
  auto channel = signals::StopChannel::open(
      signals,
      [version = std::string(version)](int signal) {
        log::writeStderrLine(stopLine(signal, version, ::getpid()));
        // Must follow the stop line, which would otherwise miss the log, and precede _Exit, which
        // skips the exit handler's drain.
        DaemonLog::drainBeforeExit();
        endAsAsked();
      },
      waiterName, signals::StopChannel::Waiter::once);
  if (!channel) {
    // Left blocked with no reader, the signals would stay pending and the daemon could not be
    // stopped by them. Unblocking this one thread is enough, as a signal sent to the process goes
    // to a thread that accepts it.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }
  return channel;
}

} // namespace qm::DaemonStopSignals
