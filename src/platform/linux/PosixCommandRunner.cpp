#include "platform/linux/PosixCommandRunner.h"

#include "base/files/Descriptor.h"
#include "base/process/ChildStart.h"
#include "base/text/Utf8.h"
#include "platform/linux/ChildReaper.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm::platform {

namespace {

// Output beyond this is read and dropped, so a chatty command cannot grow
// the caller without bound.
constexpr std::size_t kMaxOutputBytes = 1 << 20;
// How long the output may keep draining once the command has exited.
constexpr double kDrainSeconds = 1.0;

double monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int milliseconds(double seconds) {
  return seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0) + 1;
}

int exitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    return WEXITSTATUS(waitStatus);
  }
  if (WIFSIGNALED(waitStatus)) {
    return 128 + WTERMSIG(waitStatus);
  }
  return -1;
}

// Reads what is there; false once the pipe reached its end (or failed).
bool drain(int fd, std::string &output) {
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      const std::size_t room = kMaxOutputBytes - std::min(kMaxOutputBytes, output.size());
      output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

} // namespace

CommandResult PosixCommandRunner::run(const std::vector<std::string> &argv, double timeoutSeconds) {
  if (argv.empty()) {
    return {CommandResult::kCouldNotStart, ""};
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return {CommandResult::kCouldNotStart, std::string("pipe: ") + std::strerror(errno)};
  }
  files::Descriptor readEnd(pipeFds[0]);
  files::Descriptor writeEnd(pipeFds[1]);
  process::ChildStart start;
  start.program = argv[0];
  start.argv = argv;
  start.standard = {process::ChildStart::Stream::devNull(),
                    process::ChildStart::Stream::from(writeEnd.get()),
                    process::ChildStart::Stream::from(writeEnd.get())};
  start.newSession = true;
  start.retryAs = argv[0];
  const auto started = process::startChild(start);
  // Only the child's copy is left writing: the pipe ends when the child's
  // output does.
  writeEnd.reset();
  if (!started) {
    return {CommandResult::kCouldNotStart, argv[0] + ": " + std::strerror(started.error)};
  }
  const pid_t pid = started.pid;
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);

  const double deadline = monotonicSeconds() + timeoutSeconds;
  std::string output;
  bool pipeOpen = true;
  std::optional<int> waitStatus;
  double drainDeadline = 0;
  for (;;) {
    if (!waitStatus) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        waitStatus = status;
        drainDeadline = monotonicSeconds() + kDrainSeconds;
      }
    }
    if (waitStatus && !pipeOpen) {
      break;
    }
    const double now = monotonicSeconds();
    if (!waitStatus && now >= deadline) {
      // The session's group is the child's pid; it is not reaped yet, so the
      // id still names this command's group.
      const int killed = signal_ != nullptr ? signal_(-pid, SIGKILL) : ::kill(-pid, SIGKILL);
      readEnd.reset();
      if (killed == 0) {
        reap(pid);
      } else {
        ChildReaper::reapInBackground(pid);
      }
      return {CommandResult::kTimedOut, ""};
    }
    if (waitStatus && now >= drainDeadline) {
      output.clear();
      break;
    }
    // Short polls: the exit of the child is noticed by waitpid, not the pipe.
    const double wake = std::min(waitStatus ? drainDeadline : deadline, now + 0.05);
    if (pipeOpen) {
      pollfd entry{readEnd.get(), POLLIN, 0};
      if (::poll(&entry, 1, milliseconds(wake - now)) > 0) {
        pipeOpen = drain(readEnd.get(), output);
      }
    } else {
      timespec pause{0, static_cast<long>(std::max(0.0, wake - now) * 1e9)};
      ::nanosleep(&pause, nullptr);
    }
  }
  return {exitStatus(*waitStatus), utf8::withReplacements(output)};
}

} // namespace qm::platform
