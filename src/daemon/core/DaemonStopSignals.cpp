#include "daemon/core/DaemonStopSignals.h"

#include "base/dispatch/ThreadName.h"
#include "base/dispatch/ThreadStart.h"
#include "base/files/Descriptor.h"
#include "base/log/LogLine.h"
#include "base/net/PollUntil.h"
#include "base/net/WakeEvent.h"
#include "base/process/SignalDescriptor.h"
#include "daemon/core/DaemonLog.h"

#include <cstdlib>
#include <pthread.h>
#include <thread>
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

// The stop signals as a descriptor: read by the start-up thread until the
// loop's first watch, by the loop from then on, never by both.
class StopChannel final : public PolledChannel {
public:
  StopChannel(files::Descriptor signals, net::WakeEvent takenOver, std::string version)
      : signals_(std::move(signals)), takenOver_(std::move(takenOver)),
        version_(std::move(version)) {}
  ~StopChannel() override { endWaiter(); }
  StopChannel(const StopChannel &) = delete;
  StopChannel &operator=(const StopChannel &) = delete;

  void watch(std::vector<pollfd> &fds) override {
    endWaiter();
    fds.push_back({signals_.get(), POLLIN, 0});
  }
  void ready(std::span<const pollfd> fds) override {
    if (fds.size() == 1 && (fds[0].revents & POLLIN) != 0) {
      takeOne();
    }
  }

  void setWaiter(std::thread waiter) { waiter_ = std::move(waiter); }

  // The start-up thread: until the loop takes the signals over.
  void waitUntilTakenOver() {
    for (;;) {
      pollfd fds[] = {{signals_.get(), POLLIN, 0}, {takenOver_.fd(), POLLIN, 0}};
      if (net::pollAll(fds, -1) <= 0) {
        continue;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        takeOne();
      }
      if (fds[1].revents != 0) {
        return;
      }
    }
  }

private:
  void endWaiter() {
    if (waiter_.joinable()) {
      takenOver_.signal();
      waiter_.join();
    }
  }

  // Ends the process, with status 0, when a stop signal was waiting.
  void takeOne() {
    const auto taken = signals::takeOne(signals_);
    if (!taken) {
      return;
    }
    const int signal = *taken;
    log::writeStderrLine(stopLine(signal, version_, ::getpid()));
    DaemonLog::drainBeforeExit();
    endAsAsked();
  }

  files::Descriptor signals_;
  net::WakeEvent takenOver_;
  std::string version_;
  std::thread waiter_;
};

} // namespace

const char *const waiterName = "stop-signals";

std::string stopLine(int signal, std::string_view version, pid_t pid) {
  return "QuillmarchDaemon " + std::string(version) + " stopping (pid " + std::to_string(pid) +
         "): asked to stop by " + signalName(signal);
}

void block() {
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

std::shared_ptr<PolledChannel> handOff(std::string_view version) {
  const sigset_t signals = stopSignals();
  files::Descriptor descriptor = signals::openDescriptor(signals);
  auto takenOver = net::WakeEvent::make();
  if (descriptor && takenOver) {
    auto channel = std::make_shared<StopChannel>(std::move(descriptor), std::move(*takenOver),
                                                 std::string(version));
    if (auto waiter = dispatch::threads::start([raw = channel.get()] {
          dispatch::detail::nameCurrentThread(waiterName);
          raw->waitUntilTakenOver();
        })) {
      channel->setWaiter(std::move(*waiter));
      return channel;
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  return nullptr;
}

} // namespace qm::DaemonStopSignals
