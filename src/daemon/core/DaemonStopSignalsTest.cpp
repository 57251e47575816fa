#include "daemon/core/DaemonStopSignals.h"

#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace qm {
namespace {

using testing::waitFor;

// The threads waiting for the stop signals alone. Only they are counted:
// a sanitizer's or the runtime's own threads come and go on their own.
std::size_t waitersOfThisProcess() {
  std::size_t count = 0;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == DaemonStopSignals::waiterName) {
      ++count;
    }
  }
  return count;
}

// How the test's child ends when it outlives the signal.
constexpr int outlived = 3;
constexpr int wrongThreads = 4;

// A stop is logged and ends the process with status 0, whether it comes
// during start-up, taken by a thread of its own, or once the loop watches
// the signals, when that thread is gone.
TEST(DaemonStopSignalsDeathTest, AStopIsLoggedAndEndsWithStatus0BeforeAndAfterTheLoopTakesOver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *name;
    int signal;
    bool loopWatches;
  };
  for (const auto &c : {Case{"during start-up", SIGTERM, false}, Case{"in the loop", SIGTERM, true},
                        Case{"in the loop", SIGINT, true}}) {
    const std::string signalName = c.signal == SIGTERM ? "SIGTERM" : "SIGINT";
    EXPECT_EXIT(
        {
          DaemonStopSignals::block();
          const auto channel = DaemonStopSignals::handOff("9.9");
          if (!channel || !waitFor(10, [] { return waitersOfThisProcess() == 1; })) {
            std::_Exit(wrongThreads);
          }
          if (!c.loopWatches) {
            ::kill(::getpid(), c.signal);
            for (;;) {
              ::pause();
            }
          }
          std::vector<pollfd> fds;
          channel->watch(fds);
          // Taken over: the thread that waited for the signals is gone.
          if (waitersOfThisProcess() != 0 || fds.size() != 1) {
            std::_Exit(wrongThreads);
          }
          ::kill(::getpid(), c.signal);
          if (::poll(fds.data(), fds.size(), 30000) == 1) {
            channel->ready(fds);
          }
          std::_Exit(outlived);
        },
        ::testing::ExitedWithCode(0),
        "QuillmarchDaemon 9\\.9 stopping \\(pid [0-9]+\\): asked to stop by " + signalName)
        << c.name;
  }
}

} // namespace
} // namespace qm
