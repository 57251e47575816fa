#include "daemon/core/DaemonLog.h"

#include "base/dispatch/Semaphore.h"
#include "base/files/Descriptor.h"
#include "daemon/core/LogPump.h"
#include "daemon/core/StandardDescriptors.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <utility>

namespace qm::DaemonLog {

namespace {

// Process-wide and never freed: the pump thread and the exit handler may still
// use them while static objects are destroyed.
LogPump *installedPump = nullptr;
int pumpReadFD = -1;
dispatch::Semaphore *drained = nullptr;

void *runPump(void *) {
  installedPump->pump(pumpReadFD);
  drained->signal();
  return nullptr;
}

void drainAtExit() {
  // Bytes still in stdio buffers belong in the log too.
  std::fflush(stdout);
  std::fflush(stderr);
  // fd 1 and fd 2 are the pipe's only writers: moving them off it ends the
  // pump's input. Other threads still run, so the numbers stay taken.
  StandardDescriptors::nullOverOutputs();
  drained->waitFor(exitDrainSeconds);
}

bool startPumpThread() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    return false;
  }
  pthread_attr_setstacksize(&attributes, std::max<std::size_t>(pumpStackSize, PTHREAD_STACK_MIN));
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, runPump, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  if (started) {
    pthread_setname_np(thread, pumpThreadShortName);
  }
  return started;
}

} // namespace

void drainBeforeExit() {
  if (drained != nullptr) {
    drainAtExit();
  }
}

bool install(const std::string &path, const std::string &lostLinesPath,
             std::shared_ptr<const platform::Clocks> clocks,
             std::shared_ptr<platform::LogFiles> files, const platform::Users &users) {
  // Redirecting a closed fd 1 or 2 would otherwise take the number of the
  // pipe or of the log file itself.
  StandardDescriptors::openNullOnClosed();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return false;
  }
  files::Descriptor readEnd(StandardDescriptors::movedAbove(ends[0]));
  const files::Descriptor writeEnd(StandardDescriptors::movedAbove(ends[1]));
  if (!readEnd.valid() || !writeEnd.valid()) {
    return false;
  }
  const std::int64_t startNs = clocks->wallNs();
  std::unique_ptr<LogPump> pump = LogPump::open(path, clocks, files, users);
  if (!pump) {
    return false;
  }
  pump->keepLostLinesIn(LostLinesLedger::open(*files, lostLinesPath, ::getpid(), startNs),
                        std::string(startupLinePrefix));
  ::fcntl(writeEnd.get(), F_SETFL, ::fcntl(writeEnd.get(), F_GETFL) | O_NONBLOCK);
  // Taken before fd 2 becomes the pipe: under systemd it is the journal.
  pump->copyTo(JournalStream::inherited(std::getenv(journalStreamVariable), STDERR_FILENO));

  std::fflush(stdout);
  std::fflush(stderr);
  files::Descriptor savedErr(::dup(STDERR_FILENO));
  files::Descriptor savedOut(::dup(STDOUT_FILENO));
  auto restore = [&] {
    for (auto [saved, target] : {std::pair{&savedErr, STDERR_FILENO}, {&savedOut, STDOUT_FILENO}}) {
      if (saved->valid()) {
        ::dup2(saved->get(), target);
        saved->reset();
      } else {
        ::close(target);
      }
    }
  };
  if (::dup2(writeEnd.get(), STDERR_FILENO) < 0 || ::dup2(writeEnd.get(), STDOUT_FILENO) < 0) {
    restore();
    return false;
  }

  installedPump = pump.get();
  pumpReadFD = readEnd.get();
  if (drained == nullptr) {
    drained = new dispatch::Semaphore(0);
  }
  if (!startPumpThread()) {
    restore();
    installedPump = nullptr;
    pumpReadFD = -1;
    return false;
  }
  // The pump thread closes the read end when its input ends.
  readEnd.release();
  pump.release();
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  std::atexit(drainAtExit);
  return true;
}

} // namespace qm::DaemonLog
