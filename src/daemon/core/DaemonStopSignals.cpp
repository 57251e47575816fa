#include "daemon/core/DaemonStopSignals.h"

#include "base/dispatch/ThreadStart.h"
#include "base/log/LogLine.h"
#include "daemon/core/DaemonLog.h"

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

[[noreturn]] void endBy(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::raise(signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // Unreachable unless the signal was caught elsewhere.
  std::_Exit(128 + signal);
}

} // namespace

std::string stopLine(int signal, std::string_view version, pid_t pid) {
  return "QuillmarchDaemon " + std::string(version) + " stopping (pid " + std::to_string(pid) +
         "): asked to stop by " + signalName(signal);
}

void block() {
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void handOff(std::string_view version) {
  auto waiter = dispatch::threads::start([version = std::string(version)] {
    const sigset_t signals = stopSignals();
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    log::writeStderrLine(stopLine(received, version, ::getpid()));
    DaemonLog::drainBeforeExit();
    endBy(received);
  });
  if (!waiter) {
    const sigset_t signals = stopSignals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return;
  }
  waiter->detach();
}

} // namespace qm::DaemonStopSignals
