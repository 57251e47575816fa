#include "KillLatencyProbe.h"

#include "base/files/Descriptor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace qm::bench {

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// One child on its way to running the program, and what became of it.
struct Start {
  pid_t pid = -1;
  // Readable once the child exec'd (end of file) or a step before failed (a
  // byte); closed once read.
  files::Descriptor execSeen;
  // Readable once the child ended; closed once it was reaped.
  files::Descriptor pidfd;
  // A byte here lets a waiting child exec; none for one that execs at once.
  files::Descriptor go;
  std::optional<Clock::time_point> begunAt;
  std::optional<Clock::time_point> execAt;
  std::optional<Clock::time_point> endedAt;
  int status = 0;
  bool stepFailed = false;
  bool survived = false;

  bool ended() const { return endedAt.has_value(); }
};

// In the child: closes every descriptor from 3 up but `a` and `b` (-1 for
// none), so a waiting child holds no other child's pipe open.
void closeAllBut(int a, int b) {
  unsigned from = 3;
  for (const int keep : {std::min(a, b), std::max(a, b)}) {
    if (keep < static_cast<int>(from)) {
      continue;
    }
    if (static_cast<unsigned>(keep) > from) {
      ::close_range(from, static_cast<unsigned>(keep) - 1, 0);
    }
    from = static_cast<unsigned>(keep) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// Forks a child that becomes `user`, in a session of its own, and execs
// `argv` at once or, with `waitForGo`, once a byte comes on its `go` socket.
// Only async-signal-safe calls between the fork and the exec: this process
// runs other threads (the fakes).
Start spawn(char *const argv[], uid_t user, bool waitForGo) {
  Start start;
  int execPipe[2];
  int goPair[2] = {-1, -1};
  // A start that has no child is over before it began.
  const auto noChild = [&start] {
    start.stepFailed = true;
    start.endedAt = Clock::now();
    return std::move(start);
  };
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    return noChild();
  }
  files::Descriptor execRead(execPipe[0]);
  files::Descriptor execWrite(execPipe[1]);
  if (waitForGo && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, goPair) != 0) {
    return noChild();
  }
  files::Descriptor goChild(goPair[0]);
  files::Descriptor goBench(goPair[1]);
  start.pid = ::fork();
  if (start.pid == 0) {
    const int report = execWrite.get();
    const int go = goChild.get();
    closeAllBut(report, go);
    const auto fail = [report] {
      const char failed = 'x';
      (void)!::write(report, &failed, 1);
      ::_exit(126);
    };
    if (::setsid() < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 ||
        ::setuid(user) != 0) {
      fail();
    }
    // After the change of user, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (go >= 0) {
      char byte = 0;
      ssize_t got = 0;
      while ((got = ::read(go, &byte, 1)) < 0 && errno == EINTR) {
      }
      if (got != 1) {
        ::_exit(0); // the bench went away
      }
    }
    ::execv(argv[0], argv);
    fail();
  }
  execWrite.reset();
  start.execSeen = std::move(execRead);
  if (waitForGo) {
    goChild.reset();
    start.go = std::move(goBench);
  }
  if (start.pid < 0) {
    return noChild();
  }
  start.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, start.pid, 0)));
  if (!start.pidfd) {
    // Without it the death cannot be seen: end the child now.
    ::kill(start.pid, SIGKILL);
    ::waitpid(start.pid, nullptr, 0);
    start.endedAt = Clock::now();
    start.stepFailed = true;
  }
  return start;
}

// Runs `begin` on each start, `staggerSeconds` apart, and follows each until
// it ended, killing any still running `limitSeconds` after its exec (or after
// it was begun, when no exec came).
void follow(std::vector<Start> &starts, const std::function<void(Start &)> &begin) {
  const auto stagger = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(KillLatencyProbe::staggerSeconds));
  const auto limit = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(KillLatencyProbe::limitSeconds));
  const auto first = Clock::now();
  std::size_t begun = 0;
  std::vector<pollfd> watched;
  std::vector<std::pair<Start *, bool>> watchedFor; // the start, and whether for its exec
  for (;;) {
    auto now = Clock::now();
    while (begun < starts.size() && now >= first + stagger * static_cast<long>(begun)) {
      Start &start = starts[begun++];
      begin(start);
      now = Clock::now();
      start.begunAt = now;
    }
    std::optional<Clock::time_point> wakeAt;
    if (begun < starts.size()) {
      wakeAt = first + stagger * static_cast<long>(begun);
    }
    watched.clear();
    watchedFor.clear();
    for (std::size_t at = 0; at < begun; ++at) {
      Start &start = starts[at];
      if (start.ended()) {
        continue;
      }
      const auto deadline = start.execAt.value_or(*start.begunAt) + limit;
      if (now >= deadline && !start.survived) {
        start.survived = true;
        ::kill(start.pid, SIGKILL); // a child of its own: ended() is false only with a pid
      } else if (!start.survived) {
        wakeAt = std::min(wakeAt.value_or(deadline), deadline);
      }
      if (start.execSeen) {
        watched.push_back({start.execSeen.get(), POLLIN, 0});
        watchedFor.emplace_back(&start, true);
      }
      watched.push_back({start.pidfd.get(), POLLIN, 0});
      watchedFor.emplace_back(&start, false);
    }
    if (begun == starts.size() && watched.empty()) {
      return;
    }
    const int timeoutMs =
        wakeAt ? static_cast<int>(std::max<long>(
                     0, std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count()))
               : -1;
    if (::poll(watched.data(), watched.size(), timeoutMs) <= 0) {
      continue;
    }
    const auto at = Clock::now();
    // Execs first: an exec and the death after it can come in one wake.
    for (const bool forExec : {true, false}) {
      for (std::size_t index = 0; index < watched.size(); ++index) {
        Start &start = *watchedFor[index].first;
        if (watchedFor[index].second != forExec || watched[index].revents == 0) {
          continue;
        }
        if (forExec) {
          char byte = 0;
          const ssize_t got = ::read(start.execSeen.get(), &byte, 1);
          if (got < 0 && errno == EINTR) {
            continue;
          }
          if (got == 0) {
            start.execAt = at;
          } else {
            start.stepFailed = true;
          }
          start.execSeen.reset();
        } else {
          ::waitpid(start.pid, &start.status, 0);
          start.endedAt = at;
          start.pidfd.reset();
          start.execSeen.reset();
          start.go.reset();
        }
      }
    }
  }
}

KillLatencies tally(std::vector<Start> &starts, const char *series) {
  KillLatencies latencies;
  for (std::size_t index = 0; index < starts.size(); ++index) {
    Start &start = starts[index];
    if (start.survived) {
      ++latencies.survived;
    } else if (start.stepFailed || !start.execAt || !start.endedAt || !WIFSIGNALED(start.status)) {
      ++latencies.failed;
      std::fprintf(stderr, "RestBench: %s %zu (pid %d) %s\n", series, index, start.pid,
                   start.stepFailed ? "could not run the program as its user"
                   : !start.execAt  ? "ended before its exec"
                                    : "ended without a signal");
    } else {
      latencies.seconds.push_back(secondsBetween(*start.execAt, *start.endedAt));
    }
    start.execSeen.reset();
    start.pidfd.reset();
    start.go.reset();
  }
  return latencies;
}

std::vector<char *> argvOf(std::string &program, std::string &argument) {
  return {program.data(), argument.data(), nullptr};
}

} // namespace

double KillLatencies::median() const {
  if (seconds.empty()) {
    return 0;
  }
  std::vector<double> sorted = seconds;
  std::ranges::sort(sorted);
  const std::size_t middle = sorted.size() / 2;
  return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

double KillLatencies::max() const {
  return seconds.empty() ? 0 : *std::ranges::max_element(seconds);
}

KillLatencyProbe::KillLatencyProbe(std::string program, uid_t user)
    : program_(std::move(program)), user_(user) {}

KillLatencies KillLatencyProbe::freshStarts(int count) const {
  std::string program = program_;
  std::string seconds = "1000";
  const auto argv = argvOf(program, seconds);
  std::vector<Start> starts(static_cast<std::size_t>(std::max(0, count)));
  follow(starts, [&](Start &start) { start = spawn(argv.data(), user_, false); });
  return tally(starts, "fresh start");
}

KillLatencies KillLatencyProbe::execsInSettledProcesses(int count) const {
  std::string program = program_;
  std::string seconds = "1000";
  const auto argv = argvOf(program, seconds);
  std::vector<Start> starts;
  for (int index = 0; index < count; ++index) {
    starts.push_back(spawn(argv.data(), user_, true));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds));
  follow(starts, [](Start &start) {
    const char byte = 'g';
    if (!start.go || ::send(start.go.get(), &byte, 1, MSG_NOSIGNAL) != 1) {
      start.stepFailed = true;
    }
    start.go.reset();
  });
  return tally(starts, "settled process");
}

} // namespace qm::bench
