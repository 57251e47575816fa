#include "base/process/ChildStart.h"

#include "support/WaitFor.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm::process {
namespace {

// A mask line of /proc/PID/status ("SigBlk:", "SigIgn:"), once the child runs
// its own program.
std::string statusLine(pid_t pid, const std::string &key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) {
      return line.substr(key.size());
    }
  }
  return "";
}

// The standard signals (1 to 31) of a mask line; the C library keeps the
// first real-time ones for itself.
unsigned long standardSignals(const std::string &mask) {
  return std::stoul(mask.substr(mask.find_first_not_of("\t ")), nullptr, 16) & 0x7fffffffUL;
}

bool runs(pid_t pid, const std::string &name) {
  return statusLine(pid, "Name:").find(name) != std::string::npos;
}

std::optional<int> endingSignal(pid_t pid) {
  int status = 0;
  std::optional<int> signal;
  testing::waitFor(10, [&] {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      signal = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      return true;
    }
    return done < 0;
  });
  return signal;
}

// The stop signals a program blocks to read them from a descriptor, and one
// it ignores, each reach its child at their defaults: the child ends by
// whichever it is sent.
TEST(ChildStartTest, AChildTakesTheSignalsItsParentBlocksOrIgnores) {
  for (const int sent : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sent);
    StartedChild started;
    // Started from a thread with the mask and disposition a stopping program
    // has, so the test's own threads keep theirs.
    std::thread parent([&] {
      sigset_t stop;
      sigemptyset(&stop);
      sigaddset(&stop, SIGTERM);
      sigaddset(&stop, SIGINT);
      pthread_sigmask(SIG_BLOCK, &stop, nullptr);
      struct sigaction ignored {};
      struct sigaction previous {};
      ignored.sa_handler = SIG_IGN;
      sigaction(SIGHUP, &ignored, &previous);
      ChildStart start;
      start.program = "/bin/sleep";
      start.argv = {"sleep", "60"};
      start.standard = {ChildStart::Stream::devNull(), ChildStart::Stream::devNull(),
                        ChildStart::Stream::devNull()};
      start.closeOthers = true;
      started = startChild(start);
      sigaction(SIGHUP, &previous, nullptr);
    });
    parent.join();
    ASSERT_TRUE(started) << started.error;
    const pid_t pid = started.pid;
    ASSERT_TRUE(testing::waitFor(10, [&] { return runs(pid, "sleep"); }));
    EXPECT_EQ(standardSignals(statusLine(pid, "SigBlk:")), 0UL) << statusLine(pid, "SigBlk:");
    EXPECT_EQ(standardSignals(statusLine(pid, "SigIgn:")), 0UL) << statusLine(pid, "SigIgn:");
    ::kill(pid, sent);
    const auto ended = endingSignal(pid);
    if (!ended) {
      ::kill(pid, SIGKILL);
      endingSignal(pid);
    }
    EXPECT_EQ(ended, sent);
  }
}

TEST(ChildStartTest, AProgramThatCannotStartGivesItsError) {
  ChildStart start;
  start.program = "/nonexistent/program";
  start.argv = {"program"};
  const auto started = startChild(start);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error, ENOENT);
}

} // namespace
} // namespace qm::process
